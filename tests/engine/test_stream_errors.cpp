// The live input's error count (table slots 26 and 27, Quorvex_get_rtp_err and
// Quorvex_reset_rtp_err): real senders reach the engine through tools/udp_relay on loopback,
// which drops datagrams at random for a while and then forwards everything.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "live_fixture.h"
#include "oslite.h"
#include "quorvex.h"

using namespace livetest;

namespace {

// Ports for the relay and the handle: neither is the other's RTCP port (port + 1).
void pick_ports(int *relay, int *engine) {
    *engine = qvtest::free_udp_port();
    do
        *relay = qvtest::free_udp_port();
    while (*relay >= *engine - 1 && *relay <= *engine + 1);
}

// The relay from `listen` to `to`, dropping `loss_pct` percent of the datagrams for the first
// `loss_seconds` of forwarding.
qvtest::Process start_relay(int listen, int to, double loss_pct, int loss_seconds,
                            const std::string &log) {
    return qvtest::Process({QV_UDP_RELAY, "--listen", std::to_string(listen), "--to",
                            std::to_string(to), "--loss", std::to_string(loss_pct),
                            "--loss-seconds", std::to_string(loss_seconds), "--seconds", "90",
                            "--seed", "7"},
                           log);
}

// The relay's log says the loss is over; what it spoiled has left the demuxer a moment later
// (the RTP demuxer holds packets after a gap for up to 100 ms).
bool wait_loss_over(const std::string &relay_log) {
    bool over = qvtest::wait_until(
        [&] { return qvtest::read_text(relay_log).find("loss over") != std::string::npos; }, 30000,
        50);
    OS_MSleep(1500);
    return over;
}

// The H.264 test pattern at a constant 2 Mbit/s (x264 fills up with filler units): about 190
// datagrams a second, so a 1 % loss drops a couple every second. `format` "mpegts" or "rtp".
std::vector<std::string> sender_argv(const std::string &format, int port) {
    std::vector<std::string> a = {
        "ffmpeg",      "-hide_banner", "-loglevel",  "error",     "-nostdin",
        "-re",         "-f",           "lavfi",      "-i",        "testsrc2=size=320x240:rate=25",
        "-c:v",        "libx264",      "-preset",    "ultrafast", "-tune",
        "zerolatency", "-g",           "25",         "-pix_fmt",  "yuv420p",
        "-b:v",        "2M",           "-maxrate",   "2M",        "-bufsize",
        "400k",        "-x264-params", "nal-hrd=cbr"};
    if (format == "rtp") {
        for (const char *s : {"-payload_type", "96", "-f", "rtp"})
            a.push_back(s);
        a.push_back("rtp://127.0.0.1:" + std::to_string(port));
    } else {
        for (const char *s : {"-f", "mpegts"})
            a.push_back(s);
        a.push_back(qvtest::udp_url(port));
    }
    return a;
}

streaming_setup_t input_for(const std::string &format, int port) {
    if (format == "mpegts")
        return udp_input(port);
    streaming_setup_t s = {};
    s.protocol = Protocol_RTPUDP;
    s.port = port;
    s.rtp_payload_type = RTP_P_TYPE_H264;
    return s;
}

int errors(Handle &h) {
    return h.q()->Quorvex_get_rtp_err(h.h());
}

class LossyLink : public ::testing::TestWithParam<const char *> {};

// While the relay drops 1 % of the datagrams the count rises; once it forwards everything, a
// reset count stays 0 while pictures go on coming.
TEST_P(LossyLink, CountsWhileDatagramsAreLostAndNothingAfter) {
    const std::string format = GetParam();
    int relay_port, engine_port;
    pick_ports(&relay_port, &engine_port);
    qvtest::TempDir dir;
    Capture cap;
    Handle h(&cap);
    ASSERT_EQ(h.play(input_for(format, engine_port)), 0);
    EXPECT_EQ(errors(h), 0);
    qvtest::Process relay = start_relay(relay_port, engine_port, 1, 5, dir.file("relay.log"));
    ASSERT_TRUE(qvtest::wait_udp_bound(relay_port, 5000))
        << qvtest::read_text(dir.file("relay.log"));
    qvtest::Process sender(sender_argv(format, relay_port), dir.file("sender.log"));
    EXPECT_TRUE(qvtest::wait_until([&] { return errors(h) > 0; }, 15000, 20))
        << qvtest::read_text(dir.file("relay.log")) << qvtest::read_text(dir.file("sender.log"));
    ASSERT_TRUE(wait_loss_over(dir.file("relay.log")));
    ASSERT_TRUE(wait_pictures(cap, 25, 10000));
    h.q()->Quorvex_reset_rtp_err(h.h());
    EXPECT_EQ(errors(h), 0);
    const int pictures = cap.count();
    OS_MSleep(3000);
    EXPECT_EQ(errors(h), 0) << qvtest::read_text(dir.file("relay.log"));
    EXPECT_GE(cap.count(), pictures + 25); // the clean stream was played meanwhile
}

INSTANTIATE_TEST_SUITE_P(Protocols, LossyLink, ::testing::Values("mpegts", "rtp"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param) == "rtp" ? "Rtp" : "MpegTsOverUdp";
                         });

// Two handles: one behind a lossy relay, one behind a clean one. Each counts its own input
// only (the clean one stays 0 from its join on), and a reset clears only its handle's count.
TEST(StreamErrorCount, EachHandleCountsAndClearsItsOwn) {
    int relay_a, port_a, relay_b, port_b;
    pick_ports(&relay_a, &port_a);
    do
        pick_ports(&relay_b, &port_b);
    while (abs(relay_b - relay_a) <= 1 || abs(relay_b - port_a) <= 1 ||
           abs(port_b - relay_a) <= 1 || abs(port_b - port_a) <= 1);
    qvtest::TempDir dir;
    Capture cap_a, cap_b;
    Handle lossy(&cap_a), clean(&cap_b);
    ASSERT_EQ(lossy.play(udp_input(port_a)), 0);
    ASSERT_EQ(clean.play(udp_input(port_b)), 0);
    qvtest::Process relay_lossy = start_relay(relay_a, port_a, 1, 4, dir.file("relay_a.log"));
    qvtest::Process relay_clean = start_relay(relay_b, port_b, 0, 0, dir.file("relay_b.log"));
    ASSERT_TRUE(qvtest::wait_udp_bound(relay_a, 5000));
    ASSERT_TRUE(qvtest::wait_udp_bound(relay_b, 5000));
    qvtest::Process sender_a(sender_argv("mpegts", relay_a), dir.file("sender_a.log"));
    qvtest::Process sender_b(sender_argv("mpegts", relay_b), dir.file("sender_b.log"));
    EXPECT_TRUE(qvtest::wait_until([&] { return errors(lossy) > 0; }, 15000, 20));
    ASSERT_TRUE(wait_loss_over(dir.file("relay_a.log")));
    ASSERT_TRUE(wait_pictures(cap_b, 50, 10000)) << qvtest::read_text(dir.file("sender_b.log"));
    EXPECT_EQ(errors(clean), 0) << qvtest::read_text(dir.file("relay_b.log"));

    const int counted = errors(lossy);
    EXPECT_GT(counted, 0);
    clean.q()->Quorvex_reset_rtp_err(clean.h());
    EXPECT_EQ(errors(lossy), counted);
    lossy.q()->Quorvex_reset_rtp_err(lossy.h());
    EXPECT_EQ(errors(lossy), 0);
    EXPECT_EQ(errors(clean), 0);
}

// The RTP demuxer's report of missing packets counts for the thread that logged it, modulo 2^16
// (its count is a difference of 16-bit sequence numbers); other messages do not count.
TEST(StreamErrorCount, RtpMissingPacketsAreTakenFromTheReadingThreadsLog) {
    Capture cap;
    Handle h(&cap); // installs the engine's log callback
    quorvex_take_rtp_missed();
    av_log(nullptr, AV_LOG_WARNING, "RTP: missed %d packets\n", 3);
    av_log(nullptr, AV_LOG_WARNING, "RTP: missed %d packets\n", 2 - 65534 - 1); // across a wrap
    av_log(nullptr, AV_LOG_WARNING, "RTP: dropping old packet received too late\n");
    std::thread other([] { av_log(nullptr, AV_LOG_WARNING, "RTP: missed %d packets\n", 40); });
    other.join();
    EXPECT_EQ(quorvex_take_rtp_missed(), 3 + 3);
    EXPECT_EQ(quorvex_take_rtp_missed(), 0);
}

} // namespace
