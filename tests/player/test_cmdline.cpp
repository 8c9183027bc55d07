// The player's command line: which values start a stream, what they change in the
// configuration (memory only), and the window size and position options.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "quorvexapi.h"

#include "jsncfg.h"
#include "mainwindow.h"

namespace {

// A gtest global environment that holds the single QCoreApplication of the test binary. It is
// built before the first test and destroyed after the last, so every parse runs with a Qt
// application object in place.
class QtApp : public ::testing::Environment {
  public:
    void SetUp() override { app = std::make_unique<QCoreApplication>(argc, argv); }
    void TearDown() override { app.reset(); }

  private:
    int argc = 1;
    // QCoreApplication keeps referring to argc and argv after it is built, so both are members of
    // the environment, which outlives the application object, rather than locals of SetUp. argv
    // ends with the null pointer that a C argument vector carries.
    char name[32] = "player_cmdline_tests";
    char *argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
};
// gtest takes ownership of the environment. The pointer is kept only so that the registration runs
// during static initialisation, before RUN_ALL_TESTS starts.
[[maybe_unused]] ::testing::Environment *const qt_app =
    ::testing::AddGlobalTestEnvironment(new QtApp);

// A fresh configuration in a private data directory, in multicast mode on group 239.9.9.9.
class CommandLineTest : public ::testing::Test {
  protected:
    // The table tests call SetUp again for each row. Each call replaces cfg_ with a new Config,
    // while home_ stays the same directory. XDG_DATA_HOME is set before the Config is built, so
    // the Config sees the private data directory.
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        qputenv("XDG_DATA_HOME", (home_.path() + "/data").toUtf8());
        cfg_ = std::make_unique<Config>();
        cfg_->p_networkCfg->mode = networkCfg::MULTICAST;
        cfg_->p_networkCfg->ip = "239.9.9.9";
    }
    // Puts a program name in front as argv[0], as a real process would have. argv_ holds pointers
    // into the local copy args, which stays alive for the parse call below.
    CommandLine run(std::vector<std::string> args) {
        args.insert(args.begin(), "tavelo_player64");
        argv_.clear();
        for (std::string &a : args)
            argv_.push_back(a.data());
        // The parser writes into the network and record sections of cfg_ and returns the window
        // options and whether a stream should start.
        return parse_command_line((int)argv_.size(), argv_.data(), cfg_->p_networkCfg,
                                  cfg_->p_recordCfg);
    }
    networkCfg *net() { return cfg_->p_networkCfg; }

    QTemporaryDir home_;
    std::unique_ptr<Config> cfg_;
    std::vector<char *> argv_;
};

TEST_F(CommandLineTest, UrlFormsAndNearMisses) {
    struct Case {
        const char *url;
        bool start;
        // rtsp_mode is 1 for rtsp-tcp and 0 for rtsp-udp, as the first two rows show. The expected
        // mode is 0 in every row, the RTSP rows included.
        int ts, rtsp_mode, mode, port;
        const char *ip, *rtsp_url, *rtsp_sdp;
    } cases[] = {
        {"rtsp-tcp://@10.0.0.5:554/live.sdp", true, networkCfg::RTSP, 1, 0, 554, "239.9.9.9",
         "10.0.0.5", "live.sdp"},
        {"rtsp-udp://@10.0.0.5:8554/cam.sdp", true, networkCfg::RTSP, 0, 0, 8554, "239.9.9.9",
         "10.0.0.5", "cam.sdp"},
        // Address, port and description are taken; nothing starts.
        {"rtsp-xyz://@10.0.0.5:554/live.sdp", false, networkCfg::RTSP, 0, 0, 554, "239.9.9.9",
         "10.0.0.5", "live.sdp"},
        // The configured multicast mode and group stay.
        {"ts://@:1234", true, networkCfg::TRANSPORT, 0, 0, 1234, "239.9.9.9", "0.0.0.0",
         "mux1.sdp"},
        {"ts://@239.1.1.1:5000", true, networkCfg::TRANSPORT, 0, 0, 5000, "239.1.1.1", "0.0.0.0",
         "mux1.sdp"},
        {"udp://@:1234", false, networkCfg::TRANSPORT, 0, 0, 1234, "239.9.9.9", "0.0.0.0",
         "mux1.sdp"},
        {"ts://@:", false, networkCfg::TRANSPORT, 0, 0, 1234, "239.9.9.9", "0.0.0.0", "mux1.sdp"},
        {"ts:/@:1234", false, networkCfg::TRANSPORT, 0, 0, 1234, "239.9.9.9", "0.0.0.0",
         "mux1.sdp"},
        {"rtsp-tcp://@10.0.0.5:554/nodot", false, networkCfg::TRANSPORT, 0, 0, 1234, "239.9.9.9",
         "0.0.0.0", "mux1.sdp"},
    };
    for (const Case &c : cases) {
        SetUp();
        CommandLine cl = run({"-url", c.url});
        EXPECT_EQ(cl.start, c.start) << c.url;
        EXPECT_EQ(net()->ts, c.ts) << c.url;
        EXPECT_EQ(net()->rtsp_mode, c.rtsp_mode) << c.url;
        EXPECT_EQ(net()->mode, c.mode) << c.url;
        EXPECT_EQ(net()->port, c.port) << c.url;
        EXPECT_EQ(net()->ip, QString(c.ip)) << c.url;
        EXPECT_EQ(net()->rtsp_url, QString(c.rtsp_url)) << c.url;
        EXPECT_EQ(net()->rtsp_sdp, QString(c.rtsp_sdp)) << c.url;
    }
}

// SRT latency is given in microseconds in the query and stored in milliseconds: 250000 gives 250
// and 80000 gives 80. A URL without a query takes caller mode and 120 ms. The passphrase is
// percent-decoded, so open%20sesame%26more becomes "open sesame&more", and its encoded & does not
// split the query.
TEST_F(CommandLineTest, SrtUrls) {
    struct Case {
        const char *url;
        bool start;
        int ts;
        const char *host;
        int port, mode, latency_ms;
        const char *passphrase;
    } cases[] = {
        {"srt://10.0.0.7:9000", true, networkCfg::SRT, "10.0.0.7", 9000, networkCfg::SRT_CALLER,
         120, ""},
        {"srt://0.0.0.0:7001?mode=listener&latency=250000&passphrase=open%20sesame%26more", true,
         networkCfg::SRT, "0.0.0.0", 7001, networkCfg::SRT_LISTENER, 250, "open sesame&more"},
        {"srt://cam.local:5000?mode=caller&latency=80000", true, networkCfg::SRT, "cam.local", 5000,
         networkCfg::SRT_CALLER, 80, ""},
        // No port, or no host: nothing taken.
        {"srt://10.0.0.7", false, networkCfg::TRANSPORT, "127.0.0.1", 9000, networkCfg::SRT_CALLER,
         120, ""},
        {"srt://:9000", false, networkCfg::TRANSPORT, "127.0.0.1", 9000, networkCfg::SRT_CALLER,
         120, ""},
    };
    for (const Case &c : cases) {
        SetUp();
        CommandLine cl = run({"-url", c.url});
        EXPECT_EQ(cl.start, c.start) << c.url;
        EXPECT_EQ(net()->ts, c.ts) << c.url;
        EXPECT_EQ(net()->srt_host, QString(c.host)) << c.url;
        EXPECT_EQ(net()->srt_port, c.port) << c.url;
        EXPECT_EQ(net()->srt_mode, c.mode) << c.url;
        EXPECT_EQ(net()->srt_latency_ms, c.latency_ms) << c.url;
        EXPECT_EQ(net()->srt_passphrase, QString(c.passphrase)) << c.url;
    }
}

// getCmdOption returns the argument after the option within [begin, end). It returns null when the
// option is absent or is the last argument of the range.
TEST_F(CommandLineTest, OptionValuesAndTheirAbsence) {
    char a[] = "x", b[] = "-url", c[] = "ts://@:1";
    char *argv[] = {a, b, c};
    EXPECT_STREQ(getCmdOption(argv, argv + 3, "-url"), "ts://@:1");
    EXPECT_EQ(getCmdOption(argv, argv + 2, "-url"), nullptr); // last argument: no value
    EXPECT_EQ(getCmdOption(argv, argv + 3, "-size"), nullptr);

    // An option without its value is ignored: no stream starts and the port keeps its default of
    // 1234.
    CommandLine cl = run({"-url"});
    EXPECT_FALSE(cl.start);
    EXPECT_EQ(net()->port, 1234);
}

// Size is read as WIDTHxHEIGHT and position as X,Y. Text in another form leaves resize or move
// false, and neither option starts a stream.
TEST_F(CommandLineTest, SizeAndPositionStartNothing) {
    CommandLine cl = run({"-pos", "10,20", "-size", "800x600"});
    EXPECT_FALSE(cl.start);
    ASSERT_TRUE(cl.resize);
    EXPECT_EQ(cl.size, QSize(800, 600));
    ASSERT_TRUE(cl.move);
    EXPECT_EQ(cl.pos, QPoint(10, 20));
    cl = run({"-size", "big", "-pos", "left"});
    EXPECT_FALSE(cl.resize);
    EXPECT_FALSE(cl.move);
}

// The second run does not call SetUp, so it also shows that the first run left nothing behind. The
// third run does call it, to reset is_recording before trying a path whose parent levels do not
// exist.
TEST_F(CommandLineTest, RecordDirectoryOnlyWithAStream) {
    QString dir = home_.path() + "/rec";
    CommandLine cl = run({"-rec", dir.toStdString()});
    EXPECT_FALSE(cl.start);
    EXPECT_FALSE(QDir(dir).exists());
    EXPECT_EQ(net()->is_recording, 0);

    // With -rec placed before -url, the directory is still created and recording is switched on.
    cl = run({"-rec", dir.toStdString(), "-url", "ts://@:5000"});
    EXPECT_TRUE(cl.start);
    EXPECT_TRUE(QDir(dir).exists()); // created, one level
    EXPECT_EQ(cfg_->p_recordCfg->directory_path, dir);
    EXPECT_EQ(net()->is_recording, 1);

    SetUp();
    QString deep = home_.path() + "/no/such/levels";
    // Only the last level of the path is made, so a path three missing levels deep fails. The
    // stream still starts, with is_recording left at 0.
    cl = run({"-url", "ts://@:5000", "-rec", deep.toStdString()});
    EXPECT_TRUE(cl.start); // the stream still starts, without recording
    EXPECT_EQ(net()->is_recording, 0);
}

// Parsing changes the configuration in memory only: the file at cfg_->file_name is not created,
// even after a URL and a size were applied.
TEST_F(CommandLineTest, NothingIsWrittenToTheFile) {
    run({"-url", "rtsp-tcp://@10.0.0.5:554/live.sdp", "-size", "800x600"});
    EXPECT_FALSE(QFile::exists(cfg_->file_name));
}

} // namespace
