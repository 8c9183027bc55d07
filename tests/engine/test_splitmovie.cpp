// The split engine's configuration check and the parameter-set search of a slice's picture.
#include <gtest/gtest.h>

#include <vector>

#include "oslite.h"
#include "splitmovie.h"

namespace {

void put32(std::vector<uint8_t> &v, int x) {
    for (int k = 0; k < 4; k++)
        v.push_back((uint8_t)((uint32_t)x >> (8 * k)));
}

constexpr int kBoxCount = -1000; // N as the boxes given

std::vector<uint8_t> config(int w, int h, const std::vector<vbox_t> &boxes, int n = kBoxCount) {
    std::vector<uint8_t> v;
    put32(v, w);
    put32(v, h);
    put32(v, n == kBoxCount ? (int)boxes.size() : n);
    for (const vbox_t &b : boxes)
        for (int x : {b.x, b.y, b.w, b.h, b.virt_x, b.virt_y, b.virt_w, b.virt_h})
            put32(v, x);
    return v;
}

// 1920 x 1080 in two slices coded at 960 x 1088, each showing its top 1080 rows.
const std::vector<vbox_t> kTwo = {{0, 0, 960, 1080, 0, 0, 960, 1088},
                                  {960, 0, 960, 1080, 960, 0, 960, 1088}};

TEST(SplitConfig, ReadsTheLayout) {
    const std::vector<uint8_t> c = config(1920, 1080, kTwo);
    split_layout_t l;
    ASSERT_TRUE(combine_init(c.data(), (int)c.size(), &l));
    EXPECT_EQ(l.pict_w, 1920);
    EXPECT_EQ(l.pict_h, 1080);
    EXPECT_EQ(l.n_encoders, 2);
    EXPECT_EQ(l.box[1].x, 960);
    EXPECT_EQ(l.box[1].virt_h, 1088);
    // A lower row coded from above its visible top.
    const std::vector<uint8_t> grid = config(640, 480,
                                             {{0, 0, 320, 240, 0, 0, 320, 240},
                                              {320, 0, 320, 240, 320, 0, 320, 240},
                                              {0, 240, 320, 240, 0, 224, 320, 256},
                                              {320, 240, 320, 240, 320, 224, 320, 256}});
    EXPECT_TRUE(combine_init(grid.data(), (int)grid.size(), &l));
}

TEST(SplitConfig, RefusesWhatItCannotCompose) {
    std::vector<uint8_t> many;
    {
        std::vector<vbox_t> boxes(65, vbox_t{0, 0, 10, 10, 0, 0, 16, 16});
        many = config(100, 100, boxes);
    }
    const std::vector<uint8_t> good = config(1920, 1080, kTwo);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"shorter than its boxes", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"shorter than the head", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
        {"no slices", config(1920, 1080, {}, 0)},
        {"negative N", config(1920, 1080, kTwo, -2)},
        {"65 slices", many},
        {"empty frame", config(0, 1080, kTwo)},
        {"frame over 8192", config(8193, 1080, kTwo)},
        {"box past the frame", config(1900, 1080, kTwo)},
        {"box left of the frame", config(1920, 1080, {{-1, 0, 960, 1080, -1, 0, 960, 1088}})},
        {"empty box", config(1920, 1080, {{0, 0, 0, 1080, 0, 0, 960, 1088}})},
        {"box outside its coded rectangle",
         config(1920, 1080, {{0, 0, 960, 1080, 8, 0, 960, 1088}})},
        {"coded rectangle too small", config(1920, 1080, {{0, 0, 960, 1080, 0, 0, 960, 1000}})},
        {"coded rectangle over 8192", config(1920, 1080, {{0, 0, 960, 1080, 0, 0, 9000, 1088}})},
        {"overflowing sums", config(1920, 1080, {{0x7FFFFFF0, 0, 960, 1080, 0, 0, 960, 1088}})},
    };
    split_layout_t l;
    for (const Case &c : cases)
        EXPECT_FALSE(combine_init(c.bytes.data(), (int)c.bytes.size(), &l)) << c.name;
}

// Parameter sets as x264 writes them: SPS and PPS behind 4-byte codes, SEI and slice behind
// 3-byte ones.
TEST(SplitParameterSets, FromTheSequenceParameterSetToTheFirstOtherUnit) {
    const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F};
    const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    const std::vector<uint8_t> sei = {0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80};
    const std::vector<uint8_t> idr = {0, 0, 1, 0x65, 0x88, 0x84};
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (const auto &p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> pic;
        bool found;
        int at, len;
    } cases[] = {
        {"x264 key picture", join({sps, pps, sei, idr}), true, 0, 16},
        {"behind an access unit delimiter", join({{0, 0, 0, 1, 0x09, 0xF0}, sps, pps, idr}), true,
         6, 16},
        {"SPS behind a 3-byte code", join({{0, 0, 1, 0x67, 0x42}, pps, idr}), true, 0, 13},
        {"NAL type from the low five bits",
         join({{0, 0, 1, 0x27, 0x42}, {0, 0, 1, 0x28, 0xCE}, idr}), true, 0, 10},
        {"parameter sets up to the end", join({sps, pps}), true, 0, 16},
        {"no SPS", join({pps, idr}), false, 0, 0},
        {"predicted picture", join({{0, 0, 1, 0x41, 0x9A}}), false, 0, 0},
        {"a start code and nothing after it", {0, 0, 1}, false, 0, 0},
    };
    for (const Case &c : cases) {
        int at = -1, len = -1;
        EXPECT_EQ(get_iframe_info(c.pic.data(), (int)c.pic.size(), &at, &len), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(at, c.at) << c.name;
            EXPECT_EQ(len, c.len) << c.name;
        }
    }
}

} // namespace

// --- the pipeline with real pictures ---

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "crc16lib.h"
#include "splitnet.h"

namespace {

// One slice's encoder: libx264, baseline, no delay, parameter sets in the stream.
class SliceEncoder {
  public:
    SliceEncoder(int w, int h) {
        const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
        ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!ctx_)
            return;
        ctx_->width = w;
        ctx_->height = h;
        ctx_->time_base = {1, 25};
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx_->gop_size = 10;
        ctx_->max_b_frames = 0;
        ctx_->thread_count = 1;
        AVDictionary *o = nullptr;
        av_dict_set(&o, "preset", "ultrafast", 0);
        av_dict_set(&o, "tune", "zerolatency", 0);
        av_dict_set(&o, "profile", "baseline", 0);
        if (avcodec_open2(ctx_, codec, &o) < 0)
            avcodec_free_context(&ctx_);
        av_dict_free(&o);
        frame_ = av_frame_alloc();
        frame_->width = w;
        frame_->height = h;
        frame_->format = AV_PIX_FMT_YUV420P;
        av_frame_get_buffer(frame_, 0);
    }
    ~SliceEncoder() {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
    }
    bool ok() const { return ctx_ != nullptr; }
    // A flat picture of luma `y`; its coded bytes.
    std::vector<uint8_t> encode(uint8_t y, int64_t pts) {
        av_frame_make_writable(frame_);
        for (int p = 0; p < 3; p++)
            for (int r = 0; r < (p ? frame_->height / 2 : frame_->height); r++)
                memset(frame_->data[p] + r * frame_->linesize[p], p ? 128 : y,
                       (size_t)(p ? frame_->width / 2 : frame_->width));
        frame_->pts = pts;
        std::vector<uint8_t> out;
        AVPacket *pkt = av_packet_alloc();
        if (avcodec_send_frame(ctx_, frame_) == 0)
            while (avcodec_receive_packet(ctx_, pkt) == 0) {
                out.insert(out.end(), pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
            }
        av_packet_free(&pkt);
        return out;
    }

  private:
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
};

// Frames the split engine delivered: the middle pixel of each slice's box, the mask, metadata.
struct Delivered {
    std::mutex mu;
    std::condition_variable cv;
    struct Frame {
        int w, h, pitch;
        std::vector<uint8_t> centre_luma; // R of each box's middle pixel (grey pictures)
        unsigned mask;
        std::string metadata;
    };
    std::vector<Frame> frames;
    std::vector<vbox_t> boxes;
};

void on_frame(void *param, int kind, unsigned int format, int w, int h, int pitch, void *pixels,
              void *metadata, unsigned int mask) {
    Delivered *d = static_cast<Delivered *>(param);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(format, 26u);
    Delivered::Frame f{w, h, pitch, {}, mask, metadata ? static_cast<const char *>(metadata) : ""};
    const uint8_t *p = static_cast<const uint8_t *>(pixels);
    for (const vbox_t &b : d->boxes)
        f.centre_luma.push_back(p[((size_t)(b.y + b.h / 2) * w + b.x + b.w / 2) * 4]);
    std::lock_guard<std::mutex> g(d->mu);
    d->frames.push_back(f);
    d->cv.notify_all();
}

// Grey level (luma) of slice i in frame f: slices and frames tell apart.
uint8_t level(int slice, int frame) {
    return (uint8_t)(40 + 60 * slice + 8 * (frame % 10));
}

// The RGB value that limited-range luma `y` becomes.
int rgb_of(int y) {
    return (y - 16) * 255 / 219;
}

// 320 x 240 in two slices, each coded 160 x 256 (16 rows more than shown).
const std::vector<vbox_t> kPair = {{0, 0, 160, 240, 0, 0, 160, 256},
                                   {160, 0, 160, 240, 160, 0, 160, 256}};

TEST(SplitPipeline, SlicesDecodedAndComposedIntoOneFrame) {
    Delivered d;
    d.boxes = kPair;
    splitmovie_setup_t setup = {};
    splitmovie_handle_t h = nullptr;
    ASSERT_EQ(splitmovie_open(&setup, &h, nullptr, nullptr), 0);
    splitmovie_register_bmp_callback(h, on_frame, &d);
    unsigned int *split = static_cast<unsigned int *>(h);
    const std::vector<uint8_t> c = config(320, 240, kPair);
    ASSERT_EQ(setup_data(reinterpret_cast<const char *>(c.data()), (int)c.size(), split), 0);
    SliceEncoder e0(160, 256), e1(160, 256);
    ASSERT_TRUE(e0.ok() && e1.ok());
    constexpr int kFrames = 12;
    for (int f = 0; f < kFrames; f++) {
        std::string md = "frame " + std::to_string(f);
        set_meta_data(split, reinterpret_cast<unsigned char *>(md.data()), (int)md.size() + 1, f);
        std::vector<uint8_t> p0 = e0.encode(level(0, f), f), p1 = e1.encode(level(1, f), f);
        ASSERT_FALSE(p0.empty());
        if (f == 5)
            p1.clear(); // slice 1 of frame 5 lost
        decode_picture(split, p0.data(), 0, (int)p0.size(), f);
        if (!p1.empty())
            decode_picture(split, p1.data(), 1, (int)p1.size(), f);
    }
    splitmovie_stop(h);
    std::lock_guard<std::mutex> g(d.mu);
    // Frame 5 went on when frame 6 began; the last frame is complete too.
    ASSERT_EQ(d.frames.size(), (size_t)kFrames);
    for (int f = 0; f < kFrames; f++) {
        const Delivered::Frame &got = d.frames[(size_t)f];
        EXPECT_EQ(got.w, 320);
        EXPECT_EQ(got.h, 240);
        EXPECT_EQ(got.pitch, 320 * 4);
        EXPECT_EQ(got.metadata, "frame " + std::to_string(f));
        EXPECT_NEAR(got.centre_luma[0], rgb_of(level(0, f)), 3) << "frame " << f;
        if (f == 5) {
            EXPECT_EQ(got.mask, 2u);
        } else {
            EXPECT_EQ(got.mask, 0u) << "frame " << f;
            // Until the next key frame (10) slice 1 predicts from frame 4: one step off.
            const int off = f > 5 && f < 10 ? 12 : 3;
            EXPECT_NEAR(got.centre_luma[1], rgb_of(level(1, f)), off) << "frame " << f;
        }
    }
}

} // namespace

// --- over the network, from the split sender ---

#include "qvtest.h"
#include "split_tx.h"

namespace {

// The frame number a slice's bar code shows in a delivered frame (-1 when a bar is unclear).
int read_bars(const uint8_t *p, int w, const vbox_t &b) {
    const int bar = b.w / split_tx::kBars;
    int n = 0;
    for (int k = 0; k < split_tx::kBars; k++) {
        const int x = b.x + k * bar + bar / 2, y = b.y + split_tx::kBarRows / 2;
        const int r = p[((size_t)y * w + x) * 4];
        if (r > 96 && r < 160)
            return -1;
        n |= (r >= 160 ? 1 : 0) << k;
    }
    return n;
}

struct LiveFrames {
    std::mutex mu;
    std::vector<vbox_t> boxes;
    struct Frame {
        std::vector<int> codes;
        unsigned mask;
        std::string metadata;
    };
    std::vector<Frame> frames;
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return frames.size();
    }
};

void on_live_frame(void *param, int, unsigned int, int w, int, int, void *pixels, void *metadata,
                   unsigned int mask) {
    LiveFrames *lf = static_cast<LiveFrames *>(param);
    LiveFrames::Frame f{{}, mask, metadata ? static_cast<const char *>(metadata) : ""};
    for (const vbox_t &b : lf->boxes)
        f.codes.push_back(read_bars(static_cast<const uint8_t *>(pixels), w, b));
    std::lock_guard<std::mutex> g(lf->mu);
    lf->frames.push_back(f);
}

split_tx::Layout tx_layout(int w, int h, const std::vector<vbox_t> &boxes) {
    split_tx::Layout l;
    l.width = w;
    l.height = h;
    for (const vbox_t &b : boxes)
        l.boxes.push_back({b.x, b.y, b.w, b.h, b.virt_x, b.virt_y, b.virt_w, b.virt_h});
    return l;
}

// Receives from a split sender on loopback until `frames` frames are delivered or the sender
// has sent `send` frames; faults(n) says what to do to frame n.
struct LiveRun {
    LiveFrames lf;
    splitmovie_handle_t h = nullptr;
    int port = qvtest::free_udp_port();

    explicit LiveRun(const std::vector<vbox_t> &boxes) {
        lf.boxes = boxes;
        splitmovie_setup_t setup = {};
        setup.rx_port = port;
        EXPECT_EQ(splitmovie_open(&setup, &h, nullptr, nullptr), 0);
        splitmovie_register_bmp_callback(h, on_live_frame, &lf);
        EXPECT_EQ(splitmovie_start(h), 0);
    }
    ~LiveRun() { stop(); }
    void stop() {
        if (h)
            splitmovie_stop(h);
        h = nullptr;
    }
    template <typename F> void send(split_tx::Sender &tx, int frames, F faults) {
        for (int n = 0; n < frames; n++) {
            // Until the receiver has its layout (its socket is bound when its task runs), the
            // configuration goes with every frame; the receiver ignores repeats.
            if (lf.count() == 0 || n % 30 == 0)
                tx.send_config();
            ASSERT_TRUE(tx.send_frame(n, faults(n)));
            const size_t want = lf.count() + 1;
            qvtest::wait_until([&] { return lf.count() >= want; }, 200, 2);
        }
        qvtest::wait_until([&] { return false; }, 100, 10); // the last frame goes on
    }
};

const std::vector<vbox_t> kQuad = {{0, 0, 160, 120, 0, 0, 160, 128},
                                   {160, 0, 160, 120, 160, 0, 160, 128},
                                   {0, 120, 160, 120, 0, 112, 160, 128},
                                   {160, 120, 160, 120, 160, 112, 160, 128}};

// Frames come once, in order; every slice's bar code is the frame's number (a wrong offset into
// the coded rectangle reads another row); the metadata is that frame's. Two slices side by
// side, and four whose lower row is coded from above its visible top.
TEST(SplitLive, FramesComeOnceInOrderWithTheirCodesAndMetadata) {
    // 1920 x 1080 in two slices coded at 960 x 1088; then 320 x 240 in two and in four.
    struct Case {
        int w, h;
        std::vector<vbox_t> boxes;
        int frames;
    } cases[] = {{1920, 1080, kTwo, 12}, {320, 240, kPair, 40}, {320, 240, kQuad, 40}};
    for (const Case &c : cases) {
        const std::vector<vbox_t> &boxes = c.boxes;
        LiveRun run(boxes);
        split_tx::Sender tx(run.port);
        ASSERT_TRUE(tx.set_layout(tx_layout(c.w, c.h, boxes)));
        run.send(tx, c.frames, [](int) { return split_tx::Faults(); });
        run.stop();
        std::lock_guard<std::mutex> g(run.lf.mu);
        ASSERT_GE(run.lf.frames.size(), (size_t)c.frames * 3 / 4)
            << c.w << " wide, " << boxes.size() << " slices";
        int last = -1;
        for (const LiveFrames::Frame &f : run.lf.frames) {
            const int n = f.codes[0];
            EXPECT_GT(n, last);
            last = n;
            for (size_t i = 0; i < f.codes.size(); i++)
                EXPECT_EQ(f.codes[i], n) << "slice " << i;
            EXPECT_EQ(f.metadata, "frame " + std::to_string(n));
            EXPECT_EQ(f.mask, 0u) << "frame " << n;
        }
    }
}

// Loss and disorder, with a key frame every five frames so that a damaged frame stays alone:
// a slice lost, a fragment lost (frames delivered, their bits set); fragments reversed,
// duplicated, a flood of garbage (all right, nothing early or twice); a frame whose headers all
// fail their CRC is not delivered.
TEST(SplitLive, LossAndDisorder) {
    LiveRun run(kPair);
    split_tx::Sender tx(run.port);
    tx.fragment_size = 100; // several fragments to every picture
    tx.gop = 5;
    ASSERT_TRUE(tx.set_layout(tx_layout(320, 240, kPair)));
    run.send(tx, 35, [](int n) {
        split_tx::Faults f;
        f.lose_slice = n == 9 ? 1 : -1;
        f.lose_fragment = n == 14 ? 1 : -1;
        f.reverse = n == 20;
        f.duplicate = n == 22;
        f.garbage = n == 24 ? 50 : 0;
        f.bad_crc = n == 29;
        return f;
    });
    run.stop();
    std::lock_guard<std::mutex> g(run.lf.mu);
    ASSERT_GE(run.lf.frames.size(), 25u);
    int last = -1;
    bool saw[2] = {false, false};
    for (const LiveFrames::Frame &f : run.lf.frames) {
        const int n = atoi(f.metadata.c_str() + 6);
        EXPECT_GT(n, last) << "frames once, in order";
        last = n;
        EXPECT_NE(n, 29) << "a frame whose headers all fail";
        if (n == 9) {
            saw[0] = true;
            EXPECT_EQ(f.mask, 2u);
            EXPECT_EQ(f.codes[0], 9);
        } else if (n == 14) {
            saw[1] = true;
            EXPECT_EQ(f.mask, 3u);
        } else {
            EXPECT_EQ(f.mask, 0u) << "frame " << n;
            EXPECT_EQ(f.codes[0], n);
            EXPECT_EQ(f.codes[1], n);
        }
    }
    EXPECT_TRUE(saw[0] && saw[1]) << "the damaged frames are delivered";
}

} // namespace

// --- through the play handle ---

#include "live_fixture.h"
#include "udp_listener.h"

namespace {

// Split reception through the function table: the overlay callback gets each composed frame
// (RGBA, the frame's size, pitch width × 4) with its metadata; the video event fires once for
// the size in each run; info reports protocol 6 and the size; a second start only sets the bit;
// after a stop nothing more comes; and it starts again.
TEST(SplitHandle, PlaysThroughTheTableAndStopsCleanly) {
    livetest::Capture cap;
    livetest::Handle h(&cap);
    const int port = qvtest::free_udp_port();
    streaming_setup_t s = {};
    s.protocol = Protocol_Split;
    s.port = port;
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(h.play(s), 0);
        EXPECT_EQ(h.q()->Quorvex_start(h.h(), 4), 0) << "a second start";
        EXPECT_EQ(h.info().action_bit & 4, 4);
        split_tx::Sender tx(port);
        ASSERT_TRUE(tx.set_layout(tx_layout(320, 240, kPair)));
        const int before = cap.count();
        for (int n = 0; n < 60 && cap.count() < before + 20; n++) {
            tx.send_config();
            ASSERT_TRUE(tx.send_frame(n));
            const int want = cap.count() + 1;
            qvtest::wait_until([&] { return cap.count() >= want; }, 200, 2);
        }
        EXPECT_GE(cap.count(), before + 20);
        quorvex_info_t info = h.info();
        EXPECT_EQ(info.get_strm_info.protocol, Protocol_Split);
        EXPECT_EQ(info.inp_width, 320);
        EXPECT_EQ(info.inp_height, 240);
        h.q()->Quorvex_stop(h.h(), 4);
        EXPECT_EQ(h.info().action_bit & 4, 0);
        const int stopped = cap.count();
        tx.send_config();
        tx.send_frame(100);
        tx.send_frame(101);
        EXPECT_FALSE(qvtest::wait_until([&] { return cap.count() > stopped; }, 300, 10))
            << "a frame after the stop";
    }
    std::lock_guard<std::mutex> g(cap.mu);
    EXPECT_EQ(cap.width, 320);
    EXPECT_EQ(cap.height, 240);
    EXPECT_EQ(cap.pitch, 320 * 4);
    EXPECT_EQ(cap.format, 26u);
    EXPECT_EQ(cap.size_events, 2) << "one event a start: the configuration repeats within one";
    EXPECT_EQ(cap.event_w, 320);
}

} // namespace

namespace {

// Up to `n` datagrams arriving at the listener within about `ms`.
std::vector<std::vector<uint8_t>> read_datagrams(qvtest::UdpListener &l, size_t n, int ms) {
    std::vector<std::vector<uint8_t>> got;
    for (int i = 0; i < ms / 20 && got.size() < n; i++)
        for (std::vector<unsigned char> d; got.size() < n && !(d = l.receive(20)).empty();)
            got.emplace_back(d.begin(), d.end());
    return got;
}

struct StreamOut {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> chunks;
};

void on_stream(void *param, unsigned char *buf, int size) {
    StreamOut *s = static_cast<StreamOut *>(param);
    std::lock_guard<std::mutex> g(s->mu);
    s->chunks.emplace_back(buf, buf + size);
}

// Every datagram, those whose header fails its CRC included, reaches the route address and
// the stream callback unchanged.
TEST(SplitLive, DatagramsRelayedAndStreamedOutUnchanged) {
    const int port = qvtest::free_udp_port(), route = qvtest::free_udp_port();
    qvtest::UdpListener listener(route);
    StreamOut out;
    splitmovie_setup_t setup = {};
    setup.rx_port = port;
    setup.route_enable = 1;
    setup.route_ip = 0x7F000001;
    setup.route_port = route;
    setup.stream_callback = on_stream;
    setup.stream_callback_param = &out;
    splitmovie_handle_t h = nullptr;
    ASSERT_EQ(splitmovie_open(&setup, &h, nullptr, nullptr), 0);
    ASSERT_EQ(splitmovie_start(h), 0);
    split_tx::Sender tx(port);
    ASSERT_TRUE(tx.set_layout(tx_layout(320, 240, kPair)));
    // The receiver's socket is bound by its task: the first datagram to come through marks it.
    std::vector<std::vector<uint8_t>> first;
    for (int i = 0; i < 50 && first.empty(); i++) {
        tx.send_config();
        first = read_datagrams(listener, 1, 20);
    }
    ASSERT_FALSE(first.empty()) << "nothing relayed";
    read_datagrams(listener, 1000, 100); // configurations still on their way
    const long before = tx.datagrams();
    split_tx::Faults bad;
    bad.bad_crc = true;
    ASSERT_TRUE(tx.send_frame(0));
    ASSERT_TRUE(tx.send_frame(1, bad));
    const size_t sent = (size_t)(tx.datagrams() - before);
    const std::vector<std::vector<uint8_t>> relayed = read_datagrams(listener, sent, 2000);
    ASSERT_EQ(relayed.size(), sent);
    // Stream-out runs on a task of its own: it has handed on the configurations before the
    // frames, and ends with them.
    auto last_matches = [&] {
        std::lock_guard<std::mutex> g(out.mu);
        return out.chunks.size() >= sent &&
               std::equal(relayed.begin(), relayed.end(), out.chunks.end() - (long)sent);
    };
    EXPECT_TRUE(qvtest::wait_until(last_matches, 2000, 10));
    splitmovie_stop(h);
    int failing = 0;
    for (const std::vector<uint8_t> &d : relayed)
        failing += check_crc16(d.data()) == 0;
    EXPECT_GT(failing, 0) << "the bad ones were relayed too";
}

} // namespace

namespace {

struct SizeEvents {
    std::mutex mu;
    std::vector<std::pair<int, int>> sizes;
};

void on_split_size(void *param, int w, int h) {
    SizeEvents *e = static_cast<SizeEvents *>(param);
    std::lock_guard<std::mutex> g(e->mu);
    e->sizes.emplace_back(w, h);
}

// A configuration the receiver cannot compose, or one whose header fails its CRC, changes
// nothing: frames go on in the running layout and no size is reported. A changed layout of the
// same size rebuilds the pipeline without a size event; a new size reports it once.
TEST(SplitLive, RefusedConfigurationsChangeNothing) {
    LiveRun run(kPair);
    SizeEvents events;
    splitmovie_set_video_event_callback(run.h, on_split_size, &events);
    auto sizes = [&] {
        std::lock_guard<std::mutex> g(events.mu);
        return events.sizes;
    };
    split_tx::Sender tx(run.port);
    ASSERT_TRUE(tx.set_layout(tx_layout(320, 240, kPair)));
    run.send(tx, 10, [](int) { return split_tx::Faults(); });
    ASSERT_GE(run.lf.count(), 5u);
    ASSERT_EQ(sizes().size(), 1u);

    // Refused: a box past the frame; a new size whose header fails its CRC.
    split_tx::Sender past(run.port), other(run.port);
    std::vector<vbox_t> boxes = kPair;
    boxes[1].x = 200;
    ASSERT_TRUE(past.prepare(tx_layout(320, 240, boxes)));
    const split_tx::Layout big = tx_layout(640, 480, {{0, 0, 640, 480, 0, 0, 640, 480}});
    ASSERT_TRUE(other.prepare(big));
    split_tx::Faults crc;
    crc.bad_crc = true;
    const size_t before = run.lf.count();
    for (int n = 10; n < 20; n++) {
        past.send_config();
        other.send_config(crc);
        ASSERT_TRUE(tx.send_frame(n));
        const size_t want = run.lf.count() + 1;
        qvtest::wait_until([&] { return run.lf.count() >= want; }, 200, 2);
    }
    EXPECT_GE(run.lf.count(), before + 8) << "frames went on in the running layout";
    EXPECT_EQ(sizes().size(), 1u);

    // Four slices of the same size: rebuilt, no event. Then a new size: one event.
    split_tx::Sender quad(run.port);
    ASSERT_TRUE(quad.prepare(tx_layout(320, 240, kQuad)));
    quad.send_config();
    EXPECT_FALSE(qvtest::wait_until([&] { return sizes().size() > 1; }, 300, 10));
    other.send_config();
    EXPECT_TRUE(qvtest::wait_until([&] { return sizes().size() > 1; }, 2000, 10));
    other.send_config();
    run.stop();
    ASSERT_EQ(sizes().size(), 2u);
    EXPECT_EQ(sizes()[0], std::make_pair(320, 240));
    EXPECT_EQ(sizes()[1], std::make_pair(640, 480));
}

} // namespace

namespace {

// The command-line client plays what the split sender sends, its layout changing between four
// slices and one every 30 frames: pictures decoded, the frame's size.
TEST(SplitTools, ClientPlaysTheSplitSender) {
    qvtest::TempDir dir;
    const int port = qvtest::free_udp_port();
    qvtest::Process cli(
        {QV_CLI, "--protocol", "split", "--port", std::to_string(port), "--seconds", "4"},
        dir.file("cli.log"));
    ASSERT_TRUE(cli.started());
    qvtest::Process tx({QV_SPLIT_SENDER, "--port", std::to_string(port), "--size", "640x360",
                        "--slices", "4", "--fps", "25", "--seconds", "6", "--switch-every", "30"},
                       dir.file("sender.log"));
    ASSERT_EQ(cli.wait_exit(30000), 0) << qvtest::read_text(dir.file("cli.log"));
    const std::string log = qvtest::read_text(dir.file("cli.log"));
    const size_t last = log.rfind("decoded=");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_GT(atoi(log.c_str() + last + 8), 25) << log;
    EXPECT_NE(log.find("size=640x360"), std::string::npos) << log;
}

} // namespace

namespace {

// Stops that land anywhere: while layouts change back and forth under a running stream, and a
// handle closed while it receives. Every task is joined (the sanitizers see the rest); nothing
// hangs.
TEST(SplitLifecycle, StopDuringReconfigurationAndCloseWhileRunning) {
    for (int round = 0; round < 3; round++) {
        LiveRun run(kPair);
        split_tx::Sender pair(run.port), quad(run.port);
        ASSERT_TRUE(pair.prepare(tx_layout(320, 240, kPair)));
        ASSERT_TRUE(quad.prepare(tx_layout(320, 240, kQuad)));
        for (int n = 0; n < 6 + round * 3; n++) {
            (n % 2 ? quad : pair).send_config();
            pair.send_frame(n);
            quad.send_frame(n);
        }
        run.stop(); // layouts still being rebuilt
    }
    livetest::Capture cap;
    const int port = qvtest::free_udp_port();
    split_tx::Sender tx(port);
    ASSERT_TRUE(tx.prepare(tx_layout(320, 240, kPair)));
    {
        livetest::Handle h(&cap);
        streaming_setup_t s = {};
        s.protocol = Protocol_Split;
        s.port = port;
        ASSERT_EQ(h.play(s), 0);
        for (int n = 0; n < 30 && cap.count() < 5; n++) {
            tx.send_config();
            tx.send_frame(n);
            const int want = cap.count() + 1;
            qvtest::wait_until([&] { return cap.count() >= want; }, 200, 2);
        }
        EXPECT_GE(cap.count(), 5);
        tx.send_frame(100); // closed with this one on its way
    }
}

} // namespace

namespace {

// Info of a split stream sent at 25 frames a second: the rate within 10 %, a bit rate.
TEST(SplitHandle, InfoReportsTheRateAndBitRate) {
    livetest::Capture cap;
    livetest::Handle h(&cap);
    streaming_setup_t s = {};
    s.protocol = Protocol_Split;
    s.port = qvtest::free_udp_port();
    ASSERT_EQ(h.play(s), 0);
    split_tx::Sender tx(s.port);
    ASSERT_TRUE(tx.set_layout(tx_layout(320, 240, kPair)));
    const unsigned start = OS_GetKHClock();
    for (int n = 0; n < 100; n++) {
        if (n % 25 == 0 || cap.count() == 0)
            tx.send_config();
        ASSERT_TRUE(tx.send_frame(n));
        qvtest::wait_until([&] { return OS_GetKHClock() - start >= (unsigned)(n + 1) * 40; }, 100,
                           1);
    }
    const quorvex_info_t info = h.info();
    EXPECT_GT(cap.count(), 80);
    EXPECT_NEAR(info.get_strm_info.inp_fps, 25, 2.5);
    EXPECT_GT(info.get_strm_info.imp_bitrate, 0);
    EXPECT_EQ(info.get_strm_info.inp_dec_frame, cap.count());
}

} // namespace
