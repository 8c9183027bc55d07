// The statistics window and the RTP error chart against a recording double of the engine's
// table, offscreen: the texts each information record gives, the reset request, polling on and
// off, the chart's samples, labels and axes, its limit in the configuration, and the main
// window's handling of both windows. Every test has its own data directory.
#include "ai_encoder.h"
#include "engine_double.h"
#include "errors_chart.h"
#include "jsncfg.h"
#include "mainwindow.h"
#include "offscreen_app.h"
#include "statistic.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Gtest looks up a PrintTo overload to print values in failed expectations; without these two,
// QString and QStringList would print as raw bytes.
static void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}
// Items are joined with "|", so the list {"00:00", "00:10"} prints as [00:00|00:10].
static void PrintTo(const QStringList &l, std::ostream *os) {
    *os << '[' << l.join("|").toStdString() << ']';
}

namespace {

using qvtest::EngineDouble;

// 0x51 is 81 in decimal, which is why the engine double's recorded calls read "on 81".
constexpr quorvex_handle_t kHandle = 0x51;

// Each test gets a fresh Config and a fresh engine double, and the globals that the windows read
// are pointed at them.
class MonitoringTest : public ::testing::Test {
  protected:
    // HOME and XDG_DATA_HOME are set before the Config is made, so any path it derives from them
    // lies inside this test's temporary directory.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
        // The windows under test read the global m_mpCfg, so it must point at this test's Config
        // before any window is built.
        cfg = std::make_unique<Config>();
        m_mpCfg = cfg.get();
        engine = std::make_unique<EngineDouble>();
        engine->install(kHandle);
        // The global records and the pending-reset flag are cleared, so values polled by an
        // earlier test's statistic window don't show up in this one.
        p_info = streming_info = pb_info = quorvex_info_t();
        my_reset = 0;
    }
    // Teardown runs in reverse order: the global pointer is nulled before the Config it points at
    // is destroyed.
    void TearDown() override {
        engine.reset();
        m_mpCfg = nullptr;
        cfg.reset();
    }
    // If the file is missing, this gives an empty object, so a value lookup then reads as
    // undefined and toInt gives 0.
    QJsonObject file_root() const {
        QFile f(cfg->file_name);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                           : QJsonObject();
    }
    QTemporaryDir home;
    std::unique_ptr<Config> cfg;
    std::unique_ptr<EngineDouble> engine;
};

// EXPECT_NE records a missing label but lets the test go on, and the placeholder text then fails
// the caller's comparison instead of dereferencing null.
QString text(QWidget &w, const char *label) {
    QLabel *l = w.findChild<QLabel *>(label);
    EXPECT_NE(l, nullptr) << label;
    return l ? l->text() : QString("(no label)");
}

// This assumes the window owns exactly one QTimer, the polling timer, since findChild returns the
// first one it finds.
QTimer *poll_timer(QObject &w) {
    return w.findChild<QTimer *>();
}

// --- the statistics window ---

quorvex_info_t live_record() {
    // A streaming record with action_bit 4. Its figures differ from each other (250 decoded
    // against 249 displayed), so a label filled from the wrong field shows up.
    quorvex_info_t i = {};
    i.action_bit = 4;
    i.active_app = STREAMING_APP;
    i.inp_width = 1280;
    i.inp_height = 720;
    get_stream_info &s = i.get_strm_info;
    s.inp_fps = 25;
    s.imp_bitrate = 4000;
    s.inp_dec_error = 2;
    s.inp_dec_frame = 250;
    s.inp_disp_frames = 249;
    s.protocol = Protocol_UDPTS;
    s.v_codec = 27;
    s.a_codec = 0x15002;
    s.a_channles = 2;
    s.a_sample_rate = 48000;
    s.a_bitrate = 470;
    s.d_packets = 10;
    return i;
}

// With handle 0 installed, the window is built without any engine data, so every label keeps the
// text the form starts with.
TEST_F(MonitoringTest, BeforeTheFirstPollTheFormShowsItsStartingTexts) {
    engine->install(0);
    statistic w;
    EXPECT_EQ(w.windowTitle(), "Statistic");
    for (const char *zero : {"widthLbl", "fpsLbl", "decErrorLbl", "dataPacketsLbl",
                             "statistic_pb_w", "statistic_pb_audio_ch", "AudioActiveChLeb"})
        EXPECT_EQ(text(w, zero), "0") << zero;
    EXPECT_EQ(text(w, "AudioCodecLeb"), "Opus");
    EXPECT_EQ(text(w, "statistic_pb_audio_codec"), "Opus");
    EXPECT_EQ(text(w, "prot_info_lbl"), "Transport");
    EXPECT_EQ(text(w, "statistic_pb_protocol"), "Transport");
    EXPECT_EQ(text(w, "stream_video_codec_t_lbl"), "");
    QStringList captions;
    for (QLabel *l : w.findChildren<QLabel *>())
        captions << l->text();
    // The captions are matched with their exact leading and trailing spaces.
    for (const char *t : {"Statistic", "   Streaming:", "    Playback:                ", "Video:",
                          "Audio:", "Data:", "Decoding Frame: ", "Sample rate:", "Channels:"})
        EXPECT_TRUE(captions.contains(t)) << t;
    EXPECT_EQ(w.findChild<QPushButton *>("closeBtn")->text(), "Close");
    EXPECT_EQ(w.findChild<QPushButton *>("resetStatisticBtn")->text(), "Reset");
}

// One window is polled again and again, so each step also checks which labels keep the value they
// had before.
TEST_F(MonitoringTest, EachRecordGivesItsTexts) {
    statistic w;
    engine->active_audio_ch = 1;
    engine->info = live_record();
    w.get_info();
    const std::vector<std::pair<const char *, const char *>> live = {
        {"widthLbl", "1280"},
        {"heightLbl", "720"},
        {"fpsLbl", "25"},
        {"bitratLbl", "4000"},
        {"decErrorLbl", "2"},
        {"decFrmLbl", "250"},
        {"disFrmLbl", "249"},
        {"stream_video_codec_t_lbl", "H264"},
        {"prot_info_lbl", "MPEG2TS"},
        {"AudioCodecLeb", "AAC"},
        {"AudioActiveChLeb", "2"},
        {"AudioChannelsLeb", "2"},
        {"AudioRateLeb", "48000"},
        {"AudioPaketsLeb", "470"},
        {"dataPacketsLbl", "10"},
    };
    // The playback column stays at zero because live_record's action_bit is 4 and its active_app
    // is STREAMING_APP.
    for (const auto &l : live)
        EXPECT_EQ(text(w, l.first), l.second) << l.first;
    // Without the playback bit the playback column reads zeros and no audio.
    for (const char *zero : {"statistic_pb_w", "statistic_pb_fps", "statistic_pb_audio_packet",
                             "statistic_pb_audio_sample_rate"})
        EXPECT_EQ(text(w, zero), "0") << zero;
    EXPECT_EQ(text(w, "statistic_pb_audio_codec"), "No Audio");

    // Each row maps a protocol and codec numbers to the texts they should give.
    struct Case {
        int protocol, v_codec, a_codec;
        const char *protocol_text, *video, *audio;
    };
    // A value with no name leaves the label as the row before set it: 7 follows the RTMP row, so
    // it still reads "RTMP", and 9 follows the Raw/H265 row.
    const Case cases[] = {
        {Protocol_RTPUDP, 173, 0x15000, "RTP", "HEVC", "MP2"},
        {Protocol_RTMP, 0, 0x15001, "RTMP", "No Video", "MP3"},
        {7, 27, 0x1503C, "RTMP", "H264", "OPUS"}, // 7: the text stays
        {Protocol_RAW_H265, 27, 0x1100B, "Raw/H265", "H264", "G726"},
        {9, 27, 0, "Raw/H265", "H264", "No Audio"},
        {Protocol_Split, 27, 0, "SPLIT", "H264", "No Audio"},
        {Protocol_RTSPTCP, 27, 0, "RTSP/TCP", "H264", "No Audio"},
        {Protocol_PRIVATE, 27, 0, "PRIVATE", "H264", "No Audio"},
    };
    // Only these three fields change per row; the rest of live_record stays as polled.
    for (const Case &c : cases) {
        engine->info.get_strm_info.protocol = c.protocol;
        engine->info.get_strm_info.v_codec = c.v_codec;
        engine->info.get_strm_info.a_codec = c.a_codec;
        w.get_info();
        EXPECT_EQ(text(w, "prot_info_lbl"), c.protocol_text) << c.protocol;
        EXPECT_EQ(text(w, "stream_video_codec_t_lbl"), c.video) << c.v_codec;
        EXPECT_EQ(text(w, "AudioCodecLeb"), c.audio) << c.a_codec;
    }
    // No audio: zeros, and the channel as it was.
    EXPECT_EQ(text(w, "AudioChannelsLeb"), "0");
    EXPECT_EQ(text(w, "AudioRateLeb"), "0");
    EXPECT_EQ(text(w, "AudioActiveChLeb"), "2");
    // A codec without a name: "No Audio" beside the real figures.
    engine->info.get_strm_info.a_codec = 0x15004;
    w.get_info();
    EXPECT_EQ(text(w, "AudioCodecLeb"), "No Audio");
    EXPECT_EQ(text(w, "AudioRateLeb"), "48000");
    EXPECT_EQ(text(w, "AudioChannelsLeb"), "2");
}

// The live column is filled first, so the test can check that a playback record leaves it alone.
TEST_F(MonitoringTest, PlaybackRecordsFillThePlaybackColumn) {
    statistic w;
    engine->info = live_record();
    w.get_info(); // the live column keeps this
    quorvex_info_t pb = live_record();
    // A record counts as playback through active_app PLAYBACK_APP together with action_bit 1.
    pb.active_app = PLAYBACK_APP;
    pb.action_bit = 1;
    pb.inp_width = 640;
    pb.get_strm_info.inp_fps = 30;
    pb.get_strm_info.protocol = Protocol_RTSPUDP;
    pb.get_strm_info.a_codec = 0x15000;
    engine->info = pb;
    w.get_info();
    EXPECT_EQ(text(w, "widthLbl"), "1280");
    EXPECT_EQ(text(w, "statistic_pb_w"), "640");
    EXPECT_EQ(text(w, "statistic_pb_fps"), "30");
    EXPECT_EQ(text(w, "statistic_pb_protocol"), "RTSP/UDP");
    EXPECT_EQ(text(w, "pb_video_codec_t_lbl"), "H264");
    EXPECT_EQ(text(w, "statistic_pb_audio_codec"), "MP2");
    EXPECT_EQ(text(w, "statistic_pb_audio_ch"), "1");
    EXPECT_EQ(text(w, "statistic_pb_audio_sample_rate"), "48000");
    // Only 0-6 name the playback protocol.
    for (int protocol : {7, (int)Protocol_RAW_H265, 9}) {
        engine->info.get_strm_info.protocol = protocol;
        w.get_info();
        EXPECT_EQ(text(w, "statistic_pb_protocol"), "RTSP/UDP") << protocol;
    }
}

// A click only marks the reset as pending. A poll with no handle asks nothing, and the next poll
// with a handle passes 1, after which the flag goes back to 0.
TEST_F(MonitoringTest, ResetGoesWithTheNextPollThatHasAHandle) {
    statistic w;
    engine->info = live_record();
    w.findChild<QPushButton *>("resetStatisticBtn")->click();
    engine->install(0);
    w.get_info(); // no handle: nothing asked, the reset stays pending
    EXPECT_TRUE(engine->info_resets.empty());
    engine->install(kHandle);
    w.get_info();
    w.get_info();
    // {1, 0} shows that the reset is sent once, on the first poll with a handle, and not repeated
    // on the second.
    EXPECT_EQ(engine->info_resets, (std::vector<int>{1, 0}));
}

// The timer runs every 500 ms from construction. The Close button and the window's own close both
// stop it, and start_get_info starts it again.
TEST_F(MonitoringTest, CloseStopsPollingAndStartGetInfoResumesIt) {
    statistic w;
    ASSERT_NE(poll_timer(w), nullptr);
    EXPECT_TRUE(poll_timer(w)->isActive()) << "polls from its construction";
    EXPECT_EQ(poll_timer(w)->interval(), 500);
    w.show();
    w.findChild<QPushButton *>("closeBtn")->click();
    EXPECT_FALSE(poll_timer(w)->isActive());
    EXPECT_TRUE(w.isHidden());
    w.start_get_info();
    EXPECT_TRUE(poll_timer(w)->isActive());
    w.show();
    w.close(); // the window's own close stops it too
    EXPECT_FALSE(poll_timer(w)->isActive());
}

// --- the RTP error chart ---

QStringList left_labels(errors_chart &c) {
    // The left axis is a category axis, so its labels are the category names it was built with.
    return c.left_axis()->categoriesLabels();
}

// Each sample takes the next value of rtp_errors, 3, then 0, then 5. start_chart takes the first
// at once, so the current count reads 3, then 5, and the sum is 3+0+5=8.
TEST_F(MonitoringTest, ChartCountsAndLabelsItsSamples) {
    errors_chart c;
    EXPECT_EQ(c.windowTitle(), "RTP Errors");
    EXPECT_FALSE(c.windowIcon().isNull());
    EXPECT_EQ(text(c, "cur_err_lbl"), "0");
    EXPECT_EQ(text(c, "sum_err_lbl"), "0");
    engine->rtp_errors = {3, 0, 5};
    c.start_chart(); // one sample at once
    EXPECT_TRUE(c.sampling());
    EXPECT_EQ(text(c, "cur_err_lbl"), "3");
    c.get_err();
    c.get_err();
    EXPECT_EQ(text(c, "cur_err_lbl"), "5");
    EXPECT_EQ(text(c, "sum_err_lbl"), "8");
    EXPECT_EQ(c.series_object()->count(), 3);
    // x: the place in the window, oldest first.
    EXPECT_TRUE(c.series_object()->points().contains(QPointF(0, 3)));
    EXPECT_TRUE(c.series_object()->points().contains(QPointF(2, 5)));
    // Each sample is read, then cleared, on the handle.
    std::vector<std::string> want;
    for (int i = 0; i < 3; i++) {
        want.push_back("get_rtp_err on 81");
        want.push_back("reset_rtp_err on 81");
    }
    EXPECT_EQ(engine->calls, want);
}

// start_chart plus 61 calls to get_err make 62 samples. The series keeps 61, dropping the oldest,
// and every label moves on by one second, from 00:00 to 00:01.
TEST_F(MonitoringTest, ChartKeepsSixtyOneSecondsAndScrollsItsLabels) {
    errors_chart c;
    EXPECT_EQ(c.bottom_labels(),
              QStringList({"00:00", "00:10", "00:20", "00:30", "00:40", "00:50", "01:00"}));
    c.start_chart();
    for (int i = 1; i < 62; i++)
        c.get_err();
    EXPECT_EQ(c.series_object()->count(), 61);
    const QStringList scrolled = {"00:01", "00:11", "00:21", "00:31", "00:41", "00:51", "01:01"};
    EXPECT_EQ(c.bottom_labels(), scrolled);
    // Both the label list the chart keeps and the axis it built must show the scrolled labels.
    EXPECT_EQ(c.bottom_axis()->categoriesLabels(), scrolled);
    // Without a handle nothing is sampled.
    engine->install(0);
    c.get_err();
    EXPECT_EQ(c.series_object()->count(), 61);
    EXPECT_EQ(c.bottom_labels(), scrolled);
}

// A stored limit of 10, 25 or 120 is used, and 25 is raised to 30 with a step of 3. A limit of 0,
// a negative one, INT_MAX or 121 falls back to 10 with a step of 1.
TEST_F(MonitoringTest, LeftAxisFollowsTheStoredLimit) {
    struct Case {
        int stored;
        int top, step;
    };
    const Case cases[] = {
        {10, 10, 1}, {25, 30, 3},         {120, 120, 12}, {0, 10, 1},
        {-5, 10, 1}, {2147483647, 10, 1}, {121, 10, 1},
    };
    for (const Case &c : cases) {
        cfg->p_stream_data->rtp_max_err = c.stored;
        // Each chart reads the limit when it is built, so a new one is made for every case.
        errors_chart chart; // must not hang or overflow
        QStringList want;
        // For a top of 30 with step 3 this gives "0", "3", ... "30", eleven labels; a top of 120
        // with step 12 also gives eleven.
        for (int v = 0; v <= c.top; v += c.step)
            want << QString::number(v);
        EXPECT_EQ(left_labels(chart), want) << c.stored;
        EXPECT_EQ(chart.left_axis()->max(), c.top) << c.stored;
        // The line edit shows the stored number as it is, even when the axis uses the fallback.
        EXPECT_EQ(chart.findChild<QLineEdit *>("max_err_le")->text(), QString::number(c.stored));
    }
    // Text in the file reads as 0: the axis is built with 10 and the file left alone.
    QDir().mkpath(QFileInfo(cfg->file_name).path());
    QFile f(cfg->file_name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"stream_data_save": {"rtp_max_err": "abc"}})");
    f.close();
    ASSERT_EQ(cfg->load_cfg(), 0);
    errors_chart chart;
    EXPECT_EQ(chart.left_axis()->max(), 10);
    EXPECT_EQ(file_root().value("stream_data_save").toObject().value("rtp_max_err").toString(),
              "abc");
}

// A limit of 5 is refused, so the stored 20 stays; 50 is accepted and saved. Event_reload_graph is
// emitted both times.
TEST_F(MonitoringTest, SetResetStoresOnlyALimitInRange) {
    // A file with a key of the section and a root member the player does not know.
    QDir().mkpath(QFileInfo(cfg->file_name).path());
    QFile f(cfg->file_name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The Port key and the unknown "custom" member must survive the save at 50.
    f.write(R"({"stream_data_save": {"Port": 4321, "rtp_max_err": 20}, "custom": {"a": 1}})");
    f.close();
    ASSERT_EQ(cfg->load_cfg(), 0);
    errors_chart c;
    int reloads = 0;
    // Every emission of the reload signal is counted, whether or not the limit was accepted.
    QObject::connect(&c, &errors_chart::Event_reload_graph, [&] { reloads++; });
    QLineEdit *limit = c.findChild<QLineEdit *>("max_err_le");
    limit->setText("5");
    c.findChild<QPushButton *>("set_btn")->click();
    EXPECT_EQ(reloads, 1) << "rebuilt in every case";
    EXPECT_EQ(cfg->p_stream_data->rtp_max_err, 20);
    EXPECT_EQ(file_root().value("stream_data_save").toObject().value("rtp_max_err").toInt(), 20);
    limit->setText("50");
    c.findChild<QPushButton *>("set_btn")->click();
    EXPECT_EQ(reloads, 2);
    EXPECT_EQ(cfg->p_stream_data->rtp_max_err, 50);
    const QJsonObject root = file_root();
    EXPECT_EQ(root.value("stream_data_save").toObject().value("rtp_max_err").toInt(), 50);
    EXPECT_EQ(root.value("stream_data_save").toObject().value("Port").toInt(), 4321);
    EXPECT_EQ(root.value("custom").toObject().value("a").toInt(), 1);
}

// reject stops sampling, hides the chart and clears its points. The sum restarts at 0 because the
// next start_chart takes its first sample from an empty rtp_errors.
TEST_F(MonitoringTest, RejectStopsSamplingAndForgetsTheSamples) {
    errors_chart c;
    engine->rtp_errors = {4};
    c.start_chart();
    c.show();
    c.reject();
    EXPECT_FALSE(c.sampling());
    EXPECT_TRUE(c.isHidden());
    EXPECT_EQ(c.series_object()->count(), 0);
    c.start_chart();
    EXPECT_EQ(text(c, "sum_err_lbl"), "0") << "a new start counts from 0";
}

// Black background, white title, and the red line where errors were counted.
TEST_F(MonitoringTest, ChartDrawsTheErrorsInRedOnBlack) {
    errors_chart c;
    // Four samples of 8 between zeros give a raised stretch of red line wide enough to count in
    // pixels.
    engine->rtp_errors = {0, 0, 8, 8, 8, 8, 0, 0};
    c.start_chart();
    for (int i = 1; i < 8; i++)
        c.get_err();
    c.show();
    QtCharts::QChartView *view = c.findChild<QtCharts::QChartView *>();
    ASSERT_NE(view, nullptr);
    const QImage img = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(img.isNull());
    // The chart's background (the view's own shows at its rounded corners).
    EXPECT_EQ(QColor(img.pixel(12, img.height() / 2)), QColor(Qt::black));
    int red = 0, white_top = 0;
    for (int y = 0; y < img.height(); y++)
        for (int x = 0; x < img.width(); x++) {
            const QColor px(img.pixel(x, y));
            // A pixel counts as red when red is above 200 and green and blue are below 60. It
            // counts as title white when it is in the top 40 rows and all three channels are above
            // 200.
            red += px.red() > 200 && px.green() < 60 && px.blue() < 60;
            white_top += y < 40 && px.red() > 200 && px.green() > 200 && px.blue() > 200;
        }
    EXPECT_GT(red, 50);
    EXPECT_GT(white_top, 10) << "the title";
    // The grab is saved into the test's temporary directory.
    img.save(QDir(home.path()).filePath("chart.png")); // for a look when it fails
}

// --- the main window's handling of both windows ---

quorvex_t window_table() {
    // This copies the table of the installed double and replaces stop, close and switch_dispatch
    // with stubs that do nothing, switch_dispatch returning 0, so MainWindow can call them here.
    quorvex_t t = EngineDouble::current->table;
    t.Quorvex_stop = [](quorvex_handle_t, int) {};
    t.Quorvex_close = [](quorvex_handle_t) {};
    t.Quorvex_switch_dispatch = [](quorvex_handle_t, int) { return 0; };
    return t;
}

// The globals m_quorvex and m_VidDisp are set before MainWindow is built, since the windows it
// makes use them.
TEST_F(MonitoringTest, MainWindowOpensReplacesAndRemovesTheWindows) {
    quorvex_t table = window_table();
    m_quorvex = &table;
    m_VidDisp = kHandle;
    auto win = std::make_unique<MainWindow>();
    ASSERT_EQ(win->findChildren<statistic *>().size(), 1) << "made with the window";
    ASSERT_EQ(win->findChildren<errors_chart *>().size(), 1);
    QAction *stats = win->findChild<QAction *>("actionStatistic");
    QAction *errors = win->findChild<QAction *>("actionRTP_Errors");
    stats->trigger();
    statistic *s = win->findChild<statistic *>();
    EXPECT_TRUE(s->isVisible());
    EXPECT_TRUE(poll_timer(*s)->isActive());

    // The RTP Errors action is enabled by hand before it is triggered.
    errors->setEnabled(true);
    errors->trigger();
    QPointer<errors_chart> first = win->findChild<errors_chart *>();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->sampling());
    // "Set/Reset" replaces the chart once its own signal has returned.
    first->findChild<QLineEdit *>("max_err_le")->setText("40");
    first->findChild<QPushButton *>("set_btn")->click();
    // The old chart is removed with a deferred delete. Posting DeferredDelete events runs it, and
    // the QPointer then goes null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    const auto charts = win->findChildren<errors_chart *>();
    ASSERT_EQ(charts.size(), 1);
    EXPECT_TRUE(charts[0]->isVisible());
    // The replacement chart reads the new limit of 40 when it is built.
    EXPECT_EQ(charts[0]->left_axis()->max(), 40);

    // "Stop All" removes the chart; the menu makes a new one.
    win->findChild<QAction *>("actionStop_All")->trigger();
    EXPECT_TRUE(win->findChildren<errors_chart *>().isEmpty());
    errors->setEnabled(true);
    errors->trigger();
    EXPECT_EQ(win->findChildren<errors_chart *>().size(), 1);
    // Closing the main window destroys both.
    win->close();
    EXPECT_TRUE(win->findChildren<errors_chart *>().isEmpty());
    EXPECT_TRUE(win->findChildren<statistic *>().isEmpty());
    // The window is destroyed before m_quorvex is cleared, because that pointer refers to the
    // local table.
    win.reset();
    m_quorvex = nullptr;
}

// The "Ai Encoder" menu opens one dialog, made on first use; closing the main window destroys it,
// and it clears its stills callback in the engine on its way out.
TEST_F(MonitoringTest, AiEncoderMenuOpensOneDialogThatClearsItsStillsAtTheEnd) {
    quorvex_t table = window_table();
    m_quorvex = &table;
    m_VidDisp = kHandle;
    auto win = std::make_unique<MainWindow>();
    QAction *open = win->findChild<QAction *>("actionAi_Encode_Parameters");
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(win->findChildren<Ai_Encoder *>().isEmpty()) << "made on first use";
    // The second trigger shows the dialog made by the first instead of making another.
    open->trigger();
    open->trigger();
    const auto dialogs = win->findChildren<Ai_Encoder *>();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(dialogs[0]->isVisible());
    win->close();
    EXPECT_TRUE(win->findChildren<Ai_Encoder *>().isEmpty());
    // The last stills registration the double recorded carries a null callback.
    ASSERT_FALSE(engine->stills.empty());
    EXPECT_EQ(engine->stills.back().callback, nullptr);
    win.reset();
    m_quorvex = nullptr;
}

} // namespace
