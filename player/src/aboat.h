// The about window: the logo, the product name, the versions of the player and of the engine
// library, and when the player was built. Modal; it deletes itself when it closes, so it must
// be made with new.
#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class aboat;
}

// The player's version, shown as its decimal digits separated by dots.
inline constexpr int version = 248;

// The decimal digits of a version number, most significant first, separated by ".": 248 gives
// "2.4.8", 1203 gives "1.2.0.3". 0, and any number below it, give empty text.
QString version_text(int number);

class aboat : public QDialog {
    Q_OBJECT

  public:
    // Builds the form with the branding of the working directory (see branding.h) and the
    // versions; the engine's is asked of the engine table when it is loaded.
    explicit aboat(QWidget *parent = nullptr);
    ~aboat() override;

  private slots:
    void on_closeBtn_clicked();

  private:
    Ui::aboat *ui;
};
