// MPEG-TS over SRT with FFmpeg as the peer on loopback: the engine as caller and as listener,
// pictures of the sender's size, a sender that is stopped and started again, a passphrase that
// does not match, a stop while listening, and a recording.
#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "live_fixture.h"
#include "oslite.h"

using namespace livetest;

namespace {

constexpr int kFirstPictureMs = 20000; // the peer's start, the handshake, probing, a key frame
constexpr int kWidth = 320, kHeight = 240;
// Characters that would end or change the value in a URL's query: percent-encoded for the
// engine, given to FFmpeg as they are.
const char kPassphrase[] = "pass phrase&+%#/1";

enum Mode { kEngineCaller, kEngineListener };

std::string percent_encoded(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || strchr("-._~", c)) {
            out += (char)c;
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The engine's URL, its passphrase percent-encoded.
std::string srt_url(int port, const char *mode, const std::string &passphrase) {
    std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?mode=" + mode +
                      "&latency=120000&connect_timeout=1000";
    if (!passphrase.empty())
        url += "&passphrase=" + percent_encoded(passphrase);
    return url;
}

// FFmpeg's URL, and its passphrase as an option of its own.
struct SenderUrl {
    std::string url;
    std::string passphrase;
};

SenderUrl sender_url(int port, const char *mode, const std::string &passphrase) {
    return {"srt://127.0.0.1:" + std::to_string(port) + "?mode=" + mode +
                "&latency=120000&connect_timeout=1000",
            passphrase};
}

streaming_setup_t srt_input(std::string &url) {
    streaming_setup_t s = {};
    s.protocol = Protocol_SRT;
    s.rtsp_url = url.data();
    return s;
}

// FFmpeg sending the quadrant picture in real time over SRT, as listener or caller.
qvtest::Process srt_sender(const qvtest::TempDir &dir, const SenderUrl &to) {
    std::vector<std::string> argv = lavfi_udp_argv(quadrant_source(kWidth, kHeight, 25), to.url);
    if (!to.passphrase.empty())
        argv.insert(argv.end() - 1, {"-passphrase", to.passphrase});
    return qvtest::Process(argv, dir.file("sender.log"));
}

// A test connection: the engine in `mode`, FFmpeg in the other one, on a free port.
struct Link {
    Link(Mode m, const std::string &passphrase)
        : mode(m), port(qvtest::free_udp_port()),
          engine_url(srt_url(port, m == kEngineCaller ? "caller" : "listener", passphrase)),
          sender(sender_url(port, m == kEngineCaller ? "listener" : "caller", passphrase)) {}
    Mode mode;
    int port;
    std::string engine_url;
    SenderUrl sender;
};

struct LinkCase {
    Mode mode;
    const char *passphrase;
};

void PrintTo(const LinkCase &c, std::ostream *os) {
    *os << (c.mode == kEngineCaller ? "engine caller" : "engine listener") << ", passphrase \""
        << c.passphrase << "\"";
}

// Starts the sender until the engine shows `n` more pictures: a caller whose try came before the
// engine listened again gives up, and is started anew (at most `tries` times).
bool send_until_pictures(const qvtest::TempDir &dir, const Link &link, qvtest::Process &sender,
                         Capture &cap, int n, int tries = 5) {
    const int want = cap.count() + n;
    for (int i = 0; i < tries; i++) {
        if (link.mode == kEngineListener)
            qvtest::wait_udp_bound(link.port, 5000);
        sender = srt_sender(dir, link.sender);
        if (qvtest::wait_until([&] { return cap.count() >= want || !sender.running(); },
                               kFirstPictureMs, 20) &&
            cap.count() >= want)
            return true;
        sender.stop();
    }
    return false;
}

class Srt : public ::testing::TestWithParam<LinkCase> {};

// Both modes: the sender's pictures at its size; stopped, no more come; started again, they come
// back without anything done on the engine's side.
TEST_P(Srt, PicturesOfTheSendersSizeComeBackAfterItIsStartedAgain) {
    Link link(GetParam().mode, GetParam().passphrase);
    qvtest::TempDir dir;
    Capture cap;
    Handle h(&cap);
    qvtest::Process sender;
    if (link.mode == kEngineCaller)
        sender = srt_sender(dir, link.sender);
    ASSERT_EQ(h.play(srt_input(link.engine_url)), 0);
    if (link.mode == kEngineCaller)
        ASSERT_TRUE(wait_pictures(cap, 10, kFirstPictureMs))
            << qvtest::read_text(dir.file("sender.log"));
    else
        ASSERT_TRUE(send_until_pictures(dir, link, sender, cap, 10))
            << qvtest::read_text(dir.file("sender.log"));
    {
        std::lock_guard<std::mutex> lock(cap.mu);
        EXPECT_EQ(cap.width, kWidth);
        EXPECT_EQ(cap.height, kHeight);
    }
    EXPECT_TRUE(qvtest::wait_until([&] { return shows_quadrants(cap); }, 5000));

    sender.stop();
    OS_MSleep(1000);
    const int after_stop = cap.count();
    OS_MSleep(1000);
    EXPECT_LE(cap.count(), after_stop + 1) << "pictures while no sender runs";

    if (link.mode == kEngineCaller) {
        sender = srt_sender(dir, link.sender);
        EXPECT_TRUE(wait_pictures(cap, after_stop + 25, kFirstPictureMs))
            << qvtest::read_text(dir.file("sender.log"));
    } else {
        EXPECT_TRUE(send_until_pictures(dir, link, sender, cap, 25))
            << qvtest::read_text(dir.file("sender.log"));
    }
    EXPECT_TRUE(qvtest::wait_until([&] { return shows_quadrants(cap); }, 5000));
    EXPECT_EQ(h.info().action_bit & 4, 4);
}

INSTANTIATE_TEST_SUITE_P(Modes, Srt,
                         ::testing::Values(LinkCase{kEngineCaller, kPassphrase},
                                           LinkCase{kEngineListener, ""}),
                         [](const ::testing::TestParamInfo<LinkCase> &i) {
                             return i.param.mode == kEngineCaller ? "EngineCallerWithPassphrase"
                                                                  : "EngineListener";
                         });

// The engine's log file (written into the current directory) for one test.
class SrtLog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
        ASSERT_EQ(chdir(logs_.path().c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(cwd_), 0); }
    // Every log file written, one after the other.
    std::string log_text() {
        std::string all;
        DIR *d = opendir(logs_.path().c_str());
        while (d) {
            struct dirent *e = readdir(d);
            if (!e)
                break;
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
                all += qvtest::read_text(logs_.file(name));
        }
        if (d)
            closedir(d);
        return all;
    }
    qvtest::TempDir logs_{"qv_srt_log"};
    char cwd_[4096] = {};
};

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A caller whose passphrase the listener refuses: no picture, one log line that says why (the
// passphrase itself never in the log), and tries a few seconds apart, not a busy loop.
TEST_F(SrtLog, WrongPassphraseShowsNothingAndSaysSoOnce) {
    qvtest::TempDir dir;
    const int port = qvtest::free_udp_port();
    std::string wrong = "not-the-right-one"; // nothing in it to encode
    std::string url = srt_url(port, "caller", wrong);
    qvtest::Process sender = srt_sender(dir, sender_url(port, "listener", kPassphrase));
    {
        Capture cap;
        Handle h(&cap);
        h.q()->Quorvex_set_log_bits(h.h(), 1u << 2); // the parser channel
        ASSERT_EQ(h.play(srt_input(url)), 0);
        OS_MSleep(6000);
        EXPECT_EQ(cap.count(), 0);
        EXPECT_TRUE(sender.running()) << "the listener stays up for the right caller";
        const unsigned t0 = OS_GetKHClock();
        h.q()->Quorvex_stop(h.h(), 4);
        EXPECT_LT(OS_GetKHClock() - t0, 2000u) << "stop waits for a retry pause";
    } // closing the handle writes the log out
    sender.stop();
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "wrong or missing passphrase"), 1) << log;
    EXPECT_EQ(count_of(log, wrong), 0) << log;
    EXPECT_GE(count_of(log, "passphrase=***"), 1) << log;
    // The listener tells of each refused handshake (SRT's own log): a try every 200 ms would
    // make some 30 in six seconds.
    EXPECT_LE(count_of(qvtest::read_text(dir.file("sender.log")), "processConnectRequest"), 10);
}

// A listener nobody calls: the stop is not held up by the wait for a caller.
TEST(SrtListen, StopWhileWaitingForACallerReturnsPromptly) {
    std::string url = srt_url(qvtest::free_udp_port(), "listener", "");
    Capture cap;
    Handle h(&cap);
    ASSERT_EQ(h.play(srt_input(url)), 0);
    OS_MSleep(700);
    const unsigned t0 = OS_GetKHClock();
    h.q()->Quorvex_stop(h.h(), 4);
    EXPECT_LT(OS_GetKHClock() - t0, 1500u);
    EXPECT_EQ(h.info().action_bit & 4, 0);
}

// A recording of an SRT stream is a transport stream with the sender's pictures.
TEST(SrtRecord, RecordsTheStream) {
    qvtest::TempDir dir;
    Link link(kEngineCaller, "");
    qvtest::Process sender = srt_sender(dir, link.sender);
    std::string name = "srt";
    record_setup_t r = {};
    snprintf(r.directory_path, sizeof(r.directory_path), "%s", dir.path().c_str());
    r.file_name = name.data();
    r.is_trick_mode = 1;
    Capture cap;
    Handle h(&cap);
    h.q()->Quorvex_set_record_param(h.h(), r);
    h.q()->Quorvex_set_streaming_param(h.h(), srt_input(link.engine_url));
    ASSERT_EQ(h.q()->Quorvex_start(h.h(), 12), 0);
    ASSERT_TRUE(wait_pictures(cap, 50, kFirstPictureMs))
        << qvtest::read_text(dir.file("sender.log"));
    h.q()->Quorvex_stop(h.h(), 12);
    std::string out;
    ASSERT_EQ(qvtest::Process::run_capture({"ffprobe", "-v", "error", "-select_streams", "v",
                                            "-count_packets", "-show_entries",
                                            "stream=width,height,nb_read_packets", "-of", "csv=p=0",
                                            dir.file("srt.ts")},
                                           30000, out),
              0);
    int w = 0, hgt = 0, packets = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%d,%d,%d", &w, &hgt, &packets), 3) << out;
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(hgt, kHeight);
    EXPECT_GE(packets, 40);
    struct stat st;
    EXPECT_EQ(stat(dir.file("srt.sdx").c_str(), &st), 0) << "the index is written too";
}

} // namespace
