// The AI encoder dialog offscreen against a small scripted board on loopback (UDP commands, a
// TCP listener for the reachability test) and the recording double of the engine table:
// connecting, the settings shown, Save with the rules for the engine's rate and jitter flag,
// slider snapping, stream start and stop with its status, stills, debug, the board list, and
// a GUI thread that keeps running beside a silent board and a dialog that goes promptly.
#include "board_test_util.h"
#include "ai_encoder.h"
#include "areas_of_interest.h"
#include "custom_label.h"
#include "debug_capture.h"
#include "engine_double.h"
#include "offscreen_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using boardtest::ack;
using boardtest::Bytes;
using boardtest::press;
using boardtest::with_checksum;

// Five seconds by default, so a condition that never comes true fails the test instead of hanging
// it.
bool wait_until(const std::function<bool()> &pred, int ms = 5000) {
    return boardtest::wait_until(pred, ms);
}

// The sub-command of an extension command (byte 1 equal to 3), read little-endian from bytes 4 and
// 5; -1 for any other or shorter command. For example, bytes 0x0B and 0x01 give 267, the settings
// request.
int sub_command(const Bytes &cmd) {
    return cmd.size() >= 6 && cmd[1] == 3 ? cmd[4] | cmd[5] << 8 : -1;
}

// With port 0 the kernel picks a free port at bind time, which bound_port then reads back.
sockaddr_in loopback(const char *ip, int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons((uint16_t)port);
    return a;
}

int bound_port(int fd) {
    sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

// A TCP port on 127.0.0.1 that accepts connections (listening) or refuses them (bound only).
struct TcpPort {
    // A listening socket lets the dialog's reachability check connect; a socket that is only bound
    // makes the same connect get refused. Both use a kernel-chosen port.
    explicit TcpPort(bool listening) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback("127.0.0.1", 0);
        bind(fd, (sockaddr *)&a, sizeof(a));
        if (listening)
            listen(fd, 8);
        port = bound_port(fd);
    }
    ~TcpPort() { close(fd); }
    int fd;
    int port;
};

// What the board holds and answers.
struct BoardState {
    // The on/off state of each of the eight muxes: command 59 reads all eight, and command 43 sets
    // one.
    uint8_t muxes[8] = {};
    // The fields up to `classes` feed the settings (267), model (80) and class (269) answers.
    // Tests change them through with_state before connecting.
    uint8_t mux = 3;
    uint8_t bg_quality = 60, bg_mode = 2, bg_rate = 25, fg_quality = 70, fg_rate = 30;
    uint32_t bg_bitrate = 4000, fg_bitrate = 300;
    uint8_t track_fps = 1, record = 1, gutter = 1;
    uint32_t gutter_bitrate = 800, gutter_delay = 1500;
    std::string model = "people";
    std::vector<std::string> models = {"cars", "people"};
    std::vector<std::string> classes = {"person", "bicycle"};
    // The result code of the stills command 281: 0xBB accepts, and the tests use 0xCC to refuse.
    uint8_t stills_code = 0xBB;
    // When set, the settings request gets a 0xCC refusal instead of the settings.
    bool params_refused = false;
    // When set, commands are still recorded but never answered.
    bool silent = false;
};

// Little-endian, as the settings answer carries its bitrates and delays: 4000 becomes 0xA0 0x0F 0
// 0.
void put32(Bytes &m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        m[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

// A board on 127.0.0.1 answering from its state and recording every command.
class Board {
  public:
    // The worker thread starts only after the socket is bound and the port is known, so port() is
    // valid as soon as the constructor returns.
    Board() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback("127.0.0.1", 0);
        bind(fd_, (sockaddr *)&a, sizeof(a));
        port_ = bound_port(fd_);
        thread_ = std::thread([this] { run(); });
    }
    // run() checks stop_ after each poll of at most 20 ms, so join returns quickly. The socket is
    // closed only after the thread stops using it.
    ~Board() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Runs f under the same lock as the worker, so a test can read or change the board's state
    // while commands are arriving.
    template <class F> void with_state(F f) {
        std::lock_guard<std::mutex> g(lock_);
        f(state_);
    }
    // A copy taken under the lock, so callers can go through it while the worker keeps appending.
    std::vector<Bytes> commands() {
        std::lock_guard<std::mutex> g(lock_);
        return commands_;
    }
    // The recorded extension commands with this sub-command.
    std::vector<Bytes> commands(int sub) {
        std::vector<Bytes> out;
        for (const Bytes &c : commands())
            if (sub_command(c) == sub)
                out.push_back(c);
        return out;
    }

  private:
    // One datagram per turn. Each datagram is recorded before it is answered, so a test that waits
    // on commands() sees a request even when the board stays silent.
    void run() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            // Room for the largest UDP payload, then cut down to the received length.
            Bytes cmd(65536);
            sockaddr_in from = {};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(fd_, cmd.data(), cmd.size(), 0, (sockaddr *)&from, &len);
            // Too short to hold the header that answer_for reads; dropped without a record.
            if (n < 4)
                continue;
            cmd.resize((size_t)n);
            Bytes answer;
            {
                std::lock_guard<std::mutex> g(lock_);
                commands_.push_back(cmd);
                // continue leaves the locked block, so the lock is released before the next poll.
                if (state_.silent)
                    continue;
                answer = answer_for(cmd);
            }
            // Sent outside the lock and back to the sender's own address and port, which is where
            // the dialog waits for the answer.
            sendto(fd_, answer.data(), answer.size(), 0, (sockaddr *)&from, sizeof(from));
        }
    }
    // Runs under lock_. First it dispatches on the command byte (cmd[1]), then it dispatches
    // extension commands on their sub-command. Every answer except the mux status is built with
    // with_checksum.
    Bytes answer_for(const Bytes &cmd) {
        BoardState &s = state_;
        switch (cmd[1]) {
        case 59: {
            // Byte 3 is the payload length: the eight mux states follow it.
            Bytes m = {0xA5, 59, 0, 8};
            m.insert(m.end(), s.muxes, s.muxes + 8);
            return with_checksum(m);
        }
        case 43:
            // The mux index is masked to 0-7, so it stays inside muxes; the new state is in byte
            // 5.
            s.muxes[cmd[4] & 7] = cmd[5];
            return ack(0xBB, 43);
        case 80: {
            // Byte 4 is the model index. Asking past the end of the list gets a 0xCC refusal,
            // which is how a client can tell that the list has ended.
            if (cmd[4] >= s.models.size())
                return ack(0xCC, 80);
            // 35 bytes, with length byte 31 (35 - 4) and the name zero-padded from byte 5.
            Bytes m(35, 0);
            m[0] = 0xA5;
            m[1] = 80;
            m[3] = 31;
            m[4] = cmd[4];
            memcpy(m.data() + 5, s.models[cmd[4]].data(), s.models[cmd[4]].size());
            return with_checksum(m);
        }
        default:
            break;
        }
        switch (sub_command(cmd)) {
        case 267: {
            if (s.params_refused)
                return ack(0xCC, 3);
            // 65 bytes, with length 61 and the sub-command echoed in bytes 4 and 5. The byte
            // offsets below are the layout the dialog parses.
            Bytes m(65, 0);
            m[0] = 0xA5;
            m[1] = 3;
            m[3] = 61;
            m[4] = 267 & 0xFF;
            m[5] = 267 >> 8;
            m[6] = s.bg_quality;
            m[7] = s.bg_mode;
            m[8] = s.fg_quality;
            m[9] = s.fg_rate;
            m[10] = s.bg_rate;
            put32(m, 11, s.fg_bitrate);
            put32(m, 15, s.bg_bitrate);
            m[19] = s.mux;
            m[21] = s.track_fps;
            // Bytes 22 and 23 are always 5 and 20. The first test expects these in
            // Send_bg_each_minute and send_bg_duration_second.
            m[22] = 5;
            m[23] = 20;
            m[25] = s.record;
            m[26] = s.gutter;
            put32(m, 27, s.gutter_bitrate);
            put32(m, 31, s.gutter_delay);
            // The current model's name. The dialog matches it against the names from command 80,
            // so "trucks" matches nothing.
            memcpy(m.data() + 35, s.model.data(), s.model.size());
            return with_checksum(m);
        }
        case 269: {
            // The class index is 1-based in byte 7. 0 or a value past the list gets a refusal.
            const size_t index = cmd[7];
            if (index < 1 || index > s.classes.size())
                return ack(0xCC, 3);
            Bytes m(60, 0);
            m[0] = 0xA5;
            m[1] = 3;
            m[3] = 56;
            m[4] = 269 & 0xFF;
            m[5] = 269 >> 8;
            m[6] = (uint8_t)index;
            // Each class comes back ticked, with quality 60 and confidence 5. The dialog shows
            // this confidence as 50.
            m[7] = 1;
            m[8] = 60;
            m[9] = 5;
            memcpy(m.data() + 10, s.classes[index - 1].data(), s.classes[index - 1].size());
            return with_checksum(m);
        }
        case 281:
            // Only the stills request's result can be switched; every other command below gets
            // 0xBB.
            return ack(s.stills_code, 3);
        default:
            return ack(0xBB, cmd[1]);
        }
    }

    int fd_;
    int port_;
    std::mutex lock_;
    BoardState state_;
    std::vector<Bytes> commands_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Members are destroyed in reverse order: the dialog first, then the TCP port, the board and the
// engine double. The dialog can therefore still reach the engine table and the board while it
// goes.
class AiEncoderDialog : public ::testing::Test {
  protected:
    // Handle 7 is the play handle, so engine calls made on it are logged as "... on 7".
    void SetUp() override { engine.install(7); }

    // A dialog on the board, connected to 127.0.0.1 once its settings and classes are shown.
    void open(bool reachable = true) {
        // A fresh TCP port for each dialog, so rows that open again can choose listening or
        // refusing.
        tcp = std::make_unique<TcpPort>(reachable);
        board_net_t net;
        net.cmd_port = board.port();
        net.tcp_port = tcp->port;
        // BoardListRefillKeepsTheChoice reads back a port above 0 from discovery().
        net.discovery_port = 0;
        dlg = std::make_unique<Ai_Encoder>(nullptr, net);
    }
    void connect_to(const QString &ip = "127.0.0.1") {
        // The address is typed into the field and the connect button is clicked, as a user would
        // do it.
        child<QLineEdit>("selected_ip")->setText(ip);
        child<QPushButton>("save_ipButton")->click();
    }
    void open_connected() {
        open();
        connect_to();
        // The two class labels are the last thing a connect fills in (settings, then models, then
        // classes), so waiting on them waits for the whole exchange.
        ASSERT_TRUE(wait_until([&] { return dlg->classLabels().size() == 2; }));
    }
    template <class T> T *child(const char *name) {
        T *w = dlg->findChild<T *>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void save() {
        auto *box = child<QDialogButtonBox>("save");
        box->button(QDialogButtonBox::Save)->click();
    }

    qvtest::EngineDouble engine;
    Board board;
    std::unique_ptr<TcpPort> tcp;
    std::unique_ptr<Ai_Encoder> dlg;
};

TEST_F(AiEncoderDialog, ConnectShowsTheBoardsSettings) {
    open_connected();
    EXPECT_TRUE(dlg->isConnected());
    EXPECT_TRUE(child<QTabWidget>("tabWidget")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("start_stream")->isEnabled());
    EXPECT_TRUE(child<QComboBox>("mux_cb")->isEnabled());
    // The board's mux 3 selects index 3.
    EXPECT_EQ(child<QComboBox>("mux_cb")->currentIndex(), 3);
    EXPECT_EQ(dlg->getmux(), 3);
    EXPECT_EQ(child<QSlider>("bg_quality_slider")->value(), 60);
    // The board's bg_mode 2 checks both bg_mode_manual and bg_stop_2.
    EXPECT_TRUE(child<QRadioButton>("bg_mode_manual")->isChecked());
    EXPECT_TRUE(child<QRadioButton>("bg_stop_2")->isChecked());
    EXPECT_EQ(child<QSpinBox>("bg_bitrate")->value(), 4000);
    EXPECT_EQ(child<QSpinBox>("bg_frame_rate")->value(), 25);
    EXPECT_EQ(child<QSpinBox>("Send_bg_each_minute")->value(), 5);
    EXPECT_EQ(child<QSpinBox>("send_bg_duration_second")->value(), 20);
    EXPECT_EQ(child<QSlider>("fg_quality_slider")->value(), 70);
    EXPECT_EQ(child<QSpinBox>("fg_frame_rate")->value(), 30);
    EXPECT_TRUE(child<QRadioButton>("show_fg_fps")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("recordCB")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("gutter_buffer_enable_CB")->isChecked());
    EXPECT_EQ(child<QSpinBox>("gutter_buff_bitrate_SB")->value(), 800);
    EXPECT_EQ(child<QSpinBox>("gutter_buff_delay_SB")->value(), 1500);
    EXPECT_EQ(child<QComboBox>("model_name_cb")->currentText(), "people");
    EXPECT_EQ(child<QLabel>("selected_model")->text(), "people");
    EXPECT_EQ(dlg->get_modelIndex(), 1);
    ASSERT_EQ(dlg->classLabels().size(), 2);
    EXPECT_EQ(dlg->classLabels()[1]->className(), "bicycle");
    // The board's confidence 5 is shown as 50.
    EXPECT_EQ(dlg->classLabels()[1]->confidence(), 50);
    // The board's rates (first read: both differ from 0) and its jitter flag.
    EXPECT_EQ(engine.ai_fps, std::vector<int>{30});
    EXPECT_EQ(engine.jitter_flags, std::vector<int>{1});
}

TEST_F(AiEncoderDialog, UnreachableOrBadAddressLeavesItDisconnected) {
    const struct {
        const char *what;
        bool listening;
        const char *ip;
    } rows[] = {
        {"nothing listening", false, "127.0.0.1"},
        {"not an address", true, "127.0.0.300"},
        {"broadcast", true, "255.255.255.255"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        open(r.listening);
        // Created after open(), so only what the connect attempt writes is captured.
        DebugCapture capture;
        connect_to(r.ip);
        const auto failed = [] {
            return DebugCapture::lines().join('\n').contains(
                "Unable to connect to the board at the specified IP address. ");
        };
        EXPECT_TRUE(wait_until(failed));
        EXPECT_TRUE(DebugCapture::lines().join('\n').contains("Connection Failed "));
        EXPECT_FALSE(dlg->isConnected());
        EXPECT_FALSE(child<QTabWidget>("tabWidget")->isEnabled());
        EXPECT_FALSE(child<QPushButton>("start_stream")->isEnabled());
        EXPECT_TRUE(child<QPushButton>("save_ipButton")->styleSheet().contains("red"));
        // The next row builds a fresh dialog and TCP port; the board keeps its records, which the
        // final check relies on.
        dlg.reset();
    }
    // No board exchange was attempted.
    EXPECT_TRUE(board.commands().empty());
}

TEST_F(AiEncoderDialog, ConnectWithoutAnEngineHandleAsksForVideo) {
    // Replaces the fixture's handle 7 with 0, leaving no play handle.
    engine.install(0);
    open();
    int init = 0;
    QObject::connect(dlg.get(), &Ai_Encoder::Event_initVid, [&] { init++; });
    connect_to();
    ASSERT_TRUE(wait_until([&] { return dlg->isConnected(); }));
    // Without a handle the dialog asks for video once, by emitting Event_initVid.
    EXPECT_EQ(init, 1);
}

TEST_F(AiEncoderDialog, BoardValuesOutsideTheControlsAreClampedAndAnUnknownModelIgnored) {
    board.with_state([](BoardState &s) {
        s.bg_rate = 0;
        s.fg_rate = 0;
        s.bg_quality = 5;
        s.fg_bitrate = 99999;
        s.mux = 9;
        s.model = "trucks";
    });
    open();
    connect_to();
    auto *models = child<QComboBox>("model_name_cb");
    ASSERT_TRUE(wait_until([&] { return models->count() == 2; }));
    // Pumps events for 100 ms more, so that a class request, if the dialog were to send one, would
    // reach the board before the checks.
    wait_until([] { return false; }, 100);
    // A rate of 0 is raised to 1, quality 5 is raised to 10, and bitrate 99999 is lowered to 5000.
    EXPECT_EQ(child<QSpinBox>("bg_frame_rate")->value(), 1);
    EXPECT_EQ(child<QSpinBox>("fg_frame_rate")->value(), 1);
    EXPECT_EQ(child<QSlider>("bg_quality_slider")->value(), 10);
    EXPECT_EQ(child<QSpinBox>("fg_bitrate")->value(), 5000);
    // A mux outside 0-7 is not taken.
    EXPECT_EQ(dlg->getmux(), 0);
    // Both rates end up at 1, so the engine is told 1.
    EXPECT_EQ(engine.ai_fps, std::vector<int>{1});
    // No model of that name: nothing selected, no classes asked for.
    EXPECT_TRUE(dlg->classLabels().isEmpty());
    EXPECT_TRUE(child<QLabel>("selected_model")->text().isEmpty());
    EXPECT_TRUE(board.commands(269).empty());
}

TEST_F(AiEncoderDialog, UnreadSettingsChangeNothingAndCancelReloads) {
    board.with_state([](BoardState &s) { s.params_refused = true; });
    open();
    connect_to();
    ASSERT_TRUE(wait_until([&] { return board.commands(267).size() == 1; }));
    // Waits until the refusal has been handled, then pumps 100 ms more so that any follow-up
    // request would show.
    ASSERT_TRUE(wait_until([&] { return dlg->api()->pending_requests() == 0; }));
    wait_until([] { return false; }, 100);
    EXPECT_TRUE(dlg->isConnected());
    // 5000 and 50 are what the controls hold when no settings were taken from the board.
    EXPECT_EQ(child<QSpinBox>("bg_bitrate")->value(), 5000);
    EXPECT_EQ(child<QSlider>("bg_quality_slider")->value(), 50);
    EXPECT_FALSE(child<QComboBox>("mux_cb")->isEnabled());
    EXPECT_TRUE(engine.ai_fps.empty());
    EXPECT_TRUE(engine.jitter_flags.empty());
    EXPECT_TRUE(board.commands(80).empty());

    board.with_state([](BoardState &s) { s.params_refused = false; });
    child<QDialogButtonBox>("save")->button(QDialogButtonBox::Cancel)->click();
    // Cancel reads the settings again; the board now answers, so the board's 4000 replaces 5000.
    EXPECT_TRUE(wait_until([&] { return child<QSpinBox>("bg_bitrate")->value() == 4000; }));
    // Cancel never sends settings to the board.
    EXPECT_TRUE(board.commands(268).empty());
}

TEST_F(AiEncoderDialog, QualitySlidersSnapToTens) {
    open_connected();
    Custom_label *label = dlg->classLabels()[0];
    // Pressing a class's quality label puts that class's quality, 60, on the shared graph slider.
    press(label->qualityLabel());
    auto *graph = child<QSlider>("graph_slider");
    EXPECT_EQ(graph->value(), 60);
    EXPECT_EQ(child<QGroupBox>("graph_group")->title(), "person quality:");
    // Values snap to the nearest ten, with halves rounding up: 44 becomes 40, 45 becomes 50, 14
    // becomes 10, and 100 stays 100. The background quality slider follows the same rule.
    const struct { int set, shown; } rows[] = {{44, 40}, {45, 50}, {100, 100}, {14, 10}};
    for (const auto &r : rows) {
        graph->setValue(r.set);
        EXPECT_EQ(graph->value(), r.shown) << r.set;
        EXPECT_EQ(label->quality(), r.shown) << r.set;
        EXPECT_EQ(child<QLabel>("graph_value")->text(), QString::number(r.shown));
        auto *bg = child<QSlider>("bg_quality_slider");
        bg->setValue(r.set);
        EXPECT_EQ(bg->value(), r.shown) << r.set;
        EXPECT_EQ(child<QLabel>("bg_quality_value")->text(), QString::number(r.shown));
    }
}

TEST_F(AiEncoderDialog, SaveSendsParametersAndEditedClasses) {
    // With the board's gutter at 0, ticking the box below is a change, and the jitter flag starts
    // at 0.
    board.with_state([](BoardState &s) { s.gutter = 0; });
    open_connected();
    child<QRadioButton>("bg_mode_auto")->setChecked(true);
    child<QSpinBox>("bg_bitrate")->setValue(1234);
    child<QComboBox>("mux_cb")->setCurrentIndex(5);
    child<QRadioButton>("show_bg_fps")->setChecked(true);
    child<QCheckBox>("gutter_buffer_enable_CB")->setChecked(true);
    // The bicycle's confidence 80, then quality 40 (from 44).
    Custom_label *bike = dlg->classLabels()[1];
    press(bike->confidenceLabel());
    child<QSlider>("graph_slider")->setValue(80);
    press(bike->qualityLabel());
    child<QSlider>("graph_slider")->setValue(44);
    EXPECT_EQ(dlg->getmux(), 3); // the new mux waits for Save
    save();
    // Save sends the settings (268) and two class records (274); waiting for the second record
    // waits for the whole save.
    ASSERT_TRUE(wait_until([&] { return board.commands(274).size() == 2; }));
    EXPECT_EQ(dlg->getmux(), 5);
    EXPECT_TRUE(dlg->changedClasses().isEmpty());

    const auto sets = board.commands(268);
    ASSERT_EQ(sets.size(), 1u);
    ai_enc_params p;
    ASSERT_EQ(ai_enc_wire::decode_params(sets[0].data(), sets[0].size(), &p), board_answer::ok);
    EXPECT_EQ(p.mux, 5);
    // bg_mode_auto is sent as 0, and show_bg_fps as track_fps 0.
    EXPECT_EQ(p.bg_mode, 0);
    EXPECT_EQ(p.bg_bitrate, 1234u);
    EXPECT_EQ(p.bg_quality, 60);
    EXPECT_EQ(p.fg_frame_rate, 30);
    EXPECT_EQ(p.track_fps, 0);
    EXPECT_EQ(p.enable_gutter_buffer, 1);
    EXPECT_EQ(p.model_index, 1);
    EXPECT_EQ(p.model_name, "people");
    // Both records of the class carry its latest values: index 2, ticked, quality 40,
    // confidence 80 (8 tenths), the new mux.
    for (const Bytes &c : board.commands(274))
        EXPECT_EQ(Bytes(c.begin() + 6, c.end()), (Bytes{1, 2, 1, 40, 8, 5}));

    // The jitter flag went once for the board's 0 and once for the change, not again.
    save();
    ASSERT_TRUE(wait_until([&] { return board.commands(268).size() == 2; }));
    EXPECT_EQ(engine.jitter_flags, (std::vector<int>{0, 1}));
}

TEST_F(AiEncoderDialog, EngineIsToldTheRateByTheRules) {
    const struct {
        int board_bg, board_fg, bg, fg;
        // What Save tells the engine. When only fg changed and is now above bg, the engine gets
        // fg. When only bg changed and is now above fg, it gets bg. When both changed, it gets the
        // larger: in 10/20 that is 20. Otherwise nothing.
        std::vector<int> told_on_save;
    } rows[] = {
        {25, 25, 25, 30, {30}}, // only fg changed, now above bg
        {25, 25, 20, 25, {}},   // only bg changed, not above fg
        {25, 25, 30, 25, {30}}, // only bg changed, now above fg
        {25, 25, 25, 20, {}},   // only fg changed, below bg
        {25, 25, 10, 20, {20}}, // both changed
        {25, 25, 25, 25, {}},   // nothing changed
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.bg) + "/" + std::to_string(r.fg));
        // The board carries over between rows, so each row sets its own starting rates.
        board.with_state([&](BoardState &s) {
            s.bg_rate = (uint8_t)r.board_bg;
            s.fg_rate = (uint8_t)r.board_fg;
        });
        open_connected();
        // Drops what the connect told the engine, so only Save's calls are compared.
        engine.ai_fps.clear();
        child<QSpinBox>("bg_frame_rate")->setValue(r.bg);
        child<QSpinBox>("fg_frame_rate")->setValue(r.fg);
        save();
        // Checked right after the click, so the engine is told during Save itself, not after a
        // board answer.
        EXPECT_EQ(engine.ai_fps, r.told_on_save);
        dlg.reset();
    }
}

TEST_F(AiEncoderDialog, StartStopStreamAndItsStatus) {
    open_connected();
    // A 50 ms poll lets the button follow the board's mux state within the wait.
    dlg->setStatusPollInterval(50);
    int start_display = 0;
    QObject::connect(dlg.get(), &Ai_Encoder::Event_startDisplay, [&] { start_display++; });
    auto *button = child<QPushButton>("start_stream");
    EXPECT_EQ(button->text(), "start stream");
    button->click();
    // Event_startDisplay is emitted at once on the click; stopping does not emit it again.
    EXPECT_EQ(start_display, 1);
    // The button changes only after a status poll reads mux 3 as on from the board.
    EXPECT_TRUE(wait_until([&] { return button->text() == "stop stream"; }));
    EXPECT_TRUE(button->styleSheet().contains("green"));
    board.with_state([](BoardState &s) { EXPECT_EQ(s.muxes[3], 1); });
    button->click();
    EXPECT_TRUE(wait_until([&] { return button->text() == "start stream"; }));
    EXPECT_EQ(start_display, 1);
    // The payloads, from byte 4 on, of the mux commands (43): mux 3 on, then mux 3 off.
    const auto starts = [&] {
        std::vector<Bytes> out;
        for (const Bytes &c : board.commands())
            if (c[1] == 43)
                out.push_back(Bytes(c.begin() + 4, c.end()));
        return out;
    }();
    EXPECT_EQ(starts, (std::vector<Bytes>{{3, 1}, {3, 0}}));
}

TEST_F(AiEncoderDialog, OneStatusPollHoweverOftenConnected) {
    open_connected();
    dlg->setStatusPollInterval(50);
    for (int i = 0; i < 3; i++) {
        // Each new connect reads the settings again, one more 267 each time, while the status poll
        // started by the first connect is not duplicated.
        connect_to();
        ASSERT_TRUE(wait_until([&] { return board.commands(267).size() == (size_t)i + 2; }));
    }
    const auto polls = [&] {
        size_t n = 0;
        for (const Bytes &c : board.commands())
            n += c[1] == 59;
        return n;
    };
    const size_t before = polls();
    wait_until([] { return false; }, 500);
    const size_t during = polls() - before;
    // About 10 polls are expected in 500 ms at 50 ms. The range allows for timing, yet it rules
    // out the roughly 40 that four timers would give.
    EXPECT_GE(during, 4u);
    EXPECT_LE(during, 12u); // one poll every 50 ms, not one per Connect
}

TEST_F(AiEncoderDialog, StillsOnlyWithAStreamAndEngineSetOnlyWhenTheBoardAccepts) {
    const struct {
        const char *what;
        bool streaming;
        uint8_t code;
        size_t board_commands, engine_sets;
        bool no_streaming;
    } rows[] = {
        {"streaming, accepted", true, 0xBB, 1, 1, false},
        {"streaming, refused", true, 0xCC, 1, 0, false},
        {"no stream", false, 0xBB, 0, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        board.with_state([&](BoardState &s) {
            s.muxes[3] = r.streaming ? 1 : 0;
            s.stills_code = r.code;
        });
        // The board keeps its records across rows, so counts are taken relative to this baseline.
        const size_t before = board.commands(281).size();
        engine.stills.clear();
        open_connected();
        auto *no_stream = child<QLabel>("no_streaming_lable");
        child<QPushButton>("save_stills")->click();
        // The answer to the status question and what follows it.
        ASSERT_TRUE(wait_until([&] {
            return r.streaming
                       ? board.commands(281).size() > before && dlg->api()->pending_requests() == 0
                       : !no_stream->isHidden();
        }));
        // Pumps 100 ms more, so that an unexpected stills request or engine call would be seen.
        wait_until([&] { return false; }, 100);
        EXPECT_EQ(board.commands(281).size() - before, r.board_commands);
        EXPECT_EQ(no_stream->isHidden(), !r.no_streaming);
        EXPECT_EQ(engine.stills.size(), r.engine_sets);
        if (r.board_commands) {
            const Bytes c = board.commands(281).back();
            // The stills request's bytes from 6 to 10 are fixed at 1, 100, 0, 0, 0.
            EXPECT_EQ(Bytes(c.begin() + 6, c.begin() + 11), (Bytes{1, 100, 0, 0, 0}));
        }
        if (r.engine_sets) {
            const auto &set = engine.stills[0];
            EXPECT_EQ(set.mode, 1);
            EXPECT_EQ(set.param, dlg.get());
            ASSERT_NE(set.callback, nullptr);
            // The engine reports from its own thread; the mark shows on the GUI thread.
            std::thread([&] { set.callback(set.param, 1); }).join();
            auto *mark = child<QLabel>("success_save_stills_label");
            EXPECT_TRUE(wait_until([&] { return !mark->isHidden(); }));
            EXPECT_EQ(mark->text(), QString::fromUtf8("\u2714\uFE0F"));
        }
        dlg.reset();
        // The callback is cleared before the dialog goes.
        ASSERT_FALSE(engine.stills.empty());
        EXPECT_EQ(engine.stills.back().callback, nullptr);
        EXPECT_EQ(engine.stills.back().param, nullptr);
    }
}

TEST_F(AiEncoderDialog, DebugOnlyWithAStream) {
    for (bool streaming : {true, false}) {
        SCOPED_TRACE(streaming);
        board.with_state([&](BoardState &s) { s.muxes[3] = streaming ? 1 : 0; });
        const size_t before = board.commands(285).size();
        open_connected();
        auto *debug = child<QPushButton>("debug");
        EXPECT_TRUE(debug->isEnabled());
        auto *no_stream = child<QLabel>("no_streaming_lable");
        debug->click();
        ASSERT_TRUE(wait_until([&] {
            // With a stream the debug command 285 goes to the board; without one only the
            // no-stream label appears, and no command is sent.
            return streaming ? board.commands(285).size() > before : !no_stream->isHidden();
        }));
        if (streaming) {
            const Bytes c = board.commands(285).back();
            // The debug payload from byte 6 on is 3 and 1, and the button turns green.
            EXPECT_EQ(Bytes(c.begin() + 6, c.end()), (Bytes{3, 1}));
            EXPECT_TRUE(debug->styleSheet().contains("green"));
        } else {
            EXPECT_EQ(board.commands(285).size(), before);
            EXPECT_FALSE(debug->isChecked());
        }
        dlg.reset();
    }
}

TEST_F(AiEncoderDialog, SelectAllRecordsEveryClassBox) {
    open_connected();
    QCheckBox *all = nullptr;
    for (QCheckBox *b : dlg->findChildren<QCheckBox *>())
        if (b->text() == "Select All")
            all = b;
    ASSERT_NE(all, nullptr);
    // The board ticks both classes, so ticking all records no change; unticking then records both.
    all->click(); // on: both classes are ticked already
    EXPECT_TRUE(dlg->changedClasses().isEmpty());
    all->click(); // off
    const ai_enc_class_list_t changed = dlg->changedClasses();
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed[0].class_index, 1);
    EXPECT_EQ(changed[1].class_index, 2);
    for (const class_dtat_t &c : changed) {
        EXPECT_EQ(c.is_checked, 0);
        // Only the tick changes; the board's quality of 60 is kept.
        EXPECT_EQ(c.qaulity, 60);
    }
}

TEST_F(AiEncoderDialog, EditRegionsOpensOneEditorWindow) {
    open_connected();
    auto *button = child<QPushButton>("edit_regions");
    EXPECT_TRUE(button->isEnabled());
    button->click();
    QWidget *editor = dlg->regionEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->isWindow());
    // A second click reuses the open editor rather than making another.
    button->click();
    EXPECT_EQ(dlg->regionEditor(), editor);
}

TEST_F(AiEncoderDialog, BoardListRefillKeepsTheChoice) {
    open();
    const int port = dlg->discovery()->port();
    ASSERT_GT(port, 0);
    const auto announce = [port](const char *from) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(from, 0);
        bind(fd, (sockaddr *)&a, sizeof(a));
        sockaddr_in to = loopback("127.0.0.1", port);
        sendto(fd, "hi", 2, 0, (sockaddr *)&to, sizeof(to));
        close(fd);
    };
    auto *list = child<QComboBox>("board_ip_list_cb");
    announce("127.0.0.2");
    announce("127.0.0.3");
    ASSERT_TRUE(wait_until([&] {
        // The list is refilled only when Event_updateIPList fires, so the wait emits it on every
        // check.
        emit dlg->Event_updateIPList();
        return list->count() == 2;
    }));
    list->setCurrentIndex(1);
    // setCurrentIndex alone does not emit activated; it is emitted by hand to copy the choice into
    // the address field.
    emit list->activated(1);
    EXPECT_EQ(child<QLineEdit>("selected_ip")->text(), list->itemText(1));
    const QString chosen = list->currentText();
    announce("127.0.0.4");
    ASSERT_TRUE(wait_until([&] {
        emit dlg->Event_updateIPList();
        return list->count() == 3;
    }));
    // The refill with a third board keeps the selected address rather than the selected position.
    EXPECT_EQ(list->currentText(), chosen);
}

TEST_F(AiEncoderDialog, SilentBoardNeverBlocksTheGuiAndTheDialogGoesPromptly) {
    board.with_state([](BoardState &s) { s.silent = true; });
    open();
    // A 10 ms timer on the GUI thread. Its ticks can run only while nothing blocks the event loop.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ticks++; });
    timer.start(10);
    connect_to();
    // The settings request now waits on the worker for an answer that never comes.
    ASSERT_TRUE(wait_until([&] { return dlg->isConnected(); }));
    child<QPushButton>("save_stills")->click();
    child<QPushButton>("start_stream")->click();
    wait_until([&] { return false; }, 400);
    // 400 ms allow up to about 40 ticks; at least 15 shows that the loop kept running while
    // requests were waiting on the silent board.
    EXPECT_GE(ticks, 15);
    // Requests are still unanswered when the dialog is destroyed; its destruction must not wait
    // for them.
    EXPECT_GT(dlg->api()->pending_requests(), 0);
    EXPECT_FALSE(board.commands().empty());
    QElapsedTimer t;
    t.start();
    dlg.reset();
    EXPECT_LT(t.elapsed(), 1000);
}

} // namespace
