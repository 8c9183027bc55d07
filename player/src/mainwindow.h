// The player's main window: the one engine instance (opened lazily on the video frame's native
// window), live streaming and recording, the once-a-second status poll that drives every
// indicator, the board's streaming on/off command, and the sizing of the video area.
//
// The engine is reached only through the function table m_quorvex; every call tests the table
// and, where one is needed, the play handle first. The window keeps no state of its own about
// what the engine does: after any command it waits for the next poll to show the result.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QUrl>
#include <QPoint>
#include <QSize>
#include <QString>
#include <string>

#include "data4utc.h"
#include "operator_keys.h"
#include "oslite.h"
#include "quorvexapi.h"

class Ai_Encoder;
class Timeshift;
class telemetry;
class errors_chart;
class networkCfg;
class statistic;
class recordCfg;
class stabilizer_setting;
class QAction;
class QCloseEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QTimer;

namespace Ui {
class MainWindow;
}

// The argument after the first one equal to `option` in [begin, end); null when the option is
// absent or is the last argument.
char *getCmdOption(char **begin, char **end, const std::string &option);

// Applies a "-url" value to the network section (memory only): ts://@:PORT, ts://@GROUP:PORT,
// rtsp-tcp://@HOST:PORT/NAME (or rtsp-udp), srt://HOST:PORT?mode=...&latency=...&passphrase=...
// True when the value selects a stream to start.
bool apply_url_option(const QString &value, networkCfg *net);

// What the command line asks of the window once the configuration has been changed.
struct CommandLine {
    bool start = false; // start the network stream (recording too when "-rec" worked)
    bool resize = false;
    QSize size;
    bool move = false;
    QPoint pos;
};

// Reads "-url", "-size", "-pos" and "-rec" (the last only when a stream starts) and applies
// them to the configuration sections in memory; a "-rec" directory is created when missing.
CommandLine parse_command_line(int argc, char **argv, networkCfg *net, recordCfg *rec);

// The engine's function table; null when the library or its entry point is missing.
extern quorvex_t *m_quorvex;
// The engine's exports past the table, found by name at load; null when the engine lacks them
// (no snapshots, no timeshift then).
extern quorvex_snapshot_t g_quorvex_snapshot;
extern quorvex_get_record_file_t g_quorvex_get_record_file;
extern quorvex_set_multicast_source_t g_quorvex_set_multicast_source;

// Process-wide state of the main window (one per program), written by the GUI thread only.
extern quorvex_handle_t m_VidDisp; // the play handle; 0 until the engine instance is opened
extern quorvex_info_t m_info;      // last information record read by the poll
extern int isStream, isRecord, isPlayback, isStreamPlayback;
extern int active_app;                  // 0 live display, 1 playback display, 2 other
extern unsigned int board_addr;         // the video board's IPv4 address, host order; 0 for none
extern int tx_soxket;                   // UDP socket for board commands; 0 when none was opened
extern unsigned int g_log_state;        // engine log channel bits
extern int width_screen, height_screen; // last known input video size
extern int isOut;                       // 1 while the control bar is shown below the video

// Last direction and speed asked of the file player (PLAYER_DIR_*, PLAYER_SPD_*); GUI thread.
extern int pback_dir, pback_spd;

// "mm:ss" of a number of seconds, minutes not limited to 59 ("61:05").
void get_time_lbl(int secs, char *out, size_t size);

// A path for a fixed record field: its UTF-8 bytes with the terminating zero. False when they do
// not fit: a cut path would name another file.
bool copy_path(char *dst, size_t size, const QString &path);

// Whether a dropped URL is a recording the player takes: a local file whose complete suffix is
// exactly "ts".
bool is_droppable_recording(const QUrl &url);

// Board commands go to this UDP port.
constexpr unsigned short BOARD_CMD_PORT = 3100;
// Size of the buffer that RTSP and RTMP addresses with credentials are formatted into.
constexpr int STREAM_URL_BUF = 224;

// "user:password@address" for a stream URL, with user name and password percent-encoded so
// that characters with a meaning in URLs reach the server as typed. Empty when either is empty
// (the address is then used bare); null text when the result would not fit in STREAM_URL_BUF
// bytes with its terminating zero.
QByteArray format_stream_credentials(const QString &user, const QString &password,
                                     const QString &address, bool *fits);

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Applies the command-line options; starts the network stream when a "-url" value selects
    // one. Returns 0.
    int start_command_line(int argc, char **argv);

    // Opens the engine instance when there is none. 0 when a play handle exists, the engine's
    // error code when opening fails, -1 without the engine (the notice is shown).
    int init_vid_app();
    // Starts live streaming (and recording when configured) from the configuration.
    int init_video();
    void term_video_stream();
    // The board command: 6 when the datagram went out whole, 0 without a board, else -1.
    int set_streaming_opertion(int on);
    // The engine's video event callback; it runs on an engine thread and only emits
    // Event_videoSizeChange, which reaches the GUI thread queued.
    static void video_change_callback(void *user, int w, int h);

    void resizePlayer();
    void resize_display_menu();

    // Plays a file with a ready setup record (no dialog; the "playback" section is left alone).
    void play_file(playback_setup_t *setup);
    void update_playback(int dir, int speed);
    // The position display, from the poll in playback display.
    void set_playback_status(int state, int total_sec, int current_sec);
    // Waits for the file-opening task of the last open, if any.
    void join_open_file_task();

    // What an operator key does (the shortcuts of operator_keys() call it).
    void operator_key(operator_key_action_t action);
    // A line for the operator over the top of the video, for a few seconds; also logged to the
    // "quorvex.operator" category.
    void show_status_line(const QString &text);
    // The timeshift on the live recording.
    Timeshift *time_shift() const { return timeshift; }

  signals:
    void Event_videoSizeChange(int w, int h);

  public slots:
    void stop_all();
    void start_record();
    void stop_record();
    void setNetworkStream();
    void get_action_info();
    void imp_video_frame_size(int video_w, int video_h);
    void set_video_fit();
    void set_video_fit2window();
    void set_video_full();

    void on_playButton_clicked();
    void on_pause_clicked();
    void on_stop_clicked();
    void on_Record_clicked();
    void on_stream_clicked();
    void on_switch_dispatch_clicked();
    void on_actionSwitch_Dispuch_triggered();
    void on_inBtn_clicked();
    void on_outBtn_clicked();
    void on_pinBtn_clicked();
    void on_unpinBtn_clicked();
    void on_volume_slider_valueChanged(int value);
    void on_volume_btn_clicked();
    void on_volume_off_btn_clicked();
    void on_actionHW_Acceleration_toggled(bool on);
    void get_ch_info();
    void set_audio_ch1();
    void set_audio_ch2();

    void on_actionOpen_File_triggered();
    void on_actionData_triggered();
    void on_forward_playback_clicked();
    void on_fast_playback_clicked();
    void on_forward_playback_2_clicked();
    void on_tag_playback_clicked();
    void on_tagin_list_clicked();
    void on_tag_list_clicked();
    void mySliderValueChanged(int value);
    void showStabilizerMenu();
    void showStatistic();
    void showAi_encoder();
    void AI_initVid_trigger();
    void AI_startDisplay_trigger();
    void showRTP_Errors();
    void reload_err_chart();
    void showLog();
    void showHelp();
    void showAboat();
    void showTelemetry();
    // The picture shown, as PNG into the snapshot folder.
    void take_snapshot();
    // 10 s back: in playback, in a timeshift, or from the live picture into the recording.
    void back_10s();
    void forward_10s();
    // Back to the live picture from a timeshift.
    void go_live();

  private slots:
    void playAnimate();
    void streamAnimate();
    void check_resize();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

  private:
    void connect_menus();
    void init_widget_states();
    void load_branding();
    void center_logo();
    void open_board_socket();
    void apply_volume(int percent);
    void select_audio_channel(QAction *other, int ch);
    void show_live_controls();
    void show_playback_controls();
    void stop_playback();
    bool record_directory_exists() const;
    bool fill_record_setup(record_setup_t *record);
    void log_status() const;
    void start_open_file_task(int flags);
    void hide_idle_picture();
    void refuse_path(const QString &path);
    errors_chart *make_err_chart();
    void add_operator_controls();
    void seek_relative(int delta);
    bool slider_held() const;
    void show_slider_time(const QPoint &global, int x);
    void update_live_slider();
    void show_timeshift_position();

    Ui::MainWindow *ui;
    QSize resize_param;
    QLabel *dll_msg = nullptr;
    QTimer *get_action_info_timer;
    QTimer *playAnimateQtimer;
    QTimer *StreamAnimateQtimer;
    QTimer *checkResize;
    stabilizer_setting *stab_dlg = nullptr; // made with the window, shown and hidden
    statistic *statisticform = nullptr;     // made with the window; destroyed when it closes
    errors_chart *rtp_err_chart = nullptr;  // made with the window; replaced by a new limit
    data_reader_t *data_reader = nullptr;   // the metadata time reader, from the first stream
    Ai_Encoder *ai_enc_dlg = nullptr;       // made on first use; destroyed when the window closes
    OS_Task_t open_file_t = nullptr;        // the file-opening task of the last open
    telemetry *telemetry_dlg = nullptr;     // made on first use; destroyed when the window closes
    Timeshift *timeshift = nullptr;         // owned by the window (Qt parent)
    QLabel *status_line = nullptr;          // the operator's line over the video
    QTimer *status_line_timer = nullptr;    // hides it
    QElapsedTimer record_clock;             // since the poll first saw the recording running
};
