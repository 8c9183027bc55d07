// The AI stream end to end: packets assembled from a byte stream with faults, their sections,
// and the engine rebuilding frames from real H.265 pictures sent over loopback, compared with
// the frames the sender's model predicts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "ai_decode.h"
#include "ai_tx.h"
#include "oslite.h"
#include "qvtest.h"
#include "quorvexapi.h"

namespace {

// --- packet assembly ---

ai_tx::Packet small_packet(int n, int w = 64, int h = 48) {
    ai_tx::Packet p;
    p.width = w;
    p.height = h;
    p.frame_count = (uint8_t)n;
    p.has_boxes = true;
    ai_tx::Box b;
    b.x = 3;
    b.y = 4;
    b.w = 10;
    b.h = 12;
    b.scale_w = 5;
    b.scale_h = 6;
    p.boxes = {b, b};
    p.has_object = true;
    p.object.intra = true;
    // Stand-in bits: the builder does not decode. A sync pair inside tests the scan.
    p.object.bits = {0, 0, 1, 0xA5, 0xA5, (uint8_t)n, 7, 8, 9};
    return p;
}

// Feeds the bytes through a builder in pieces of at most `chunk` bytes, never more than it
// wants; the frame counts of the complete packets, in order.
std::vector<int> assemble(const std::vector<uint8_t> &bytes, int chunk = 1400) {
    ai_packet_builder_t b;
    EXPECT_TRUE(b.ok());
    std::vector<int> got;
    size_t at = 0;
    while (at < bytes.size()) {
        int n = std::min({b.need(), chunk, (int)(bytes.size() - at)});
        memcpy(b.tail(), bytes.data() + at, (size_t)n);
        at += (size_t)n;
        if (b.added(n)) {
            got.push_back(b.packet()[4]);
            b.next_packet();
        }
    }
    return got;
}

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>> &parts) {
    std::vector<uint8_t> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST(AiPacketBuilder, KeepsEveryPacketAFaultDoesNotTouch) {
    using V = std::vector<uint8_t>;
    const V p1 = ai_tx::serialise(small_packet(1)), p3 = ai_tx::serialise(small_packet(3));
    auto with2 = [&](const std::function<void(V &)> &edit) {
        V p2 = ai_tx::serialise(small_packet(2));
        edit(p2);
        return join({p1, p2, p3});
    };
    V usual = ai_tx::serialise(small_packet(2), true);
    ASSERT_NE(usual[2], ai_tx::serialise(small_packet(2))[2]) << "tables agree on this header";
    V empty_packet = ai_tx::serialise([] {
        ai_tx::Packet p = small_packet(2);
        p.has_boxes = p.has_object = false;
        return p;
    }());
    ASSERT_EQ(ai_tx::packet_length(empty_packet), 23u);

    struct Case {
        const char *what;
        V stream;
        std::vector<int> expect;
    };
    const Case cases[] = {
        {"clean", join({p1, ai_tx::serialise(small_packet(2)), p3}), {1, 2, 3}},
        {"garbage before and between",
         join({ai_tx::garbage(3000, 5), p1, ai_tx::garbage(777, 6), p3}),
         {1, 3}},
        {"joined mid-packet", ai_tx::drop_front(join({p1, p3}), 7), {3}},
        {"header CRC", with2([](V &p) { ai_tx::flip_header_crc(p); }), {1, 3}},
        {"payload CRC", with2([](V &p) { ai_tx::flip_payload_byte(p, 5); }), {1, 3}},
        {"the usual CRC table", join({p1, usual, p3}), {1, 3}},
        {"tail lost", with2([](V &p) { p.resize(p.size() - 9); }), {1, 3}},
        {"head lost", with2([](V &p) { p.erase(p.begin(), p.begin() + 30); }), {1, 3}},
        {"length 22", with2([](V &p) { ai_tx::set_packet_length(p, 22); }), {1, 3}},
        {"length past the buffer",
         with2([](V &p) { ai_tx::set_packet_length(p, kAiPacketBufferSize + 2); }),
         {1, 3}},
        {"width 0", with2([](V &p) { ai_tx::set_header_u8(p, ai_tx::kOffWidth, 0); }), {1, 3}},
        {"width 1921",
         with2([](V &p) {
             ai_tx::set_header_u8(p, ai_tx::kOffWidth, 1921 & 0xFF);
             ai_tx::set_header_u8(p, ai_tx::kOffWidth + 1, 1921 >> 8);
         }),
         {1, 3}},
        {"height 1081",
         with2([](V &p) {
             ai_tx::set_header_u8(p, ai_tx::kOffHeight, 1081 & 0xFF);
             ai_tx::set_header_u8(p, ai_tx::kOffHeight + 1, 1081 >> 8);
         }),
         {1, 3}},
        {"length 23: a header alone", join({p1, empty_packet, p3}), {1, 2, 3}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(assemble(c.stream), c.expect) << c.what;
        EXPECT_EQ(assemble(c.stream, 1), c.expect) << c.what << ", byte by byte";
    }
}

// Datagrams lost, doubled or swapped cost the packets whose bytes they carry, and no other.
TEST(AiPacketBuilder, DatagramFaultsCostOnlyThePacketsTheyTouch) {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<size_t> start;
    size_t total = 0;
    for (int n = 0; n < 60; n++) {
        packets.push_back(ai_tx::serialise(small_packet(n)));
        start.push_back(total);
        total += packets.back().size();
    }
    const std::vector<uint8_t> bytes = join(packets);
    ai_tx::Chopper chop(11, 1, 50);
    std::vector<ai_tx::Datagram> d = chop.chop(bytes);
    std::vector<size_t> at; // each datagram's offset in the stream
    size_t off = 0;
    for (const auto &x : d) {
        at.push_back(off);
        off += x.size();
    }
    auto packets_touched = [&](size_t from, size_t to) { // bytes [from, to)
        std::vector<int> t;
        for (int n = 0; n < 60; n++)
            if (start[n] < to && from < start[n] + packets[n].size())
                t.push_back(n);
        return t;
    };
    for (size_t k : {d.size() / 5, d.size() / 2, d.size() * 4 / 5}) {
        std::vector<int> spoiled = packets_touched(at[k], at[k] + d[k].size());
        // Every packet the fault does not touch, in order; of those it touches, perhaps some
        // (a doubled byte of the unchecked trailer spoils nothing).
        auto expect_without = [&](const std::vector<ai_tx::Datagram> &faulty, const char *what) {
            std::vector<uint8_t> s;
            for (const auto &x : faulty)
                s.insert(s.end(), x.begin(), x.end());
            std::vector<int> got = assemble(s), untouched;
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << what << " datagram " << k;
            std::set_difference(got.begin(), got.end(), spoiled.begin(), spoiled.end(),
                                std::back_inserter(untouched));
            EXPECT_EQ((int)untouched.size(), 60 - (int)spoiled.size()) << what << " datagram " << k;
            EXPECT_LE((int)got.size(), 60);
        };
        std::vector<ai_tx::Datagram> lost = d, doubled = d, swapped = d;
        lost.erase(lost.begin() + (long)k);
        expect_without(lost, "lost");
        doubled.insert(doubled.begin() + (long)k, d[k]);
        expect_without(doubled, "doubled");
        std::swap(swapped[k], swapped[k + 1]);
        spoiled = packets_touched(at[k], at[k + 1] + d[k + 1].size());
        expect_without(swapped, "swapped");
    }
}

// --- sections ---

// The sections point into the builder, which lives as long as the test binary.
bool sections_of(const std::vector<uint8_t> &pkt, ai_sections_t *s) {
    static ai_packet_builder_t b;
    b.next_packet();
    memcpy(b.tail(), pkt.data(), pkt.size());
    EXPECT_TRUE(b.added((int)pkt.size() - 1)) << "the builder takes all but the last byte";
    return ai_parse_sections(b.packet(), s);
}

TEST(AiSections, ReadsWhatIsThereAndRefusesWhatLiesOutside) {
    ai_sections_t s;
    ai_tx::Packet p = small_packet(1);
    p.has_background = true;
    p.background.bits = {1, 2, 3, 4, 5};
    ASSERT_TRUE(sections_of(ai_tx::serialise(p), &s));
    ASSERT_EQ(s.boxes.size(), 2u);
    EXPECT_EQ(s.boxes[1].w, 10);
    EXPECT_EQ(s.boxes[1].scale_h, 6);
    EXPECT_EQ(s.object.size, 9);
    EXPECT_TRUE(s.object.intra);
    EXPECT_EQ(s.background.size, 5);
    EXPECT_EQ(s.background.bits[4], 5);

    // An empty list takes no room: the picture record starts at the count byte.
    p.boxes.clear();
    ASSERT_TRUE(sections_of(ai_tx::serialise(p), &s));
    EXPECT_TRUE(s.boxes.empty());
    EXPECT_EQ(s.object.size, 9);
    EXPECT_EQ(s.background.size, 5);

    // The background record's size reaching past the payload, or negative.
    for (int32_t size : {6, 1 << 30, -1}) {
        std::vector<uint8_t> bad = ai_tx::serialise(p);
        size_t rec = bad.size() - 2 - 5 - 10; // trailer, bits, record
        memcpy(&bad[rec + 6], &size, 4);
        ai_tx::reseal(bad);
        EXPECT_FALSE(sections_of(bad, &s)) << size;
    }
    // A box list longer than the payload.
    std::vector<uint8_t> bad = ai_tx::serialise(small_packet(1));
    bad[ai_tx::kHeaderSize] = 200;
    ai_tx::reseal(bad);
    EXPECT_FALSE(sections_of(bad, &s));
}

// --- the engine end to end ---

constexpr int kW = 320, kH = 240;
constexpr int kTolerance = 40; // per channel at a probe: coding loss and chroma subsampling

// Every picture the overlay callback gets, copied.
struct Frames {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> rgba;
    int bad_shape = 0;
    int count() {
        std::lock_guard<std::mutex> lock(mu);
        return (int)rgba.size();
    }
};

void on_frame(void *param, int, unsigned int fmt, int w, int h, int pitch, void *bitmap, void *) {
    Frames *f = static_cast<Frames *>(param);
    std::lock_guard<std::mutex> lock(f->mu);
    if (fmt != 26 || w != kW || h != kH || pitch != 4 * w) {
        f->bad_shape++;
        return;
    }
    const uint8_t *p = static_cast<const uint8_t *>(bitmap);
    f->rgba.emplace_back(p, p + (size_t)w * h * 4);
}

// The largest channel difference between a received picture (RGBA) and a prediction (RGB) at
// the prediction's probes.
int probe_error(const std::vector<uint8_t> &rgba, const ai_tx::Prediction &pr) {
    int worst = 0;
    for (const ai_tx::Probe &pb : pr.probes) {
        const uint8_t *a = &rgba[4 * ((size_t)pb.y * kW + pb.x)];
        const uint8_t *b = pr.frame.at(pb.x, pb.y);
        for (int c = 0; c < 3; c++)
            worst = std::max(worst, abs(a[c] - b[c]));
    }
    return worst;
}

// Mean absolute difference over the whole picture, to tell neighbouring frames apart.
double mean_error(const std::vector<uint8_t> &rgba, const ai_tx::Image &frame) {
    long sum = 0;
    for (size_t i = 0, n = (size_t)kW * kH; i < n; i++)
        for (int c = 0; c < 3; c++)
            sum += abs(rgba[4 * i + c] - frame.rgb[3 * i + c]);
    return (double)sum / ((double)kW * kH * 3);
}

// Which predictions each received picture is, in order: the closest of the next `window` shown
// ones after the last matched (two packets may predict the same frame: the earlier is taken).
// -1 for a picture that matches none at its probes.
std::vector<int> match_frames(Frames &got, const std::vector<ai_tx::Out> &outs, int window = 8) {
    std::lock_guard<std::mutex> lock(got.mu);
    std::vector<int> idx;
    int from = -1;
    for (const auto &pic : got.rgba) {
        int best = -1;
        double best_err = 1e9;
        for (int j = from + 1; j < (int)outs.size() && j <= from + window; j++) {
            const ai_tx::Prediction &pr = outs[j].prediction;
            if (!pr.shows || probe_error(pic, pr) > kTolerance)
                continue;
            double e = mean_error(pic, pr.frame);
            if (e < best_err - 0.01) {
                best_err = e;
                best = j;
            }
        }
        idx.push_back(best);
        if (best >= 0)
            from = best;
    }
    return idx;
}

std::vector<ai_tx::Out> make_stream(int packets, const std::function<ai_tx::Step(int)> &schedule,
                                    int objects = 4, uint32_t seed = 7) {
    ai_tx::StreamConfig c;
    c.scene.width = kW;
    c.scene.height = kH;
    c.scene.objects = objects;
    c.scene.seed = seed;
    ai_tx::Stream st(c);
    EXPECT_TRUE(st.ok());
    return st.encode(packets, schedule);
}

int shown(const std::vector<ai_tx::Out> &outs) {
    int n = 0;
    for (const auto &o : outs)
        n += o.prediction.shows;
    return n;
}

// A play handle without a window reading the AI stream on a port of its own.
class AiStream : public ::testing::Test {
  protected:
    void SetUp() override {
        q_ = quorvex_get_handle();
        quorvex_setup_t setup = {};
        q_->Quorvex_open(setup, &h_);
        q_->Quorvex_register_user_overlay(h_, on_frame, &frames_);
        port_ = qvtest::free_udp_port();
        q_->Quorvex_set_fps_to_quorvex_ai_enc(h_, 1); // no repeated frames while packets flow
        q_->Quorvex_set_jitterFlag_to_quorvex_ai_enc(h_, 0);
    }
    void TearDown() override {
        q_->Quorvex_close(h_);
        set_ai_enc_fps(20);
        set_aiEnc_jitter_buffer_flag(0);
        set_stills_param(nullptr, 0, nullptr, nullptr);
    }
    int play() {
        streaming_setup_t s = {};
        s.protocol = Protocol_RAW_H265;
        s.port = port_;
        q_->Quorvex_set_streaming_param(h_, s);
        q_->Quorvex_stop(h_, 4);
        int r = q_->Quorvex_start(h_, 4);
        EXPECT_TRUE(r != 0 || qvtest::wait_udp_bound(port_, 10000));
        return r;
    }
    void send(const std::vector<ai_tx::Out> &outs, double fps = 25, double loss = 0) {
        ai_tx::UdpSender tx(port_);
        ASSERT_TRUE(tx.ok());
        ai_tx::Chopper chop(3);
        ai_tx::Pacing pace;
        pace.fps = fps;
        pace.loss = loss;
        ai_tx::send_timed(tx, outs, pace, chop);
    }
    quorvex_t *q_ = nullptr;
    quorvex_handle_t h_ = 0;
    Frames frames_;
    int port_ = 0;
};

// Backgrounds every ten packets, boxes and an object picture in each, one packet that forgets
// the objects and one that keeps the old object picture.
ai_tx::Step mixed_step(int n) {
    ai_tx::Step s = ai_tx::default_step(n, 10);
    if (n == 14) { // no object picture: the stored one with the boxes from one step earlier
        s.object = false;
        s.boxes = false;
    }
    if (n == 23) { // objects forgotten
        s.object = false;
        s.boxes = false;
        s.delete_last_fg = true;
    }
    if (n == 27) // a frame without the previous background: black behind the objects
        s.use_prev_bg = false;
    return s;
}

TEST_F(AiStream, RebuildsThePredictedFramesInOrder) {
    std::vector<ai_tx::Out> outs = make_stream(40, mixed_step);
    ASSERT_EQ(outs.size(), 40u);
    // Between the packets: damaged copies of the next one and garbage, which show nothing.
    std::vector<ai_tx::Out> wire;
    for (int n = 0; n < 40; n++) {
        wire.push_back(outs[n]);
        if (n == 5 || n == 17 || n == 30) {
            ai_tx::Out bad;
            bad.bytes = outs[n + 1].bytes;
            if (n == 30)
                ai_tx::flip_header_crc(bad.bytes);
            else
                ai_tx::flip_payload_byte(bad.bytes, 3);
            wire.push_back(bad);
            ai_tx::Out junk;
            junk.bytes = ai_tx::garbage(600, (uint32_t)n);
            wire.push_back(junk);
        }
    }
    ASSERT_EQ(play(), 0);
    send(wire);
    const int expect = shown(outs);
    ASSERT_GT(expect, 30);
    ASSERT_TRUE(qvtest::wait_until([&] { return frames_.count() >= expect; }, 20000, 20))
        << frames_.count() << " of " << expect;
    qvtest::wait_until([] { return false; }, 200, 200); // nothing more comes
    EXPECT_EQ(frames_.count(), expect);
    EXPECT_EQ(frames_.bad_shape, 0);
    std::vector<int> idx = match_frames(frames_, outs);
    std::vector<int> want;
    for (int j = 0; j < (int)outs.size(); j++)
        if (outs[j].prediction.shows)
            want.push_back(j);
    EXPECT_EQ(idx, want);

    quorvex_info_t info = {};
    q_->Quorvex_get_info(h_, &info, 0);
    EXPECT_EQ(info.get_strm_info.protocol, Protocol_RAW_H265);
    EXPECT_EQ(info.inp_width, kW);
    EXPECT_EQ(info.inp_height, kH);
    EXPECT_EQ(info.get_strm_info.inp_dec_frame, expect);
    EXPECT_GT(info.get_strm_info.imp_bitrate, 0);
    // The rate of the tracked stream (object pictures, sent at 25 a second).
    EXPECT_GE(info.get_strm_info.inp_fps, 15);
    EXPECT_LE(info.get_strm_info.inp_fps, 35);
}

// Lost datagrams cost the packets they touch; what is shown is always a frame of the stream,
// in order, and pictures come back with the next intra pictures.
TEST_F(AiStream, LossShowsOnlyTrueFramesInOrder) {
    std::vector<ai_tx::Out> outs =
        make_stream(60, [](int n) { return ai_tx::default_step(n, 10); });
    ASSERT_EQ(play(), 0);
    std::vector<ai_tx::Out> lossy(outs.begin(), outs.begin() + 40);
    send(lossy, 25, 0.02);
    // The last 20 packets whole: the stream recovers at their first background.
    std::vector<ai_tx::Out> clean(outs.begin() + 40, outs.end());
    send(clean);
    ASSERT_TRUE(qvtest::wait_until([&] { return frames_.count() >= 10; }, 20000, 20));
    qvtest::wait_until([] { return false; }, 300, 300);
    std::vector<int> idx = match_frames(frames_, outs, 64);
    int unmatched = 0, last = -1;
    for (int j : idx) {
        unmatched += j < 0;
        if (j >= 0) {
            EXPECT_GE(j, last);
            last = j;
        }
    }
    // A picture decoded from a damaged reference may differ at its probes; never most of them.
    EXPECT_LE(unmatched, (int)idx.size() / 4);
    EXPECT_EQ(last, (int)outs.size() - 1) << "the last packet's frame is shown";
}

TEST_F(AiStream, RepeatsTheLastFrameOnlyOnceThereIsOne) {
    // Without a background packet nothing is shown or repeated.
    std::vector<ai_tx::Out> outs =
        make_stream(12, [](int n) { return ai_tx::default_step(n, 10); });
    q_->Quorvex_set_fps_to_quorvex_ai_enc(h_, 20);
    ASSERT_EQ(play(), 0);
    std::vector<ai_tx::Out> no_bg(outs.begin() + 1, outs.begin() + 5);
    send(no_bg);
    qvtest::wait_until([] { return false; }, 500, 500);
    EXPECT_EQ(frames_.count(), 0);

    send(outs);
    ASSERT_TRUE(qvtest::wait_until([&] { return frames_.count() >= shown(outs); }, 20000, 20));
    // Silence: the last frame again at 20 a second, then at 4 a second.
    int before = frames_.count();
    qvtest::wait_until([] { return false; }, 1000, 1000);
    int at20 = frames_.count() - before;
    EXPECT_GE(at20, 5);
    EXPECT_LE(at20, 21);
    q_->Quorvex_set_fps_to_quorvex_ai_enc(h_, 4);
    q_->Quorvex_set_fps_to_quorvex_ai_enc(h_, 0); // a rate of 0 leaves the interval alone
    qvtest::wait_until([] { return false; }, 100, 100);
    before = frames_.count();
    qvtest::wait_until([] { return false; }, 1000, 1000);
    int at4 = frames_.count() - before;
    EXPECT_GE(at4, 2);
    EXPECT_LE(at4, 5);
    std::lock_guard<std::mutex> lock(frames_.mu);
    EXPECT_EQ(frames_.rgba.back(), frames_.rgba[(size_t)before - 1]) << "the same frame";
}

struct StillCalls {
    std::atomic<int> ok{0}, failed{0};
};

void on_still(void *param, int success) {
    StillCalls *c = static_cast<StillCalls *>(param);
    (success ? c->ok : c->failed)++;
}

TEST_F(AiStream, StillsAreSavedWhereTheCallerSays) {
    qvtest::TempDir dir;
    StillCalls calls;
    std::string path = dir.path();
    q_->Quorvex_set_ai_enc_stills_param(h_, on_still, &calls, ai_enc_stills_info_t{1, path.data()});
    path.assign(path.size(), 'x'); // the engine keeps its own copy
    std::vector<ai_tx::Out> outs = make_stream(8, [](int n) {
        ai_tx::Step s = ai_tx::default_step(n, 10);
        s.still = n == 4;
        s.intra_background = s.intra_background || n == 4;
        return s;
    });
    ASSERT_EQ(play(), 0);
    send(outs);
    ASSERT_TRUE(qvtest::wait_until([&] { return calls.ok + calls.failed > 0; }, 20000, 20));
    EXPECT_EQ(calls.ok, 1);
    std::vector<std::string> files;
    cv::glob(dir.path() + "/*.png", files);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_regular_320x240.png"), std::string::npos) << files[0];
}

// Start, stop and start again, with the sender silent and in the middle of a burst.
TEST_F(AiStream, StopsWhateverTheSenderDoes) {
    ASSERT_EQ(play(), 0);
    q_->Quorvex_stop(h_, 4); // silent
    std::vector<ai_tx::Out> outs =
        make_stream(20, [](int n) { return ai_tx::default_step(n, 10); });
    std::atomic<bool> sending{true};
    std::thread burst([&] {
        ai_tx::UdpSender tx(port_);
        ai_tx::Chopper chop(9);
        // Packets back to back, a millisecond apart: a burst the receiver can still follow.
        for (int round = 0; round < 200 && sending; round++)
            for (const auto &o : outs) {
                tx.send_all(chop.chop(o.bytes));
                OS_MSleep(1);
            }
    });
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(play(), 0);
        qvtest::wait_until([&] { return frames_.count() > 0; }, 3000, 10);
        q_->Quorvex_stop(h_, 4);
    }
    sending = false;
    burst.join();
    EXPECT_GT(frames_.count(), 0);
}

// --- pacing, on a decoder of its own whose display queue the test drains ---

TEST(AiPacing, JitterBufferKeepsOrderAndLosesNothing) {
    std::vector<ai_tx::Out> outs = make_stream(
        90, [](int n) { return ai_tx::default_step(n, 15); }, 2, 3);
    block_fifo_t *display = block_FifoNew();
    ai_decode_params_t prm = {};
    prm.rx_port = qvtest::free_udp_port();
    prm.m_display_q = display;
    prm.display_depth = 1000;
    set_ai_enc_fps(1);
    set_aiEnc_jitter_buffer_flag(1);
    ai_decode_t *d = ai_decode_open(&prm);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(start(d), 0);
    ASSERT_TRUE(qvtest::wait_udp_bound(prm.rx_port, 10000));
    ai_tx::UdpSender tx(prm.rx_port);
    ai_tx::Chopper chop(4);
    ai_tx::Pacing pace;
    pace.fps = 25;
    pace.jitter_ms = 30;
    int max_queued = 0;
    ai_tx::send_timed(tx, outs, pace, chop, [&](long, long) {
        max_queued = std::max(max_queued, ai_decode_queued(d));
        return true;
    });
    const long rebuilt = shown(outs);
    EXPECT_TRUE(qvtest::wait_until([&] { return ai_decode_frames(d) >= rebuilt; }, 10000, 10));
    // Everything rebuilt leaves the queue, in order, before the stop.
    qvtest::wait_until([&] { return block_FifoCount(display) >= rebuilt; }, 30000, 50);
    stop(d);
    set_aiEnc_jitter_buffer_flag(0);
    set_ai_enc_fps(20);
    EXPECT_GE(max_queued, 30) << "the queue fills toward its target";
    Frames got;
    for (block_t *b; (b = block_FifoGetTimeout(display, 0)) != nullptr;) {
        const AVFrame *f = reinterpret_cast<const AVFrame *>(b->p_buffer);
        std::vector<uint8_t> rgba((size_t)kW * kH * 4);
        for (size_t i = 0; i < (size_t)kW * kH; i++)
            memcpy(&rgba[4 * i], f->data[0] + 3 * i, 3);
        got.rgba.push_back(std::move(rgba));
        block_Release(b);
    }
    block_FifoRelease(display);
    // Once the queue has run dry the last frame may be repeated: identical neighbours are one.
    got.rgba.erase(std::unique(got.rgba.begin(), got.rgba.end()), got.rgba.end());
    EXPECT_EQ((long)got.rgba.size(), rebuilt);
    std::vector<int> idx = match_frames(got, outs);
    for (size_t i = 1; i < idx.size(); i++)
        EXPECT_GT(idx[i], idx[i - 1]) << i;
}

} // namespace

namespace {

// The command-line client on the AI stream from the sender program: frames, its size, a still
// in the directory given, and the picture saved at the end.
TEST(AiCli, PlaysTheStreamAndSavesStills) {
    qvtest::TempDir dir;
    const int port = qvtest::free_udp_port();
    qvtest::Process cli({QV_CLI, "--protocol", "ai", "--port", std::to_string(port), "--seconds",
                         "6", "--ai-fps", "10", "--jitter", "0", "--stills", dir.path(), "--png",
                         dir.file("last.png")},
                        dir.file("cli.log"));
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(qvtest::wait_udp_bound(port, 10000));
    // Two seconds of packets, cycled for four: the stream starts again at an intra picture.
    qvtest::Process tx({QV_AI_SENDER, "--port", std::to_string(port), "--size", "320x240",
                        "--seconds", "4", "--encode-seconds", "2", "--bg-every", "10",
                        "--still-every", "20"},
                       dir.file("sender.log"));
    ASSERT_EQ(cli.wait_exit(30000), 0) << qvtest::read_text(dir.file("cli.log"));
    const std::string log = qvtest::read_text(dir.file("cli.log"));
    const size_t last = log.rfind("decoded=");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_GT(atoi(log.c_str() + last + 8), 10) << log;
    EXPECT_NE(log.find("size=320x240"), std::string::npos) << log;
    EXPECT_NE(log.find("still saved"), std::string::npos) << log;
    EXPECT_NE(log.find("saved " + dir.file("last.png")), std::string::npos) << log;
    std::vector<std::string> stills;
    cv::glob(dir.path() + "/frame_*_regular_320x240.png", stills);
    EXPECT_FALSE(stills.empty());
}

} // namespace
