// The main window against a recording double of the engine's function table (the window's only
// way to the engine): the records it hands to each setter, the order of its calls, the status
// poll, the board command on a real UDP socket, and the sizing of the video area. Offscreen Qt;
// every test has its own empty data directory.
#include "debug_capture.h"
#include "offscreen_app.h"
#include "udp_listener.h"
#include "jsncfg.h"
#include "mainwindow.h"
#include "network_stream.h"
#include "operator_keys.h"
#include "quorvexapi.h"
#include "timeshift.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// gtest uses this overload when an expectation on QString values fails, so the message shows the
// text in quotes as UTF-8 instead of raw bytes.
static void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// What the double saw. Texts handed over in records are copied at once: the window frees its
// copies right after each set call.
struct Recorded {
    // Each state-changing entry of the table appends a short name here, with its bit argument
    // where there is one ("stop 4"); tests compare whole sequences, so order counts.
    std::vector<std::string> calls;
    // The whole open record is kept so tests can check its flags, window handle and size fields.
    quorvex_setup_t open_setup = {};
    streaming_setup_t streaming = {};
    // Copies of the texts taken inside the setters; a null pointer is stored as "(null)" so it
    // never compares equal to an empty string.
    std::string rtsp_url, rtsp_sdp, rtmp_url, rtmp_sdp, data_file;
    data_setup_t data = {};
    encryption_setup_t encryption = {};
    record_setup_t record = {};
    // Starts at -1, so a test can tell a missing stabilizer call from a state of 0.
    int stabilizer = -1;
    unsigned int log_bits = 0;
    // The callback and its parameter are kept so a test can call into the window the way the
    // engine would, from any thread.
    video_event_callback_t video_cb = nullptr;
    void *video_cb_param = nullptr;
    quorvex_info_t info = {}; // what the poll reads
    playback_setup_t playback = {};
    // Every event in arrival order; the tests mostly read back().
    std::vector<playback_event_t> events;
    std::vector<int> tags;        // what get_tag_by_i answers
    player_sdx_status plbck = {}; // what get_plbck_status answers
};
// The table's lambdas cannot capture, so they reach the fixture's record through this pointer;
// SetUp sets it and TearDown clears it.
Recorded *rec = nullptr;

std::string text(const char *s) {
    // Null becomes the marker "(null)", which differs from every real text, the empty one
    // included.
    return s ? s : "(null)";
}

// Builds the function table from capture-free lambdas, as plain function pointers require; each
// recording entry appends its name before storing what it was given.
quorvex_t make_table() {
    quorvex_t t = {};
    // Stores the whole setup and hands back a fixed nonzero handle.
    t.Quorvex_open = [](quorvex_setup_t s, quorvex_handle_t *h) {
        rec->calls.push_back("open");
        rec->open_setup = s;
        *h = 0x51;
        return 0;
    };
    t.Quorvex_close = [](quorvex_handle_t) { rec->calls.push_back("close"); };
    t.Quorvex_stop = [](quorvex_handle_t, int bits) {
        rec->calls.push_back("stop " + std::to_string(bits));
    };
    t.Quorvex_start = [](quorvex_handle_t, int bits) {
        rec->calls.push_back("start " + std::to_string(bits));
        return 0;
    };
    // All four server texts are copied before returning, because the window frees its own copies
    // right after this call.
    t.Quorvex_set_streaming_param = [](quorvex_handle_t, streaming_setup_t s) {
        rec->calls.push_back("streaming");
        rec->streaming = s;
        rec->rtsp_url = text(s.rtsp_url);
        rec->rtsp_sdp = text(s.rtsp_sdp);
        rec->rtmp_url = text(s.rtmp_url);
        rec->rtmp_sdp = text(s.rtmp_sdp);
        return 0;
    };
    t.Quorvex_set_encryption_param = [](quorvex_handle_t, encryption_setup_t e) {
        rec->calls.push_back("encryption");
        rec->encryption = e;
        return 0;
    };
    t.Quorvex_set_record_param = [](quorvex_handle_t, record_setup_t r) {
        rec->calls.push_back("record");
        rec->record = r;
        return 0;
    };
    t.Quorvex_set_data_param = [](quorvex_handle_t, data_setup_t d) {
        rec->calls.push_back("data");
        rec->data = d;
        rec->data_file = text(d.file_name);
        return 0;
    };
    t.Quorvex_switch_dispatch = [](quorvex_handle_t, int src) {
        rec->calls.push_back("switch " + std::to_string(src));
        return 0;
    };
    // The poll gets whatever the test last put into rec->info; the third argument is ignored and
    // nothing is appended, so polling never shows up in a call sequence.
    t.Quorvex_get_info = [](quorvex_handle_t, quorvex_info_t *info, int) { *info = rec->info; };
    // These three answer zero and record nothing, so they leave call sequences untouched.
    t.Quorvex_get_active_audio_ch = [](quorvex_handle_t) { return 0; };
    t.Quorvex_get_rtp_err = [](quorvex_handle_t) { return 0; };
    t.Quorvex_reset_rtp_err = [](quorvex_handle_t) {};
    t.Quorvex_set_log_bits = [](quorvex_handle_t, unsigned int bits) {
        rec->calls.push_back("log_bits");
        rec->log_bits = bits;
    };
    t.Quorvex_set_video_event_callback = [](quorvex_handle_t, video_event_callback_t cb,
                                            void *param) {
        rec->calls.push_back("video_callback");
        rec->video_cb = cb;
        rec->video_cb_param = param;
    };
    t.Quorvex_set_stabilizer = [](quorvex_handle_t, stabilizer_params_t p) {
        rec->calls.push_back("stabilizer");
        rec->stabilizer = p.state;
    };
    t.Quorvex_set_playback_param = [](quorvex_handle_t, playback_setup_t p) {
        rec->calls.push_back("playback");
        rec->playback = p;
        return 0;
    };
    t.Quorvex_set_event = [](quorvex_handle_t, playback_event_t e) {
        // The event type is part of the name so sequences show which event went out; the full
        // record goes to events.
        rec->calls.push_back("event " + std::to_string(e.event_type));
        rec->events.push_back(e);
    };
    t.Quorvex_get_tag_by_i = [](quorvex_handle_t, int i) {
        // Answers the tag at index i and -1 for any index outside tags, negative ones included;
        // with tags {40, 7}, index 2 gives -1.
        return i >= 0 && i < (int)rec->tags.size() ? rec->tags[(size_t)i] : -1;
    };
    // Copies out whatever the test put into rec->plbck; the timeshift tests change it between
    // polls.
    t.Quorvex_get_plbck_status = [](quorvex_handle_t, player_sdx_status *s) { *s = rec->plbck; };
    t.Quorvex_set_hw_acc = [](quorvex_handle_t, int on) {
        rec->calls.push_back("hw_acc " + std::to_string(on));
        return 0;
    };
    return t;
}

// Resets the window's process-wide state, points XDG_DATA_HOME at a private directory and
// installs the double (or no engine at all).
class WindowTest : public ::testing::Test {
  protected:
    // An invalid temporary directory ends the test here, before XDG_DATA_HOME could point at a
    // path that was never made.
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        // The data directory is this test's own, so configuration written by the window or by
        // set_board_ip does not reach other tests.
        qputenv("XDG_DATA_HOME", (home_.path() + "/data").toUtf8());
        rec = &recorded_;
        table_ = make_table();
        // Installs the recording table as the window's engine; a test that wants no engine sets
        // m_quorvex to null before the window is first built.
        m_quorvex = &table_;
        // These globals are process-wide, so one test's changes are undone here; 720x576 is the
        // starting size that the poll and video-event tests expect to see replaced.
        m_VidDisp = 0;
        m_info = {};
        isStream = isRecord = isPlayback = isStreamPlayback = 0;
        active_app = STREAMING_APP;
        board_addr = 0;
        tx_soxket = 0;
        g_log_state = 0;
        width_screen = 720;
        height_screen = 576;
        isOut = 1;
    }
    void TearDown() override {
        // The window goes first, while m_quorvex and rec still point at this fixture, so anything
        // it does while being destroyed still lands in the recording table.
        window_.reset();
        m_quorvex = nullptr;
        // Optional exports installed by single tests are cleared so the next test starts without
        // them.
        g_quorvex_snapshot = nullptr;
        g_quorvex_get_record_file = nullptr;
        g_quorvex_set_multicast_source = nullptr;
        rec = nullptr;
    }
    MainWindow &window() {
        // Built lazily; net() and get() build it too, so a test that must act before construction,
        // such as removing the engine, must do so before its first call to any of them.
        if (!window_)
            window_ = std::make_unique<MainWindow>();
        return *window_;
    }
    networkCfg &net() {
        window();
        // window() is called first so the window exists before its network configuration is handed
        // out and changed.
        return *m_mpCfg->p_networkCfg;
    }
    template <class T> T *get(const char *name) {
        T *w = window().findChild<T *>(name);
        // A missing child fails the test with its name in the message, and the null is still
        // returned.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // The AI encoder menu counts as shown when its menu action is visible.
    bool ai_menu_visible() { return get<QMenu>("menuAi_Encoder")->menuAction()->isVisible(); }
    // The calls after opening and binding the instance.
    std::vector<std::string> calls_since_open() {
        // Drops everything up to and including the first "video_callback", the last call of
        // opening; without one, for instance after calls were cleared, the whole list comes back.
        std::vector<std::string> c = recorded_.calls;
        auto it = std::find(c.begin(), c.end(), "video_callback");
        return it == c.end() ? c : std::vector<std::string>(it + 1, c.end());
    }

    QTemporaryDir home_;
    Recorded recorded_;
    quorvex_t table_ = {};
    std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowTest, OpensTheInstanceOnceOnTheVideoFrame) {
    // hw_acc 0 must reach the open record unchanged, and stabilizer state 2 the stabilizer setter.
    net().hw_acc = 0;
    m_mpCfg->p_videoCfg->stabilizer_state = 2;
    ASSERT_EQ(window().init_vid_app(), 0);
    // The second init must not open again: the expected list holds exactly one open, one
    // stabilizer call and one callback binding.
    ASSERT_EQ(window().init_vid_app(), 0);
    EXPECT_EQ(recorded_.calls, (std::vector<std::string>{"open", "stabilizer", "video_callback"}));
    EXPECT_EQ(recorded_.open_setup.flags, 4);
    EXPECT_EQ(recorded_.open_setup.self_draw, 0);
    // The handle passed at open is the native window id of the player frame.
    EXPECT_EQ((uintptr_t)recorded_.open_setup.hwnd, (uintptr_t)get<QFrame>("playerFrame")->winId());
    EXPECT_NE(recorded_.open_setup.hwnd, nullptr);
    EXPECT_EQ(recorded_.open_setup.width, 0);
    EXPECT_EQ(recorded_.open_setup.height, 0);
    EXPECT_EQ(recorded_.open_setup.hw_acc, 0);
    EXPECT_EQ(recorded_.stabilizer, 2);
    // The callback parameter is the window itself, which is how the video event finds its way back
    // in the event test below.
    EXPECT_EQ(recorded_.video_cb_param, &window());
}

TEST_F(WindowTest, EveryInputKindMapsToItsProtocol) {
    struct Case {
        int ts, rtsp_mode, protocol;
        // rtp_errors and ai_menu are the expected states of the RTP error action and the AI
        // encoder menu; 42 in the last case is no known kind and still maps to Protocol_PRIVATE.
        bool rtp_errors, ai_menu;
    } cases[] = {
        {networkCfg::TRANSPORT, 0, Protocol_UDPTS, false, false},
        {networkCfg::RTP, 0, Protocol_RTPUDP, true, false},
        {networkCfg::SPLIT, 0, Protocol_Split, false, false},
        {networkCfg::RTSP, networkCfg::RTSP_UDP, Protocol_RTSPUDP, false, false},
        {networkCfg::RTSP, networkCfg::RTSP_TCP, Protocol_RTSPTCP, false, false},
        {networkCfg::ROW_H265, 0, Protocol_RAW_H265, false, true},
        {networkCfg::ROW_H264, 0, Protocol_RAW_H264, false, false},
        {networkCfg::RTMP, 0, Protocol_RTMP, false, false},
        {networkCfg::SRT, 0, Protocol_SRT, false, false},
        {networkCfg::PRIVATE, 0, Protocol_PRIVATE, false, false},
        {42, 0, Protocol_PRIVATE, false, false},
    };
    // One window serves every case and init_video runs again with each new kind, so the cases also
    // check that a switch undoes the previous kind's menu and action state, such as the AI menu
    // shown for H265 and hidden again for H264.
    for (const Case &c : cases) {
        SCOPED_TRACE("ts " + std::to_string(c.ts));
        net().ts = c.ts;
        net().rtsp_mode = c.rtsp_mode;
        recorded_.calls.clear();
        ASSERT_EQ(window().init_video(), 0);
        EXPECT_EQ(recorded_.streaming.protocol, c.protocol);
        EXPECT_EQ(get<QAction>("actionRTP_Errors")->isEnabled(), c.rtp_errors);
        EXPECT_EQ(ai_menu_visible(), c.ai_menu);
        // Texts for servers go only with the kinds that use them (SRT's whole URL in rtsp_url).
        EXPECT_EQ(recorded_.rtsp_url != "(null)",
                  c.ts == networkCfg::RTSP || c.ts == networkCfg::SRT);
        EXPECT_EQ(recorded_.rtmp_url != "(null)", c.ts == networkCfg::RTMP);
    }
}

TEST_F(WindowTest, StreamingRecordsCarryTheConfiguration) {
    networkCfg &n = net();
    n.ts = networkCfg::TRANSPORT;
    n.port = 5004;
    n.sync_delay = 120;
    n.reorder_frames = 8;
    n.handle_errors = 2;
    n.rtp_payload_type = 1;
    n.is_deinterlace = 1;
    n.is_encryp = 1;
    n.key_len = 5;
    // The key contains a NUL and a 0xff byte, so it is compared with memcmp over its length, not
    // as a C string.
    memcpy(n.enc_key, "k\0e\xffy", 5);
    stream_data_save &d = *m_mpCfg->p_stream_data;
    d.is_save_by_file = 1;
    d.is_send_by_eth = 1;
    d.ip = "10.1.2.3";
    d.port = 7000;
    d.file_name = "/tmp/klv.bin";
    // 0x5 must arrive unchanged through the log_bits setter, which runs after the start.
    g_log_state = 0x5;

    struct Case {
        int mode;
        unsigned int expected_group;
    } cases[] = {{networkCfg::MULTICAST, 0xEF010203u}, {networkCfg::UNICAST, 0u}};
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        n.mode = c.mode;
        n.ip = "239.1.2.3"; // a group address even in unicast mode
        recorded_.calls.clear();
        ASSERT_EQ(window().init_video(), 0);
        const streaming_setup_t &s = recorded_.streaming;
        EXPECT_EQ(s.multicast_addr, c.expected_group);
        EXPECT_EQ(s.port, 5004);
        EXPECT_EQ(s.delay_frame_ms, 120);
        EXPECT_EQ(s.reorder_frames, 8);
        EXPECT_EQ(s.dropseq_mode, 2);
        EXPECT_EQ(s.rtp_payload_type, 1);
        EXPECT_EQ(s.deinterlace_flag, 1);
        // The sum holds five fields that must all stay 0; a nonzero one fails it without saying
        // which.
        EXPECT_EQ(s.analize_mode + s.src_app + s.hw_acc + s.fec_mode + s.dst_port, 0);
        EXPECT_EQ(s.dst_ip, 0u);
    }
    EXPECT_EQ(recorded_.data.is_save_by_file, 1);
    EXPECT_EQ(recorded_.data.is_send_by_eth, 1);
    EXPECT_EQ(recorded_.data.ip, 0x0A010203u);
    EXPECT_EQ(recorded_.data.port, 7000);
    EXPECT_EQ(recorded_.data_file, "/tmp/klv.bin");
    EXPECT_EQ(recorded_.encryption.is_encryption, 1);
    EXPECT_EQ(recorded_.encryption.len, 5);
    EXPECT_EQ(memcmp(recorded_.encryption.key, "k\0e\xffy", 5), 0);
    EXPECT_EQ(recorded_.log_bits, 0x5u);
    // Setters first, then the running stream is stopped and started again.
    EXPECT_EQ(calls_since_open(), (std::vector<std::string>{"data", "streaming", "encryption",
                                                            "stop 4", "start 4", "log_bits"}));
    // After a successful start the placeholder symbol and name labels are hidden.
    EXPECT_FALSE(get<QLabel>("symbole")->isVisibleTo(&window()));
    EXPECT_FALSE(get<QLabel>("app_name_lbl")->isVisibleTo(&window()));
}

TEST_F(WindowTest, ServerAddressesWithAndWithoutCredentials) {
    // A user or a password alone adds nothing; only when both are set does the URL get the
    // user:password@ prefix in front of the configured host.
    struct Case {
        int ts;
        const char *user, *password, *expected_url;
    } cases[] = {
        {networkCfg::RTSP, "", "", "10.0.0.5"},
        {networkCfg::RTSP, "admin", "", "10.0.0.5"},
        {networkCfg::RTSP, "", "secret", "10.0.0.5"},
        {networkCfg::RTSP, "admin", "secret", "admin:secret@10.0.0.5"},
        // Characters with a meaning in URLs are percent-encoded; the server gets them as typed.
        {networkCfg::RTSP, "op@site", "p:w/d%?", "op%40site:p%3Aw%2Fd%25%3F@10.0.0.5"},
        {networkCfg::RTMP, "", "", "10.0.0.9"},
        {networkCfg::RTMP, "admin", "secret", "admin:secret@10.0.0.9"},
    };
    for (const Case &c : cases) {
        // Every server field is written again each time, so only the credentials differ between
        // cases.
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        networkCfg &n = net();
        n.ts = c.ts;
        n.rtsp_url = "10.0.0.5";
        n.rtsp_sdp = "cam.sdp";
        n.rtsp_serial_port = 8554;
        n.rtmp_url = "10.0.0.9";
        n.rtmp_sdp = "key1";
        n.rtmp_port = 1935;
        n.rtsp_userName = c.user;
        n.rtsp_password = c.password;
        ASSERT_EQ(window().init_video(), 0);
        // RTSP and RTMP carry the host and the path or key in separate texts and the port in its
        // own field.
        if (c.ts == networkCfg::RTSP) {
            EXPECT_EQ(recorded_.rtsp_url, c.expected_url);
            EXPECT_EQ(recorded_.rtsp_sdp, "cam.sdp");
            EXPECT_EQ(recorded_.streaming.rtsp_port, 8554);
        } else {
            EXPECT_EQ(recorded_.rtmp_url, c.expected_url);
            EXPECT_EQ(recorded_.rtmp_sdp, "key1");
            EXPECT_EQ(recorded_.streaming.rtmp_port, 1935);
        }
    }
}

TEST_F(WindowTest, CredentialsTooLongForTheUrlBufferStartNothing) {
    networkCfg &n = net();
    n.ts = networkCfg::RTSP;
    n.rtsp_url = "10.0.0.5";
    n.rtsp_userName = "admin";
    n.rtsp_password = QString(200, 'x'); // 5 + 1 + 200 + 1 + 8 = 215 bytes fit in 224
    // All 215 bytes come back whole, so this length is still inside the limit.
    ASSERT_EQ(window().init_video(), 0);
    EXPECT_EQ(recorded_.rtsp_url.size(), 215u);

    n.rtsp_password = QString(70, '/'); // each becomes %2F: 5 + 1 + 210 + 1 + 8 > 223
    recorded_.calls.clear();
    // Over the limit, init_video returns -1 before calling anything on the engine, so no shortened
    // URL is sent.
    EXPECT_EQ(window().init_video(), -1);
    EXPECT_TRUE(recorded_.calls.empty());
}

TEST_F(WindowTest, RecordingFromTheStart) {
    QTemporaryDir dir;
    net().is_recording = 1;
    m_mpCfg->p_recordCfg->directory_path = dir.path();
    m_mpCfg->p_recordCfg->trick_mode = 1;
    // Recording from the start puts the record setter after encryption and starts with 12, the
    // streaming 4 plus the recording 8.
    ASSERT_EQ(window().init_video(), 0);
    EXPECT_EQ(calls_since_open(),
              (std::vector<std::string>{"data", "streaming", "encryption", "record", "stop 4",
                                        "start 12", "log_bits"}));
    EXPECT_EQ(std::string(recorded_.record.directory_path), dir.path().toStdString());
    EXPECT_EQ(recorded_.record.is_trick_mode, 1);
    // No file name is set: only the directory and trick mode come from the recording
    // configuration.
    EXPECT_EQ(recorded_.record.file_name, nullptr);
}

TEST_F(WindowTest, RecordButtonFollowsWhatRuns) {
    QTemporaryDir dir;
    // The window is built first, so the directory set next replaces the one it loaded.
    window();
    m_mpCfg->p_recordCfg->directory_path = dir.path();
    QPushButton *record = get<QPushButton>("Record");

    // Nothing streams: one start carries streaming and recording.
    record->click();
    EXPECT_EQ(calls_since_open(),
              (std::vector<std::string>{"data", "streaming", "encryption", "record", "stop 4",
                                        "start 12", "log_bits"}));

    // Recording in live display: the poll starts the blinking; Record stops only the recording.
    recorded_.info.action_bit = 12;
    // action_bit 12 is streaming 4 with recording 8, which the poll turns into isStream and
    // isRecord.
    window().get_action_info();
    EXPECT_EQ(isStream, 1);
    EXPECT_EQ(isRecord, 1);
    recorded_.calls.clear();
    record->click();
    // Only bit 8 is stopped, so the live stream keeps running.
    EXPECT_EQ(recorded_.calls, (std::vector<std::string>{"stop 8"}));

    // Streaming without recording: Record starts the recording alone.
    recorded_.info.action_bit = 4;
    window().get_action_info();
    recorded_.calls.clear();
    record->click();
    // With the stream already running the recording starts alone: no data, streaming, encryption
    // or stop calls, only record, start 8 and the log bits.
    EXPECT_EQ(recorded_.calls, (std::vector<std::string>{"record", "start 8", "log_bits"}));
}

TEST_F(WindowTest, StopAllStopsEverythingAndReturnsToLiveDisplay) {
    ASSERT_EQ(window().init_video(), 0);
    recorded_.calls.clear();
    get<QPushButton>("stop")->click();
    // Stop All stops 12, the stream and recording, then 3, then switches the dispatch back to
    // source 0.
    EXPECT_EQ(recorded_.calls, (std::vector<std::string>{"stop 12", "stop 3", "switch 0"}));
    // With nothing running the RTP error action is disabled again.
    EXPECT_FALSE(get<QAction>("actionRTP_Errors")->isEnabled());
}

TEST_F(WindowTest, PollDrivesTheIndicators) {
    net().ts = networkCfg::RTSP;
    net().rtsp_serial_port = 8554;
    ASSERT_EQ(window().init_vid_app(), 0);
    QPushButton *pause = get<QPushButton>("pause"), *play = get<QPushButton>("playButton");

    // Bit 4 is streaming: pause shows instead of play, and the input size from the poll becomes
    // the screen size.
    recorded_.info.action_bit = 4;
    recorded_.info.inp_width = 1280;
    recorded_.info.inp_height = 720;
    window().get_action_info();
    EXPECT_TRUE(pause->isVisibleTo(&window()));
    EXPECT_FALSE(play->isVisibleTo(&window()));
    // The port label shows the RTSP port because the input kind is RTSP.
    EXPECT_EQ(get<QLabel>("Port_lbl")->text(), QString("Port:8554"));
    EXPECT_EQ(get<QLabel>("streaming_on")->styleSheet(), QString("color:#00ff00"));
    EXPECT_EQ(width_screen, 1280);
    EXPECT_EQ(height_screen, 720);

    // Recording bit without streaming does not count as recording.
    recorded_.info.action_bit = 8;
    window().get_action_info();
    EXPECT_EQ(isStream, 0);
    EXPECT_EQ(isRecord, 0);

    // With nothing running the indicators fall back: play shows and the streaming label turns
    // grey.
    recorded_.info.action_bit = 0;
    window().get_action_info();
    EXPECT_FALSE(pause->isVisibleTo(&window()));
    EXPECT_TRUE(play->isVisibleTo(&window()));
    EXPECT_EQ(get<QLabel>("streaming_on")->styleSheet(), QString("color:#888888"));
}

TEST_F(WindowTest, WithoutTheEngineEveryActionStopsAtTheNotice) {
    // Set before the window is first built, so its constructor sees no engine and puts up its
    // notice.
    m_quorvex = nullptr;
    QLabel *notice = nullptr;
    // The notice has no object name, so it is found by its text, leading spaces included.
    for (QLabel *l : window().findChildren<QLabel *>())
        if (l->text() == "          Library loading failed!")
            notice = l;
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(get<QLabel>("symbole")->isVisibleTo(&window()));
    EXPECT_EQ(window().init_video(), -1);
    EXPECT_TRUE(notice->isVisibleTo(&window()));
    // Buttons and the poll are tried as well: none may reach the missing table, and m_VidDisp
    // stays 0.
    get<QPushButton>("playButton")->click();
    get<QPushButton>("stop")->click();
    window().get_action_info();
    EXPECT_EQ(m_VidDisp, 0u);
    EXPECT_TRUE(recorded_.calls.empty());
}

TEST_F(WindowTest, TheEnginesVideoEventReachesTheGuiThread) {
    ASSERT_EQ(window().init_vid_app(), 0);
    ASSERT_NE(recorded_.video_cb, nullptr);
    // The callback runs on another thread, as the engine's would; join makes sure it has returned
    // before the checks.
    std::thread engine([&] { recorded_.video_cb(recorded_.video_cb_param, 1920, 1080); });
    engine.join();
    // Queued: nothing changes until the GUI thread handles its events.
    EXPECT_EQ(width_screen, 720);
    QApplication::processEvents();
    // Once events are processed, the 1920x1080 from the callback replaces the 720x576 set in
    // SetUp.
    EXPECT_EQ(width_screen, 1920);
    EXPECT_EQ(height_screen, 1080);
}

// Writes the board address into the configuration file before the window reads it.
void set_board_ip(const char *ip) {
    Config cfg;
    cfg.load_cfg();
    cfg.p_board_ip->ip = ip;
    cfg.p_board_ip->write();
}

// One test for every board case: they share the fixed command port.
TEST_F(WindowTest, BoardCommands) {
    // Listens on the fixed command port; if another process holds it, the test stops with that
    // message instead of failing on timeouts.
    qvtest::UdpListener board(BOARD_CMD_PORT);
    ASSERT_TRUE(board.bound) << "udp port 3100 is taken";
    set_board_ip("127.0.0.1");
    // 6 is the length of the datagram the listener receives; the commands for 1 and 0 differ only
    // in their third and last bytes.
    EXPECT_EQ(window().set_streaming_opertion(1), 6);
    EXPECT_EQ(board.receive(2000),
              (std::vector<unsigned char>{0xA5, 0x2B, 0xD3, 0x02, 0x00, 0x01}));
    EXPECT_EQ(window().set_streaming_opertion(0), 6);
    EXPECT_EQ(board.receive(2000),
              (std::vector<unsigned char>{0xA5, 0x2B, 0xD2, 0x02, 0x00, 0x00}));

    // "0" converts to no address: the socket opens but nothing is sent. Empty: no socket.
    struct Case {
        const char *ip;
        bool socket_opened;
    } cases[] = {{"0", true}, {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        // A fresh window per case with the socket and address globals reset, so it reads the new
        // board IP and opens its socket anew.
        window_.reset();
        tx_soxket = 0;
        board_addr = 0;
        set_board_ip(c.ip);
        // Nothing is sent, and 0 comes back in both cases.
        EXPECT_EQ(window().set_streaming_opertion(1), 0);
        EXPECT_EQ(tx_soxket != 0, c.socket_opened);
        // A 200 ms wait is enough to see that no local datagram arrived.
        EXPECT_TRUE(board.receive(200).empty());
    }
}

// The window shown with a central area of exactly w x h and a control bar of `bar` pixels.
void shape_window(MainWindow &w, int cw, int ch, int bar) {
    QFrame *gray = w.findChild<QFrame *>("grayFrm");
    // The bar's height is set before showing, so layout starts from it.
    gray->resize(gray->width(), bar);
    w.show();
    QWidget *central = w.centralWidget();
    // Each pass grows or shrinks the window by what the central widget still lacks; up to three
    // passes allow for the menu bar and frame changing size in between, and the assert catches a
    // size that never settles.
    for (int i = 0; i < 3 && central->size() != QSize(cw, ch); i++) {
        w.resize(w.width() + cw - central->width(), w.height() + ch - central->height());
        w.layout()->activate();
        QApplication::processEvents();
    }
    ASSERT_EQ(central->size(), QSize(cw, ch));
}

TEST_F(WindowTest, VideoAreaFollowsTheSizeMode) {
    shape_window(window(), 1000, 700, 60);
    QFrame *frame = get<QFrame>("playerFrame");

    // Fit to Window (the default): scaled into 1000x640 with the aspect kept.
    window().imp_video_frame_size(1920, 1080);
    // 1920x1080 into 1000x640: the width limits, so height is 1000*1080/1920 = 562, and the spare
    // 640 - 562 = 78 rows are split, 39 above.
    EXPECT_EQ(frame->geometry(), QRect(0, 39, 1000, 562));

    // Hiding the bar lets the frame grow by the bar's height.
    window().findChild<QPushButton *>("inBtn")->click();
    // Without the 60-pixel bar the area is 1000x700; the frame keeps its 562 rows and is centred
    // at (700 - 562) / 2 = 69.
    EXPECT_EQ(frame->geometry(), QRect(0, 69, 1000, 562));
    EXPECT_FALSE(get<QFrame>("grayFrm")->isVisibleTo(&window()));
    window().findChild<QPushButton *>("outBtn")->click();
    EXPECT_EQ(frame->geometry(), QRect(0, 39, 1000, 562));

    // Native size: both modes unticked; centred and clipped on every side.
    get<QAction>("actionFit_to_Window")->setChecked(false);
    window().resizePlayer();
    // Unscaled 1920x1080 centred on 1000x640: x = (1000 - 1920) / 2 = -460 and y = (640 - 1080) /
    // 2 = -220, so it overhangs every edge.
    EXPECT_EQ(frame->geometry(), QRect(-460, -220, 1920, 1080));
}

TEST_F(WindowTest, NarrowWindowsHideTheActionGroup) {
    shape_window(window(), 500, 400, 100);
    window().resizePlayer();
    // At 500 pixels wide there is no room for the action group, and the speed buttons sit at x 260
    // or further right.
    EXPECT_FALSE(get<QFrame>("action_group")->isVisibleTo(&window()));
    EXPECT_GE(get<QFrame>("play_speed")->x(), 260);
    // Widened to 900 the group returns; resizePlayer is called after each reshaping before
    // checking.
    shape_window(window(), 900, 600, 100);
    window().resizePlayer();
    EXPECT_TRUE(get<QFrame>("action_group")->isVisibleTo(&window()));
}

// ---------------------------------------------------------------------------------------------
// File playback

// A drag of one URL onto the window: whether the window took it, and with which action.
struct DropResult {
    // entered tells whether the window accepted the drag enter; dropped and action are filled in
    // only when it did.
    bool entered = false, dropped = false;
    Qt::DropAction action = Qt::IgnoreAction;
};

DropResult drag_and_drop(MainWindow &w, const QUrl &url) {
    QMimeData mime;
    mime.setUrls({url});
    DropResult r;
    // Copy and move are both offered, so the resulting action shows which one the window picks.
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(QPoint(10, 10), offered, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    r.entered = enter.isAccepted();
    // A refused enter ends the drag as a real one would, with no drop event.
    if (!r.entered)
        return r;
    QDropEvent drop(QPointF(10, 10), offered, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    r.dropped = drop.isAccepted();
    r.action = drop.dropAction();
    return r;
}

TEST_F(WindowTest, DroppedRecordings) {
    // Only local files ending in lowercase .ts are taken; an upper-case suffix, a second dot as in
    // clip.old.ts and a remote URL are all refused at the drag enter.
    struct Case {
        QUrl url;
        bool taken;
    } cases[] = {
        {QUrl::fromLocalFile("/rec/clip.ts"), true},
        {QUrl::fromLocalFile("/rec/Aufnahme \u00fcber Gel\u00e4nde.ts"), true}, // kept as UTF-8
        {QUrl::fromLocalFile("/rec/clip.TS"), false},
        {QUrl::fromLocalFile("/rec/clip.old.ts"), false},
        {QUrl("http://127.0.0.1/clip.ts"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toString().toStdString());
        recorded_.calls.clear();
        DropResult r = drag_and_drop(window(), c.url);
        // Opening the dropped file runs as a separate task; joining it first makes sure its engine
        // calls are done before the checks.
        window().join_open_file_task();
        EXPECT_EQ(r.entered, c.taken);
        if (!c.taken) {
            EXPECT_TRUE(recorded_.calls.empty());
            continue;
        }
        EXPECT_TRUE(r.dropped);
        EXPECT_EQ(r.action, Qt::CopyAction) << "never a move: the source would be deleted";
        // The running playback stops first; the file plays forward, normal speed, no index.
        std::vector<std::string> c_since = calls_since_open();
        // Only the last four calls are compared; the ones before them are not checked here.
        EXPECT_EQ(std::vector<std::string>(c_since.end() - 4, c_since.end()),
                  (std::vector<std::string>{"stop 3", "playback", "start 1", "log_bits"}));
        // The engine gets the UTF-8 bytes of the local path, so the umlauts in the second case
        // arrive unchanged.
        EXPECT_EQ(std::string(recorded_.playback.file_name),
                  c.url.toLocalFile().toUtf8().toStdString());
        EXPECT_EQ(recorded_.playback.direction, PLAYER_DIR_FORWARD);
        EXPECT_EQ(recorded_.playback.speed, PLAYER_SPD_NORMAL);
        EXPECT_EQ(recorded_.playback.is_trick_mode, 0);
        EXPECT_EQ(recorded_.playback.loop_playback, 0);
        EXPECT_EQ(recorded_.playback.play_type, DISPLAY);
        // pback_spd, the window's remembered speed, is set back to normal by the drop.
        EXPECT_EQ(pback_spd, PLAYER_SPD_NORMAL);
    }
}

TEST_F(WindowTest, PathTooLongForTheEngineIsRefusedNotCut) {
    // 5 + 200 + 3 = 208 characters of path.
    const QString name = "/rec/" + QString(200, QChar('a')) + ".ts";
    DropResult r = drag_and_drop(window(), QUrl::fromLocalFile(name));
    window().join_open_file_task();
    // The drop itself is accepted; the refusal comes after it, with no playback call and a message
    // box named path_too_long that quotes the whole path.
    EXPECT_TRUE(r.dropped);
    for (const std::string &call : recorded_.calls)
        EXPECT_NE(call, "playback");
    QMessageBox *box = window().findChild<QMessageBox *>("path_too_long");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains(name));
}

// Opening through the playback dialog: what it saved becomes the setup record, and the
// streaming choice the play type and the start flags.
TEST_F(WindowTest, OpeningAFileThroughTheDialog) {
    struct Case {
        const char *file;
        bool stream, display_stream;
        int play_type, flags;
        // live_first marks the .ai case, where the live stream is set up and started between the
        // stop and the playback, as the expected calls below insert.
        bool live_first;
    } cases[] = {{"/rec/a.ts", false, false, DISPLAY, 1, false},
                 {"/rec/a.ts", true, true, DISPLAY_AND_STREAM, 3, false},
                 {"/rec/a.ts", true, false, STREAM, 3, false},
                 {"/rec/a.ai", false, false, DISPLAY, 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " stream " + std::to_string(c.stream) + "/" +
                     std::to_string(c.display_stream));
        // The loop's end destroys the window, so each case builds a fresh one, and the playback
        // configuration is set before the dialog reads it.
        window();
        m_mpCfg->p_playbackCfg->ip = "127.0.0.1";
        m_mpCfg->p_playbackCfg->port = 6000;
        m_mpCfg->p_playbackCfg->speed = PLAYER_SPD_NORMAL;
        m_mpCfg->p_playbackCfg->direction = PLAYER_DIR_PREVWARD;
        recorded_.calls.clear();
        // The dialog is modal, so on_actionOpen_File_triggered returns only when it closes; this
        // zero timer fires inside the dialog's event loop, fills in the fields and presses Play.
        QTimer::singleShot(0, [&] {
            QWidget *dlg = QApplication::activeModalWidget();
            ASSERT_NE(dlg, nullptr);
            dlg->findChild<QLineEdit *>("file")->setText(c.file);
            dlg->findChild<QGroupBox *>("streaming")->setChecked(c.stream);
            dlg->findChild<QCheckBox *>("display_streaming")->setChecked(c.display_stream);
            dlg->findChild<QPushButton *>("play")->click();
        });
        window().on_actionOpen_File_triggered();
        window().join_open_file_task();
        // stop 3 always comes first, and with streaming checked the start carries 3 instead of 1.
        std::vector<std::string> want = {"stop 3"};
        if (c.live_first)
            want.insert(want.end(),
                        {"data", "streaming", "encryption", "stop 4", "start 4", "log_bits"});
        want.insert(want.end(), {"playback", "start " + std::to_string(c.flags), "log_bits"});
        EXPECT_EQ(calls_since_open(), want);
        const playback_setup_t &pb = recorded_.playback;
        EXPECT_EQ(std::string(pb.file_name), c.file);
        EXPECT_EQ(pb.play_type, c.play_type);
        EXPECT_EQ(pb.is_trick_mode, 1);
        EXPECT_EQ(pb.direction, PLAYER_DIR_PREVWARD);
        EXPECT_EQ(pb.speed, PLAYER_SPD_NORMAL);
        EXPECT_EQ(pb.ip, 0x7F000001u);
        EXPECT_EQ(pb.port, 6000);
        window_.reset();
        recorded_.calls.clear();
    }
}

// The window in playback display, as the poll leaves it.
void show_playback(MainWindow &w, Recorded &r, int state) {
    // action_bit 1 with PLAYBACK_APP is what the poll takes as playback, here 30 of 120 seconds
    // in.
    r.info.action_bit = 1;
    r.info.active_app = PLAYBACK_APP;
    r.info.player_info.state = state;
    r.info.player_info.total_second = 120;
    r.info.player_info.second = 30;
    w.get_action_info();
}

TEST_F(WindowTest, SpeedDirectionPauseAndResume) {
    ASSERT_EQ(window().init_vid_app(), 0);
    show_playback(window(), recorded_, PLAYRE_STATUS_PLAYING);
    auto click = [&](const char *name) { get<QPushButton>(name)->click(); };
    auto last = [&] { return recorded_.events.back(); };
    // Fast sends forward at fast speed.
    click("fast_playback");
    EXPECT_EQ(last().event_type, UPDATE_EVENT);
    EXPECT_EQ(last().dir, PLAYER_DIR_FORWARD);
    EXPECT_EQ(last().speed, PLAYER_SPD_FAST);
    // Prevward after Fast: backward at normal speed, and a pause-and-resume keeps that.
    click("forward_playback");
    EXPECT_EQ(last().dir, PLAYER_DIR_PREVWARD);
    EXPECT_EQ(last().speed, PLAYER_SPD_NORMAL);
    // Pause keeps the backward direction with the pause speed, and afterwards the Start action
    // reads Start.
    click("pause");
    EXPECT_EQ(last().dir, PLAYER_DIR_PREVWARD);
    EXPECT_EQ(last().speed, PLAYER_SPD_PAUSE);
    EXPECT_TRUE(get<QPushButton>("playButton")->isVisibleTo(&window()));
    EXPECT_EQ(get<QAction>("actionStart_Streaming")->text(), QString("Start"));
    // The poll now reports pausing, so Play resumes at normal speed, still backward.
    show_playback(window(), recorded_, PLAYRE_STATUS_PAUSING);
    click("playButton");
    EXPECT_EQ(last().event_type, UPDATE_EVENT);
    EXPECT_EQ(last().dir, PLAYER_DIR_PREVWARD);
    EXPECT_EQ(last().speed, PLAYER_SPD_NORMAL);
    // forward_playback_2 turns the direction back to forward at normal speed.
    click("forward_playback_2");
    EXPECT_EQ(last().dir, PLAYER_DIR_FORWARD);
    EXPECT_EQ(last().speed, PLAYER_SPD_NORMAL);
    // A pause chosen in the playback dialog is remembered as the speed: Play resumes at normal
    // speed instead of asking for the pause again.
    pback_spd = PLAYER_SPD_PAUSE;
    click("playButton");
    EXPECT_EQ(last().speed, PLAYER_SPD_NORMAL);
}

TEST_F(WindowTest, TagListShowsTheTagsAboveTheBarAndSeeks) {
    shape_window(window(), 1000, 700, 60);
    ASSERT_EQ(window().init_vid_app(), 0);
    show_playback(window(), recorded_, PLAYRE_STATUS_PLAYING);
    QListWidget *list = get<QListWidget>("tag_list");
    QPushButton *button = get<QPushButton>("tagin_list");
    QFrame *bar = get<QFrame>("grayFrm");
    // button->x() is relative to the play_speed frame, so both offsets are added, plus 25.
    const int x = button->x() + get<QFrame>("play_speed")->x() + 25;
    struct Case {
        std::vector<int> tags;
        int rows, height;
    } cases[] = {{{}, 0, 0}, {{40, 7, 40, 19}, 3, 60}, {{}, 128, bar->y()}};
    // The third case runs 1000 down to 873, descending, so the list has to sort them.
    for (int i = 0; i < 128; i++)
        cases[2].tags.push_back(1000 - i);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rows);
        recorded_.tags = c.tags;
        // Hidden before each press, so the press opens the list instead of closing it.
        list->hide();
        button->click();
        EXPECT_EQ(list->count(), c.rows);
        if (c.rows == 0) {
            EXPECT_FALSE(list->isVisibleTo(&window()));
            continue;
        }
        ASSERT_TRUE(list->isVisibleTo(&window()));
        EXPECT_EQ(list->geometry().x(), x);
        // Three rows are 60 pixels tall; with 128 the list is bar->y() tall, all of the space
        // above the bar.
        EXPECT_EQ(list->geometry().height(), c.height);
        EXPECT_EQ(list->geometry().bottom() + 1, bar->y()) << "just above the bar";
        for (int row = 1; row < list->count(); row++)
            EXPECT_LT(list->item(row - 1)->text().toInt(), list->item(row)->text().toInt());
        if (c.rows == 128) {
            EXPECT_GT(list->verticalScrollBar()->maximum(), 0) << "the rest scrolls";
        }
    }
    // Choosing a line seeks to that second and closes the list.
    list->setCurrentRow(1);
    // clicked is emitted directly; row 1 of the 128-tag list holds 874, and the seek must carry
    // that second.
    emit list->clicked(list->currentIndex());
    EXPECT_EQ(recorded_.events.back().event_type, SEEK_EVENT);
    EXPECT_EQ(recorded_.events.back().sec, list->item(1)->text().toInt());
    EXPECT_FALSE(list->isVisibleTo(&window()));
    button->click();
    // The first press opens the list, the second closes it again.
    button->click();
    EXPECT_FALSE(list->isVisibleTo(&window())) << "a second press hides it";
}

// Share of a label's pixels that are strongly red, as drawn.
double red_share(QLabel *label) {
    // Counts pixels of the label's rendering with red above 180 and green and blue under 80; the
    // test below takes more than 2 % of them as red text.
    QImage img = label->grab().toImage();
    int red = 0;
    for (int y = 0; y < img.height(); y++)
        for (int x = 0; x < img.width(); x++) {
            QColor c = img.pixelColor(x, y);
            red += c.red() > 180 && c.green() < 80 && c.blue() < 80;
        }
    return (double)red / (img.width() * img.height());
}

TEST_F(WindowTest, PositionDisplayAndTheSliderOnlySeeksOnTheOperatorsMouse) {
    shape_window(window(), 1000, 700, 60);
    ASSERT_EQ(window().init_vid_app(), 0);
    show_playback(window(), recorded_, PLAYRE_STATUS_PLAYING);
    QLabel *sof = get<QLabel>("sof_lbl"), *eof = get<QLabel>("eof_lbl");
    QSlider *slider = get<QSlider>("status_slider");
    // The labels count whole minutes: 3665 s at 125 s reads 02:05 and 61:05, whereas position_text
    // switches to hours.
    struct Case {
        int state, total, current;
        const char *sof, *eof;
        bool sof_red, eof_red;
    } cases[] = {{PLAYRE_STATUS_PLAYING, 3665, 125, "02:05", "61:05", false, false},
                 {PLAYRE_STATUS_EOF, 3600, 3600, "60:00", "60:00", false, true},
                 {PLAYRE_STATUS_SOF, 59, 0, "00:00", "00:59", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eof);
        recorded_.events.clear();
        window().set_playback_status(c.state, c.total, c.current);
        EXPECT_EQ(sof->text(), QString(c.sof));
        EXPECT_EQ(eof->text(), QString(c.eof));
        // At the end the right label turns red, at the start the left one, and while playing
        // neither.
        EXPECT_EQ(red_share(sof) > 0.02, c.sof_red);
        EXPECT_EQ(red_share(eof) > 0.02, c.eof_red);
        EXPECT_EQ(slider->maximum(), c.total);
        EXPECT_EQ(slider->value(), c.current);
        EXPECT_TRUE(recorded_.events.empty()) << "a poll update is not a seek";
    }
    // Without the mouse button held the slider's own changes do not seek either.
    slider->setValue(10);
    EXPECT_TRUE(recorded_.events.empty());
}

TEST_F(WindowTest, TagginTagsThePlaybackOrTheRunningRecording) {
    ASSERT_EQ(window().init_vid_app(), 0);
    QPushButton *tag = get<QPushButton>("tag_playback");
    recorded_.info.action_bit = 12; // live with recording
    recorded_.info.active_app = STREAMING_APP;
    window().get_action_info();
    ASSERT_TRUE(tag->isVisibleTo(&window())) << "reachable while a recording runs";
    EXPECT_FALSE(get<QPushButton>("fast_playback")->isVisibleTo(&window()));
    tag->click();
    EXPECT_EQ(recorded_.events.back().event_type, RECORD_TAG_EVENT);
    recorded_.info.action_bit = 4;
    window().get_action_info();
    EXPECT_FALSE(tag->isVisibleTo(&window())) << "nothing to tag";
    show_playback(window(), recorded_, PLAYRE_STATUS_PLAYING);
    tag->click();
    EXPECT_EQ(recorded_.events.back().event_type, PLAYBACK_TAG_EVENT);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Operator keys, timeshift, snapshots

// The window shown and active, so that its shortcuts take keys.
void activate(MainWindow &w) {
    w.show();
    // The window must be active for its shortcuts to take keys; the wait fails the test after 2 s.
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 2000));
}

std::string last_call() {
    // Gives an empty string when nothing was called, so failure messages never read an empty list.
    return rec->calls.empty() ? "" : rec->calls.back();
}

// Each key of the table, in the state it is meant for, through the double: what reaches the
// engine and what changes on the window.
TEST_F(WindowTest, EveryOperatorKeyActsThroughTheEngineTable) {
    ASSERT_EQ(window().init_vid_app(), 0);
    activate(window());
    // Puts the window into playback at the given second of 120 through the poll, with the rest of
    // the player record zeroed.
    auto playback = [&](int state, int second) {
        recorded_.info.action_bit = 1;
        recorded_.info.active_app = PLAYBACK_APP;
        recorded_.info.player_info = {};
        recorded_.info.player_info.state = state;
        recorded_.info.player_info.total_second = 120;
        recorded_.info.player_info.second = second;
        window().get_action_info();
    };
    // Puts the window into live display with the given action bits; 12 adds a recording to the
    // stream.
    auto live = [&](int bits) {
        recorded_.info.action_bit = bits;
        recorded_.info.active_app = STREAMING_APP;
        recorded_.info.player_info = {};
        window().get_action_info();
    };
    // Checks the type, second and speed of the last event and reports all three on a mismatch.
    auto event_is = [&](int type, int sec, int speed) {
        if (recorded_.events.empty())
            return ::testing::AssertionFailure() << "no event";
        const playback_event_t &e = recorded_.events.back();
        if (e.event_type != type || e.sec != sec || e.speed != speed)
            return ::testing::AssertionFailure()
                   << "event " << e.event_type << " sec " << e.sec << " speed " << e.speed;
        return ::testing::AssertionSuccess();
    };
    QSlider *volume = get<QSlider>("volume_slider");
    struct Case {
        const char *what;
        std::function<void()> before;
        Qt::Key key;
        std::function<::testing::AssertionResult()> after;
    } cases[] = {
        {"Space pauses playback", [&] { playback(PLAYRE_STATUS_PLAYING, 30); }, Qt::Key_Space,
         [&] { return event_is(UPDATE_EVENT, 0, PLAYER_SPD_PAUSE); }},
        {"Space resumes it", [&] { playback(PLAYRE_STATUS_PAUSING, 30); }, Qt::Key_Space,
         [&] { return event_is(UPDATE_EVENT, 0, PLAYER_SPD_NORMAL); }},
        {"Left seeks 10 s back", [&] { playback(PLAYRE_STATUS_PLAYING, 30); }, Qt::Key_Left,
         [&] { return event_is(SEEK_EVENT, 20, 0); }},
        {"Left stops at the start", [&] { playback(PLAYRE_STATUS_PLAYING, 4); }, Qt::Key_Left,
         [&] { return event_is(SEEK_EVENT, 0, 0); }},
        {"Right seeks 10 s on", [&] { playback(PLAYRE_STATUS_PLAYING, 30); }, Qt::Key_Right,
         [&] { return event_is(SEEK_EVENT, 40, 0); }},
        {"Right stops at the end", [&] { playback(PLAYRE_STATUS_PLAYING, 115); }, Qt::Key_Right,
         [&] { return event_is(SEEK_EVENT, 120, 0); }},
        {"T tags the playback", [&] { playback(PLAYRE_STATUS_PLAYING, 30); }, Qt::Key_T,
         [&] { return event_is(PLAYBACK_TAG_EVENT, 0, 0); }},
        {"T tags the running recording", [&] { live(12); }, Qt::Key_T,
         [&] { return event_is(RECORD_TAG_EVENT, 0, 0); }},
        {"Up raises the volume", [&] { volume->setValue(30); }, Qt::Key_Up,
         [&] {
             // Up adds 10: 30 becomes 40, and the percent label follows.
             return volume->value() == 40 && get<QLabel>("volume_lable")->text() == "40%"
                        ? ::testing::AssertionSuccess()
                        : ::testing::AssertionFailure() << volume->value();
         }},
        {"Down lowers it, not below 0", [&] { volume->setValue(5); }, Qt::Key_Down,
         [&] {
             // Down takes 10 but stops at 0, so 5 gives 0, not -5.
             return volume->value() == 0 ? ::testing::AssertionSuccess()
                                         : ::testing::AssertionFailure() << volume->value();
         }},
        {"M mutes", [&] { volume->setValue(50); }, Qt::Key_M,
         [&] {
             // Muting shows the muted button and stores VOLUME_OFF in the configuration.
             return get<QPushButton>("volume_off_btn")->isVisibleTo(&window()) &&
                            m_mpCfg->p_volume->volume_on == volumeCfg::VOLUME_OFF
                        ? ::testing::AssertionSuccess()
                        : ::testing::AssertionFailure();
         }},
        {"M again unmutes to the saved level", [] {}, Qt::Key_M,
         [&] {
             // The empty before step relies on the previous case: the second M restores 50, the
             // level set before muting.
             return get<QPushButton>("volume_btn")->isVisibleTo(&window()) &&
                            m_mpCfg->p_volume->volume_on == volumeCfg::VOLUME_ON &&
                            m_mpCfg->p_volume->volume_val == 50
                        ? ::testing::AssertionSuccess()
                        : ::testing::AssertionFailure();
         }},
        {"F goes full screen", [] {}, Qt::Key_F,
         [&] {
             return window().isFullScreen() ? ::testing::AssertionSuccess()
                                            : ::testing::AssertionFailure();
         }},
        {"F again leaves it", [] {}, Qt::Key_F,
         [&] {
             // Like the mute pair, this case depends on the one before having gone full screen.
             return !window().isFullScreen() ? ::testing::AssertionSuccess()
                                             : ::testing::AssertionFailure();
         }},
        {"Esc leaves it too", [&] { window().operator_key(OPKEY_FULL_SCREEN); }, Qt::Key_Escape,
         [&] {
             // Full screen is entered through operator_key directly, and Esc must leave it.
             return !window().isFullScreen() ? ::testing::AssertionSuccess()
                                             : ::testing::AssertionFailure();
         }},
        {"Left live without a recording does nothing", [&] { live(4); }, Qt::Key_Left,
         [&] {
             // Live without a recording has nothing to go back into: no event, no call, and the
             // status line says so.
             return recorded_.events.empty() && recorded_.calls.empty() &&
                            get<QLabel>("status_line")->text().contains("nothing")
                        ? ::testing::AssertionSuccess()
                        : ::testing::AssertionFailure() << last_call();
         }},
    };
    // The cases run in order on one window, and several depend on the state the previous one left,
    // so their order matters.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        // Cleared after before(), so only what the key itself causes is checked.
        recorded_.events.clear();
        recorded_.calls.clear();
        QTest::keyClick(&window(), c.key);
        EXPECT_TRUE(c.after());
    }
    // The Help window lists every key of the table.
    size_t count = 0;
    // operator_keys returns the table and writes its length into count.
    const operator_key_t *keys = operator_keys(&count);
    // Each key must appear at the start of a line in the help text, followed by a colon and a
    // space.
    for (size_t i = 0; i < count; i++)
        EXPECT_TRUE(operator_keys_text().contains(QString("\n%1: ").arg(keys[i].key)))
            << keys[i].key;
}

TEST(PositionText, MinutesThenHours) {
    // Under an hour the form is mm:ss; from 3600 an unpadded hour field is added, so 3665 is
    // 1:01:05; negative values read 00:00.
    struct Case {
        int secs;
        const char *text;
    } cases[] = {{-5, "00:00"},     {0, "00:00"},      {59, "00:59"},      {3599, "59:59"},
                 {3600, "1:00:00"}, {3665, "1:01:05"}, {36000, "10:00:00"}};
    for (const Case &c : cases)
        EXPECT_EQ(position_text(c.secs), QString(c.text)) << c.secs;
}

// The poll leaves the slider alone while the operator holds it; hovering shows the time under
// the cursor.
TEST_F(WindowTest, SliderHeldKeepsItsPlaceAndShowsTheTimeUnderTheCursor) {
    shape_window(window(), 1000, 700, 60);
    ASSERT_EQ(window().init_vid_app(), 0);
    QSlider *slider = get<QSlider>("status_slider");
    show_playback(window(), recorded_, PLAYRE_STATUS_PLAYING);
    window().set_playback_status(PLAYRE_STATUS_PLAYING, 7200, 100);
    // setSliderDown marks the slider as held, as a pressed mouse button would.
    slider->setSliderDown(true);
    slider->setSliderPosition(3000);
    window().set_playback_status(PLAYRE_STATUS_PLAYING, 7200, 101);
    EXPECT_EQ(slider->sliderPosition(), 3000) << "not moved under the operator's hand";
    slider->setSliderDown(false);
    // Once released, the next poll moves it to 102.
    window().set_playback_status(PLAYRE_STATUS_PLAYING, 7200, 102);
    EXPECT_EQ(slider->value(), 102);

    // The middle of a 7200 s slider is about 3600 s, which reads 1:00:00.
    QMouseEvent move(QEvent::MouseMove, QPointF(slider->width() / 2, slider->height() / 2),
                     slider->mapToGlobal(QPoint(slider->width() / 2, slider->height() / 2)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &move);
    EXPECT_TRUE(QToolTip::text().startsWith("1:00:00")) << QToolTip::text().toStdString();
}

// The path record_file reports; a test empties it for the case of no recording name.
char g_record_path[256] = "/rec/cam.ts";
// Copies the path with its NUL and returns its length when it fits; an empty path gives 0 and a
// path of size bytes or more gives -2, both leaving an empty string.
int record_file(quorvex_handle_t, char *path, int size) {
    int len = (int)strlen(g_record_path);
    if (len == 0 || len >= size) {
        path[0] = 0;
        return len == 0 ? 0 : -2;
    }
    memcpy(path, g_record_path, (size_t)len + 1);
    return len;
}

// Left during a live recording: the file player starts paused on the recording, and once it
// has read the index it is sent 10 s behind the end, resumed and shown; keys move within the
// recording, the right-hand label tells how far behind live, End goes back to live.
TEST_F(WindowTest, TimeshiftGoesBackInTheLiveRecordingAndReturnsLive) {
    ASSERT_EQ(window().init_vid_app(), 0);
    activate(window());
    // Installs the optional export through which the window learns the running recording's file.
    g_quorvex_get_record_file = record_file;
    snprintf(g_record_path, sizeof(g_record_path), "%s", "/rec/cam.ts");
    recorded_.info.action_bit = 12;
    recorded_.info.active_app = STREAMING_APP;
    window().get_action_info();
    // While recording live, the slider shows the recording so far and the right label reads LIVE.
    EXPECT_TRUE(get<QSlider>("status_slider")->isVisibleTo(&window())) << "the recording so far";
    EXPECT_EQ(get<QLabel>("eof_lbl")->text(), QString("LIVE"));

    recorded_.calls.clear();
    recorded_.plbck = {};
    QTest::keyClick(&window(), Qt::Key_Left);
    // Left stops playback, sets up the recording's file and starts the player paused; the display
    // is not switched yet.
    EXPECT_EQ(recorded_.calls, (std::vector<std::string>{"stop 1", "playback", "start 1"}));
    EXPECT_STREQ(recorded_.playback.file_name, "/rec/cam.ts");
    EXPECT_EQ(recorded_.playback.is_trick_mode, 1);
    EXPECT_EQ(recorded_.playback.speed, PLAYER_SPD_PAUSE) << "nothing shown before the seek";
    EXPECT_EQ(recorded_.playback.play_slow_on_end, 1);
    EXPECT_EQ(window().time_shift()->state(), Timeshift::STARTING);
    // Three poll periods with an empty player status: the start must keep waiting.
    QTest::qWait(3 * Timeshift::kStartPollMs);
    EXPECT_TRUE(recorded_.events.empty()) << "no seek before the player has read the index";

    // Now the player reports pausing with 60 s read and the file still being recorded.
    recorded_.plbck.state = PLAYRE_STATUS_PAUSING;
    recorded_.plbck.total_second = 60;
    recorded_.plbck.is_recording = 1;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window().time_shift()->state() == Timeshift::ON; }, 2000));
    // Two events in order, the seek and then the resume at normal speed; the switch to source 1 is
    // the last call.
    ASSERT_EQ(recorded_.events.size(), 2u);
    EXPECT_EQ(recorded_.events[0].event_type, SEEK_EVENT);
    EXPECT_EQ(recorded_.events[0].sec, 51) << "the live end is a second past the last key frame";
    EXPECT_EQ(recorded_.events[1].event_type, UPDATE_EVENT);
    EXPECT_EQ(recorded_.events[1].speed, PLAYER_SPD_NORMAL);
    EXPECT_EQ(last_call(), "switch 1");

    recorded_.info.action_bit = 13;
    recorded_.info.active_app = PLAYBACK_APP;
    recorded_.info.player_info.state = PLAYRE_STATUS_PLAYING;
    recorded_.info.player_info.second = 52;
    recorded_.info.player_info.total_second = 62;
    window().get_action_info();
    // The label shows how far behind live: 62 - 52 = 10 s, with a minus sign.
    EXPECT_EQ(get<QLabel>("eof_lbl")->text(), QString("-00:10"));
    QTest::keyClick(&window(), Qt::Key_Left);
    // Left and Right step 10 s: 52 to 42, then 42 back to 52, so each step starts from the second
    // the previous seek asked for, not from the polled 52.
    EXPECT_EQ(recorded_.events.back().sec, 42);
    QTest::keyClick(&window(), Qt::Key_Right);
    EXPECT_EQ(recorded_.events.back().sec, 52);
    recorded_.calls.clear();
    QTest::keyClick(&window(), Qt::Key_Right); // past the end: live
    // Another 10 s from 52 reaches 62, the end: the display goes back to source 0 and the player
    // is stopped.
    EXPECT_EQ(recorded_.calls, (std::vector<std::string>{"switch 0", "stop 1"}));
    EXPECT_EQ(window().time_shift()->state(), Timeshift::OFF);

    // No recording name from the engine: nothing starts, the operator is told.
    g_record_path[0] = 0;
    recorded_.info.action_bit = 12;
    recorded_.info.active_app = STREAMING_APP;
    window().get_action_info();
    recorded_.calls.clear();
    QTest::keyClick(&window(), Qt::Key_Left);
    EXPECT_TRUE(recorded_.calls.empty()) << last_call();
    EXPECT_TRUE(get<QLabel>("status_line")->text().contains("no recording"));
}

// A recording without an index: the paused start never reports a length; the start is given
// up, the player stopped, and the operator told.
TEST_F(WindowTest, TimeshiftWithoutAnIndexGivesUp) {
    ASSERT_EQ(window().init_vid_app(), 0);
    g_quorvex_get_record_file = record_file;
    snprintf(g_record_path, sizeof(g_record_path), "%s", "/rec/cam.ts");
    recorded_.info.action_bit = 12;
    window().get_action_info();
    recorded_.plbck = {};
    recorded_.plbck.state = PLAYRE_STATUS_PAUSING; // no length, not recording: no index
    // Called directly, since this test never activates the window for keys.
    window().back_10s();
    // The start gives up after kStartTimeoutMs; the extra 2000 ms allow for timer slack.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window().time_shift()->state() == Timeshift::OFF; },
                                Timeshift::kStartTimeoutMs + 2000));
    // The paused player is stopped again, and no seek or resume was sent.
    EXPECT_EQ(last_call(), "stop 1");
    EXPECT_TRUE(recorded_.events.empty());
    EXPECT_TRUE(get<QLabel>("status_line")->text().contains("no index"));
}

int g_shot_result = 0;
// Zero or negative g_shot_result comes back as is with no picture; otherwise a 3x2 picture of 24
// bytes is written, or -2 is returned when size is smaller.
int grab_pattern(quorvex_handle_t, int *w, int *h, unsigned char *rgba, int size) {
    if (g_shot_result <= 0)
        return g_shot_result;
    *w = 3;
    *h = 2;
    if (size < 3 * 2 * 4)
        return -2;
    // Six RGBA pixels row by row: (0,0) is the first entry, (2,0) the third and (1,1) the fifth,
    // the three the test reads back.
    const unsigned char px[6][4] = {{255, 0, 0, 255},  {0, 255, 0, 255},    {0, 0, 255, 255},
                                    {10, 20, 30, 255}, {200, 100, 50, 255}, {255, 255, 255, 255}};
    memcpy(rgba, px, sizeof(px));
    return (int)sizeof(px);
}

// S saves the engine's picture as PNG into the snapshot folder, named by date and time; the
// status line says where, or why not.
TEST_F(WindowTest, SnapshotWritesThePictureOrSaysWhyNot) {
    ASSERT_EQ(window().init_vid_app(), 0);
    activate(window());
    QLabel *line = get<QLabel>("status_line");
    // Two levels that do not exist yet, so the first save must create the folder.
    const QString folder = home_.path() + "/shots/new";
    m_mpCfg->p_snapshotCfg->path = folder;

    // Without the snapshot export the key only reports that snapshots cannot be taken.
    g_quorvex_snapshot = nullptr;
    QTest::keyClick(&window(), Qt::Key_S);
    EXPECT_TRUE(line->text().contains("cannot take snapshots")) << line->text().toStdString();

    g_quorvex_snapshot = grab_pattern;
    // 0 from the export means no picture yet, and nothing is saved.
    g_shot_result = 0;
    QTest::keyClick(&window(), Qt::Key_S);
    EXPECT_TRUE(line->text().contains("no picture has been shown yet"));

    g_shot_result = 1;
    // Two shots in a row: the names carry milliseconds and a clash gets _1, so two files exist
    // either way.
    QTest::keyClick(&window(), Qt::Key_S);
    QTest::keyClick(&window(), Qt::Key_S);
    // Sorted by name; the pattern below accepts either file as files[0].
    const QStringList files = QDir(folder).entryList({"snapshot_*.png"}, QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 2) << "the folder was made; a second shot in the same ms gets _1";
    EXPECT_TRUE(
        QRegularExpression("^snapshot_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-\\d{3}(_1)?\\.png$")
            .match(files[0])
            .hasMatch())
        << files[0].toStdString();
    EXPECT_TRUE(line->text().startsWith("Snapshot saved to " + folder));
    QImage image(QDir(folder).filePath(files[0]));
    ASSERT_EQ(image.size(), QSize(3, 2));
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(2, 0), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(1, 1), qRgb(200, 100, 50));

    // A plain file named file makes file/sub impossible to create, which gives the cannot-be-made
    // message.
    QFile blocker(home_.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m_mpCfg->p_snapshotCfg->path = home_.path() + "/file/sub";
    QTest::keyClick(&window(), Qt::Key_S);
    EXPECT_TRUE(line->text().contains("cannot be made")) << line->text().toStdString();
    // /proc exists but takes no new files, so the write fails and the message names the path it
    // tried.
    m_mpCfg->p_snapshotCfg->path = "/proc";
    QTest::keyClick(&window(), Qt::Key_S);
    EXPECT_TRUE(line->text().startsWith("Snapshot not saved: cannot write /proc/snapshot_"))
        << line->text().toStdString();
}

// Both start at 1, so a call that writes 0 shows.
unsigned int g_mcast_if = 1, g_mcast_source = 1;
int g_mcast_calls = 0;
// Counts calls and keeps the last interface and source it was given.
int record_multicast(quorvex_handle_t, unsigned int local_if, unsigned int source) {
    g_mcast_calls++;
    g_mcast_if = local_if;
    g_mcast_source = source;
    return 0;
}

// SRT goes as one URL built from its fields; the multicast interface and source go to the
// engine's export with every start (0 for the defaults), and not at all without it.
TEST_F(WindowTest, SrtUrlAndTheMulticastInterfaceAndSource) {
    net().ts = networkCfg::SRT;
    net().srt_host = "0.0.0.0";
    net().srt_port = 7001;
    net().srt_mode = networkCfg::SRT_LISTENER;
    net().srt_latency_ms = 200;
    net().srt_passphrase = "correct horse";
    ASSERT_EQ(window().init_video(), 0);
    EXPECT_EQ(recorded_.rtsp_url,
              build_srt_url("0.0.0.0", 7001, networkCfg::SRT_LISTENER, 200, "correct horse")
                  .toStdString());
    EXPECT_EQ(recorded_.rtsp_url.rfind("srt://0.0.0.0:7001?", 0), 0u) << recorded_.rtsp_url;

    // No export installed yet, so a start makes no call.
    g_mcast_calls = 0;
    ASSERT_EQ(window().init_video(), 0);
    EXPECT_EQ(g_mcast_calls, 0) << "an engine without the export";
    g_quorvex_set_multicast_source = record_multicast;
    net().ts = networkCfg::TRANSPORT;
    net().mode = networkCfg::MULTICAST;
    net().mcast_if = "10.1.2.3";
    net().mcast_source = "192.168.7.9";
    ASSERT_EQ(window().init_video(), 0);
    EXPECT_EQ(g_mcast_calls, 1);
    EXPECT_EQ(g_mcast_if, 0x0A010203u);
    EXPECT_EQ(g_mcast_source, 0xC0A80709u);
    net().mode = networkCfg::UNICAST; // the fields belong to a group: unicast takes neither
    // Unicast still calls the export, with 0 for both.
    ASSERT_EQ(window().init_video(), 0);
    EXPECT_EQ(g_mcast_if, 0u);
    EXPECT_EQ(g_mcast_source, 0u);
    net().mode = networkCfg::MULTICAST;
    net().mcast_if = "";
    net().mcast_source = "";
    ASSERT_EQ(window().init_video(), 0);
    // Three calls in all, one for each start since the export was installed; empty fields send 0.
    EXPECT_EQ(g_mcast_calls, 3);
    EXPECT_EQ(g_mcast_if, 0u);
    EXPECT_EQ(g_mcast_source, 0u);
}
