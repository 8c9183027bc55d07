// Live pictures through a lossy link: a real ffmpeg sender reaches the engine through
// tools/udp_relay, which drops 5 % of the datagrams for a few seconds and then forwards
// everything. The picture must go on moving while datagrams are lost, be whole again within about
// a GOP once the loss stops, and the handle's error count must have counted the loss. And a key
// frame whose first datagrams were lost must not hold back the pictures after it.
#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "live_fixture.h"
#include "oslite.h"

using namespace livetest;

namespace {

constexpr int kW = 640, kH = 360, kFps = 25, kGop = 25;
constexpr int kLossSeconds = 6;
// Generous bounds: the engine runs under the sanitizers on a shared machine. The longest run of
// lost datagrams at 5 % independent loss is a few datagrams (milliseconds of stream); a freeze
// of a GOP would mean pictures were held back until a key frame.
constexpr int kFreezeBoundMs = 1500;
constexpr int kCleanAfterLossMs = 1000 * kGop / kFps + 2000;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Every picture's arrival and whether it matched the source.
struct Pictures {
    std::mutex mu;
    std::vector<int64_t> at;
    std::vector<bool> clean;
};

// The source: the four quadrants, with a white box sliding along the band between the upper and
// the lower half (moving content, so that concealment has motion to get wrong).
std::string moving_source() {
    return quadrant_source(kW, kH, kFps) + ",drawbox=x='mod(t*240," + std::to_string(kW - 48) +
           ")':y=" + std::to_string(kH / 2 - 12) + ":w=48:h=24:color=white:t=fill";
}

unsigned long rgb(const unsigned char *p, unsigned fmt) {
    if (fmt == 27) // A, B, G, R
        return ((unsigned long)p[3] << 16) | (p[2] << 8) | p[1];
    return ((unsigned long)p[0] << 16) | (p[1] << 8) | p[2];
}

// True when a grid of points over the whole picture, outside the box's band, shows the colour
// of its quadrant.
bool matches_source(const unsigned char *px, int w, int h, int pitch, unsigned fmt) {
    if (w != kW || h != kH)
        return false;
    for (int gy = 0; gy < 6; gy++) {
        const int y = h * (2 * gy + 1) / 12;
        if (y > h / 2 - 40 && y < h / 2 + 40)
            continue; // the box's band
        for (int gx = 0; gx < 10; gx++) {
            const int x = w * (2 * gx + 1) / 20;
            const unsigned long want = y < h / 2 ? (x < w / 2 ? kTopLeft : kTopRight)
                                                 : (x < w / 2 ? kBottomLeft : kTopLeft);
            if (colour_distance(rgb(px + (size_t)y * pitch + (size_t)x * 4, fmt), want) >= 60)
                return false;
        }
    }
    return true;
}

void on_picture(void *param, int, unsigned int fmt, int w, int h, int pitch, void *bitmap, void *) {
    Pictures *p = static_cast<Pictures *>(param);
    const bool clean =
        bitmap && matches_source(static_cast<const unsigned char *>(bitmap), w, h, pitch, fmt);
    std::lock_guard<std::mutex> lock(p->mu);
    p->at.push_back(now_ms());
    p->clean.push_back(clean);
}

// The moving source at a constant 2 Mbit/s (x264 fills up with filler units): about 190
// datagrams a second, so the loss hits every kind of picture.
std::vector<std::string> sender_argv(int port) {
    return {"ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-re",
            "-f",
            "lavfi",
            "-i",
            moving_source(),
            "-t",
            "40",
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-tune",
            "zerolatency",
            "-g",
            std::to_string(kGop),
            "-pix_fmt",
            "yuv420p",
            "-b:v",
            "2M",
            "-maxrate",
            "2M",
            "-bufsize",
            "400k",
            "-x264-params",
            "nal-hrd=cbr",
            "-f",
            "mpegts",
            qvtest::udp_url(port)};
}

TEST(PictureThroughLoss, GoesOnDuringLossAndIsWholeWithinAGopAfter) {
    int engine_port = qvtest::free_udp_port(), relay_port;
    do
        relay_port = qvtest::free_udp_port();
    while (relay_port >= engine_port - 1 && relay_port <= engine_port + 1);
    qvtest::TempDir dir;
    Pictures pics;
    Capture unused;
    Handle handle(&unused);
    quorvex_t *q = handle.q();
    const quorvex_handle_t h = handle.h();
    q->Quorvex_register_user_overlay(h, on_picture, &pics);
    ASSERT_EQ(handle.play(udp_input(engine_port)), 0);

    const std::string relay_log = dir.file("relay.log");
    qvtest::Process relay({QV_UDP_RELAY, "--listen", std::to_string(relay_port), "--to",
                           std::to_string(engine_port), "--loss", "5", "--loss-seconds",
                           std::to_string(kLossSeconds), "--seconds", "60", "--seed", "7"},
                          relay_log);
    ASSERT_TRUE(qvtest::wait_udp_bound(relay_port, 5000)) << qvtest::read_text(relay_log);
    qvtest::Process sender(sender_argv(relay_port), dir.file("sender.log"));

    // The loss window counts from the first datagram; the relay says when it is over.
    int64_t loss_over = -1;
    qvtest::wait_until(
        [&] {
            if (qvtest::read_text(relay_log).find("loss over") == std::string::npos)
                return false;
            loss_over = now_ms();
            return true;
        },
        30000, 20);
    ASSERT_GE(loss_over, 0) << qvtest::read_text(relay_log)
                            << qvtest::read_text(dir.file("sender.log"));
    const int errors = q->Quorvex_get_rtp_err(h);
    // A clean picture that came after the loss, waited for (bounded) past the bound below.
    qvtest::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(pics.mu);
            return !pics.at.empty() && pics.at.back() > loss_over + kCleanAfterLossMs + 500;
        },
        kCleanAfterLossMs + 5000, 50);
    q->Quorvex_stop(h, 255); // no more pictures: what was collected is read below
    relay.stop();
    const std::string log = qvtest::read_text(relay_log);

    EXPECT_GT(errors, 0) << "the lost datagrams are counted\n" << log;
    std::lock_guard<std::mutex> lock(pics.mu);
    ASSERT_FALSE(pics.at.empty()) << log << qvtest::read_text(dir.file("sender.log"));
    ASSERT_LT(pics.at.front(), loss_over - 2000) << "too few pictures during the loss\n" << log;
    // During the loss: pictures keep coming, about the sender's rate.
    int64_t longest_gap = 0, during = 0;
    for (size_t i = 1; i < pics.at.size() && pics.at[i] <= loss_over; i++) {
        longest_gap = std::max(longest_gap, pics.at[i] - pics.at[i - 1]);
        during++;
    }
    EXPECT_LT(longest_gap, kFreezeBoundMs) << log;
    EXPECT_GE(during, (loss_over - pics.at.front()) * kFps / 1000 / 2) << log;
    // After it: a picture that matches the source, within about a GOP.
    int64_t first_clean = -1;
    for (size_t i = 0; i < pics.at.size() && first_clean < 0; i++)
        if (pics.at[i] > loss_over && pics.clean[i])
            first_clean = pics.at[i] - loss_over;
    EXPECT_GE(first_clean, 0) << "no picture matched the source after the loss\n" << log;
    EXPECT_LE(first_clean, kCleanAfterLossMs) << log;
    // And the pictures after that stay whole: nothing is lost any more.
    int damaged_after = 0;
    for (size_t i = 0; i < pics.at.size(); i++)
        damaged_after += pics.at[i] > loss_over + kCleanAfterLossMs && !pics.clean[i] ? 1 : 0;
    EXPECT_EQ(damaged_after, 0) << log;
}

// The stream of the lost key frame's test: a moving test source, 6 s at 25 pictures a second, a key
// frame every 50, one slice a picture, parameter sets before every key frame.
constexpr int kKeyStreamFrames = 150, kKeyStreamGop = 50;

// Removes the first two datagrams' worth of TS packets (14) of the PES that starts the key frame
// `which` (0: the first) of the video PID, as a link that lost them would; false when the stream
// has no such key frame.
bool drop_key_frame_start(const std::string &in, const std::string &out, int which) {
    const std::string ts = qvtest::read_text(in);
    constexpr size_t kPacket = 188;
    int key = -1;
    size_t cut = std::string::npos;
    for (size_t at = 0; at + kPacket <= ts.size() && cut == std::string::npos; at += kPacket) {
        const std::string p = ts.substr(at, kPacket);
        const int pid = ((p[1] & 0x1F) << 8) | (unsigned char)p[2];
        const bool start = (p[1] & 0x40) != 0;
        // An access unit that carries a sequence parameter set (NAL type 7) starts a key frame.
        if (pid == 0x100 && start && p.find(std::string("\0\0\1\x67", 4)) != std::string::npos &&
            ++key == which)
            cut = at;
    }
    if (cut == std::string::npos || cut + 14 * kPacket > ts.size())
        return false;
    FILE *f = fopen(out.c_str(), "wb");
    if (!f)
        return false;
    fwrite(ts.data(), 1, cut, f);
    fwrite(ts.data() + cut + 14 * kPacket, 1, ts.size() - cut - 14 * kPacket, f);
    return fclose(f) == 0;
}

// When the first datagrams of a key frame are lost, the decoder must not hold back the pictures
// that follow it: each is decoded and shown (damaged) at once. Counted in decoded pictures,
// which no display timing can change. Held back until their order numbers pass those before the
// loss, 8 pictures of this stream go missing (most of a GOP with others, see bench_loss); with
// the engine's flush, 3.
TEST(PictureThroughLoss, PicturesAfterALostKeyFrameStartAreNotHeldBack) {
    qvtest::TempDir dir;
    const std::string full = dir.file("full.ts"), cut = dir.file("cut.ts");
    ASSERT_EQ(qvtest::Process::run({"ffmpeg",
                                    "-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-nostdin",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc2=size=640x360:rate=25",
                                    "-t",
                                    "6",
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "ultrafast",
                                    "-tune",
                                    "zerolatency",
                                    "-threads",
                                    "1",
                                    "-g",
                                    std::to_string(kGop),
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-f",
                                    "mpegts",
                                    "-y",
                                    full},
                                   60000, dir.file("encode.log")),
              0)
        << qvtest::read_text(dir.file("encode.log"));
    ASSERT_TRUE(drop_key_frame_start(full, cut, 1)); // the key frame at 2 s

    const int port = qvtest::free_udp_port();
    Capture cap;
    Handle h(&cap);
    ASSERT_EQ(h.play(udp_input(port)), 0);
    qvtest::Process sender({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i",
                            cut, "-c", "copy", "-f", "mpegts", qvtest::udp_url(port)},
                           dir.file("sender.log"));
    EXPECT_EQ(sender.wait_exit(30000), 0) << qvtest::read_text(dir.file("sender.log"));
    // What was sent has been decoded a moment after the sender ended.
    int decoded = 0;
    qvtest::wait_until(
        [&] {
            const int now = h.info().get_strm_info.inp_dec_frame;
            const bool settled = now == decoded && now > 0;
            decoded = now;
            return settled;
        },
        5000, 500);
    // The lost key frame itself and the two pictures the decoder swallows before the engine
    // knows, with room for two more.
    EXPECT_GE(decoded, kKeyStreamFrames - 5);
    EXPECT_LE(decoded, kKeyStreamFrames);
}

} // namespace
