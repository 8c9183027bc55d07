// The log dialog: one line per log channel of the engine, ticked for the channels that log.
//
// The lines start from g_log_state. Update makes the ticked lines the new channel bits
// (g_log_state and, when a play handle exists, the engine's); Cancel changes nothing. The
// dialog deletes itself when it closes, so it must be made with new.
#pragma once

#include <QDialog>

namespace Ui {
class log_menu;
}

class log_menu : public QDialog {
    Q_OBJECT

  public:
    explicit log_menu(QWidget *parent = nullptr);
    ~log_menu() override;

    // Ticks every line, or clears every line; the channel bits change only with Update.
    void setAll(bool on);

  private slots:
    void on_checkBox_toggled(bool checked);
    void on_update_log_btn_clicked();
    void on_cancle_log_btn_clicked();

  private:
    Ui::log_menu *ui;
};
