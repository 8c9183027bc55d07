// The split engine's configuration check and the parameter-set search of a slice's picture.
#include <gtest/gtest.h>

#include <vector>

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
