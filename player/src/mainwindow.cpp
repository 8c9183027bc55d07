/*
 * Runs the player's main window, which opens one engine play handle drawing into the video frame's
 * native window and drives through it live streaming, recording, file playback, re-streaming and
 * the board's streaming command, all built from the loaded configuration. A one-second timer polls
 * the engine's info into shared globals (m_info, isStream, isRecord, isPlayback, isStreamPlayback,
 * active_app); control visibility, the position slider and the labels follow that poll rather than
 * the clicks themselves. File playback starts on a separate task that takes copies of what it
 * needs, and that task is joined before any other start or stop on the handle. Teardown closes the
 * tool windows and the data reader before the handle is closed.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QCursor>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "aboat.h"
#include "ai_encoder.h"
#include "audio_volume.h"
#include "branding.h"
#include "errors_chart.h"
#include "help.h"
#include "jsncfg.h"
#include "log_menu.h"
#include "network_stream.h"
#include "playback_setting.h"
#include "snapshot.h"
#include "socket.h"
#include "stabilizer_setting.h"
#include "statistic.h"
#include "stream_data.h"
#include "telemetry.h"
#include "timeshift.h"

// One line per status poll when enabled, e.g. QT_LOGGING_RULES="quorvex.status.debug=true".
Q_LOGGING_CATEGORY(lcStatus, "quorvex.status", QtInfoMsg)
// The controls' places at each poll: QT_LOGGING_RULES="quorvex.layout.debug=true".
Q_LOGGING_CATEGORY(lcLayout, "quorvex.layout", QtInfoMsg)
// The operator's status line (snapshots, timeshift), one line per message.
Q_LOGGING_CATEGORY(lcOperator, "quorvex.operator", QtInfoMsg)

quorvex_t *m_quorvex = nullptr;
// Optional engine exports bound in main; each stays null when the library did not load or lacks
// it. This file checks the multicast and record-file ones before use, and passes the snapshot one
// on to save_snapshot.
quorvex_snapshot_t g_quorvex_snapshot = nullptr;
quorvex_get_record_file_t g_quorvex_get_record_file = nullptr;
quorvex_set_multicast_source_t g_quorvex_set_multicast_source = nullptr;
// The single play handle, 0 until init_vid_app opens it. Every engine call here first checks it
// together with m_quorvex.
quorvex_handle_t m_VidDisp = 0;
quorvex_info_t m_info = {};
// Recomputed from action_bit at each poll, so between polls they can lag the engine by up to a
// second.
int isStream = 0, isRecord = 0, isPlayback = 0, isStreamPlayback = 0;
int active_app = STREAMING_APP;
unsigned int board_addr = 0;
int tx_soxket = 0;
// Log channel bits shared with the log dialog; they are applied to the handle again after every
// start.
unsigned int g_log_state = 0;
// The last known picture size, 720x576 before any frame has been decoded; resizePlayer scales the
// frame to it.
int width_screen = 720, height_screen = 576;
// 1 while the control bar is shown under the video, 0 while it is hidden. It multiplies the bar
// height in the layout, so 0 gives the video the full height.
int isOut = 1;
// The file player's last requested direction and speed, kept so that a resume can send them again.
int pback_dir = 0, pback_spd = 0;

namespace {

// +1 or -1. playAnimate flips it on every tick to swap the record icon, and the poll sets it back
// to 1 when recording stops.
int animatStutuse = 1;
// Index 0 to 3 into streamAnimate's icons, wrapped with & 3.
int stream_animate = 0;
int av_volume = 0;

const char *const ICON_RECORD = ":/new/menuebar/bitmap/record.png";
const char *const ICON_RECORD_ON = ":/new/menuebar/bitmap/record2.png";
const char *const ICON_STREAM = ":/new/menuebar/bitmap/stream.png";

// A heap copy the engine reads during the set call; freed by the caller right after.
char *heap_copy(const QByteArray &text) {
    // The copy ends at text's first zero byte; the caller releases it with free, not delete.
    return strdup(text.constData());
}

// What the file-opening task needs, copied when it is started: it touches no widget.
struct open_file_args {
    // Copied by value when the task is created, so the task needs neither the window nor the
    // globals, which may change while it runs.
    int flags;
    unsigned int log_bits;
    quorvex_handle_t handle;
    unsigned int board;
    int board_socket;
};

// The board's streaming on and off datagrams, six bytes each, sent exactly as they are.
const unsigned char kBoardStreamOn[6] = {0xA5, 0x2B, 0xD3, 0x02, 0x00, 0x01};
const unsigned char kBoardStreamOff[6] = {0xA5, 0x2B, 0xD2, 0x02, 0x00, 0x00};

// The board's streaming on/off datagram: 6 when it went out whole, 0 without a board, else -1.
int send_board_streaming(unsigned int board, int sock, int on) {
    // Without a board address nothing is sent and the result is 0.
    if (board == 0)
        return 0;
    const int sent = Socket_SendTo((unsigned int)sock, on == 1 ? kBoardStreamOn : kBoardStreamOff,
                                   6, board, BOARD_CMD_PORT);
    // A short send counts as a failure just as an error does; no caller in this file acts on the
    // result.
    return sent == 6 ? 6 : -1;
}

// Starts playback (and re-streaming) on its own thread, so that opening a large or remote file
// never stalls the window; the next poll shows the result.
void *open_file_task(void *param) {
    // The task owns args and deletes it at the end; when the task cannot be created,
    // start_open_file_task deletes it instead.
    open_file_args *a = static_cast<open_file_args *>(param);
    if (m_quorvex) {
        // Flags 3, passed when a file is opened for streaming, include bit 2, so the board is sent
        // the off datagram before the engine start.
        if (a->flags & 2)
            send_board_streaming(a->board, a->board_socket, 0);
        m_quorvex->Quorvex_start(a->handle, a->flags);
        // Reapplied after each start, as every other start in this file does.
        m_quorvex->Quorvex_set_log_bits(a->handle, a->log_bits);
    }
    delete a;
    return nullptr;
}

// Pixel height per line of the tag list, used to size the list in on_tagin_list_clicked.
constexpr int kTagRowHeight = 20;
// At most this many tag indices are asked of the engine, whatever it holds.
constexpr int kMaxTags = 128;

} // namespace

// Minutes are not wrapped into hours: 3725 seconds gives "62:05".
void get_time_lbl(int secs, char *out, size_t size) {
    snprintf(out, size, "%02d:%02d", secs / 60, secs % 60);
}

// Uses the file-system encoding and refuses rather than truncates. With size 256, a 255-byte path
// fits together with its closing zero, and a 256-byte path is refused.
bool copy_path(char *dst, size_t size, const QString &path) {
    const QByteArray bytes = QFile::encodeName(path);
    if ((size_t)bytes.size() >= size)
        return false;
    memcpy(dst, bytes.constData(), (size_t)bytes.size());
    dst[bytes.size()] = 0;
    return true;
}

// completeSuffix is everything after the first dot, so "a.ts" is accepted but "clip.part.ts"
// (suffix "part.ts") is not.
bool is_droppable_recording(const QUrl &url) {
    return url.isLocalFile() && QFileInfo(url.toLocalFile()).completeSuffix() == "ts";
}

QByteArray format_stream_credentials(const QString &user, const QString &password,
                                     const QString &address, bool *fits) {
    *fits = true;
    if (user.isEmpty() || password.isEmpty())
        return QByteArray();
    char buf[STREAM_URL_BUF];
    const QByteArray u = QUrl::toPercentEncoding(user);
    const QByteArray p = QUrl::toPercentEncoding(password);
    const int n = snprintf(buf, sizeof(buf), "%s:%s@%s", u.constData(), p.constData(),
                           address.toLatin1().constData());
    // snprintf returns the length it needed, so n at or above the buffer size means the text was
    // cut.
    if (n < 0 || n >= (int)sizeof(buf)) {
        *fits = false;
        return QByteArray();
    }
    return QByteArray(buf, n);
}

// Returns the argument after the first exact match. It returns null when the option is absent or
// is the last argument: {"-size", "640x480"} gives "640x480".
char *getCmdOption(char **begin, char **end, const std::string &option) {
    char **it = std::find_if(begin, end, [&](const char *a) { return a && option == a; });
    if (it != end && ++it != end)
        return *it;
    return nullptr;
}

// srt://HOST:PORT?mode=listener&latency=US&passphrase=TEXT (mode caller by default, latency in
// microseconds as FFmpeg takes it); true when it names a host and a port.
static bool apply_srt_url(const QString &value, networkCfg *net) {
    // A URL without a port reads as port -1 and is refused, as is any other scheme.
    const QUrl url(value);
    if (url.scheme() != "srt" || url.host().isEmpty() || url.port() <= 0)
        return false;
    const QUrlQuery query(url);
    net->ts = networkCfg::SRT;
    net->srt_host = url.host();
    net->srt_port = url.port();
    // Any mode other than exactly "listener", an absent one included, becomes caller.
    net->srt_mode = query.queryItemValue("mode") == "listener" ? networkCfg::SRT_LISTENER
                                                               : networkCfg::SRT_CALLER;
    if (query.hasQueryItem("latency"))
        net->srt_latency_ms = query.queryItemValue("latency").toInt() / 1000;
    // An absent passphrase reads as empty and so replaces the configured one.
    net->srt_passphrase = query.queryItemValue("passphrase", QUrl::FullyDecoded);
    return true;
}

bool apply_url_option(const QString &value, networkCfg *net) {
    if (value.startsWith("srt://"))
        return apply_srt_url(value, net);
    bool start = false;
    // rtsp-tcp://@10.0.0.5:554/live.sdp
    QRegularExpressionMatch m =
        QRegularExpression("(\\w+)-(\\w+)://@(\\w.*):(\\d+)/(\\w+[.]\\w*)").match(value);
    if (m.hasMatch()) {
        if (m.captured(1) == "rtsp") {
            net->ts = networkCfg::RTSP;
            if (m.captured(2) == "tcp") {
                net->rtsp_mode = networkCfg::RTSP_TCP;
                start = true;
            } else if (m.captured(2) == "udp") {
                net->rtsp_mode = networkCfg::RTSP_UDP;
                start = true;
            }
        }
        // Host, port and SDP are stored even when the prefix is not rtsp or the transport is
        // neither tcp nor udp; start then stays false.
        net->rtsp_url = m.captured(3);
        net->port = m.captured(4).toInt();
        net->rtsp_sdp = m.captured(5);
    } else {
        // ts://@:1234 (the unicast or multicast mode stays as configured)
        m = QRegularExpression("(\\w+)://@:(\\d.*)").match(value);
        // Only the ts scheme counts; any other scheme in this form changes nothing.
        if (m.hasMatch() && m.captured(1) == "ts") {
            net->ts = networkCfg::TRANSPORT;
            net->port = m.captured(2).toInt();
            start = true;
        }
    }
    // ts://@239.1.1.1:5000
    m = QRegularExpression("(\\w+)://@(\\d+.\\d+.\\d+.\\d+):(\\d+)").match(value);
    if (m.hasMatch() && m.captured(1) == "ts") {
        net->mode = networkCfg::MULTICAST;
        net->ts = networkCfg::TRANSPORT;
        net->ip = m.captured(2);
        net->port = m.captured(3).toInt();
        start = true;
    }
    return start;
}

// -size and -pos apply even when no -url starts a stream. -rec is read only when -url started one,
// and turns recording on only for a directory that exists or that a single-level mkdir can create.
CommandLine parse_command_line(int argc, char **argv, networkCfg *net, recordCfg *rec) {
    CommandLine cl;
    char **end = argv + argc;
    if (const char *url = getCmdOption(argv, end, "-url"))
        cl.start = apply_url_option(QString::fromLocal8Bit(url), net);
    if (const char *size = getCmdOption(argv, end, "-size")) {
        // The match is not anchored: "-size 1280x720" gives QSize(1280, 720), and text around the
        // numbers is ignored.
        QRegularExpressionMatch m = QRegularExpression("(\\d+)x(\\d+)").match(size);
        if (m.hasMatch()) {
            cl.resize = true;
            cl.size = QSize(m.captured(1).toInt(), m.captured(2).toInt());
        }
    }
    if (const char *pos = getCmdOption(argv, end, "-pos")) {
        QRegularExpressionMatch m = QRegularExpression("(\\d+),(\\d+)").match(pos);
        if (m.hasMatch()) {
            cl.move = true;
            cl.pos = QPoint(m.captured(1).toInt(), m.captured(2).toInt());
        }
    }
    if (!cl.start)
        return cl;
    if (const char *dir = getCmdOption(argv, end, "-rec")) {
        QString path = QString::fromLocal8Bit(dir);
        if (QDir(path).exists() || QDir().mkdir(path)) {
            rec->directory_path = path;
            net->is_recording = 1;
        }
    }
    qDebug("%s.%d ", "start_command_line", __LINE__);
    return cl;
}

// ---------------------------------------------------------------------------------------------
// Construction and shutdown

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), get_action_info_timer(new QTimer(this)),
      playAnimateQtimer(new QTimer(this)), StreamAnimateQtimer(new QTimer(this)),
      checkResize(new QTimer(this)) {
    Q_INIT_RESOURCE(player);
    ui->setupUi(this);
    setAcceptDrops(true);
    ui->actionFit_to_Window->setChecked(true);
    ui->actionFit_Window->setChecked(false);
    ui->actionRTP_Errors->setEnabled(false);
    for (QAction *ch : {ui->actionChannel_1, ui->actionChannel_2}) {
        ch->setChecked(false);
        ch->setEnabled(false);
    }

    // A red label over the name label. It stays up while no engine is bound, and init_vid_app
    // shows or hides it again on each open attempt.
    dll_msg = new QLabel(ui->app_name_lbl);
    dll_msg->setGeometry(250, 0, 210, 35);
    dll_msg->setStyleSheet("background-color:black;color:red;font-size:15px;font-weight:bold");
    dll_msg->setText("          Library loading failed!");

    // Sections missing from the file (or no file at all) keep their defaults.
    Config *cfg = new Config();
    cfg->load_cfg();
    // Every later read or write of the settings goes through m_mpCfg; the destructor deletes it
    // last.
    m_mpCfg = cfg;

    if (m_quorvex)
        dll_msg->hide();
    else
        ui->symbole->hide();

    // The saved volume fills the slider and the label even when muted, so unmuting brings back the
    // same level.
    const volumeCfg &vol = *m_mpCfg->p_volume;
    av_volume = vol.volume_val;
    {
        // The initial value is applied below without the slider's handler saving it back.
        QSignalBlocker block(ui->volume_slider);
        ui->volume_slider->setValue(av_volume);
    }
    // A muted setting applies 0 but leaves the saved level alone.
    apply_volume(vol.volume_on ? av_volume : 0);
    ui->volume_btn->setVisible(vol.volume_on != 0);
    ui->volume_off_btn->setVisible(vol.volume_on == 0);
    ui->volume_lable->setText(QString::number(av_volume) + "%");

    load_branding();
    center_logo();
    {
        QSignalBlocker block(ui->actionHW_Acceleration);
        ui->actionHW_Acceleration->setChecked(m_mpCfg->p_networkCfg->hw_acc != 0);
    }

    connect_menus();
    // Reads the network setting, so it must follow the configuration load above.
    init_widget_states();
    // Made once, before any play handle: its algorithm list and selection persist.
    stab_dlg = new stabilizer_setting(this);
    // Made up front; stop_all deletes it and showRTP_Errors makes a new one on demand.
    rtp_err_chart = make_err_chart();
    statisticform = new statistic(this);
    // Creates timeshift, which every poll uses.
    add_operator_controls();

    // Started only after add_operator_controls has created timeshift; the first poll comes a
    // second later.
    get_action_info_timer->start(1000);
    // Needs the configuration loaded above for the board address.
    open_board_socket();

    auto *open_key = new QShortcut(QKeySequence("Ctrl+O"), this);
    connect(open_key, &QShortcut::activated, this, &MainWindow::on_playButton_clicked);
    auto *stop_key = new QShortcut(QKeySequence("Ctrl+S"), this);
    connect(stop_key, &QShortcut::activated, this, &MainWindow::stop_all);
}

MainWindow::~MainWindow() {
    // No poll may run once teardown has begun.
    get_action_info_timer->stop();
    join_open_file_task(); // it may still be starting playback on the handle
    // The dialog clears its stills callback in the engine: before the handle closes.
    delete ai_enc_dlg;
    ai_enc_dlg = nullptr;
    delete statisticform;
    statisticform = nullptr;
    delete telemetry_dlg; // it reads through the handle too
    telemetry_dlg = nullptr;
    delete rtp_err_chart;
    rtp_err_chart = nullptr;
    // The reader reads through the handle: it ends before the handle is closed.
    data_reader_stop(data_reader);
    // The stop goes through the handle, so it comes before the handle is closed below.
    term_video_stream();
    // The play handle stays open for the life of the process: the engine may still call the
    // video event callback from its threads until it is closed, so close it before the window
    // that receives those calls goes away.
    if (m_quorvex && m_VidDisp) {
        m_quorvex->Quorvex_close(m_VidDisp);
        m_VidDisp = 0;
    }
    if (tx_soxket) {
        // The socket is closed only if open_board_socket opened one.
        Socket_Close((unsigned int)tx_soxket);
        tx_soxket = 0;
    }
    board_addr = 0;
    delete ui;
    // The pointer is cleared before the delete.
    if (m_mpCfg) {
        Config *cfg = m_mpCfg;
        m_mpCfg = nullptr;
        delete cfg;
    }
}

void MainWindow::connect_menus() {
    connect(ui->actionNetwork_Stream, &QAction::triggered, this, &MainWindow::setNetworkStream);
    connect(ui->actionStart_Streaming, &QAction::triggered, this,
            &MainWindow::on_playButton_clicked);
    connect(ui->actionStop_All, &QAction::triggered, this, &MainWindow::stop_all);
    connect(ui->actionFit_Window, &QAction::triggered, this, &MainWindow::set_video_fit);
    connect(ui->actionFit_to_Window, &QAction::triggered, this, &MainWindow::set_video_fit2window);
    connect(ui->actionFullscreen, &QAction::triggered, this, &MainWindow::set_video_full);
    connect(ui->actionChannel_1, &QAction::triggered, this, &MainWindow::set_audio_ch1);
    connect(ui->actionChannel_2, &QAction::triggered, this, &MainWindow::set_audio_ch2);
    connect(ui->menuAudio, &QMenu::aboutToShow, this, &MainWindow::get_ch_info);
    connect(playAnimateQtimer, &QTimer::timeout, this, &MainWindow::playAnimate);
    connect(StreamAnimateQtimer, &QTimer::timeout, this, &MainWindow::streamAnimate);
    connect(checkResize, &QTimer::timeout, this, &MainWindow::check_resize);
    connect(get_action_info_timer, &QTimer::timeout, this, &MainWindow::get_action_info);
    connect(this, &MainWindow::Event_videoSizeChange, this, &MainWindow::imp_video_frame_size);
    connect(ui->status_slider, &QSlider::valueChanged, this, &MainWindow::mySliderValueChanged);
    connect(ui->actionStabilizer, &QAction::triggered, this, &MainWindow::showStabilizerMenu);
    connect(ui->actionStatistic, &QAction::triggered, this, &MainWindow::showStatistic);
    connect(ui->actionAi_Encode_Parameters, &QAction::triggered, this, &MainWindow::showAi_encoder);
    connect(ui->actionRTP_Errors, &QAction::triggered, this, &MainWindow::showRTP_Errors);
    connect(ui->actionLog, &QAction::triggered, this, &MainWindow::showLog);
    connect(ui->actionHelp, &QAction::triggered, this, &MainWindow::showHelp);
    connect(ui->actionAbout, &QAction::triggered, this, &MainWindow::showAboat);
}

void MainWindow::init_widget_states() {
    // Playback-only and transient controls start hidden, and the poll shows them once a mode needs
    // them.
    for (QWidget *w : {(QWidget *)ui->pause, (QWidget *)ui->tag_list, (QWidget *)ui->wait_frame,
                       (QWidget *)ui->stream, (QWidget *)ui->unpinBtn, (QWidget *)ui->outBtn,
                       (QWidget *)ui->play_speed})
        w->hide();
    ui->actionStart_Streaming->setEnabled(true);
    ui->sof_lbl->setEnabled(false);
    ui->eof_lbl->setEnabled(false);
    ui->status_slider->setEnabled(false);
    ui->Record->setEnabled(true);
    ui->pinBtn->setAttribute(Qt::WA_TranslucentBackground);
    ui->pinBtn->show();
    ui->Port_lbl->show();
    // The AI encoder menu is offered only for the raw H.265 setting; init_video sets it again at
    // each start.
    ui->menuAi_Encoder->menuAction()->setVisible(m_mpCfg->p_networkCfg->ts == networkCfg::ROW_H265);
    // The engine draws straight into the frame's own X window.
    ui->playerFrame->setAttribute(Qt::WA_NativeWindow);
    ui->playerFrame->setAttribute(Qt::WA_NoSystemBackground);
}

// "app_logo.png" and "app_name.txt" in the working directory replace the built-in logo and name.
void MainWindow::load_branding() {
    // Only the parts read_branding found replace the built-in logo, window icon, title or name.
    const Branding b = read_branding();
    if (b.logo) {
        ui->symbole->setPixmap(*b.logo);
        setWindowIcon(QIcon(*b.logo));
    }
    if (b.name) {
        setWindowTitle(*b.name);
        ui->app_name_lbl->setText(*b.name);
    }
}

// Centres an 80x80 logo in the frame and puts the name label under it. A 720x576 frame at 0,0 puts
// the logo at 320,248, and the label's top at row 327, the logo's bottom.
void MainWindow::center_logo() {
    const QRect frame = ui->playerFrame->geometry();
    ui->symbole->setGeometry(frame.x() + (frame.width() - 80) / 2,
                             frame.y() + (frame.height() - 80) / 2, 80, 80);
    const int w = ui->app_name_lbl->width();
    ui->app_name_lbl->move(frame.x() + (frame.width() - w) / 2, ui->symbole->geometry().bottom());
    ui->app_name_lbl->setAlignment(Qt::AlignCenter);
}

// An empty address means no board: no socket either. "0" converts to address 0, which opens
// the socket but never sends.
void MainWindow::open_board_socket() {
    // Reset first, so an empty or unreadable address always leaves no board.
    board_addr = 0;
    const QString ip = m_mpCfg->p_board_ip->ip;
    if (ip.isEmpty())
        return;
    board_addr = Socket_Str2Addr(ip.toLatin1().constData());
    if (board_addr == 0xFFFFFFFFu) // not an address
        board_addr = 0;
    // Opened for any non-empty setting, address 0 included.
    tx_soxket = (int)Socket_UDPSocket();
}

int MainWindow::start_command_line(int argc, char **argv) {
    // The parse may change the network and record settings that init_video reads below.
    const CommandLine cl =
        parse_command_line(argc, argv, m_mpCfg->p_networkCfg, m_mpCfg->p_recordCfg);
    if (cl.resize)
        resize(cl.size);
    if (cl.move)
        move(cl.pos);
    // Only a -url that parsed starts the stream, with the settings the parse has just changed.
    if (cl.start)
        init_video();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Engine instance and live streaming

int MainWindow::init_vid_app() {
    // Opening is done once; later calls return 0 at once and reuse the handle.
    if (m_VidDisp)
        return 0;
    if (!m_quorvex) {
        dll_msg->show();
        return -1;
    }
    dll_msg->hide();
    quorvex_setup_t setup = {};
    setup.flags = 4;
    setup.self_draw = 0;
    // The frame's native window id is handed over as the engine's drawing target.
    setup.hwnd = (HWND)(uintptr_t)ui->playerFrame->winId();
    setup.hw_acc = m_mpCfg->p_networkCfg->hw_acc;
    // The stabilizer state and the size callback are set whenever a handle came back, whatever rc
    // says.
    const int rc = m_quorvex->Quorvex_open(setup, &m_VidDisp);
    if (m_VidDisp) {
        stabilizer_params_t stab = {};
        stab.state = m_mpCfg->p_videoCfg->stabilizer_state;
        m_quorvex->Quorvex_set_stabilizer(m_VidDisp, stab);
        // this is the callback's user pointer, so the handle must be closed before the window
        // goes; the destructor does that.
        m_quorvex->Quorvex_set_video_event_callback(m_VidDisp, video_change_callback, this);
    }
    return rc;
}

int MainWindow::init_video() {
    // Without a handle nothing below can be configured, and the open's error code is returned as
    // it is.
    const int rc = init_vid_app();
    if (rc != 0)
        return rc;
    const networkCfg &net = *m_mpCfg->p_networkCfg;
    const stream_data_save &dsave = *m_mpCfg->p_stream_data;

    // An address with credentials that does not fit the URL buffer would reach the server cut
    // short; refuse it instead of starting a stream that cannot log in.
    const bool rtsp = net.ts == networkCfg::RTSP, rtmp = net.ts == networkCfg::RTMP;
    bool fits = true;
    QByteArray server_url;
    if (rtsp || rtmp) {
        // RTSP and RTMP both take their credentials from the rtsp user name and password settings.
        const QString &address = rtsp ? net.rtsp_url : net.rtmp_url;
        server_url =
            format_stream_credentials(net.rtsp_userName, net.rtsp_password, address, &fits);
        if (!fits) {
            qWarning("init_video: server address with credentials longer than %d bytes",
                     STREAM_URL_BUF - 1);
            return -1;
        }
        // Without credentials the bare address is sent.
        if (server_url.isEmpty())
            server_url = address.toLatin1();
    }

    streaming_setup_t streaming = {};
    encryption_setup_t encryption = {};
    data_setup_t data = {};

    data.is_save_by_file = dsave.is_save_by_file;
    data.is_send_by_eth = dsave.is_send_by_eth;
    data.ip = Socket_Str2Addr(dsave.ip.toLatin1().constData());
    data.port = dsave.port;
    data.file_name = heap_copy(QFile::encodeName(dsave.file_name));

    encryption.is_encryption = net.is_encryp;
    // The length is clamped to the key field, so memcpy neither reads nor writes past it: a
    // negative length copies nothing, and one above the field copies only the field's size.
    const int key_len = std::max(0, std::min(net.key_len, (int)sizeof(encryption.key)));
    memcpy(encryption.key, net.enc_key, (size_t)key_len);
    encryption.len = key_len;

    // Both menu states are cleared before the switch, which turns back on only the one its
    // protocol needs.
    ui->menuAi_Encoder->menuAction()->setVisible(false);
    ui->actionRTP_Errors->setEnabled(false);
    switch (net.ts) {
    case networkCfg::TRANSPORT:
        streaming.protocol = Protocol_UDPTS;
        break;
    case networkCfg::RTP:
        streaming.protocol = Protocol_RTPUDP;
        ui->actionRTP_Errors->setEnabled(true);
        break;
    case networkCfg::SPLIT:
        streaming.protocol = Protocol_Split;
        break;
    case networkCfg::RTSP:
        // A zero rtsp_mode picks UDP, and any other value TCP.
        streaming.protocol = net.rtsp_mode ? Protocol_RTSPTCP : Protocol_RTSPUDP;
        break;
    case networkCfg::ROW_H265:
        streaming.protocol = Protocol_RAW_H265;
        ui->menuAi_Encoder->menuAction()->setVisible(true);
        break;
    case networkCfg::ROW_H264:
        streaming.protocol = Protocol_RAW_H264;
        break;
    case networkCfg::RTMP:
        streaming.protocol = Protocol_RTMP;
        break;
    case networkCfg::SRT:
        streaming.protocol = Protocol_SRT;
        break;
    default:
        streaming.protocol = Protocol_PRIVATE;
        break;
    }
    // multicast_addr is set only in multicast mode; otherwise it keeps 0 from the zero
    // initialisation.
    if (net.mode == networkCfg::MULTICAST)
        streaming.multicast_addr = Socket_Str2Addr(net.ip.toLatin1().constData());
    streaming.port = net.port;
    streaming.delay_frame_ms = net.sync_delay;
    streaming.reorder_frames = net.reorder_frames;
    streaming.dropseq_mode = net.handle_errors;
    streaming.rtp_payload_type = net.rtp_payload_type;
    streaming.deinterlace_flag = net.is_deinterlace;
    if (rtsp) {
        streaming.rtsp_url = heap_copy(server_url);
        streaming.rtsp_sdp = heap_copy(net.rtsp_sdp.toLatin1());
        streaming.rtsp_port = net.rtsp_serial_port;
    } else if (rtmp) {
        streaming.rtmp_url = heap_copy(server_url);
        streaming.rtmp_sdp = heap_copy(net.rtmp_sdp.toLatin1());
        streaming.rtmp_port = net.rtmp_port;
    } else if (net.ts == networkCfg::SRT) {
        // The whole URL, as for HTTP.
        streaming.rtsp_url = heap_copy(build_srt_url(net.srt_host, net.srt_port, net.srt_mode,
                                                     net.srt_latency_ms, net.srt_passphrase)
                                           .toLatin1());
    }

    // Every parameter set comes before the start further down.
    m_quorvex->Quorvex_set_data_param(m_VidDisp, data);
    m_quorvex->Quorvex_set_streaming_param(m_VidDisp, streaming);
    // The interface and source of a multicast group; an engine without the export joins on the
    // default interface from any source.
    if (g_quorvex_set_multicast_source) {
        const bool group = net.mode == networkCfg::MULTICAST;
        // A unicast setup passes 0 for both the interface and the source.
        g_quorvex_set_multicast_source(m_VidDisp, group ? ipv4_host_order(net.mcast_if) : 0,
                                       group ? ipv4_host_order(net.mcast_source) : 0);
    }
    m_quorvex->Quorvex_set_encryption_param(m_VidDisp, encryption);
    // The engine keeps its own copies of every text it was given.
    free(data.file_name);
    free(streaming.rtsp_url);
    free(streaming.rtsp_sdp);
    free(streaming.rtmp_url);
    free(streaming.rtmp_sdp);

    int flags = 0;
    record_setup_t record = {};
    // A record directory that does not fit its field skips recording (with a message) but still
    // starts the stream.
    if (net.is_recording && fill_record_setup(&record)) {
        m_quorvex->Quorvex_set_record_param(m_VidDisp, record);
        flags |= 8;
    }
    flags |= 4;
    m_quorvex->Quorvex_stop(m_VidDisp, 4);
    m_quorvex->Quorvex_start(m_VidDisp, flags);
    m_quorvex->Quorvex_set_log_bits(m_VidDisp, g_log_state);
    // Hides the logo and name as soon as the start has been requested, without waiting for a
    // frame.
    hide_idle_picture();
    // One reader for the life of the handle, started with the first stream.
    if (!data_reader)
        data_reader = data_reader_start(m_quorvex, m_VidDisp);
    return 0;
}

// The logo and name stand in for the picture until a stream or a file plays.
void MainWindow::hide_idle_picture() {
    ui->symbole->hide();
    ui->app_name_lbl->hide();
}

void MainWindow::term_video_stream() {
    ui->actionRTP_Errors->setEnabled(false);
    // Clears the same two bits that init_video may have started, stream and record, in one call.
    if (m_quorvex && m_VidDisp)
        m_quorvex->Quorvex_stop(m_VidDisp, 12);
}

void MainWindow::stop_playback() {
    if (!m_quorvex || !m_VidDisp)
        return;
    join_open_file_task(); // a start still under way would undo the stop
    ui->wait_frame->hide();
    // After the stop, the board is sent the on datagram, the reverse of the off sent when a file
    // is opened for streaming.
    m_quorvex->Quorvex_stop(m_VidDisp, 3);
    set_streaming_opertion(1);
}

void MainWindow::stop_all() {
    // The timeshift is reset first, before the engine stops under it.
    timeshift->reset();
    term_video_stream();
    stop_playback();
    if (m_quorvex && m_VidDisp)
        m_quorvex->Quorvex_switch_dispatch(m_VidDisp, STREAMING_APP);
    ui->actionRTP_Errors->setEnabled(false);
    // The chart is deleted on every stop, and showRTP_Errors makes a new one when it is next asked
    // for.
    delete rtp_err_chart;
    rtp_err_chart = nullptr;
}

void MainWindow::on_stop_clicked() {
    stop_all();
}

void MainWindow::on_playButton_clicked() {
    if (active_app == PLAYBACK_APP) {
        // In playback this opens the file dialog unless the player is paused, in which case it
        // resumes.
        if (m_info.player_info.state != PLAYRE_STATUS_PAUSING) {
            on_actionOpen_File_triggered();
            return;
        }
        // A pause chosen in the dialog is remembered as the speed: resume at normal speed then.
        update_playback(pback_dir, pback_spd == PLAYER_SPD_PAUSE ? PLAYER_SPD_NORMAL : pback_spd);
        hide_idle_picture();
        return;
    }
    // Only one stream at a time; isStream comes from the last poll, so a click within a second of
    // a start can start again.
    if (isStream)
        return;
    qDebug("%s.%d ", "on_playButton_clicked", __LINE__);
    init_video();
}

void MainWindow::on_pause_clicked() {
    if (active_app == STREAMING_APP) {
        // Live has no pause: the stream and any recording with it are stopped.
        term_video_stream();
    } else if (active_app == PLAYBACK_APP) {
        update_playback(pback_dir, PLAYER_SPD_PAUSE);
        ui->pause->hide();
        ui->playButton->show();
        ui->actionStart_Streaming->setIcon(QIcon(":/new/menuebar/bitmap/play.png"));
        ui->actionStart_Streaming->setText("Start");
    }
}

void MainWindow::setNetworkStream() {
    network_stream dlg(this);
    // The stream starts only if the dialog was accepted.
    if (dlg.exec() != QDialog::Accepted)
        return;
    qDebug("%s.%d ", "setNetworkStream", __LINE__);
    init_video();
}

// ---------------------------------------------------------------------------------------------
// Recording

// The record setup from the "record" section; false (with a message) when the directory does
// not fit its field.
bool MainWindow::fill_record_setup(record_setup_t *record) {
    const QString &dir = m_mpCfg->p_recordCfg->directory_path;
    // The refusal shows a message; the caller then sends no record setup.
    if (!copy_path(record->directory_path, sizeof(record->directory_path), dir)) {
        refuse_path(dir);
        return false;
    }
    record->is_trick_mode = m_mpCfg->p_recordCfg->trick_mode;
    // null here; the record file name is left to the engine.
    record->file_name = nullptr;
    return true;
}

// A path that does not fit the engine's field is refused, never cut.
void MainWindow::refuse_path(const QString &path) {
    qWarning("path longer than the engine takes: %s", qUtf8Printable(path));
    // Opened non-modally with a delete on close, so the caller's return path is not blocked.
    auto *box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                "The path is too long:\n" + path, QMessageBox::Ok, this);
    box->setObjectName("path_too_long");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool MainWindow::record_directory_exists() const {
    const QString dir = m_mpCfg->p_recordCfg->directory_path;
    // Both an empty setting and a path that is not a directory count as missing.
    return !dir.isEmpty() && QFileInfo(dir).isDir();
}

void MainWindow::stop_record() {
    if (m_quorvex && m_VidDisp)
        m_quorvex->Quorvex_stop(m_VidDisp, 8);
}

void MainWindow::start_record() {
    if (!m_quorvex || !m_VidDisp)
        return;
    // After the dialog is accepted, the directory is used as it stands, without a second check.
    if (!record_directory_exists()) {
        network_stream dlg(this);
        if (dlg.exec() != QDialog::Accepted)
            return;
    }
    record_setup_t record = {};
    if (!fill_record_setup(&record))
        return;
    m_quorvex->Quorvex_set_record_param(m_VidDisp, record);
    m_quorvex->Quorvex_start(m_VidDisp, 8);
    m_quorvex->Quorvex_set_log_bits(m_VidDisp, g_log_state);
}

void MainWindow::on_Record_clicked() {
    // Stops a recording that is running, records into the running stream, or starts a stream that
    // records; with no usable directory it opens the settings instead.
    if (isRecord) {
        stop_record();
    } else if (isStream) {
        start_record();
    } else if (record_directory_exists()) {
        // Saved in the settings, so init_video starts the stream with recording.
        m_mpCfg->p_networkCfg->is_recording = 1;
        qDebug("%s.%d ", "on_Record_clicked", __LINE__);
        init_video();
    } else {
        network_stream dlg(this);
        dlg.exec();
    }
}

// ---------------------------------------------------------------------------------------------
// Board command, re-streaming, display switch

int MainWindow::set_streaming_opertion(int on) {
    return send_board_streaming(board_addr, tx_soxket, on);
}

void MainWindow::on_stream_clicked() {
    if (!m_quorvex || !m_VidDisp)
        return;
    // Re-streaming stops and the board is sent the on datagram. Otherwise, during playback, the
    // board is sent off first and re-streaming starts, the same order open_file_task uses.
    if (isStreamPlayback) {
        m_quorvex->Quorvex_stop(m_VidDisp, 2);
        set_streaming_opertion(1);
    } else if (isPlayback) {
        set_streaming_opertion(0);
        m_quorvex->Quorvex_start(m_VidDisp, 2);
        m_quorvex->Quorvex_set_log_bits(m_VidDisp, g_log_state);
    }
}

void MainWindow::on_switch_dispatch_clicked() {
    // With a handle, the engine switches and the next poll reads active_app back. Without one,
    // only the local value flips.
    if (m_quorvex && m_VidDisp)
        m_quorvex->Quorvex_switch_dispatch(m_VidDisp, active_app == PLAYBACK_APP ? 0 : 1);
    else
        active_app = active_app == PLAYBACK_APP ? STREAMING_APP : PLAYBACK_APP;
}

void MainWindow::on_actionSwitch_Dispuch_triggered() {
    on_switch_dispatch_clicked();
}

// Runs on whichever thread the engine calls from and only emits. The connection made in
// connect_menus delivers imp_video_frame_size on the window's thread when the thread differs.
void MainWindow::video_change_callback(void *user, int w, int h) {
    emit static_cast<MainWindow *>(user)->Event_videoSizeChange(w, h);
}

// ---------------------------------------------------------------------------------------------
// Status poll

void MainWindow::get_action_info() {
    // Cleared first, so a poll without a handle reads as all zeros: nothing running, and a size of
    // 0x0.
    m_info = {};
    if (m_quorvex && m_VidDisp) {
        m_quorvex->Quorvex_get_info(m_VidDisp, &m_info, 0);
        active_app = m_info.active_app;
    }
    const int bits = m_info.action_bit;
    // Example: action_bit 13 (binary 1101) gives isStream 1, isRecord 1, isPlayback 1 and
    // isStreamPlayback 0.
    isStream = (bits >> 2) & 1;
    // Recording counts only with a stream, and re-streaming only with playback.
    isRecord = isStream ? (bits >> 3) & 1 : 0;
    isPlayback = bits & 1;
    isStreamPlayback = isPlayback ? (bits >> 1) & 1 : 0;

    // When recording ends, the blinking icon stops on the plain record picture.
    if (!isRecord && playAnimateQtimer->isActive()) {
        animatStutuse = 1;
        playAnimateQtimer->stop();
        ui->Record->setIcon(QIcon(ICON_RECORD));
    }
    ui->streaming_on->setStyleSheet(isStream ? "color:#00ff00" : "color:#888888");
    ui->switch_dispatch->setStyleSheet(isPlayback ? "color:#00ff00" : "color:#888888");

    // Fed on every poll, whatever the mode, so the timeshift can follow the player's state.
    timeshift->update(m_info.player_info, active_app);
    if (active_app == PLAYBACK_APP) {
        show_playback_controls();
        const player_sdx_status &pi = m_info.player_info;
        set_playback_status(pi.state, pi.total_second, pi.second);
        if (timeshift->state() == Timeshift::ON)
            show_timeshift_position();
        // The re-streaming icon starts cycling at most once; the check below stops it when
        // re-streaming ends.
        if (isStreamPlayback && !StreamAnimateQtimer->isActive())
            StreamAnimateQtimer->start(500);
    }
    if (!isStreamPlayback) {
        StreamAnimateQtimer->stop();
        ui->stream->setIcon(QIcon(ICON_STREAM));
    }
    if (active_app == STREAMING_APP) {
        show_live_controls();
        update_live_slider();
    }
    // Nothing running at all: play is offered and pause is hidden.
    if (bits == 0) {
        ui->playButton->show();
        ui->pause->hide();
    }
    // Nothing decoded yet reads as 0x0; the last size stays for the idle picture.
    const bool size_known = m_info.inp_width > 0 && m_info.inp_height > 0;
    // The layout changes only when a new, known size arrives.
    if (size_known && (m_info.inp_width != width_screen || m_info.inp_height != height_screen)) {
        width_screen = m_info.inp_width;
        height_screen = m_info.inp_height;
        resizePlayer();
    }
    log_status();
}

void MainWindow::show_playback_controls() {
    for (QWidget *w : {(QWidget *)ui->sof_lbl, (QWidget *)ui->status_slider, (QWidget *)ui->eof_lbl,
                       (QWidget *)ui->stream, (QWidget *)ui->play_speed,
                       (QWidget *)ui->forward_playback, (QWidget *)ui->forward_playback_2,
                       (QWidget *)ui->fast_playback, (QWidget *)ui->tagin_list})
        w->show();
    ui->sof_lbl->setEnabled(true);
    ui->eof_lbl->setEnabled(true);
    ui->status_slider->setEnabled(true);
    ui->Record->hide();
    ui->Port_lbl->hide();
}

void MainWindow::show_live_controls() {
    const networkCfg &net = *m_mpCfg->p_networkCfg;
    ui->tag_list->hide();
    // The label shows the port of the configured protocol: RTSP's serial port, the RTMP port, or
    // the plain port.
    const int port = net.ts == networkCfg::RTSP   ? net.rtsp_serial_port
                     : net.ts == networkCfg::RTMP ? net.rtmp_port
                                                  : net.port;
    ui->Port_lbl->setText("Port:" + QString::number(port));
    // The label is sized to exactly the width of its text.
    ui->Port_lbl->resize(ui->Port_lbl->fontMetrics().horizontalAdvance(ui->Port_lbl->text()),
                         ui->Port_lbl->height());
    ui->pause->setVisible(isStream != 0);
    ui->playButton->setVisible(isStream == 0);
    for (QWidget *w :
         {(QWidget *)ui->sof_lbl, (QWidget *)ui->status_slider, (QWidget *)ui->eof_lbl,
          (QWidget *)ui->stream, (QWidget *)ui->forward_playback, (QWidget *)ui->forward_playback_2,
          (QWidget *)ui->fast_playback, (QWidget *)ui->tagin_list})
        w->hide();
    // "Taggin" tags the running recording, so it stays while one runs; the rest of the panel
    // belongs to playback.
    ui->play_speed->setVisible(isRecord != 0);
    ui->Record->show();
    ui->Port_lbl->show();
    if (isRecord && !playAnimateQtimer->isActive())
        playAnimateQtimer->start(500);
}

void MainWindow::log_status() const {
    // Costs nothing unless the category is enabled.
    if (lcStatus().isDebugEnabled()) {
        const get_stream_info &s = m_info.get_strm_info;
        const player_sdx_status &pi = m_info.player_info;
        qCDebug(lcStatus,
                "status: action_bit %d video %dx%d fps %d bitrate %d decoded %d shown %d "
                "errors %d display %d playback state %d second %d/%d slider %d/%d",
                m_info.action_bit, m_info.inp_width, m_info.inp_height, s.inp_fps, s.imp_bitrate,
                s.inp_dec_frame, s.inp_disp_frames, s.inp_dec_error, active_app, pi.state,
                pi.second, pi.total_second, ui->status_slider->value(),
                ui->status_slider->maximum());
    }
    if (!lcLayout().isDebugEnabled())
        return;
    // Where the controls are, in the window's own coordinates: what a script or a test needs
    // to click them.
    for (const char *name :
         {"status_slider", "sof_lbl", "eof_lbl", "pause", "playButton", "forward_playback",
          "forward_playback_2", "fast_playback", "tag_playback", "tagin_list", "tag_list", "stream",
          "stop", "playerFrame"}) {
        const QWidget *w = findChild<QWidget *>(name);
        if (!w)
            continue;
        // Positions are in the window's own coordinates, whatever the nesting.
        const QPoint at = w->mapTo(this, QPoint(0, 0));
        qCDebug(lcLayout, "layout: %s %d %d %d %d %s", name, at.x(), at.y(), w->width(),
                w->height(), w->isVisibleTo(this) ? "shown" : "hidden");
    }
    for (QAction *menu : menuBar()->actions()) {
        const QRect r = menuBar()->actionGeometry(menu);
        const QPoint at = menuBar()->mapTo(this, r.topLeft());
        qCDebug(lcLayout, "layout: menu %s %d %d %d %d %s", qUtf8Printable(menu->text()), at.x(),
                at.y(), r.width(), r.height(), menu->isVisible() ? "shown" : "hidden");
    }
}

void MainWindow::playAnimate() {
    // Alternates the two record icons on each 500 ms tick while recording.
    ui->Record->setIcon(QIcon(animatStutuse == 1 ? ICON_RECORD_ON : ICON_RECORD));
    animatStutuse = -animatStutuse;
}

void MainWindow::streamAnimate() {
    static const char *const icons[4] = {
        ":/new/menuebar/bitmap/stream1.png", ":/new/menuebar/bitmap/stream2.png",
        ":/new/menuebar/bitmap/stream3.png", ":/new/menuebar/bitmap/stream.png"};
    // Runs through the three animation frames and then the plain icon, and wraps after index 3.
    ui->stream->setIcon(QIcon(icons[stream_animate & 3]));
    stream_animate = (stream_animate + 1) & 3;
}

// ---------------------------------------------------------------------------------------------
// File playback: opening, dropping, position, speed, pause, tags

void MainWindow::join_open_file_task() {
    // Nothing to do when no task was started or the last one was already handed to OS_TaskDelete.
    if (!open_file_t)
        return;
    OS_TaskDelete(open_file_t);
    open_file_t = nullptr;
}

void MainWindow::start_open_file_task(int flags) {
    join_open_file_task(); // one at a time: starts on the handle never overlap
    // A snapshot of the log bits, handle and board at this moment; the task never reads the
    // globals.
    auto *args = new open_file_args{flags, g_log_state, m_VidDisp, board_addr, tx_soxket};
    open_file_t = OS_TaskCreate(4096, "open_file_task", open_file_task, 0, args);
    // The task never ran, so the arguments are freed here.
    if (!open_file_t)
        delete args;
}

void MainWindow::play_file(playback_setup_t *setup) {
    if (!m_quorvex || !m_VidDisp)
        return;
    m_quorvex->Quorvex_set_playback_param(m_VidDisp, *setup);
    // Flags 1, the same value as a file opened for display only.
    start_open_file_task(1);
}

void MainWindow::on_actionOpen_File_triggered() {
    // A handle must exist before the dialog, because the settings are sent to it right after.
    if (init_vid_app() != 0)
        return;
    playback_setting dlg(this);
    if (dlg.exec() != QDialog::Accepted)
        return;
    const playbackCfg &pb = *m_mpCfg->p_playbackCfg;
    playback_setup_t setup = {};
    // A path that does not fit is refused before the current playback is stopped, so that playback
    // goes on.
    if (!copy_path(setup.file_name, sizeof(setup.file_name), pb.path)) {
        refuse_path(pb.path);
        return;
    }
    // The running player is stopped before the new parameters are sent.
    stop_playback();
    setup.direction = pback_dir = pb.direction;
    setup.speed = pback_spd = pb.speed;
    setup.is_trick_mode = pb.is_trick_mode;
    setup.port = pb.port;
    setup.ip = Socket_Str2Addr(pb.ip.toLatin1().constData());
    setup.loop_playback = pb.loop_playback;
    // is_stream without is_display_stream streams only; without is_stream the file is only
    // displayed.
    setup.play_type = pb.is_stream ? (pb.is_display_stream ? DISPLAY_AND_STREAM : STREAM) : DISPLAY;
    if (QFileInfo(pb.path).suffix() == "ai")
        init_video(); // the replay goes to the live input's port
    ui->wait_lbl->hide();
    hide_idle_picture();
    m_quorvex->Quorvex_set_playback_param(m_VidDisp, setup);
    // Flags 3 when streaming, which makes the task send the board the off datagram first.
    start_open_file_task(pb.is_stream ? 3 : 1);
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    // A copy, never a move: a file manager told "moved" may delete the recording.
    if (urls.isEmpty() || !is_droppable_recording(urls.first()) ||
        !(event->possibleActions() & Qt::CopyAction))
        return;
    // Only copies are offered; a drag that allows no copy is ignored.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event) {
    // Qt delivers move events only after dragEnterEvent accepted, so the URL has already been
    // checked.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void MainWindow::dropEvent(QDropEvent *event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    // Checked again, because the drop carries its own data.
    if (urls.isEmpty() || !is_droppable_recording(urls.first()))
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // The drop is accepted before the handle opens, so a failed open still counts as dropped.
    if (init_vid_app() != 0)
        return;
    const QString path = urls.first().toLocalFile();
    playback_setup_t setup = {};
    if (!copy_path(setup.file_name, sizeof(setup.file_name), path)) {
        refuse_path(path);
        return;
    }
    stop_playback(); // as opening does: two file players must never feed one display
    // A dropped file always plays forward at normal speed, displayed, once, with no trick mode.
    setup.direction = pback_dir = PLAYER_DIR_FORWARD;
    setup.speed = pback_spd = PLAYER_SPD_NORMAL;
    setup.is_trick_mode = 0;
    setup.loop_playback = 0;
    setup.play_type = DISPLAY;
    ui->wait_lbl->hide();
    hide_idle_picture();
    play_file(&setup);
}

void MainWindow::set_playback_status(int state, int total_sec, int current_sec) {
    // A negative second skips the whole update, labels included.
    if (current_sec < 0)
        return;
    ui->eof_lbl->setStyleSheet(state == PLAYRE_STATUS_EOF ? "color: rgb(250, 0, 0);"
                                                          : "QLabel{color:rgb(255,255,255)};");
    ui->sof_lbl->setStyleSheet(state == PLAYRE_STATUS_SOF ? "color: rgb(250, 0, 0);"
                                                          : "QLabel{color:rgb(255,255,255)};");
    // Paused or off shows play; any other state shows pause.
    const bool stopped = state == PLAYRE_STATUS_PAUSING || state == PLAYRE_STATUS_OFF;
    ui->pause->setVisible(!stopped);
    ui->playButton->setVisible(stopped);
    if (!slider_held()) {
        // The poll moves the slider, but not under the operator's hand; only the mouse seeks.
        QSignalBlocker block(ui->status_slider);
        ui->status_slider->setMaximum(total_sec);
        ui->status_slider->setValue(current_sec);
    }
    // Cleared on every poll; show_timeshift_position, called after this in the poll, sets it again
    // while a timeshift is on.
    ui->eof_lbl->setToolTip(QString());
    char text[32];
    // Example: 125 seconds gives "02:05".
    get_time_lbl(current_sec, text, sizeof(text));
    ui->sof_lbl->setText(text);
    get_time_lbl(total_sec, text, sizeof(text));
    ui->eof_lbl->setText(text);
}

void MainWindow::mySliderValueChanged(int value) {
    // Acts only while the left button is down, so changes the poll makes (with signals blocked
    // anyway) never seek.
    if (!m_quorvex || !m_VidDisp || !(QGuiApplication::mouseButtons() & Qt::LeftButton))
        return;
    QSlider *slider = ui->status_slider;
    const QPoint at = slider->mapFromGlobal(QCursor::pos());
    // A press that moved off the slider does nothing.
    if (at.x() < 0 || at.y() < 0 || at.x() >= slider->width() || at.y() >= slider->height())
        return;
    // The second under the cursor: on a range of 0 to 600 and a width of 300, x = 150 gives 300.
    const int sec = (int)((float)(slider->maximum() - slider->minimum()) *
                              ((float)at.x() / (float)slider->width()) +
                          (float)slider->minimum());
    if (sec != value) {
        QSignalBlocker block(slider);
        slider->setValue(sec);
    }
    show_slider_time(QCursor::pos(), at.x());
    if (active_app == STREAMING_APP && isRecord) {
        // A drag on the live recording goes back in it (once: a start under way is left to end).
        if (timeshift->active())
            return;
        timeshift->set_engine(m_quorvex, m_VidDisp, g_quorvex_get_record_file);
        timeshift->start_at(sec);
        return;
    }
    if (timeshift->state() == Timeshift::ON) {
        timeshift->seek(sec); // at the end: live
        return;
    }
    // Sent even when the slider's own step landed on the same value: the click asked for it.
    playback_event_t e = {SEEK_EVENT, sec, 0, 0, 0};
    // The seek goes to the file player.
    m_quorvex->Quorvex_set_event(m_VidDisp, e);
}

void MainWindow::update_playback(int dir, int speed) {
    if (!m_quorvex || !m_VidDisp)
        return;
    // Direction and speed are sent together; position and the last field stay 0.
    playback_event_t e = {UPDATE_EVENT, 0, dir, speed, 0};
    m_quorvex->Quorvex_set_event(m_VidDisp, e);
}

void MainWindow::on_forward_playback_clicked() {
    pback_dir = PLAYER_DIR_PREVWARD;
    pback_spd = PLAYER_SPD_NORMAL;
    update_playback(pback_dir, pback_spd);
}

void MainWindow::on_forward_playback_2_clicked() {
    pback_dir = PLAYER_DIR_FORWARD;
    pback_spd = PLAYER_SPD_NORMAL;
    update_playback(pback_dir, pback_spd);
}

void MainWindow::on_fast_playback_clicked() {
    pback_dir = PLAYER_DIR_FORWARD;
    pback_spd = PLAYER_SPD_FAST;
    update_playback(pback_dir, pback_spd);
}

void MainWindow::on_tag_playback_clicked() {
    if (!m_quorvex || !m_VidDisp)
        return;
    // In playback the tag marks the file; otherwise it marks the recording.
    playback_event_t e = {active_app == PLAYBACK_APP ? PLAYBACK_TAG_EVENT : RECORD_TAG_EVENT, 0, 0,
                          0, 0};
    m_quorvex->Quorvex_set_event(m_VidDisp, e);
}

void MainWindow::on_tagin_list_clicked() {
    QListWidget *list = ui->tag_list;
    if (list->isVisible()) {
        list->hide();
        return;
    }
    list->clear();
    QList<int> tags;
    // Reading stops at the first negative answer or after kMaxTags. Seconds already listed are
    // skipped, and the list is sorted below.
    for (int i = 0; m_quorvex && m_VidDisp && i < kMaxTags; i++) {
        const int sec = m_quorvex->Quorvex_get_tag_by_i(m_VidDisp, i);
        if (sec < 0)
            break;
        if (!tags.contains(sec))
            tags.append(sec);
    }
    if (tags.isEmpty())
        return;
    std::sort(tags.begin(), tags.end());
    for (int sec : tags)
        list->addItem(QString::number(sec));
    // Its bottom sits on the control bar; taller than the room above the bar, it scrolls.
    const int x = ui->tagin_list->x() + ui->play_speed->x() + 25;
    const int bottom = ui->grayFrm->y();
    // Three tags need 60 px: with the bar at y 500, the list spans rows 440 to 500.
    const int height = std::min((int)tags.size() * kTagRowHeight, bottom);
    list->setGeometry(x, bottom - height, list->width(), height);
    list->show();
    list->raise();
}

void MainWindow::on_tag_list_clicked() {
    QListWidgetItem *item = ui->tag_list->currentItem();
    if (item && m_quorvex && m_VidDisp) {
        // The line's text is the tag's second, so it converts straight back.
        playback_event_t e = {SEEK_EVENT, item->text().toInt(), 0, 0, 0};
        m_quorvex->Quorvex_set_event(m_VidDisp, e);
    }
    ui->tag_list->hide();
}

// ---------------------------------------------------------------------------------------------
// Tool windows and dialogs

void MainWindow::on_actionData_triggered() {
    stream_data dlg(this);
    dlg.exec();
}

void MainWindow::showStabilizerMenu() {
    stab_dlg->show();
    stab_dlg->raise();
}

void MainWindow::showStatistic() {
    if (!statisticform)
        statisticform = new statistic(this);
    // Not isHidden(): a window made before its parent was first shown reads as not hidden
    // although it was never shown.
    if (!statisticform->isVisible()) {
        statisticform->start_get_info();
        statisticform->show();
    }
    statisticform->raise();
}

errors_chart *MainWindow::make_err_chart() {
    auto *chart = new errors_chart(this);
    // The chart asks for its own rebuild through this signal.
    connect(chart, &errors_chart::Event_reload_graph, this, &MainWindow::reload_err_chart);
    return chart;
}

void MainWindow::showRTP_Errors() {
    if (!rtp_err_chart)
        rtp_err_chart = make_err_chart();
    if (!rtp_err_chart->isVisible()) {
        rtp_err_chart->start_chart();
        rtp_err_chart->show();
    }
    rtp_err_chart->raise();
}

// Asked for by the chart's own button: the old chart goes once its signal has returned.
void MainWindow::reload_err_chart() {
    if (rtp_err_chart) {
        rtp_err_chart->hide();
        // deleteLater, because the call comes from inside the old chart's own signal.
        rtp_err_chart->deleteLater();
    }
    rtp_err_chart = make_err_chart();
    rtp_err_chart->start_chart();
    rtp_err_chart->show();
}

void MainWindow::showAi_encoder() {
    // Made once, and its two signals are connected once with it.
    if (!ai_enc_dlg) {
        ai_enc_dlg = new Ai_Encoder(this);
        connect(ai_enc_dlg, &Ai_Encoder::Event_initVid, this, &MainWindow::AI_initVid_trigger);
        connect(ai_enc_dlg, &Ai_Encoder::Event_startDisplay, this,
                &MainWindow::AI_startDisplay_trigger);
    }
    if (!ai_enc_dlg->isVisible())
        ai_enc_dlg->show();
    ai_enc_dlg->raise();
}

void MainWindow::AI_initVid_trigger() {
    init_vid_app();
}

void MainWindow::AI_startDisplay_trigger() {
    init_video();
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // The destructor repeats these deletes; since the pointers are nulled here, those become
    // deletes of null.
    delete ai_enc_dlg;
    ai_enc_dlg = nullptr;
    delete statisticform;
    statisticform = nullptr;
    delete telemetry_dlg;
    telemetry_dlg = nullptr;
    delete rtp_err_chart;
    rtp_err_chart = nullptr;
    QMainWindow::closeEvent(event);
}

void MainWindow::showLog() {
    auto *dlg = new log_menu(this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    // Modal; the dialog deletes itself when it closes.
    dlg->exec();
}

void MainWindow::showHelp() {
    auto *dlg = new help(this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->exec();
}

void MainWindow::showAboat() {
    auto *dlg = new aboat(this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->exec();
}

// ---------------------------------------------------------------------------------------------
// Volume, audio channels, hardware acceleration

// The level of this program's own sound on the sound server, when one answers; the engine's
// own level and the machine's master volume are left alone.
void MainWindow::apply_volume(int percent) {
    OutputVolume &out = OutputVolume::instance();
    // Without an answering sound server, nothing is set.
    if (out.get())
        out.set(std::max(0, std::min(percent, 100)));
}

void MainWindow::on_volume_slider_valueChanged(int value) {
    ui->volume_lable->setText(QString::number(value) + "%");
    ui->volume_slider->setToolTip(QString::number(value) + "%");
    ui->volume_btn->show();
    ui->volume_off_btn->hide();
    // Moving the slider unmutes, applies the level and saves it; the constructor blocks this
    // handler while loading.
    apply_volume(value);
    volumeCfg &vol = *m_mpCfg->p_volume;
    vol.volume_on = volumeCfg::VOLUME_ON;
    vol.volume_val = value;
    vol.write();
}

void MainWindow::on_volume_btn_clicked() {
    ui->volume_btn->hide();
    ui->volume_off_btn->show();
    // The saved level stays, so unmuting brings it back.
    apply_volume(0);
    m_mpCfg->p_volume->volume_on = volumeCfg::VOLUME_OFF;
    m_mpCfg->p_volume->write();
}

void MainWindow::on_volume_off_btn_clicked() {
    ui->volume_btn->show();
    ui->volume_off_btn->hide();
    apply_volume(m_mpCfg->p_volume->volume_val);
    m_mpCfg->p_volume->volume_on = volumeCfg::VOLUME_ON;
    m_mpCfg->p_volume->write();
}

void MainWindow::get_ch_info() {
    const bool engine = m_quorvex && m_VidDisp;
    // Without a handle, both count and active channel read as 0.
    const int count = engine ? m_quorvex->Quorvex_get_audio_ch_count(m_VidDisp) : 0;
    const int active = engine ? m_quorvex->Quorvex_get_active_audio_ch(m_VidDisp) : 0;
    // Counts above 2 leave both entries as they were.
    if (count == 0) {
        ui->actionChannel_1->setEnabled(false);
        ui->actionChannel_2->setEnabled(false);
    } else if (count == 1) {
        ui->actionChannel_1->setEnabled(true);
        ui->actionChannel_1->setChecked(true);
        ui->actionChannel_2->setEnabled(false);
        ui->actionChannel_2->setChecked(false);
    } else if (count == 2) {
        ui->actionChannel_1->setEnabled(true);
        ui->actionChannel_2->setEnabled(true);
        ui->actionChannel_1->setChecked(active == 0);
        ui->actionChannel_2->setChecked(active != 0);
    }
}

// Switches to channel `ch` when the other entry, `other`, is the ticked one.
void MainWindow::select_audio_channel(QAction *other, int ch) {
    // Acts only when the other entry is the ticked one; otherwise the choice is already active.
    if (!other->isChecked())
        return;
    other->setChecked(false);
    if (m_quorvex && m_VidDisp)
        m_quorvex->Quorvex_set_active_audio_ch(m_VidDisp, ch);
}

void MainWindow::set_audio_ch1() {
    select_audio_channel(ui->actionChannel_2, 0);
}

void MainWindow::set_audio_ch2() {
    select_audio_channel(ui->actionChannel_1, 1);
}

void MainWindow::on_actionHW_Acceleration_toggled(bool on) {
    networkCfg &net = *m_mpCfg->p_networkCfg;
    net.hw_acc = on ? 1 : 0;
    net.write();
    if (m_quorvex && m_VidDisp) {
        // The setting is saved and sent to the engine, but nothing is restarted here.
        m_quorvex->Quorvex_stop(m_VidDisp, -1);
        m_quorvex->Quorvex_set_hw_acc(m_VidDisp, net.hw_acc);
    }
}

// ---------------------------------------------------------------------------------------------
// Video area sizing and window modes

void MainWindow::resizePlayer() {
    // The bar's height counts only while it is shown.
    const int bar = ui->grayFrm->height() * isOut;
    const int avail_w = ui->centralWidget->width();
    const int avail_h = ui->centralWidget->height() - bar;
    if (ui->actionFit_Window->isChecked() || ui->actionFit_to_Window->isChecked()) {
        QSize size(width_screen, height_screen);
        // Fits the picture while keeping its shape: 720x576 in 1280x600 becomes 750x600.
        size.scale(avail_w, std::max(avail_h, 0), Qt::KeepAspectRatio);
        qDebug("%s.%d src: video_w(%d) video_h(%d)", "resizePlayer", __LINE__,
               ui->playerFrame->width(), ui->playerFrame->height());
        ui->playerFrame->resize(size);
        qDebug("%s.%d dst: video_w(%d) video_h(%d)", "resizePlayer", __LINE__,
               ui->playerFrame->width(), ui->playerFrame->height());
    } else {
        ui->playerFrame->resize(width_screen, height_screen);
        qDebug("%s.%d video_w(%d) video_h(%d)", "resizePlayer", __LINE__, width_screen,
               height_screen);
    }
    // Centred in the room above the bar.
    ui->playerFrame->move((avail_w - ui->playerFrame->width()) / 2,
                          (avail_h - ui->playerFrame->height()) / 2);
    resize_display_menu();
}

void MainWindow::resize_display_menu() {
    const int W = width(), H = height();
    // The slider spans 11% to 89% of the width: at W = 1000 that is x 110 to 890, 780 px wide.
    const int left = (int)(W * 0.11), right = (int)(W * 0.89);
    // Hidden in windows 540 px wide or narrower.
    ui->action_group->setVisible(W > 540);
    ui->action_group->setGeometry(ui->eof_lbl->x() - 120, 10, 90, 80);
    ui->sof_lbl->move(left - 40, ui->sof_lbl->y());
    ui->eof_lbl->move(right + 10, ui->eof_lbl->y());
    ui->status_slider->setGeometry(left, ui->status_slider->y(), right - left,
                                   ui->status_slider->height());
    ui->play_speed->move(std::max(260, (int)(W * 0.5 - ui->play_speed->width() * 0.5)),
                         ui->play_speed->y());
    ui->Port_lbl->move(std::max(270, (W - ui->play_speed->width()) / 2), ui->Port_lbl->y());
    ui->inBtn->move(W - 25, H - 50);
    ui->outBtn->setGeometry(W - 25, H - 50, ui->inBtn->width(), ui->inBtn->height());
    ui->pinBtn->move(ui->pinBtn->x(), H - 50);
    ui->unpinBtn->setGeometry(ui->pinBtn->x(), H - 50, ui->pinBtn->width(), ui->pinBtn->height());
    ui->grayFrm->setGeometry(0, ui->centralWidget->height() - ui->grayFrm->height(), W,
                             ui->grayFrm->height());
    ui->control->move(ui->status_slider->x(), ui->control->y());
    if (isOut == 1) {
        ui->grayFrm->show();
        ui->inBtn->show();
        ui->outBtn->hide();
    } else {
        ui->grayFrm->hide();
        ui->tag_list->hide();
        ui->outBtn->show();
    }
    ui->playerFrame->raise();
    if (isOut == 1)
        ui->grayFrm->raise();
    // Recentred and raised over the frame on every layout.
    center_logo();
    for (QWidget *w : {(QWidget *)ui->symbole, (QWidget *)ui->app_name_lbl, (QWidget *)ui->inBtn,
                       (QWidget *)ui->outBtn, (QWidget *)ui->pinBtn, (QWidget *)ui->unpinBtn})
        w->raise();
    // Every layout hides the tag list, which on_tagin_list_clicked places.
    ui->tag_list->hide();
}

void MainWindow::imp_video_frame_size(int video_w, int video_h) {
    const int bar = ui->grayFrm->height() * isOut;
    // In this mode the whole window takes the picture's size. On a 1920x1080 screen with a 60 px
    // bar, 1920x1200 shrinks to fit 1920x1020, giving 1632x1020.
    if (ui->actionFit_Window->isChecked()) {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const int sw = screen.width(), sh = screen.height();
        qDebug("%s.%d", "imp_video_frame_size", __LINE__);
        if (video_w > sw || video_h > sh - bar) {
            QSize size(video_w, video_h);
            size.scale(sw, sh - bar, Qt::KeepAspectRatio);
            video_w = size.width();
            video_h = size.height();
        }
        setGeometry((sw - video_w) / 2, (sh - video_h) / 2, video_w, video_h);
        qDebug("%s.%d video_w(%d) video_h(%d)", "imp_video_frame_size", __LINE__, video_w, video_h);
        ui->playerFrame->resize(video_w, video_h);
    }
    // Stored in either mode; the layout below uses it.
    width_screen = video_w;
    height_screen = video_h;
    resizePlayer(); // lays out the control bar too
}

void MainWindow::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    resize_param = event->size();
    // The 1 ms timer checks whether the size has settled.
    if (!checkResize->isActive())
        checkResize->start(1);
}

// The bar stays hidden while the operator drags the window edge and comes back once the size
// has stopped changing.
void MainWindow::check_resize() {
    // The size has not changed since the last tick.
    if (resize_param == size()) {
        checkResize->stop();
        resizePlayer(); // the settled size, also after a single resize (-size, maximise)
        if (isOut == 1)
            ui->grayFrm->show();
        return;
    }
    resizePlayer();
    resize_param = size();
    ui->grayFrm->hide();
}

void MainWindow::set_video_fit() {
    // Only one of the two fit modes can be ticked at a time.
    ui->actionFit_to_Window->setChecked(false);
    resizePlayer();
}

void MainWindow::set_video_fit2window() {
    ui->actionFit_Window->setChecked(false);
    resizePlayer();
}

void MainWindow::set_video_full() {
    showMaximized();
}

void MainWindow::on_inBtn_clicked() {
    isOut = 0;
    ui->inBtn->raise();
    resizePlayer();
}

void MainWindow::on_outBtn_clicked() {
    isOut = 1;
    resizePlayer();
}

void MainWindow::on_pinBtn_clicked() {
    // Changing the window flags hides the window, so it is shown again.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    show();
    ui->pinBtn->hide();
    ui->unpinBtn->show();
}

void MainWindow::on_unpinBtn_clicked() {
    setWindowFlags(windowFlags() & ~Qt::WindowStaysOnTopHint);
    show();
    raise();
    ui->pinBtn->show();
    ui->unpinBtn->hide();
}

// ---------------------------------------------------------------------------------------------
// Operator features: keys, snapshots, timeshift on the live recording, the slider's time tip,
// the telemetry window

void MainWindow::add_operator_controls() {
    timeshift = new Timeshift(this);
    connect(timeshift, &Timeshift::message, this, &MainWindow::show_status_line);
    // A timeshift starts playing forward at normal speed, and leaving it says so.
    connect(timeshift, &Timeshift::state_changed, this, [this](int state) {
        if (state == Timeshift::ON) {
            pback_dir = PLAYER_DIR_FORWARD;
            pback_spd = PLAYER_SPD_NORMAL;
            show_status_line("Timeshift: playing the recording; End goes back to live");
        } else if (state == Timeshift::OFF) {
            show_status_line("Live");
        }
    });

    // Over the video: a sibling of the engine's native frame, native itself so that it stacks
    // above the frame's X window.
    status_line = new QLabel(ui->centralWidget);
    status_line->setObjectName("status_line");
    status_line->setAttribute(Qt::WA_NativeWindow);
    status_line->setStyleSheet("background-color: rgb(20, 20, 20); color: white; padding: 2px;");
    status_line->hide();
    // A single shot: each new message restarts the 6 s before the line hides.
    status_line_timer = new QTimer(this);
    status_line_timer->setSingleShot(true);
    connect(status_line_timer, &QTimer::timeout, status_line, &QWidget::hide);

    auto *snapshot = new QAction("Snapshot", this);
    snapshot->setObjectName("actionSnapshot");
    // Inserted before the stabilizer entry in the Video menu.
    ui->menuVideo->insertAction(ui->actionStabilizer, snapshot);
    connect(snapshot, &QAction::triggered, this, &MainWindow::take_snapshot);
    auto *back = new QAction("Back 10 s", this);
    back->setObjectName("actionBack_10_s");
    auto *live = new QAction("Live", this);
    live->setObjectName("actionLive");
    ui->menuMedia->insertAction(ui->actionHW_Acceleration, back);
    ui->menuMedia->insertAction(ui->actionHW_Acceleration, live);
    connect(back, &QAction::triggered, this, &MainWindow::back_10s);
    connect(live, &QAction::triggered, this, &MainWindow::go_live);
    auto *tele = new QAction("Telemetry", this);
    tele->setObjectName("actionTelemetry");
    ui->menuTools->insertAction(ui->actionLog, tele);
    connect(tele, &QAction::triggered, this, &MainWindow::showTelemetry);

    // Every key of the table, window-wide; the menu entries show theirs.
    size_t count = 0;
    const operator_key_t *keys = operator_keys(&count);
    for (size_t i = 0; i < count; i++) {
        const operator_key_action_t action = keys[i].action;
        auto *key = new QShortcut(QKeySequence(keys[i].key), this);
        // The object name carries the key, so each shortcut can be found by name.
        key->setObjectName(QString("key_%1").arg(keys[i].key));
        connect(key, &QShortcut::activated, this, [this, action] { operator_key(action); });
        QAction *entry = action == OPKEY_SNAPSHOT ? snapshot
                         : action == OPKEY_BACK   ? back
                         : action == OPKEY_LIVE   ? live
                                                  : nullptr;
        if (entry) {
            // Shown in the menu; the window's shortcut above is the one that acts.
            entry->setShortcut(QKeySequence(keys[i].key));
            // Widget context keeps the menu entry's key from competing with the window-wide
            // shortcut for the same key.
            entry->setShortcutContext(Qt::WidgetShortcut);
        }
    }

    // With mouse tracking on, move events arrive without a pressed button, so eventFilter can show
    // the time under the cursor.
    ui->status_slider->setMouseTracking(true);
    ui->status_slider->installEventFilter(this);
}

void MainWindow::operator_key(operator_key_action_t action) {
    switch (action) {
    case OPKEY_PAUSE_RESUME:
        // Pause and resume apply only in playback.
        if (active_app != PLAYBACK_APP)
            break;
        if (m_info.player_info.state == PLAYRE_STATUS_PAUSING)
            on_playButton_clicked();
        else
            on_pause_clicked();
        break;
    case OPKEY_BACK:
        back_10s();
        break;
    case OPKEY_FORWARD:
        forward_10s();
        break;
    case OPKEY_VOLUME_UP:
    case OPKEY_VOLUME_DOWN: {
        // Steps of 10 within 0 to 100: 95 up gives 100, and at 100 nothing changes or is saved.
        const int step = action == OPKEY_VOLUME_UP ? 10 : -10;
        const int v = std::max(0, std::min(100, ui->volume_slider->value() + step));
        if (v != ui->volume_slider->value())
            ui->volume_slider->setValue(v); // the slider's handler applies, unmutes and saves
        break;
    }
    case OPKEY_MUTE:
        // Whichever volume button is visible tells whether sound is on.
        if (ui->volume_btn->isVisible())
            on_volume_btn_clicked();
        else
            on_volume_off_btn_clicked();
        break;
    case OPKEY_FULL_SCREEN:
        if (isFullScreen())
            showNormal();
        else
            showFullScreen();
        break;
    case OPKEY_LEAVE_FULL_SCREEN:
        if (isFullScreen())
            showNormal();
        break;
    case OPKEY_TAG:
        on_tag_playback_clicked();
        break;
    case OPKEY_SNAPSHOT:
        take_snapshot();
        break;
    case OPKEY_LIVE:
        go_live();
        break;
    }
}

void MainWindow::show_status_line(const QString &text) {
    qCInfo(lcOperator, "%s", qUtf8Printable(text));
    status_line->setText(text);
    // Spans the full width at the top, one text line plus 6 px high.
    status_line->setGeometry(0, 0, ui->centralWidget->width(),
                             status_line->fontMetrics().height() + 6);
    status_line->show();
    status_line->raise();
    status_line_timer->start(6000);
}

void MainWindow::take_snapshot() {
    QString path, why;
    // Handle 0 when no library is bound.
    if (save_snapshot(g_quorvex_snapshot, m_quorvex ? m_VidDisp : 0, m_mpCfg->p_snapshotCfg->path,
                      QDateTime::currentDateTime(), &path, &why))
        show_status_line("Snapshot saved to " + path);
    else
        show_status_line("Snapshot not saved: " + why);
}

// A seek of the file player by delta seconds from the last polled second, within the file.
void MainWindow::seek_relative(int delta) {
    if (!m_quorvex || !m_VidDisp)
        return;
    const player_sdx_status &pi = m_info.player_info;
    // Clamped within the file, from the last polled second: 5 - 10 gives 0, and 595 + 10 in a 600
    // s file gives 600.
    const int sec = std::max(0, std::min(pi.second + delta, pi.total_second));
    playback_event_t e = {SEEK_EVENT, sec, 0, 0, 0};
    m_quorvex->Quorvex_set_event(m_VidDisp, e);
}

void MainWindow::back_10s() {
    // A running timeshift steps first, then file playback seeks, then a live recording starts a
    // timeshift 10 s back.
    if (timeshift->state() == Timeshift::ON) {
        timeshift->step(-10);
    } else if (active_app == PLAYBACK_APP && isPlayback) {
        seek_relative(-10);
    } else if (isStream && isRecord && m_quorvex && m_VidDisp) {
        timeshift->set_engine(m_quorvex, m_VidDisp, g_quorvex_get_record_file);
        timeshift->start_behind(10);
    } else {
        show_status_line("Back 10 s: nothing is played or recorded");
    }
}

void MainWindow::forward_10s() {
    // Without a timeshift or file playback, forward does nothing.
    if (timeshift->state() == Timeshift::ON)
        timeshift->step(10);
    else if (active_app == PLAYBACK_APP && isPlayback)
        seek_relative(10);
}

void MainWindow::go_live() {
    if (timeshift->active())
        timeshift->go_live();
}

void MainWindow::showTelemetry() {
    if (!telemetry_dlg)
        telemetry_dlg = new telemetry(this);
    if (!telemetry_dlg->isVisible()) {
        // Started each time it becomes visible, with the current handle.
        telemetry_dlg->start(m_quorvex, m_VidDisp);
        telemetry_dlg->show();
    }
    telemetry_dlg->raise();
}

// While the operator holds the slider (or presses on it) the poll leaves it alone.
bool MainWindow::slider_held() const {
    // A press on the slider also counts, so the poll does not pull the handle away before a drag
    // begins.
    return ui->status_slider->isSliderDown() ||
           ((QGuiApplication::mouseButtons() & Qt::LeftButton) && ui->status_slider->underMouse());
}

// The time under the cursor (or of the handle while dragged) as a tool tip by the slider.
void MainWindow::show_slider_time(const QPoint &global, int x) {
    QSlider *slider = ui->status_slider;
    if (!slider->isEnabled() || slider->width() <= 0)
        return;
    // While dragging, the handle's position is shown; otherwise the cursor's: a range of 0 to 600,
    // width 300, x 75 gives 150.
    const int at = slider->isSliderDown()
                       ? slider->sliderPosition()
                       : slider->minimum() + (int)((double)(slider->maximum() - slider->minimum()) *
                                                   std::max(0, x) / slider->width());
    QString text = position_text(at);
    // Live or in a timeshift, the tip also shows the distance back from the slider's end.
    if (timeshift->state() == Timeshift::ON || (active_app == STREAMING_APP && isRecord))
        text += QString(" (%1 behind live)").arg(position_text(slider->maximum() - at));
    QToolTip::showText(global, text, slider);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ui->status_slider && event->type() == QEvent::MouseMove) {
        auto *me = static_cast<QMouseEvent *>(event);
        show_slider_time(me->globalPos(), me->pos().x());
    }
    // Always passes the event on; the filter only adds the tool tip.
    return QMainWindow::eventFilter(watched, event);
}

// Live with a recording running: the slider spans the recording so far and sits at its end; a
// drag goes back in it.
void MainWindow::update_live_slider() {
    // Clearing the clock makes the next recording count from 0.
    if (!isRecord || !g_quorvex_get_record_file) {
        record_clock.invalidate();
        return;
    }
    if (!record_clock.isValid())
        record_clock.start();
    // Seconds since the first poll that saw the recording, so up to a poll behind its real start.
    const int secs = (int)(record_clock.elapsed() / 1000);
    for (QWidget *w :
         {(QWidget *)ui->sof_lbl, (QWidget *)ui->status_slider, (QWidget *)ui->eof_lbl})
        w->show();
    ui->status_slider->setEnabled(true);
    ui->sof_lbl->setEnabled(true);
    ui->eof_lbl->setEnabled(true);
    if (!slider_held()) {
        QSignalBlocker block(ui->status_slider);
        // Maximum and value are equal, so the handle sits at the live end.
        ui->status_slider->setMaximum(secs);
        ui->status_slider->setValue(secs);
    }
    ui->sof_lbl->setText(position_text(secs));
    ui->eof_lbl->setText("LIVE");
}

// In a timeshift the right-hand label tells how far behind live the picture is.
void MainWindow::show_timeshift_position() {
    // The "-" marks the distance back from live.
    ui->eof_lbl->setText("-" + position_text(timeshift->behind_live()));
    ui->eof_lbl->setToolTip("Behind live");
}
