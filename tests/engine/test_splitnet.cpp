// The split transport's datagram checks and the reassembly of pictures from fragments.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "crc16lib.h"
#include "splitnet.h"

namespace {

// A datagram: header fields, the CRC written as the sender does, and `payload`.
struct Datagram {
    // Value-initialised, so every field a test leaves alone (magic, hdr_size, codec_type, reseved)
    // goes out as zero.
    frame_param_t h = {};
    std::vector<uint8_t> payload;

    // Lays the header out byte by byte with 16-bit fields little-endian, then appends the payload.
    // Bytes 12-13 stay zero until the CRC is written last, so the CRC covers the header with its
    // own field zeroed; any field written after the CRC would not be covered by it.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> d(kSplitHeaderSize);
        d[0] = h.magic, d[1] = h.hdr_size, d[2] = h.frame_number, d[3] = h.pic_number;
        d[4] = h.msg_type, d[5] = h.codec_type;
        auto put = [&](int at, uint16_t v) {
            d[(size_t)at] = (uint8_t)v;
            d[(size_t)at + 1] = (uint8_t)(v >> 8);
        };
        put(6, h.reseved);
        put(8, h.frag_total);
        put(10, h.frag_number);
        put(14, h.data_size);
        put(12, crc16(0, d.data(), kSplitHeaderSize));
        d.insert(d.end(), payload.begin(), payload.end());
        return d;
    }
};

// Builds one picture fragment. data_size is the payload length cut to 16 bits, and every payload
// here (at most 60000 bytes) fits.
Datagram fragment(int frame, int pic, int total, int number, std::vector<uint8_t> payload) {
    Datagram g;
    g.h.frame_number = (uint8_t)frame;
    g.h.pic_number = (uint8_t)pic;
    g.h.msg_type = MSG_TYPE_PICTURE;
    g.h.frag_total = (uint16_t)total;
    g.h.frag_number = (uint16_t)number;
    g.h.data_size = (uint16_t)payload.size();
    g.payload = std::move(payload);
    return g;
}

// The CRC the standard reflected update would give (least-significant byte first).
uint16_t crc16_lsb_first(const uint8_t *p, int len) {
    // Reflected CRC-16 with polynomial 0xA001 and start value 0, shifting right one bit at a time.
    uint16_t crc = 0;
    for (int i = 0; i < len; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

TEST(SplitHeader, CrcOverTheHeaderWithItsFieldZeroed) {
    EXPECT_EQ(crc16(0, "abc", 3), 0x82C0);
    std::vector<uint8_t> d = fragment(7, 1, 3, 0, std::vector<uint8_t>(100, 9)).bytes();
    // check_crc16 gives 1 when the stored CRC matches the header.
    EXPECT_EQ(check_crc16(d.data()), 1);
    std::vector<uint8_t> flipped = d;
    // Flips one bit in the high byte of frag_total, so the stored CRC no longer matches.
    flipped[9] ^= 0x10;
    EXPECT_EQ(check_crc16(flipped.data()), 0);
    std::vector<uint8_t> lsb = d;
    // Zeroes the CRC field before computing, as the sender does, so only the bit order differs
    // from the good datagram.
    lsb[12] = lsb[13] = 0;
    const uint16_t other = crc16_lsb_first(lsb.data(), kSplitHeaderSize);
    lsb[12] = (uint8_t)other, lsb[13] = (uint8_t)(other >> 8);
    EXPECT_EQ(check_crc16(lsb.data()), 0) << "a CRC updated least-significant byte first";
}

TEST(SplitHeader, MalformedDatagramsAreDropped) {
    frame_param_t h;
    const std::vector<uint8_t> good = fragment(7, 1, 3, 2, std::vector<uint8_t>(600, 1)).bytes();
    // The payload is 600 bytes, so the datagram is 16 + 600 bytes long.
    ASSERT_TRUE(split_parse_header(good.data(), (int)good.size(), &h));
    EXPECT_EQ(h.frame_number, 7);
    EXPECT_EQ(h.pic_number, 1);
    EXPECT_EQ(h.frag_total, 3);
    EXPECT_EQ(h.frag_number, 2);
    EXPECT_EQ(h.data_size, 600);

    // frag_total 0, and frag_number 3 of 3 whose valid numbers are 0-2. Each has a 3-byte payload,
    // giving 16 + 3 = 19 bytes.
    Datagram bad_total = fragment(7, 1, 0, 0, {1, 2, 3});
    Datagram bad_number = fragment(7, 1, 3, 3, {1, 2, 3});
    Datagram config;
    // Accepted below with frag_total 0, so the fragment checks apply only to picture messages.
    config.h.msg_type = MSG_TYPE_DATABASE; // fragment fields not used
    config.payload = std::vector<uint8_t>(44, 0);
    config.h.data_size = 44;
    std::vector<uint8_t> bad_crc = good;
    // Flips a bit of frame_number after the CRC was computed.
    bad_crc[2] ^= 1;
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int len;
        bool ok;
    } cases[] = {
        {"shorter than the header", good, 15, false},
        {"payload longer than arrived", good, (int)good.size() - 1, false},
        {"header CRC wrong", bad_crc, (int)bad_crc.size(), false},
        {"no fragments", bad_total.bytes(), 19, false},
        {"fragment number past the last", bad_number.bytes(), 19, false},
        {"configuration", config.bytes(), 60, true},
        {"more bytes than the payload", good, (int)good.size(), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(split_parse_header(c.bytes.data(), c.len, &h), c.ok) << c.name;
}

struct Picture {
    std::vector<uint8_t> data;
    int pic, frame;
    bool complete;
};

// A reassembler whose pictures land in `got`.
struct Reassembly {
    std::vector<Picture> got;
    // The lambda captures this, so a Reassembly must stay where it was built; a copy would push
    // into the old object's got. Each picture's size bytes are copied out of buf.
    split_reassembler_t r{[this](uint8_t *buf, int pic, int size, int frame, bool complete) {
        got.push_back({std::vector<uint8_t>(buf, buf + size), pic, frame, complete});
    }};
    // Hands the header struct straight to the reassembler, skipping bytes() and the CRC check.
    void send(const Datagram &g) { r.fragment(g.h, g.payload.data()); }
};

std::vector<uint8_t> filled(size_t size, uint8_t v) {
    return std::vector<uint8_t>(size, v);
}

// A 3-fragment picture (nominal 1400 bytes, the last 600) in any order: 4200 bytes, counted in
// whole fragments, the last fragment at 2800-3399; duplicates count once.
TEST(SplitReassembly, FragmentsInAnyOrderMakeOnePicture) {
    // The last two orders repeat fragments. After the four sends 0, 0, 2, 2 only two distinct
    // fragments have come, so a repeat that counted would finish the picture early.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {0, 2, 1},    {2, 0, 1},
                                                  {2, 1, 0}, {1, 1, 0, 2}, {0, 0, 2, 2, 1}};
    for (const std::vector<int> &order : orders) {
        Reassembly a;
        std::string name;
        for (size_t i = 0; i < order.size(); i++) {
            const int n = order[i];
            name += std::to_string(n) + " ";
            // Checked before each send, the last one included, so the picture may appear only
            // after the final fragment.
            EXPECT_TRUE(a.got.empty()) << name << ": handed on early";
            a.send(fragment(4, 2, 3, n, filled(n == 2 ? 600 : 1400, (uint8_t)(10 + n))));
        }
        ASSERT_EQ(a.got.size(), 1u) << name;
        const Picture &p = a.got[0];
        EXPECT_EQ(p.pic, 2);
        EXPECT_EQ(p.frame, 4);
        // 3 × 1400: the size is counted in whole nominal fragments, so bytes 3400-4199, past the
        // short last fragment, are not checked.
        ASSERT_EQ(p.data.size(), 4200u) << name;
        EXPECT_EQ(p.data[0], 10);
        EXPECT_EQ(p.data[1399], 10);
        EXPECT_EQ(p.data[1400], 11);
        EXPECT_EQ(p.data[2799], 11);
        // Fragment 2 lies at 2 × 1400 = 2800, whatever order it came in.
        EXPECT_EQ(p.data[2800], 12) << name;
        EXPECT_EQ(p.data[3399], 12) << name;
        EXPECT_TRUE(p.complete);
    }
}

// A picture that lost a fragment goes on, incomplete, when the next frame begins; a fragment of
// the frame just passed that comes late is dropped rather than cutting the new frame short.
TEST(SplitReassembly, IncompletePictureGoesOnWithTheNextFrameAndLateOnesAreDropped) {
    Reassembly a;
    a.send(fragment(9, 0, 3, 0, filled(1000, 1)));
    a.send(fragment(9, 0, 3, 2, filled(500, 3)));
    a.send(fragment(9, 1, 1, 0, filled(700, 4)));
    // Picture 1 has a single fragment, so it goes on at once while picture 0 still lacks fragment
    // 1.
    ASSERT_EQ(a.got.size(), 1u); // picture 1, whole
    EXPECT_EQ(a.got[0].pic, 1);
    // The first fragment of frame 10 pushes frame 9's picture 0 out as it is.
    a.send(fragment(10, 0, 2, 0, filled(800, 5)));
    ASSERT_EQ(a.got.size(), 2u);
    EXPECT_EQ(a.got[1].pic, 0);
    EXPECT_EQ(a.got[1].frame, 9);
    // 3 × 1000, taken from the 1000-byte fragment 0; fragment 2 sits at 2 × 1000 = 2000.
    EXPECT_EQ(a.got[1].data.size(), 3000u);
    EXPECT_EQ(a.got[1].data[2000], 3);
    EXPECT_FALSE(a.got[1].complete) << "fragment 1 never came";
    a.send(fragment(9, 0, 3, 1, filled(1000, 2))); // late
    a.send(fragment(10, 0, 2, 1, filled(300, 6)));
    // The late fragment produced no picture, and frame 10's two fragments still give 2 × 800 =
    // 1600 bytes, with fragment 1 at 800.
    ASSERT_EQ(a.got.size(), 3u);
    EXPECT_EQ(a.got[2].frame, 10);
    EXPECT_EQ(a.got[2].data.size(), 1600u);
    EXPECT_EQ(a.got[2].data[800], 6);
}

TEST(SplitReassembly, FragmentsPastTheSlotAreNeitherCopiedNorCounted) {
    Reassembly a;
    // With N = kSplitSlotBytes / 60000 whole fragments fitting the slot, fragments N to N+2 start
    // past its end.
    const int total = kSplitSlotBytes / 60000 + 3; // the last ones lie past 2 MiB
    for (int n = 0; n < total; n++)
        a.send(fragment(1, 3, total, n, filled(60000, (uint8_t)n)));
    ASSERT_EQ(a.got.size(), 1u);
    // N × 60000: the three fragments beyond the slot add neither bytes nor size.
    EXPECT_EQ(a.got[0].data.size(), (size_t)(kSplitSlotBytes / 60000) * 60000);
}

// Two pictures whose numbers share the low four bits: the second takes the slot over.
TEST(SplitReassembly, PicturesSharingASlotRestartIt) {
    Reassembly a;
    // 0x01 and 0x11 have the same low nibble, 1.
    a.send(fragment(2, 0x01, 2, 0, filled(100, 1)));
    a.send(fragment(2, 0x11, 2, 0, filled(100, 2)));
    a.send(fragment(2, 0x11, 2, 1, filled(50, 3)));
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].pic, 0x11);
    // The first picture's fragment 0 (all 1s) did not survive the restart.
    EXPECT_EQ(a.got[0].data[0], 2);
    a.r.flush();
    EXPECT_EQ(a.got.size(), 1u) << "nothing left of the first";
}

} // namespace
