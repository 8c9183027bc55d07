// The window display on a private X server: pictures drawn into a real X window and read back
// from the server, fit and full modes, the open options that size the window, the blinking
// frame, drawing switched off, and the stabilisers in the display path.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <SDL2/SDL.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ai_tx.h"
#include "live_fixture.h"
#include "oslite.h"
#include "x11_fixture.h"

using namespace livetest;

namespace {

// The X server must exist before the first play handle starts SDL's video.
class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(xvfb_.start()) << "Xvfb did not start"; }
    void TearDown() override { xvfb_.stop(); }

  private:
    qvtest::Xvfb xvfb_;
};

const ::testing::Environment *const g_xvfb =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

constexpr int kFirstPictureMs = 20000;
constexpr int kPicW = 320, kPicH = 240;

// A still quadrant picture sent over UDP in real time for as long as the test runs.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = qvtest::free_udp_port();
        sender_ = qvtest::Process(quadrant_argv(kPicW, kPicH, 25, qvtest::udp_url(port_), true, 0),
                                  dir_.file("s.log"));
        ASSERT_TRUE(sender_.started());
    }
    streaming_setup_t input() const { return udp_input(port_); }
    // True when the window shows the quadrants at the centres of the given area.
    bool window_shows_quadrants(qvtest::TestWindow &w, int width, int height) {
        return colour_distance(w.pixel(width / 4, height / 4), kTopLeft) < 60 &&
               colour_distance(w.pixel(3 * width / 4, height / 4), kTopRight) < 60 &&
               colour_distance(w.pixel(width / 4, 3 * height / 4), kBottomLeft) < 60;
    }
    bool wait_window_quadrants(qvtest::TestWindow &w, int width, int height, int ms = 5000) {
        return qvtest::wait_until([&] { return window_shows_quadrants(w, width, height); }, ms, 50);
    }

    qvtest::TempDir dir_;
    int port_ = 0;
    qvtest::Process sender_;
};

TEST_F(WindowTest, ShowsTheSentPictureAndKeepsTheCallersWindow) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 480));
    Capture cap;
    {
        Handle h(&cap, win.handle());
        ASSERT_EQ(h.play(input()), 0);
        ASSERT_TRUE(wait_pictures(cap, 10, kFirstPictureMs))
            << qvtest::read_text(dir_.file("s.log"));
        EXPECT_TRUE(wait_window_quadrants(win, 640, 480));
        {
            std::lock_guard<std::mutex> lock(cap.mu);
            EXPECT_EQ(cap.format, 27u); // ABGR, the texture's bytes
            EXPECT_EQ(cap.width, 640);
            EXPECT_EQ(cap.height, 480);
            EXPECT_GE(cap.pitch, 640 * 4);
        }
        EXPECT_TRUE(shows_quadrants(cap));

        // A second start on the same handle draws again.
        h.q()->Quorvex_stop(h.h(), 4);
        EXPECT_TRUE(win.alive());
        win.clear();
        EXPECT_EQ(win.pixel(160, 120), 0u);
        ASSERT_EQ(h.play(input()), 0);
        EXPECT_TRUE(wait_window_quadrants(win, 640, 480, kFirstPictureMs));
    }
    EXPECT_TRUE(win.alive()); // closing the handle leaves the caller's window alone
}

TEST_F(WindowTest, FitModeCutsTheTextureToMultiplesOf16AndStretchesIt) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(1013, 701));
    Capture cap;
    Handle h(&cap, win.handle());
    h.q()->Quorvex_windows_draw_mode(h.h(), e_win_mode_fit, 0);
    ASSERT_EQ(h.play(input()), 0);
    ASSERT_TRUE(wait_pictures(cap, 10, kFirstPictureMs));
    {
        std::lock_guard<std::mutex> lock(cap.mu);
        EXPECT_EQ(cap.width, 1008);
        EXPECT_EQ(cap.height, 688);
    }
    EXPECT_TRUE(wait_window_quadrants(win, 1013, 701));
    // Stretched over the whole client area: the far corner shows the bottom-right quadrant.
    EXPECT_LT(colour_distance(win.pixel(1008, 696), kTopLeft), 60);
}

TEST_F(WindowTest, FullModeKeepsThePictureSizeWhenTheWindowIsResized) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 480));
    Capture cap;
    Handle h(&cap, win.handle());
    h.q()->Quorvex_windows_draw_mode(h.h(), e_win_mode_full, 0);
    ASSERT_EQ(h.play(input()), 0);
    ASSERT_TRUE(wait_pictures(cap, 10, kFirstPictureMs));
    win.resize(800, 600);
    int n = cap.count();
    ASSERT_TRUE(wait_pictures(cap, n + 10, 5000));
    std::lock_guard<std::mutex> lock(cap.mu);
    EXPECT_EQ(cap.width, kPicW);
    EXPECT_EQ(cap.height, kPicH);
}

TEST(WindowOpen, SizeFromWindowOptionRoundsThePictureAndShrinksTheWindow) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 480));
    Capture cap;
    Handle h(&cap, win.handle(), QUORVEX_FLAG_SIZE_FROM_WINDOW);
    int w = 0, hh = 0;
    win.size(&w, &hh);
    EXPECT_EQ(w, 647);
    EXPECT_EQ(hh, 487);
}

TEST(WindowOpen, FixedSizeOptionSizesTheWindow) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 480));
    Capture cap;
    quorvex_t *q = quorvex_get_handle();
    quorvex_setup_t setup = {};
    setup.flags = QUORVEX_FLAG_FIXED_SIZE;
    setup.hwnd = win.handle();
    setup.width = 400;
    setup.height = 300;
    quorvex_handle_t h = 0;
    q->Quorvex_open(setup, &h);
    int w = 0, hh = 0;
    win.size(&w, &hh);
    EXPECT_EQ(w, 399);
    EXPECT_EQ(hh, 299);
    q->Quorvex_close(h);
}

TEST_F(WindowTest, BlinkingFrameFollowsItsPeriodPhaseAndColour) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 480));
    Capture cap;
    Handle h(&cap, win.handle());
    ASSERT_EQ(h.play(input()), 0);
    ASSERT_TRUE(wait_pictures(cap, 10, kFirstPictureMs));
    ASSERT_TRUE(wait_window_quadrants(win, 640, 480));
    const unsigned long frame_colour = 0x0080FF; // rgb 0xFF8000: red in the low byte is 0x00
    h.q()->Quorvex_draw_blink(h.h(), 3000, 500, 0xFF8000);
    struct Sample {
        unsigned t;
        bool on;
    };
    std::vector<Sample> samples;
    unsigned t0 = OS_GetKHClock();
    while (OS_GetKHClock() - t0 < 4500) {
        bool on = colour_distance(win.pixel(1, 1), frame_colour) < 50;
        samples.push_back({OS_GetKHClock() - t0, on});
        OS_MSleep(20);
    }
    // On, off and on again within the period; never after it.
    int phase_changes = 0;
    unsigned first_on = 0, last_on = 0;
    bool seen_on = false;
    for (size_t i = 0; i < samples.size(); i++) {
        if (samples[i].on) {
            if (!seen_on)
                first_on = samples[i].t;
            seen_on = true;
            last_on = samples[i].t;
        }
        if (i > 0 && samples[i].on != samples[i - 1].on && seen_on)
            phase_changes++;
    }
    ASSERT_TRUE(seen_on);
    EXPECT_GE(phase_changes, 3);
    EXPECT_LT(last_on - first_on, 3300u);
    // The frame sits at the edge only: the picture inside is untouched.
    EXPECT_TRUE(window_shows_quadrants(win, 640, 480));
}

TEST_F(WindowTest, NoWindowCopyFlagDrawsNothingButCallsTheOverlay) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 480));
    Capture cap;
    Handle h(&cap, win.handle(), QUORVEX_FLAG_NO_WINDOW_COPY);
    ASSERT_EQ(h.play(input()), 0);
    ASSERT_TRUE(wait_pictures(cap, 25, kFirstPictureMs));
    EXPECT_TRUE(shows_quadrants(cap));
    EXPECT_EQ(win.pixel(160, 120), 0u);
    EXPECT_EQ(win.pixel(480, 360), 0u);
}

// A still picture full of detail (colour bars, a gradient, text) at a size that is no multiple
// of 16, for the path that draws the decoder's planes without converting them. Run with the
// renderer the engine picks (on a machine without graphics hardware SDL's software renderer)
// and with SDL's GL renderer named through its hint.
class YuvWindowTest : public ::testing::TestWithParam<std::string> {
  protected:
    static constexpr int kW = 330, kH = 250;
    void TearDown() override { SDL_ResetHint(SDL_HINT_RENDER_DRIVER); }
    void SetUp() override {
        if (!GetParam().empty())
            SDL_SetHint(SDL_HINT_RENDER_DRIVER, GetParam().c_str());
        port_ = qvtest::free_udp_port();
        sender_ =
            qvtest::Process(lavfi_udp_argv("testsrc2=s=" + std::to_string(kW) + "x" +
                                               std::to_string(kH) + ":r=25,loop=loop=-1:size=1",
                                           qvtest::udp_url(port_)),
                            dir_.file("s.log"));
        ASSERT_TRUE(sender_.started());
    }
    // The decoded picture as the RGBA path hands it to the callback: full mode, its own size.
    bool take_reference(Handle &h, Capture &cap) {
        h.q()->Quorvex_windows_draw_mode(h.h(), e_win_mode_full, 0);
        if (h.play(udp_input(port_)) != 0 || !wait_pictures(cap, 10, kFirstPictureMs))
            return false;
        std::lock_guard<std::mutex> lock(cap.mu);
        if (cap.width != kW || cap.height != kH || cap.format != 27)
            return false;
        ref_.resize((size_t)kW * kH);
        for (size_t i = 0; i < ref_.size(); i++) {
            const unsigned char *px = &cap.last[i * 4]; // A, B, G, R
            ref_[i] = ((unsigned long)px[3] << 16) | (px[2] << 8) | px[1];
        }
        return true;
    }
    // Share of window pixels that differ from the reference stretched over the window (nearest
    // pixel) by more than 48 in some channel. Scaling and coding move edges a little; a wrong
    // plane, stride, size or colour matrix moves most of the picture.
    double far_share(qvtest::TestWindow &win) {
        int ww = 0, wh = 0;
        std::vector<unsigned long> img = win.image(&ww, &wh);
        if (img.empty())
            return 1.0;
        size_t far = 0;
        for (int y = 0; y < wh; y++)
            for (int x = 0; x < ww; x++) {
                int rx = (int)(((double)x + 0.5) * kW / ww),
                    ry = (int)(((double)y + 0.5) * kH / wh);
                if (colour_distance(img[(size_t)y * ww + x], ref_[(size_t)ry * kW + rx]) > 48)
                    far++;
            }
        return (double)far / (double)img.size();
    }
    // Stretching blends the noisy squares and sharp edges with their neighbours: a looser limit.
    bool wait_match(qvtest::TestWindow &win, double *share, double limit = 0.03) {
        return qvtest::wait_until([&] { return (*share = far_share(win)) < limit; }, 5000, 50);
    }

    qvtest::TempDir dir_;
    int port_ = 0;
    qvtest::Process sender_;
    std::vector<unsigned long> ref_;
};

TEST_P(YuvWindowTest, PlanesDrawnWithoutACallbackMatchTheDecodedPicture) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(kW, kH));
    Capture cap;
    Handle h(&cap, win.handle());
    ASSERT_TRUE(take_reference(h, cap)) << qvtest::read_text(dir_.file("s.log"));
    double share = 1;
    EXPECT_TRUE(wait_match(win, &share)) << "RGBA path: " << share;

    h.q()->Quorvex_register_user_overlay(h.h(), nullptr, nullptr);
    int calls = cap.count();
    int shown = h.info().get_strm_info.inp_disp_frames;
    win.clear();
    EXPECT_TRUE(wait_match(win, &share)) << "YUV path: " << share;
    EXPECT_TRUE(qvtest::wait_until(
        [&] { return h.info().get_strm_info.inp_disp_frames >= shown + 10; }, 5000, 20));
    EXPECT_EQ(cap.count(), calls);

    // A callback registered again gets the RGBA picture again.
    h.q()->Quorvex_register_user_overlay(h.h(), on_overlay, &cap);
    ASSERT_TRUE(wait_pictures(cap, calls + 5, 5000));
    std::lock_guard<std::mutex> lock(cap.mu);
    EXPECT_EQ(cap.width, kW);
    EXPECT_EQ(cap.height, kH);
}

TEST_P(YuvWindowTest, PlanesAreStretchedOverTheWindowAndFollowItsSize) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(kW, kH));
    Capture cap;
    Handle h(&cap, win.handle());
    ASSERT_TRUE(take_reference(h, cap)) << qvtest::read_text(dir_.file("s.log"));
    h.q()->Quorvex_register_user_overlay(h.h(), nullptr, nullptr);
    double share = 1;
    for (int mode : {e_win_mode_fit, e_win_mode_full}) {
        h.q()->Quorvex_windows_draw_mode(h.h(), mode, 0);
        win.resize(1013, 701);
        EXPECT_TRUE(wait_match(win, &share, 0.06)) << "mode " << mode << ", 1013x701: " << share;
        win.resize(401, 607);
        EXPECT_TRUE(wait_match(win, &share, 0.06)) << "mode " << mode << ", 401x607: " << share;
    }
}

INSTANTIATE_TEST_SUITE_P(Renderers, YuvWindowTest, ::testing::Values("", "opengl"),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                             return i.param.empty() ? std::string("Chosen") : i.param;
                         });

class WindowStabilizer : public WindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(WindowStabilizer, StabilisedPicturesAreDrawn) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 480));
    Capture cap;
    Handle h(&cap, win.handle());
    h.q()->Quorvex_set_stabilizer(h.h(), stabilizer_params_t{GetParam()});
    ASSERT_EQ(h.play(input()), 0);
    ASSERT_TRUE(wait_pictures(cap, 10, kFirstPictureMs));
    // A still picture: the correction stays near nothing, and the cropped, rescaled picture
    // still shows the quadrants.
    EXPECT_TRUE(wait_window_quadrants(win, 640, 480));
    EXPECT_TRUE(shows_quadrants(cap));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, WindowStabilizer, ::testing::Values(1, 2));

// A detailed picture shaken by up to 40 pixels from one picture to the next, 1280x720: motion is
// measured on reduced luma; without a callback the planes are warped in the window's YUV path,
// with one the RGBA picture is warped into the texture.
struct ShakeCase {
    int algorithm;
    bool callback;
};

std::ostream &operator<<(std::ostream &os, const ShakeCase &c) {
    return os << "algorithm " << c.algorithm << (c.callback ? ", RGBA path" : ", YUV path");
}

class ShakenWindow : public ::testing::TestWithParam<ShakeCase> {
  protected:
    void SetUp() override {
        port_ = qvtest::free_udp_port();
        sender_ = qvtest::Process(
            lavfi_udp_argv("testsrc2=s=1400x800:r=25,loop=loop=-1:size=1,crop=w=1280:h=720:"
                           "x='60+40*sin(n*2.1)*cos(n*0.7)':y='40+25*sin(n*1.3+1)'",
                           qvtest::udp_url(port_)),
            dir_.file("s.log"));
        ASSERT_TRUE(sender_.started());
    }
    // Mean jump (pixels) of the window's picture between successive read-backs, by phase
    // correlation of their middles: the shake from picture to picture, which a stabiliser takes
    // out while the slow drift of the smoothed path stays.
    double jumps_on_glass(qvtest::TestWindow &win) {
        cv::Mat last;
        double sum = 0;
        int n = 0;
        for (int i = 0; i < 40; i++) {
            int w = 0, h = 0;
            std::vector<unsigned long> img = win.image(&w, &h);
            if (img.empty())
                continue;
            cv::Mat gray(h, w, CV_64F);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    unsigned long v = img[(size_t)y * w + x];
                    gray.at<double>(y, x) =
                        (double)(((v >> 16) & 0xFF) + ((v >> 8) & 0xFF) + (v & 0xFF));
                }
            cv::Mat mid = gray(cv::Rect(w / 4, h / 4, w / 2, h / 2)).clone();
            if (!last.empty()) {
                cv::Point2d d = cv::phaseCorrelate(last, mid);
                sum += std::sqrt(d.dot(d));
                n++;
            }
            last = mid;
            OS_MSleep(50);
        }
        return n > 0 ? sum / n : 0;
    }

    qvtest::TempDir dir_;
    int port_ = 0;
    qvtest::Process sender_;
};

TEST_P(ShakenWindow, StabilisedPictureStandsStillerOnTheGlass) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 360)); // half size: the shake halves on the glass
    Capture cap;
    Handle h(&cap, win.handle());
    if (!GetParam().callback)
        h.q()->Quorvex_register_user_overlay(h.h(), nullptr, nullptr);
    auto shown = [&] { return h.info().get_strm_info.inp_disp_frames; };
    ASSERT_EQ(h.play(udp_input(port_)), 0);
    ASSERT_TRUE(qvtest::wait_until([&] { return shown() >= 10; }, kFirstPictureMs, 20))
        << qvtest::read_text(dir_.file("s.log"));
    double plain = jumps_on_glass(win);

    h.q()->Quorvex_set_stabilizer(h.h(), stabilizer_params_t{GetParam().algorithm});
    ASSERT_EQ(h.play(udp_input(port_)), 0);
    ASSERT_TRUE(qvtest::wait_until([&] { return shown() >= 25; }, kFirstPictureMs, 20));
    double steadied = jumps_on_glass(win);
    EXPECT_GT(plain, 4.0); // the shake reaches the glass without a stabiliser
    EXPECT_LT(steadied, 0.5 * plain) << "without " << plain << ", with " << steadied;
}

INSTANTIATE_TEST_SUITE_P(Algorithms, ShakenWindow,
                         ::testing::Values(ShakeCase{1, false}, ShakeCase{2, true}));

// Pictures larger than the stabiliser's first scratch buffer (17 MB in RGBA) are stabilised
// and drawn, not left black.
TEST(WindowLargeStabilized, PictureAboveTheScratchSizeIsDrawn) {
    int port = qvtest::free_udp_port();
    qvtest::TempDir dir;
    qvtest::Process sender(quadrant_argv(2560, 1664, 5, qvtest::udp_url(port), true, 0),
                           dir.file("s.log"));
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 480));
    Capture cap;
    Handle h(&cap, win.handle());
    h.q()->Quorvex_set_stabilizer(h.h(), stabilizer_params_t{1});
    ASSERT_EQ(h.play(udp_input(port)), 0);
    ASSERT_TRUE(wait_pictures(cap, 3, kFirstPictureMs)) << qvtest::read_text(dir.file("s.log"));
    bool drawn = qvtest::wait_until(
        [&] {
            return colour_distance(win.pixel(640 / 4, 480 / 4), kTopLeft) < 60 &&
                   colour_distance(win.pixel(3 * 640 / 4, 480 / 4), kTopRight) < 60 &&
                   colour_distance(win.pixel(640 / 4, 3 * 480 / 4), kBottomLeft) < 60;
        },
        10000, 50);
    EXPECT_TRUE(drawn);
}

} // namespace

#include "split_tx.h"

namespace {

// The frame number a slice's bar code shows on the glass (-1 when a bar is unclear).
int glass_bars(qvtest::TestWindow &w, const split_tx::Box &b) {
    const int bar = b.w / split_tx::kBars;
    int n = 0;
    for (int k = 0; k < split_tx::kBars; k++) {
        const int r = (int)(w.pixel(b.x + k * bar + bar / 2, b.y + split_tx::kBarRows / 2) >> 16);
        if (r > 96 && r < 160)
            return -1;
        n |= (r >= 160 ? 1 : 0) << k;
    }
    return n;
}

// Split reception into a window with no overlay callback: the composed frame is drawn, both
// slices of one frame side by side.
TEST(SplitWindow, ComposedFrameIsDrawnWithoutACallback) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(kPicW, kPicH));
    Capture cap;
    Handle h(&cap, win.handle());
    h.q()->Quorvex_register_user_overlay(h.h(), nullptr, nullptr);
    streaming_setup_t s = {};
    s.protocol = Protocol_Split;
    s.port = qvtest::free_udp_port();
    ASSERT_EQ(h.play(s), 0);
    split_tx::Layout l;
    l.width = kPicW;
    l.height = kPicH;
    l.boxes = {{0, 0, 160, 240, 0, 0, 160, 256}, {160, 0, 160, 240, 160, 0, 160, 256}};
    split_tx::Sender tx(s.port);
    ASSERT_TRUE(tx.set_layout(l));
    int left = -1, right = -1;
    for (int n = 0; n < 150 && !(left > 0 && left == right); n++) {
        tx.send_config();
        ASSERT_TRUE(tx.send_frame(n));
        qvtest::wait_until([] { return false; }, 20, 20); // about 50 frames a second
        left = glass_bars(win, l.boxes[0]);
        right = glass_bars(win, l.boxes[1]);
    }
    EXPECT_GT(left, 0);
    EXPECT_EQ(left, right);
    EXPECT_EQ(cap.count(), 0) << "no callback was registered";
    EXPECT_GT(h.info().get_strm_info.inp_disp_frames, 0);
}

// The AI stream into a window: the rebuilt frames are drawn, objects pasted on the background.
TEST(AiWindow, RebuiltFramesAreDrawn) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(kPicW, kPicH));
    Capture cap;
    Handle h(&cap, win.handle());
    streaming_setup_t s = {};
    s.protocol = Protocol_RAW_H265;
    s.port = qvtest::free_udp_port();
    ASSERT_EQ(h.play(s), 0);
    ASSERT_TRUE(qvtest::wait_udp_bound(s.port, 10000));
    ai_tx::StreamConfig c;
    c.scene.width = kPicW;
    c.scene.height = kPicH;
    c.scene.objects = 3;
    ai_tx::Stream st(c);
    ASSERT_TRUE(st.ok());
    const std::vector<ai_tx::Out> outs =
        st.encode(30, [](int n) { return ai_tx::default_step(n, 10); });
    ai_tx::UdpSender tx(s.port);
    ai_tx::Chopper chop(2);
    ai_tx::send_timed(tx, outs, ai_tx::Pacing(), chop);
    // The last frame stays on the window (repeated while nothing new comes).
    const ai_tx::Prediction &last = outs.back().prediction;
    ASSERT_TRUE(last.shows);
    int objects = 0;
    for (const ai_tx::Probe &p : last.probes)
        objects += p.object;
    ASSERT_GT(objects, 0);
    auto drawn = [&] {
        for (const ai_tx::Probe &p : last.probes) {
            ai_tx::Rgb want = last.frame.pixel(p.x, p.y);
            unsigned long rgb = ((unsigned long)want.r << 16) | (want.g << 8) | want.b;
            if (colour_distance(win.pixel(p.x, p.y), rgb) > 40)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(qvtest::wait_until(drawn, 10000, 50));
    EXPECT_GT(cap.count(), 0);
    {
        std::lock_guard<std::mutex> lock(cap.mu); // the display goes on repeating the frame
        EXPECT_EQ(cap.format, 27u);
    }
    EXPECT_GT(h.info().get_strm_info.inp_disp_frames, 0);
}

} // namespace

// Snapshots: the picture last shown at its decoded size, not the window's, from the drawing path
// without a callback (planes straight to the renderer) and from the frame-grab display; kept
// after reception stops; a buffer too small is refused with the size to ask again with.
struct RgbaShot {
    int rc = 0, w = 0, h = 0;
    std::vector<unsigned char> px;
    unsigned long rgb_at(int x, int y) const {
        const unsigned char *p = &px[((size_t)y * w + x) * 4];
        return ((unsigned long)p[0] << 16) | (p[1] << 8) | p[2];
    }
    bool shows_quadrants() const {
        return rc > 0 && colour_distance(rgb_at(w / 4, h / 4), kTopLeft) < 60 &&
               colour_distance(rgb_at(3 * w / 4, h / 4), kTopRight) < 60 &&
               colour_distance(rgb_at(w / 4, 3 * h / 4), kBottomLeft) < 60;
    }
};

RgbaShot take_snapshot(quorvex_handle_t h) {
    RgbaShot s;
    s.rc = quorvex_snapshot_cs(h, &s.w, &s.h, nullptr, 0);
    if (s.rc != -2)
        return s;
    s.px.resize((size_t)s.w * s.h * 4);
    s.rc = quorvex_snapshot_cs(h, &s.w, &s.h, s.px.data(), (int)s.px.size());
    return s;
}

TEST_F(WindowTest, SnapshotIsTheLastPictureShownAtItsDecodedSize) {
    qvtest::TestWindow win;
    ASSERT_TRUE(win.create(640, 480));
    for (void *window : {static_cast<void *>(win.handle()), static_cast<void *>(nullptr)}) {
        SCOPED_TRACE(window ? "window" : "no window");
        quorvex_t *q = quorvex_get_handle();
        quorvex_setup_t setup = {};
        setup.hwnd = window;
        quorvex_handle_t h = 0;
        ASSERT_EQ(q->Quorvex_open(setup, &h), 0);
        int w = -1, hgt = -1;
        unsigned char one[4];
        EXPECT_EQ(quorvex_snapshot_cs(h, &w, &hgt, one, 4), 0) << "nothing shown yet";
        EXPECT_EQ(quorvex_snapshot_cs(0, &w, &hgt, one, 4), -1);
        EXPECT_EQ(quorvex_snapshot_cs(h, nullptr, &hgt, one, 4), -1);

        q->Quorvex_set_streaming_param(h, input());
        ASSERT_EQ(q->Quorvex_start(h, 4), 0);
        RgbaShot s;
        EXPECT_TRUE(qvtest::wait_until(
            [&] {
                s = take_snapshot(h);
                return s.shows_quadrants();
            },
            kFirstPictureMs, 50))
            << "rc " << s.rc << " " << s.w << "x" << s.h;
        EXPECT_EQ(s.rc, kPicW * kPicH * 4);
        EXPECT_EQ(s.w, kPicW);
        EXPECT_EQ(s.h, kPicH);

        unsigned char small[16];
        w = hgt = 0;
        EXPECT_EQ(quorvex_snapshot_cs(h, &w, &hgt, small, sizeof(small)), -2);
        EXPECT_EQ(w, kPicW);
        EXPECT_EQ(hgt, kPicH);

        q->Quorvex_stop(h, 4);
        EXPECT_TRUE(take_snapshot(h).shows_quadrants()) << "the last picture stays after a stop";
        q->Quorvex_close(h);
    }
}
