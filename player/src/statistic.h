// The statistics window: every 500 ms the engine's information record, the live stream's and
// the file playback's figures side by side. Polls from its construction until it is closed,
// and again after start_get_info().
#pragma once

#include <QDialog>
#include <QString>

#include "quorvexapi.h"

class QCloseEvent;
class QLabel;
class QTimer;

namespace Ui {
class statistic;
}

// Process-wide records of the window (GUI thread only): the record the engine fills, the last
// one seen for the live stream and for file playback, and the reset request for the next poll.
extern quorvex_info_t p_info, streming_info, pb_info;
extern int my_reset;

// The name the window shows for a protocol; null for 7 and values outside 0-8, whose text is
// left as it was.
const char *statistic_protocol_name(int protocol);
// "H264", "HEVC" or "No Video".
const char *statistic_video_codec_name(int codec_id);
// The name of an audio codec; null for 0 and for codecs without a name ("No Audio" is shown).
const char *statistic_audio_codec_name(int codec_id);

class statistic : public QDialog {
    Q_OBJECT

  public:
    explicit statistic(QWidget *parent = nullptr);
    ~statistic() override;

    // Starts polling unless it runs (the main window calls it before showing the window).
    void start_get_info();

  public slots:
    void get_info();
    void on_closeBtn_clicked();
    void on_resetStatisticBtn_clicked();

  protected:
    void closeEvent(QCloseEvent *event) override;

  private:
    struct AudioLabels {
        QLabel *codec, *channel, *channels, *rate, *packets; // null where the column has none
    };
    void show_live(int ch);
    void show_playback(int ch);
    static void show_audio(const quorvex_info_t &info, int ch, const AudioLabels &l);

    Ui::statistic *ui;
    QTimer *get_infoQTimre;
};
