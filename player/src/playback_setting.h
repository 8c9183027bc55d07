// The playback dialog: the operator picks a recording to play, the speed and direction, loop
// play, and whether the played file is re-streamed to an address (and still displayed).
//
// The dialog fills its form from the "playback" section of m_mpCfg when it opens. Play checks
// the re-streaming address, copies the form into the section and saves it; with a file chosen
// it then sets the section's path (in memory only) and closes with Accepted, without one it
// shows "*Select File" and stays open. Cancel closes with Rejected and changes nothing.
#pragma once

#include <QDialog>

class QCheckBox;

namespace Ui {
class playback_setting;
}

class playback_setting : public QDialog {
    Q_OBJECT

  public:
    // Builds the form and fills it from the configuration, which must be set (m_mpCfg).
    explicit playback_setting(QWidget *parent = nullptr);
    ~playback_setting() override;

  protected:
    // The file chooser behind "..."; the chosen file, or empty text when the operator cancels.
    // Tests replace it.
    virtual QString choose_file(const QString &caption, const QString &directory,
                                const QString &filter);

  private slots:
    void on_browes_clicked();
    void on_play_clicked();
    void on_cancel_clicked();

  private:
    Ui::playback_setting *ui;
    QCheckBox *display_streaming;
};
