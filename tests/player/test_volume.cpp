// The output volume against a private sound server: a null sink, streams of this process and of
// another one, the server's own tool (pactl) as the reader. Nothing here reaches a sound server
// of the machine: every client is pointed at the private socket, and the client library's files
// (cookie, configuration) go to the test's temporary directory.
#include "audio_volume.h"
#include "mainwindow.h"
#include "offscreen_app.h"
#include "qvtest.h"

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QPushButton>
#include <QSlider>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <map>
#include <optional>
#include <stdlib.h>
#include <string>
#include <vector>

// The client library hands its packets, tag structures and lazily made mutexes from thread to
// thread through lock-free lists and atomics inside its own uninstrumented code, so the race
// detector sees their reuse as unordered; it happens wherever two threads of one process talk
// to a sound server, as the test's stream and the control do. Only that library's internals are
// excused: races in our own frames are still reported.
extern "C" const char *__tsan_default_suppressions() {
    return "race:libpulsecommon\n";
}

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Points this process's sound clients at `server` and keeps the client library's files in
// `dir`. Set before any client exists: the environment is not safe to change under threads.
void use_client_env(const qvtest::TempDir &dir, const std::string &server) {
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    setenv("PULSE_SERVER", server.c_str(), 1);
}

// A sound server of the test's own: its runtime and state directories and its socket in a
// temporary directory, a null sink, anonymous clients on that socket only.
class PrivateServer {
  public:
    explicit PrivateServer(const qvtest::TempDir &dir) : dir_(dir) {}

    std::string address() const { return "unix:" + dir_.file("native"); }
    std::string log() const { return qvtest::read_text(dir_.file("server.log")); }

    // Starts the server and waits until it answers; false if it does not within the bound.
    bool start() {
        const std::string script = dir_.file("server.pa");
        FILE *f = fopen(script.c_str(), "w");
        if (!f)
            return false;
        fprintf(f,
                "load-module module-null-sink sink_name=null\n"
                "load-module module-native-protocol-unix socket=%s auth-anonymous=1\n",
                dir_.file("native").c_str());
        fclose(f);
        const std::string run = dir_.file("run");
        mkdir(run.c_str(), 0700);
        // Run as root it warns that it is meant for --system, which is not what a private
        // instance wants; the bus and the display are kept out so that it looks for neither.
        proc_ = qvtest::Process({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--disable-shm", "--use-pid-file=no", "--realtime=false",
                                 "--high-priority=false", "--log-target=stderr", "-F", script},
                                dir_.file("server.log"),
                                {"HOME=" + dir_.path(), "XDG_CONFIG_HOME=" + dir_.file("config"),
                                 "XDG_RUNTIME_DIR=" + run, "PULSE_RUNTIME_PATH=" + run,
                                 "PULSE_STATE_PATH=" + dir_.file("state"), "PULSE_SERVER",
                                 "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
        if (!proc_.started())
            return false;
        return qvtest::wait_until(
            [&] {
                std::string out;
                return proc_.running() && qvtest::Process::run_capture(
                                              {"pactl", "-s", address(), "info"}, 5000, out) == 0;
            },
            10000, 50);
    }

    // As a crash would end it.
    void kill() { proc_.kill(); }

  private:
    const qvtest::TempDir &dir_;
    qvtest::Process proc_;
};

// A playback stream of this process, opened the way any client would, writing nothing: its
// volume is all that matters. `name` finds it among the server's streams.
class OwnStream {
  public:
    OwnStream(const std::string &server, const std::string &name) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, 44100, 2};
        int error = 0;
        s_ = pa_simple_new(server.c_str(), "volume test", PA_STREAM_PLAYBACK, nullptr, name.c_str(),
                           &format, nullptr, nullptr, &error);
    }
    ~OwnStream() {
        if (s_)
            pa_simple_free(s_);
    }
    OwnStream(const OwnStream &) = delete;
    OwnStream &operator=(const OwnStream &) = delete;
    bool open() const { return s_ != nullptr; }

  private:
    pa_simple *s_ = nullptr;
};

struct Stream {
    std::string pid;
    std::vector<int> percent; // per channel, as pactl prints it
};

// The server's streams by their media name, read with pactl.
std::map<std::string, Stream> sink_inputs(const std::string &server) {
    std::string out;
    std::map<std::string, Stream> streams;
    if (qvtest::Process::run_capture({"pactl", "-s", server, "-f", "json", "list", "sink-inputs"},
                                     5000, out) != 0)
        return streams;
    for (const QJsonValue &v : QJsonDocument::fromJson(QByteArray::fromStdString(out)).array()) {
        const QJsonObject input = v.toObject();
        const QJsonObject props = input["properties"].toObject();
        Stream s;
        s.pid = props["application.process.id"].toString().toStdString();
        for (const QJsonValue &channel : input["volume"].toObject())
            s.percent.push_back(channel.toObject()["value_percent"].toString().remove('%').toInt());
        streams[props["media.name"].toString().toStdString()] = s;
    }
    return streams;
}

// The level a stream reads, or nullopt when it is missing or its channels differ.
std::optional<int> percent_of(const std::string &server, const std::string &name) {
    const auto streams = sink_inputs(server);
    const auto it = streams.find(name);
    if (it == streams.end() || it->second.percent.empty())
        return std::nullopt;
    for (int p : it->second.percent)
        if (p != it->second.percent.front())
            return std::nullopt;
    return it->second.percent.front();
}

bool reads(const std::string &server, const std::string &name, int level) {
    return qvtest::wait_until([&] { return percent_of(server, name) == level; }, 5000, 20);
}

std::string sink_volume(const std::string &server) {
    std::string out;
    qvtest::Process::run_capture({"pactl", "-s", server, "get-sink-volume", "null"}, 5000, out);
    return out;
}

void set_stream_volume(const std::string &server, const std::string &name, const char *level) {
    std::string out;
    qvtest::Process::run_capture({"pactl", "-s", server, "-f", "json", "list", "sink-inputs"}, 5000,
                                 out);
    for (const QJsonValue &v : QJsonDocument::fromJson(QByteArray::fromStdString(out)).array()) {
        const QJsonObject input = v.toObject();
        if (input["properties"].toObject()["media.name"].toString().toStdString() == name) {
            ASSERT_EQ(qvtest::Process::run({"pactl", "-s", server, "set-sink-input-volume",
                                            std::to_string(input["index"].toInt()), level},
                                           5000),
                      0);
        }
    }
}

class VolumeWithServer : public ::testing::Test {
  protected:
    void SetUp() override {
        use_client_env(dir_, server_.address());
        if (!server_.start())
            GTEST_SKIP() << "the private sound server did not start:\n" << server_.log();
    }

    // A stream of another process: pacat playing silence until stopped. `props` override what
    // its client library says about the process.
    qvtest::Process foreign_stream(const std::string &name, const std::string &props = "") {
        qvtest::Process p({"pacat", "-s", address(), "--raw", "--stream-name=" + name, "/dev/zero"},
                          dir_.file(name + ".log"),
                          {props.empty() ? "PULSE_PROP" : "PULSE_PROP=" + props});
        EXPECT_TRUE(
            qvtest::wait_until([&] { return percent_of(address(), name).has_value(); }, 5000, 20))
            << name << " did not appear";
        return p;
    }

    std::string address() const { return server_.address(); }

    qvtest::TempDir dir_{"qvvolume"};
    PrivateServer server_{dir_};
};

// The level reaches this process's streams: one set before the connection was up, then levels
// across the range (clamped at both ends), a stream opened later, and a stream whose volume
// something else changed.
TEST_F(VolumeWithServer, OwnStreamsTakeTheLevelNowAndLater) {
    OwnStream first(address(), "own-first");
    ASSERT_TRUE(first.open());
    OutputVolume volume;
    volume.set(40);
    EXPECT_TRUE(reads(address(), "own-first", 40)) << "a level set while connecting";
    EXPECT_TRUE(volume.get());

    const struct {
        int set;
        int reads;
    } cases[] = {{0, 0}, {73, 73}, {100, 100}, {1, 1}, {150, 100}, {-20, 0}, {40, 40}};
    for (const auto &c : cases) {
        EXPECT_TRUE(volume.set(c.set));
        EXPECT_EQ(volume.level(), c.reads);
        EXPECT_TRUE(reads(address(), "own-first", c.reads))
            << "set(" << c.set << ") reads " << percent_of(address(), "own-first").value_or(-1);
    }

    volume.set(70);
    ASSERT_TRUE(reads(address(), "own-first", 70));
    OwnStream later(address(), "own-later");
    ASSERT_TRUE(later.open());
    EXPECT_TRUE(reads(address(), "own-later", 70)) << "a stream opened after the level was set";

    set_stream_volume(address(), "own-later", "90%");
    EXPECT_TRUE(reads(address(), "own-later", 70)) << "a changed stream is set back";
    EXPECT_EQ(percent_of(address(), "own-first"), 70);
}

// The main window's controls: the slider sets this program's stream, mute silences it,
// unmute brings back the saved level, and moving the slider while muted unmutes.
TEST_F(VolumeWithServer, TheWindowsControlsSetTheProgramsOwnStream) {
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir_.file("data")));
    m_quorvex = nullptr;
    OwnStream sound(address(), "player-sound"); // the engine's stream, as SDL makes it here
    ASSERT_TRUE(sound.open());
    MainWindow w;
    QSlider *slider = w.findChild<QSlider *>("volume_slider");
    QPushButton *mute = w.findChild<QPushButton *>("volume_btn");
    QPushButton *unmute = w.findChild<QPushButton *>("volume_off_btn");
    ASSERT_TRUE(slider && mute && unmute);
    slider->setValue(40);
    EXPECT_TRUE(reads(address(), "player-sound", 40));
    mute->click();
    EXPECT_TRUE(reads(address(), "player-sound", 0));
    EXPECT_TRUE(unmute->isVisibleTo(&w));
    unmute->click();
    EXPECT_TRUE(reads(address(), "player-sound", 40)) << "the saved level";
    mute->click();
    ASSERT_TRUE(reads(address(), "player-sound", 0));
    slider->setValue(55);
    EXPECT_TRUE(reads(address(), "player-sound", 55));
    EXPECT_TRUE(mute->isVisibleTo(&w)) << "moving the slider unmutes";
    EXPECT_EQ(percent_of(address(), "player-sound"), 55);
}

// Streams of other processes (one of them with our process id, on another host) and the sink
// itself keep their volumes, whether they were there before the level was set, appeared after
// it or were changed while it is kept.
TEST_F(VolumeWithServer, OtherProcessesAndTheSinkAreLeftAlone) {
    qvtest::Process before = foreign_stream("foreign-before");
    set_stream_volume(address(), "foreign-before", "55%");
    // Our process id, from another machine that plays to the same server.
    const std::string pid = std::to_string(getpid());
    qvtest::Process namesake = foreign_stream(
        "namesake", "application.process.id=" + pid + " application.process.host=elsewhere");
    ASSERT_EQ(sink_inputs(address()).at("namesake").pid, pid);
    const std::string sink = sink_volume(address());
    ASSERT_FALSE(sink.empty());

    OwnStream own(address(), "own");
    ASSERT_TRUE(own.open());
    OutputVolume volume;
    volume.set(30);
    ASSERT_TRUE(reads(address(), "own", 30));
    EXPECT_EQ(percent_of(address(), "foreign-before"), 55);

    qvtest::Process after = foreign_stream("foreign-after");
    set_stream_volume(address(), "foreign-before", "60%");
    // The server reports events in order and answers our queries in order, so once a stream of
    // ours opened after those events reads the level, anything done to the foreign streams
    // would show already.
    OwnStream sync(address(), "own-sync");
    ASSERT_TRUE(sync.open());
    ASSERT_TRUE(reads(address(), "own-sync", 30));

    const auto streams = sink_inputs(address());
    EXPECT_EQ(streams.at("foreign-before").percent, (std::vector<int>{60, 60}));
    EXPECT_EQ(streams.at("foreign-after").percent, (std::vector<int>{100, 100}));
    EXPECT_NE(streams.at("foreign-after").pid, pid);
    EXPECT_EQ(streams.at("namesake").percent, (std::vector<int>{100, 100}));
    EXPECT_EQ(sink_volume(address()), sink);
}

// A server that dies leaves calls failing quietly and quickly; once one is back, the control
// reconnects and the level set meanwhile reaches the streams opened there.
TEST_F(VolumeWithServer, ServerThatGoesAwayAndComesBack) {
    OutputVolume volume;
    {
        OwnStream own(address(), "own");
        ASSERT_TRUE(own.open());
        volume.set(50);
        ASSERT_TRUE(reads(address(), "own", 50));
        server_.kill();
    }

    const auto start = Clock::now();
    EXPECT_TRUE(qvtest::wait_until([&] { return !volume.get(); }, 2000));
    EXPECT_FALSE(volume.set(20));
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_EQ(volume.level(), 20);

    ASSERT_TRUE(server_.start()) << server_.log();
    EXPECT_TRUE(qvtest::wait_until([&] { return volume.get(); }, 5000, 50));
    OwnStream own(address(), "own-again");
    ASSERT_TRUE(own.open());
    EXPECT_TRUE(reads(address(), "own-again", 20));
    EXPECT_TRUE(volume.set(60));
    EXPECT_TRUE(reads(address(), "own-again", 60));
}

// No usable server: get() fails without holding the caller longer than the connect timeout
// (at once when the connection is refused), set() fails at once and keeps the level, and the
// control goes away cleanly with a connection still pending.
TEST(VolumeWithoutServer, FailsQuicklyAndQuietly) {
    enum Kind { Missing, NotListening, Silent };
    for (Kind kind : {Missing, NotListening, Silent}) {
        SCOPED_TRACE(kind == Missing ? "no socket" : kind == Silent ? "silent" : "not listening");
        qvtest::TempDir dir("qvvolume");
        const std::string path = dir.file("native");
        int fd = -1;
        if (kind != Missing) {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            // Accepted by the kernel and never answered, as a hung server would.
            if (kind == Silent) {
                ASSERT_EQ(listen(fd, 4), 0);
            }
        }
        use_client_env(dir, "unix:" + path);
        {
            OutputVolume volume;
            auto start = Clock::now();
            EXPECT_FALSE(volume.get());
            const long long timeout = OutputVolume::kConnectTimeout.count();
            if (kind == Silent) {
                EXPECT_GE(ms_since(start), timeout);
            }
            EXPECT_LT(ms_since(start), kind == Silent ? timeout + 1000 : timeout);

            start = Clock::now();
            EXPECT_FALSE(volume.set(40));
            EXPECT_LT(ms_since(start), 200);
            EXPECT_EQ(volume.level(), 40);
        }
        if (fd >= 0)
            close(fd);
    }
}

} // namespace
