// The AI stream's pieces that need no network: CRC table, pasting, output blocks, stills and
// the pacing controller.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "ai_decode.h"

namespace {

// The ordinary CRC-8 table of polynomial 0x07.
uint8_t poly07(int row) {
    // This is the MSB-first table row: each of 8 steps shifts left and XORs 0x07 when the top bit
    // was set. Row 1 reaches 0x80 after seven shifts, and the eighth gives (0x100 truncated to 0)
    // ^ 0x07 = 0x07.
    uint8_t c = (uint8_t)row;
    for (int k = 0; k < 8; k++)
        c = (uint8_t)((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    return c;
}

// The first 0xA0 rows must equal the generated polynomial rows exactly.
TEST(AiCrc8, TableFollowsPoly07BelowA0AndItsOwnValuesAbove) {
    for (int i = 0; i < 0xA0; i++)
        ASSERT_EQ(crc8_table[i], poly07(i)) << i;
    // Rows A0-FF are this stream's own: every row against its listed values.
    const uint8_t rows[6][16] = {
        {0xF0, 0xF7, 0xFE, 0xF9, 0xEC, 0xEB, 0xE2, 0xE5, 0x88, 0x8F, 0x86, 0x81, 0x94, 0x93, 0x9A,
         0x9D},
        {0xA8, 0xAF, 0xA6, 0xA1, 0xB4, 0xB3, 0xBA, 0xBD, 0x78, 0x7F, 0x76, 0x71, 0x64, 0x63, 0x6A,
         0x6D},
        {0x58, 0x5F, 0x56, 0x51, 0x44, 0x43, 0x4A, 0x4D, 0x30, 0x37, 0x3E, 0x39, 0x2C, 0x2B, 0x22,
         0x25},
        {0x10, 0x17, 0x1E, 0x19, 0x0C, 0x0B, 0x02, 0x05, 0x60, 0x67, 0x6E, 0x69, 0x7C, 0x7B, 0x72,
         0x75},
        {0x48, 0x4F, 0x46, 0x41, 0x54, 0x53, 0x5A, 0x5D, 0xE0, 0xE7, 0xEE, 0xE9, 0xFC, 0xFB, 0xF2,
         0xF5},
        {0xD8, 0xDF, 0xD6, 0xD1, 0xC4, 0xC3, 0xCA, 0xCD, 0x90, 0x97, 0x9E, 0x99, 0x8C, 0x8B, 0x82,
         0x85},
    };
    // differ counts the upper rows that differ from the generated values; requiring at least one
    // shows the table is not simply the generated one.
    int differ = 0;
    for (int r = 0; r < 6; r++)
        for (int c = 0; c < 16; c++) {
            int i = 0xA0 + 16 * r + c;
            ASSERT_EQ(crc8_table[i], rows[r][c]) << i;
            differ += crc8_table[i] != poly07(i);
        }
    EXPECT_GT(differ, 0);
    // No final inversion, start 0.
    const uint8_t one[] = {0x01};
    // With start 0 and no final inversion, one byte 0x01 gives table row 1, 0x07, and length 0
    // returns the start value unchanged.
    EXPECT_EQ(crc8(one, 1), 0x07);
    EXPECT_EQ(crc8(one, 0), 0x00);
}

// --- pasting ---

struct Frames {
    // bg is filled with 10; each obj pixel holds its own x in red, its y in green and 200 in blue.
    // The sizes used here are at most 64 by 48, so the coordinates fit in a byte.
    int W, H;
    std::vector<uint8_t> bg, obj;
    Frames(int w, int h) : W(w), H(h), bg((size_t)w * h * 3, 10), obj((size_t)w * h * 3, 0) {
        // Each object pixel tells where it is: red = x, green = y.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t *p = &obj[3 * ((size_t)y * w + x)];
                p[0] = (uint8_t)x;
                p[1] = (uint8_t)y;
                p[2] = 200;
            }
    }
    // This returns the RGB triple at (x, y) in bg, stored row-major at 3 bytes per pixel.
    const uint8_t *at(int x, int y) const { return &bg[3 * ((size_t)y * W + x)]; }
    // This is true only while every bg byte still holds 10.
    bool untouched() const {
        for (uint8_t v : bg)
            if (v != 10)
                return false;
        return true;
    }
};

// Every field is narrowed to int16_t; the values used in these tests fit.
object_box_t box(int x, int y, int w, int h, int sw, int sh) {
    object_box_t b = {};
    b.x = (int16_t)x;
    b.y = (int16_t)y;
    b.w = (int16_t)w;
    b.h = (int16_t)h;
    b.scale_w = (int16_t)sw;
    b.scale_h = (int16_t)sh;
    return b;
}

TEST(AiPaste, StretchesThePatchBackAndLeavesItsRing) {
    Frames f(64, 48);
    // Drawn at half size at (10, 8): 10 x 6 in the object picture, 20 x 12 in the frame.
    ASSERT_TRUE(ai_paste_box(box(10, 8, 20, 12, 10, 6), f.bg.data(), f.obj.data(), 64, 48));
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) {
            const uint8_t *p = f.at(x, y);
            // Here x runs from 11 to 28, 18 columns (w - 2), and y from 9 to 18, 10 rows (h - 2).
            bool inner = x >= 11 && x <= 28 && y >= 9 && y <= 18; // w - 2 by h - 2 from (x+1, y+1)
            if (!inner) {
                // Only blue is checked outside, because every object pixel carries blue 200, so
                // any pixel copied there would show.
                ASSERT_EQ(p[2], 10) << x << "," << y;
                continue;
            }
            // With scale 10/20 = 0.5, pixel x = 28 gives c = 17, so red is 10 + 8 + 1 = 19; y = 18
            // gives r = 9, so green is 8 + 4 + 1 = 13.
            int c = x - 11, r = y - 9;
            ASSERT_EQ(p[0], 10 + (int)(c * 0.5f) + 1) << x << "," << y;
            ASSERT_EQ(p[1], 8 + (int)(r * 0.5f) + 1) << x << "," << y;
        }
}

TEST(AiPaste, RejectsOrClipsAsTheBoxLies) {
    // accepted is the expected return value and changes says whether bg may be altered.
    struct Case {
        const char *what;
        object_box_t b;
        bool accepted;
        bool changes;
    };
    const int W = 40, H = 30;
    // A width or height of 2 leaves an interior of 0, and x = W is accepted while W + 1 is
    // refused, marking the exact boundary.
    const Case cases[] = {
        {"w of 2 copies no pixel", box(5, 5, 2, 10, 2, 10), true, false},
        {"h of 2 copies no pixel", box(5, 5, 10, 2, 10, 2), true, false},
        {"x = W is accepted, nothing lies inside", box(W, 5, 10, 10, 10, 10), true, false},
        {"x past W", box(W + 1, 5, 10, 10, 10, 10), false, false},
        {"y past H", box(5, H + 1, 10, 10, 10, 10), false, false},
        {"w past W", box(0, 0, W + 1, 10, 10, 10), false, false},
        {"negative x", box(-1, 5, 10, 10, 10, 10), false, false},
        {"empty", box(5, 5, 0, 10, 10, 10), false, false},
        {"crosses the right and bottom edges", box(W - 8, H - 6, 30, 25, 60, 50), true, true},
        {"source beyond the frame", box(0, 0, 20, 20, 200, 200), true, true},
    };
    for (const Case &c : cases) {
        Frames f(W, H); // exact-size buffers: any overrun is reported by the sanitizer
        // Each case checks both the return value and whether any background byte changed.
        EXPECT_EQ(ai_paste_box(c.b, f.bg.data(), f.obj.data(), W, H), c.accepted) << c.what;
        EXPECT_EQ(!f.untouched(), c.changes) << c.what;
    }
}

// --- output blocks ---

TEST(AiFrameBlock, IsAnRgbFrameWithItsOwnPlaneAndCopiesDeeply) {
    // The ramp has 105 bytes, so every value i fits in a byte unchanged.
    std::vector<uint8_t> rgb(7 * 5 * 3);
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = (uint8_t)i;
    block_t *b = ai_frame_block(rgb.data(), 7, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->fmt, 2u);
    EXPECT_EQ(b->width, 7u);
    EXPECT_EQ(b->height, 5u);
    EXPECT_EQ(b->i_pts, 0u);
    // p_buffer holds an AVFrame, and linesize 21 is 7 * 3, so rows carry no padding.
    const AVFrame *f = reinterpret_cast<const AVFrame *>(b->p_buffer);
    EXPECT_EQ(f->format, AV_PIX_FMT_RGB24);
    EXPECT_EQ(f->linesize[0], 21);
    block_t *copy = deep_copy_tx_block(b);
    // Releasing the original before the copy is read means the copy's bytes must come from a plane
    // of its own.
    release_tx_block(b); // the copy owns its plane
    ASSERT_NE(copy, nullptr);
    const AVFrame *g = reinterpret_cast<const AVFrame *>(copy->p_buffer);
    EXPECT_NE(g->data[0], nullptr);
    // One memcmp over all 105 bytes works because the rows carry no padding.
    EXPECT_EQ(0, memcmp(g->data[0], rgb.data(), rgb.size()));
    release_tx_block(copy);
}

// --- stills ---

struct StillResult {
    // last stays -1 until the callback first runs.
    int calls = 0, last = -1;
};

void still_done(void *param, int success) {
    StillResult *r = static_cast<StillResult *>(param);
    r->calls++;
    r->last = success;
}

class AiStills : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
        char tmpl[] = "/tmp/qv_stills_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // init_ai_decoder must succeed before p_frame_data is written below.
        ASSERT_EQ(init_ai_decoder(&d, "bgv"), 0);
        // A 6 x 4 picture: left half pure red, right half pure blue.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 6; x++) {
                uint8_t *p = d.p_frame_data + 3 * (y * 6 + x);
                p[0] = x < 3 ? 255 : 0;
                p[1] = 0;
                p[2] = x < 3 ? 0 : 255;
            }
    }
    void TearDown() override {
        // The stills settings are kept apart from d, so they are cleared here so the next test
        // starts with no directory or callback.
        set_stills_param(nullptr, 0, nullptr, nullptr);
        free_ai_decoder(&d);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::vector<std::string> pngs() const {
        std::vector<std::string> out;
        cv::glob(dir + "/*.png", out);
        return out;
    }
    std::string dir;
    // Value-initialisation zeroes every field until SetUp fills d.
    decode_params_t d{};
    StillResult result;
};

TEST_F(AiStills, NamesCarryModeAndSize) {
    // The name is "frame_", the stamp, the mode word and WxH; mode 1 is regular, 2 average, and 0
    // or 7 both give unknown.
    EXPECT_EQ(ai_still_name("2024-03-07_14-05-09", 1, 1920, 1080),
              "frame_2024-03-07_14-05-09_regular_1920x1080.png");
    EXPECT_EQ(ai_still_name("d", 2, 6, 4), "frame_d_average_6x4.png");
    EXPECT_EQ(ai_still_name("d", 7, 6, 4), "frame_d_unknown_6x4.png");
    EXPECT_EQ(ai_still_name("d", 0, 6, 4), "frame_d_unknown_6x4.png");
    const std::string now = getCurrentDateTime();
    // The stamp is 19 characters in the same shape as the one above: '-' at 4, '_' at 10 and '-'
    // at 13.
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], '_');
    EXPECT_EQ(now[13], '-');
}

TEST_F(AiStills, WritesPngInTrueColoursAndReportsIt) {
    // Mode 2 must put _average_ in the file name.
    set_stills_param(dir.c_str(), 2, still_done, &result);
    ASSERT_TRUE(saveStillsToFile(&d, 6, 4));
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.last, 1);
    std::vector<std::string> files = pngs();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_average_6x4.png"), std::string::npos) << files[0];
    // Pixel (row 1, column 0) lies in the red half and column 5 in the blue half; reading them
    // back as BGR shows the channels were not swapped on writing.
    cv::Mat png = cv::imread(files[0], cv::IMREAD_COLOR); // BGR
    ASSERT_EQ(png.cols, 6);
    ASSERT_EQ(png.rows, 4);
    EXPECT_EQ(png.at<cv::Vec3b>(1, 0), cv::Vec3b(0, 0, 255)); // red
    EXPECT_EQ(png.at<cv::Vec3b>(1, 5), cv::Vec3b(255, 0, 0)); // blue
}

TEST_F(AiStills, FailuresReportZeroAndWriteNothing) {
    // No directory set.
    set_stills_param(nullptr, 1, still_done, &result);
    // Without a directory the save fails and the callback reports 0; result.calls is then 1.
    EXPECT_FALSE(saveStillsToFile(&d, 6, 4));
    EXPECT_EQ(result.last, 0);
    // A directory that cannot be written (a path under a regular file fails even for root).
    std::string file = dir + "/plain";
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    std::string under = file + "/sub";
    set_stills_param(under.c_str(), 1, still_done, &result);
    EXPECT_FALSE(saveStillsToFile(&d, 6, 4));
    // Each failure calls the callback exactly once.
    EXPECT_EQ(result.calls, 2);
    EXPECT_EQ(result.last, 0);
    // No picture buffer.
    decode_params_t empty{};
    set_stills_param(dir.c_str(), 1, still_done, &result);
    EXPECT_FALSE(saveStillsToFile(&empty, 6, 4));
    EXPECT_EQ(result.calls, 3);
    EXPECT_EQ(result.last, 0);
    // None of the three failures left a PNG behind.
    EXPECT_TRUE(pngs().empty());
    // Without a callback nothing is called.
    set_stills_param(dir.c_str(), 1, nullptr, nullptr);
    // The save succeeds, and calls stays 3, showing the old callback was dropped.
    EXPECT_TRUE(saveStillsToFile(&d, 6, 4));
    EXPECT_EQ(result.calls, 3);
}

// --- pacing ---

TEST(AiPid, HoldsTheQueueNearItsTarget) {
    // Each state is fresh, so each first call starts from a clean state.
    ai_pid_t at_target;
    // A queue of 45 sits at the target and gives the plain interval of 1000/30 ms.
    EXPECT_NEAR(ai_pid_delay_ms(&at_target, 45), 1000.0 / 30.0, 0.01);
    ai_pid_t empty;
    EXPECT_NEAR(ai_pid_delay_ms(&empty, 0), 160.0, 1.0); // 33.3 + 45 + 0.9 + 81
    ai_pid_t full;
    double d = 0;
    // Repeated calls with a queue of 100 drive the delay down to its floor of 5 ms.
    for (int i = 0; i < 3; i++)
        d = ai_pid_delay_ms(&full, 100);
    EXPECT_EQ(d, 5.0);
    // An empty queue: the integral grows until the delay reaches its ceiling, and stays.
    ai_pid_t starved;
    // After 50 empty calls the accumulated term has raised the delay to about 123.3 ms.
    for (int i = 0; i < 50; i++)
        d = ai_pid_delay_ms(&starved, 0);
    EXPECT_NEAR(d, 123.3, 0.1);
    for (int i = 0; i < 100; i++)
        d = ai_pid_delay_ms(&starved, 0);
    // After 100 more calls the delay is held at its 200 ms ceiling.
    EXPECT_EQ(d, 200.0);
}

} // namespace
