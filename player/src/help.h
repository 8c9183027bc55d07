// The help window: the logo, the product name, a short guide to streaming and recording, and the
// operator's keys.
// Modal; it deletes itself when it closes, so it must be made with new.
#pragma once

#include <QDialog>

namespace Ui {
class help;
}

class help : public QDialog {
    Q_OBJECT

  public:
    // Builds the form with the branding of the working directory (see branding.h).
    explicit help(QWidget *parent = nullptr);
    ~help() override;

  private slots:
    void on_pushButton_clicked();

  private:
    void add_keys();

    Ui::help *ui;
};
