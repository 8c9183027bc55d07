// The telemetry decoder against our own encoder (two implementations of the mapping, written
// apart) and against known answers; checksums, lengths, tags and cut units at every length; and
// klv_dump on a recording of the KLV sender's --telemetry mode, compared with the flight track.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <math.h>

#include <cstdio>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "klv.h"
#include "klv_encode.h"
#include "qvtest.h"

namespace {

using Bytes = std::vector<uint8_t>;
using klv_encode::Item;

// The decoder's return value must match the status it stores in the set. Callers check the set's
// status and fields.
klv_set_t decode(const Bytes &unit) {
    // The unit in a buffer of its exact size, so that a read past it is seen by the sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[unit.size() ? unit.size() : 1]);
    std::copy(unit.begin(), unit.end(), copy.get());
    klv_set_t set;
    // Presetting the status and the field count shows that the decoder resets both instead of
    // adding to them.
    set.status = KLV_OK;
    set.fields.resize(3); // cleared by the decoder
    const klv_status_t st = klv_decode(copy.get(), unit.size(), &set);
    EXPECT_EQ(st, set.status);
    return set;
}

Bytes concat(Bytes a, const Bytes &b) {
    // a is taken by value, so the caller's bytes are not changed.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ----------------------------------------------------------------------------------------------
// Values

struct TagValues {
    int tag;
    // Including the extremes checks that the mapping reaches both ends of each range without
    // overflowing.
    std::vector<double> values; // in the tag's range, extremes included
};

const std::vector<TagValues> kTagValues = {
    {KLV_TAG_PLATFORM_HEADING, {0, 0.0055, 90, 159.9744, 180, 359.99, 360}},
    {KLV_TAG_PLATFORM_PITCH, {-20, -19.9994, -0.4315251, 0, 0.0003, 12.5, 20}},
    {KLV_TAG_PLATFORM_ROLL, {-50, -3.405814, 0, 3.405814, 49.999, 50}},
    {KLV_TAG_SENSOR_LATITUDE, {-90, -45.123456789, 0, 1e-7, 60.176822966, 89.9999999, 90}},
    {KLV_TAG_SENSOR_LONGITUDE, {-180, -122.4194155, 0, 8.0123456, 128.42675904, 180}},
    {KLV_TAG_SENSOR_ALTITUDE, {-900, -899.7, 0, 1450, 14190.72, 19000}},
    {KLV_TAG_SENSOR_HFOV, {0, 0.01, 45, 144.5713, 180}},
    {KLV_TAG_SENSOR_VFOV, {0, 30.5, 152.6436, 180}},
    {KLV_TAG_SENSOR_REL_AZIMUTH, {0, 1e-6, 160.719211474, 359.9999999, 360}},
    {KLV_TAG_SENSOR_REL_ELEVATION, {-180, -168.792324834, 0, 45.5, 180}},
    {KLV_TAG_SENSOR_REL_ROLL, {0, 176.865437691, 360}},
    {KLV_TAG_SLANT_RANGE, {0, 0.5, 68590.98, 1234567.891, 5000000}},
    {KLV_TAG_FRAME_CENTER_LATITUDE, {-90, -10.542388633, 0, 90}},
    {KLV_TAG_FRAME_CENTER_LONGITUDE, {-180, 29.157890123, 180}},
    {KLV_TAG_FRAME_CENTER_ELEVATION, {-900, 3216.037, 19000}},
    {KLV_TAG_VERSION, {0, 19, 255}},
};

// Each value is encoded alone, decoded, and compared within half a resolution step.
TEST(KlvRoundTrip, EveryNumericTagWithinItsResolution) {
    for (const TagValues &tv : kTagValues) {
        // A zero resolution would make every tolerance below meaningless, so it is rejected first.
        const double res = klv_encode::resolution(tv.tag);
        ASSERT_GT(res, 0) << tv.tag;
        for (double v : tv.values) {
            SCOPED_TRACE("tag " + std::to_string(tv.tag) + " value " + std::to_string(v));
            const klv_set_t set = decode(klv_encode::encode_set({Item::num(tv.tag, v)}));
            ASSERT_EQ(set.status, KLV_OK);
            // encode_set appends a checksum item, so a single item decodes into two fields.
            ASSERT_EQ(set.fields.size(), 2u);
            const klv_field_t &f = set.fields[0];
            EXPECT_EQ(f.tag, tv.tag);
            ASSERT_EQ(f.kind, KLV_KIND_NUMBER);
            EXPECT_FALSE(f.out_of_range);
            // A value is stored as the nearest integer step, so its error is at most half a step.
            // The extra 1e-9 absorbs floating-point error.
            EXPECT_NEAR(f.number, v, res / 2 + 1e-9);
        }
    }
}

TEST(KlvRoundTrip, OutOfRangeMarkerOfTheSignedTags) {
    for (const TagValues &tv : kTagValues) {
        SCOPED_TRACE("tag " + std::to_string(tv.tag));
        // Item::out_of_range is encoded for every tag in the table, unsigned ones included.
        const Bytes unit = klv_encode::encode_set({Item::out_of_range(tv.tag)});
        const klv_set_t set = decode(unit);
        ASSERT_EQ(set.status, KLV_OK);
        const klv_field_t *f = klv_find(set, tv.tag);
        ASSERT_NE(f, nullptr);
        if (!klv_encode::has_out_of_range(tv.tag)) {
            // The encoder has no marker for unsigned tags: an empty value, kept raw.
            EXPECT_EQ(f->kind, KLV_KIND_RAW);
            continue;
        }
        ASSERT_EQ(f->kind, KLV_KIND_NUMBER);
        EXPECT_TRUE(f->out_of_range);
        // The out-of-range marker is identified by the first raw byte, 0x80.
        EXPECT_EQ(f->raw[0], 0x80);
        // The lowest value of the range is the integer above the marker, not the marker.
        const double lo = tv.values.front();
        // Twice the lowest value lies below the range. The test expects it to clamp to the lowest
        // value rather than produce the marker; for pitch, -40 comes back as -20, the value the
        // known answers give for 0x80 0x01.
        const klv_set_t low = decode(klv_encode::encode_set({Item::num(tv.tag, lo * 2)}));
        EXPECT_FALSE(low.fields[0].out_of_range);
        EXPECT_DOUBLE_EQ(low.fields[0].number, lo);
    }
}

// Worked examples of the standard: the integer and the value it stands for.
struct KnownAnswer {
    int tag;
    Bytes bytes;
    double value;
};

// The encoder must produce the table's bytes from each value. The decoder gets those bytes
// verbatim through Item::bytes, so its mapping is checked independently of the encoder's.
TEST(KlvRoundTrip, KnownAnswersBothWays) {
    const std::vector<KnownAnswer> answers = {
        {5, {0x71, 0xC2}, 159.9744},
        {6, {0xFD, 0x3D}, -0.4315251},
        {7, {0x08, 0xB8}, 3.405814},
        {13, {0x55, 0x95, 0xB6, 0x6D}, 60.176822966},
        {14, {0x5B, 0x53, 0x60, 0xC4}, 128.426759042},
        {15, {0xC2, 0x21}, 14190.72},
        {16, {0xCD, 0x9C}, 144.5713},
        {17, {0xD9, 0x17}, 152.6436},
        {18, {0x72, 0x4A, 0x0A, 0x20}, 160.719211474},
        {19, {0x87, 0xF8, 0x4B, 0x86}, -168.792324834},
        {20, {0x7D, 0xC5, 0x5E, 0xCE}, 176.865437691},
        {21, {0x03, 0x83, 0x09, 0x26}, 68590.9833},
        {23, {0xF1, 0x01, 0xA2, 0x29}, -10.542388633},
        {24, {0x14, 0xBC, 0x08, 0x2B}, 29.157890123},
        {25, {0x34, 0xF3}, 3216.037},
        {5, {0xFF, 0xFF}, 360},
        {6, {0x7F, 0xFF}, 20},
        {6, {0x80, 0x01}, -20},
        {13, {0x7F, 0xFF, 0xFF, 0xFF}, 90},
        {14, {0x80, 0x00, 0x00, 0x01}, -180},
        {15, {0x00, 0x00}, -900},
        {21, {0xFF, 0xFF, 0xFF, 0xFF}, 5000000},
        {65, {0x13}, 19},
    };
    for (const KnownAnswer &a : answers) {
        SCOPED_TRACE("tag " + std::to_string(a.tag));
        EXPECT_EQ(klv_encode::encode_number(a.tag, a.value), a.bytes);
        const klv_set_t set = decode(klv_encode::encode_set({Item::bytes(a.tag, a.bytes)}));
        ASSERT_EQ(set.status, KLV_OK);
        ASSERT_EQ(set.fields[0].kind, KLV_KIND_NUMBER);
        EXPECT_NEAR(set.fields[0].number, a.value, klv_encode::resolution(a.tag) / 2);
        // The raw bytes of a decoded number are kept as they were received.
        EXPECT_EQ(set.fields[0].raw, a.bytes);
    }
}

TEST(KlvRoundTrip, TextTimeVersionAndTheWholeTrackPoint) {
    const klv_encode::TrackPoint p = klv_encode::track(41);
    // Every byte of this time value is non-zero, so a byte lost or reordered in the time field
    // would show.
    const uint64_t t = 0x0005F1E2D3C4B5A6ull;
    const klv_set_t set = decode(klv_encode::encode_set(klv_encode::track_items(p, t)));
    ASSERT_EQ(set.status, KLV_OK);
    ASSERT_EQ(set.fields.size(), 20u);
    const klv_field_t *time = klv_find(set, KLV_TAG_PRECISION_TIME);
    ASSERT_TRUE(time && time->kind == KLV_KIND_TIME);
    EXPECT_EQ(time->time_us, t);
    const klv_field_t *mission = klv_find(set, KLV_TAG_MISSION_ID);
    ASSERT_TRUE(mission && mission->kind == KLV_KIND_TEXT);
    EXPECT_EQ(mission->text, "QV-TRACK-41");
    EXPECT_EQ(klv_find(set, KLV_TAG_PLATFORM_DESIGNATION)->text, "QV-UAV-7");
    EXPECT_EQ(klv_find(set, KLV_TAG_VERSION)->number, 19);
    EXPECT_NEAR(klv_find(set, KLV_TAG_FRAME_CENTER_LONGITUDE)->number, p.frame_center_lon, 1e-7);
    // The checksum is the last field and decodes as a number.
    EXPECT_EQ(set.fields.back().tag, KLV_TAG_CHECKSUM);
    EXPECT_EQ(set.fields.back().kind, KLV_KIND_NUMBER);
}

// ----------------------------------------------------------------------------------------------
// Checksum and framing

const std::vector<Item> kItems = {
    Item::time(1797163200123456ull),
    Item::str(3, "QV-MISSION"),
    Item::num(13, 47.5),
    Item::num(14, -8.25),
    Item::num(5, 271.5),
    Item::num(65, 19),
};

TEST(KlvChecksum, StatusOfTheClosingItem) {
    const Bytes good = klv_encode::encode_set(kItems);
    Bytes value_flipped = good;
    // Index 30 lies past the 16-byte key and the one-byte set length, inside the items. Flipping a
    // bit there breaks the sum but not the framing.
    value_flipped[30] ^= 0x40;
    Bytes set_short = good; // the checksum item runs past the set's end, not the unit's
    // The set length is the byte at index 16. Lowering it by one makes the checksum item's last
    // byte fall outside the set while it is still inside the unit, so every item except the
    // checksum is decoded.
    set_short[16] -= 1;
    klv_encode::Options wrong;
    wrong.checksum_xor = 0x0100;
    klv_encode::Options none;
    none.checksum = false;
    std::vector<Item> after = kItems;
    // Because a further item follows the tag-1 item, tag 1 is not the last item, so no checksum is
    // recognized and both extra items count as fields.
    after.push_back(Item::bytes(1, {0, 0}));
    after.push_back(Item::num(13, 1.0));
    std::vector<Item> three = kItems;
    // A three-byte value under tag 1 in the closing position is still taken as the checksum, but
    // it is judged bad.
    three.push_back(Item::bytes(1, {0, 0, 0}));

    struct Case {
        const char *name;
        Bytes unit;
        klv_status_t status;
        size_t fields;
    } cases[] = {
        {"sum matches", good, KLV_OK, kItems.size() + 1},
        {"sum differs", klv_encode::encode_set(kItems, wrong), KLV_BAD_CHECKSUM, kItems.size() + 1},
        {"a value byte changed", value_flipped, KLV_BAD_CHECKSUM, kItems.size() + 1},
        {"no checksum item", klv_encode::encode_set(kItems, none), KLV_NO_CHECKSUM, kItems.size()},
        {"checksum item not last", klv_encode::encode_set(after, none), KLV_NO_CHECKSUM,
         kItems.size() + 2},
        {"closing tag 1 of three bytes", klv_encode::encode_set(three, none), KLV_BAD_CHECKSUM,
         kItems.size() + 1},
        {"empty set", klv_encode::encode_set({}, none), KLV_NO_CHECKSUM, 0},
        {"bytes after the set", concat(good, {0xDE, 0xAD}), KLV_OK, kItems.size() + 1},
        {"item past the set's end", set_short, KLV_TRUNCATED, kItems.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const klv_set_t set = decode(c.unit);
        EXPECT_EQ(set.status, c.status);
        EXPECT_EQ(set.fields.size(), c.fields);
        // Untrusted sets are decoded all the same.
        if (const klv_field_t *lat = klv_find(set, 13)) {
            EXPECT_NEAR(lat->number, 47.5, 1e-7);
        }
    }
    // The sum over the closing item: the decoder's and the encoder's agree on odd lengths too.
    for (size_t n = 0; n <= 21; n++)
        EXPECT_EQ(klv_checksum(good.data(), n), klv_encode::checksum(good.data(), n)) << n;
    const klv_set_t decoded = decode(good);
    // The checksum field's number is the last two bytes read big-endian.
    EXPECT_EQ(decoded.fields.back().number, (good[good.size() - 2] << 8) | good.back());
}

// Every item end of a set whose length has the fixed form 0x82 L L (header of 19 bytes).
std::vector<size_t> item_ends(const std::vector<Item> &items) {
    klv_encode::Options opts;
    opts.checksum = false;
    // The fixed three-byte set length keeps the header the same size for every prefix. The size of
    // the first k items encoded alone is then the offset where item k ends in the full unit.
    opts.set_length_form = 2;
    std::vector<size_t> ends;
    for (size_t k = 1; k <= items.size(); k++)
        ends.push_back(
            klv_encode::encode_set({items.begin(), items.begin() + (long)k}, opts).size());
    return ends;
}

TEST(KlvFraming, CutAtEveryLength) {
    std::vector<Item> items = kItems;
    // A 300-byte value needs a two-byte long-form length, because 300 does not fit in one byte.
    items.push_back(Item::str(10, std::string(300, 'D'))); // a two-byte long-form length
    // A four-byte length and a long tag spread the cut points over the less common encodings too.
    items[2].length_form = 4;
    items[3].long_tag = true;
    std::vector<size_t> ends = item_ends(items);
    klv_encode::Options opts;
    opts.set_length_form = 2;
    const Bytes full = klv_encode::encode_set(items, opts);
    // The checksum item takes 4 bytes: a tag, a length and the two-byte sum.
    ASSERT_EQ(full.size(), ends.back() + 4);
    ends.push_back(full.size());
    ASSERT_EQ(decode(full).status, KLV_OK);

    for (size_t len = 0; len < full.size(); len++) {
        SCOPED_TRACE("length " + std::to_string(len));
        const klv_set_t set = decode(Bytes(full.begin(), full.begin() + (long)len));
        // Below 19 bytes even the key and the set length are incomplete, so nothing is decoded.
        if (len < 19) {
            EXPECT_EQ(set.status, KLV_NOT_LOCAL_SET);
            EXPECT_TRUE(set.fields.empty());
            continue;
        }
        EXPECT_EQ(set.status, KLV_TRUNCATED);
        size_t whole = 0;
        // whole counts the items that end at or before the cut. A cut exactly at ends[0] yields
        // one field.
        while (whole < ends.size() && ends[whole] <= len)
            whole++;
        ASSERT_EQ(set.fields.size(), whole);
        const klv_set_t all = decode(full);
        for (size_t i = 0; i < whole; i++) {
            EXPECT_EQ(set.fields[i].tag, all.fields[i].tag);
            EXPECT_EQ(set.fields[i].raw, all.fields[i].raw);
        }
    }
}

TEST(KlvFraming, NotALocalSet) {
    const Bytes good = klv_encode::encode_set(kItems);
    Bytes other_key = good;
    // Changing any key byte makes the unit some other kind of KLV.
    other_key[13] = 0x02;
    const Bytes key(kKlvLocalSetKey, kKlvLocalSetKey + 16);
    for (const Bytes &u :
         {Bytes{}, Bytes(good.begin(), good.begin() + 15), other_key, key,
          concat(key, {0x80, 0x00}), concat(key, {0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
          concat(key, {0x84, 0, 0})}) {
        const klv_set_t set = decode(u);
        EXPECT_EQ(set.status, KLV_NOT_LOCAL_SET) << u.size();
        EXPECT_TRUE(set.fields.empty());
    }
    klv_set_t set;
    EXPECT_EQ(klv_decode(nullptr, 0, &set), KLV_NOT_LOCAL_SET);
}

TEST(KlvFraming, BerLengths) {
    struct Case {
        Bytes bytes;
        // start is where reading begins, and end is the offset expected after a successful read.
        size_t start;
        bool ok;
        size_t length;
        size_t end;
    } cases[] = {
        {{0x00}, 0, true, 0, 1},
        {{0x7F}, 0, true, 127, 1},
        {{0x81, 0x80}, 0, true, 128, 2},
        {{0x82, 0x01, 0x2C}, 0, true, 300, 3},
        {{0x83, 0x00, 0x00, 0x05}, 0, true, 5, 4},
        {{0x88, 0, 0, 0, 1, 0, 0, 0, 0}, 0, true, 1ull << 32, 9},
        {{0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, true, ~(size_t)0, 9},
        {{0xAA, 0x05}, 1, true, 5, 2},
        {{0x80}, 0, false, 0, 0},                            // indefinite
        {{0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, false, 0, 0}, // nine bytes
        {{0x82, 0x01}, 0, false, 0, 0},                      // runs past the end
        {{0x81}, 0, false, 0, 0},
        {{}, 0, false, 0, 0},
        {{0x05}, 1, false, 0, 0}, // at the end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        // One spare byte keeps the allocation non-empty for the empty case, while the length
        // passed stays exact.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), buf.get());
        // length is preset to an odd value so it is clear when it was written. On failure, offset
        // must stay at start.
        size_t offset = c.start, length = 12345;
        EXPECT_EQ(klv_read_ber(buf.get(), c.bytes.size(), &offset, &length), c.ok);
        EXPECT_EQ(offset, c.ok ? c.end : c.start);
        if (c.ok) {
            EXPECT_EQ(length, c.length);
        }
    }
    // Every long form of the encoder, for items and for the set, reads back the same.
    for (int form = 1; form <= 8; form++) {
        std::vector<Item> items = kItems;
        for (Item &i : items)
            i.length_form = form;
        klv_encode::Options opts;
        opts.set_length_form = form;
        const Bytes unit = klv_encode::encode_set(items, opts);
        // The first byte after the 16-byte key carries the high bit plus the number of length
        // bytes that follow.
        EXPECT_EQ(unit[16], 0x80 | form);
        const klv_set_t set = decode(unit);
        EXPECT_EQ(set.status, KLV_OK) << form;
        ASSERT_EQ(set.fields.size(), kItems.size() + 1);
        EXPECT_EQ(klv_find(set, 3)->text, "QV-MISSION");
        // The tolerance of 0.003 covers the heading's resolution step.
        EXPECT_NEAR(klv_find(set, 5)->number, 271.5, 0.003);
    }
}

TEST(KlvFraming, TagsOfOneOrMoreBytesAndRawItems) {
    klv_encode::Options none;
    none.checksum = false;
    // Tags use seven bits per byte, and a set high bit means another byte follows. So 128 is 0x81
    // 0x00, and 300 = 2·128 + 44 is 0x82 0x2C.
    std::vector<Item> items = {
        Item::bytes(4, {0x01, 0x02}),          // unknown, one byte
        Item::bytes(127, {}),                  // unknown, empty
        Item::bytes(128, {0xAA}),              // 0x81 0x00
        Item::bytes(300, {0x0a, 0x1b}),        // 0x82 0x2C
        Item::bytes(2097151, {0xFF}),          // three bytes
        Item::num(13, -33.5),                  // padded below: 0x80 0x0D
        Item::bytes(13, {0x01, 0x02, 0x03}),   // known, wrong length
        Item::bytes(2, {1, 2, 3, 4, 5, 6, 7}), // time of seven bytes
        Item::bytes(65, {0x13, 0x00}),         // version of two bytes
        Item::str(3, ""),                      // empty text is still text
    };
    // The long form of tag 13 carries a leading 0x80 byte that adds nothing to the value, and it
    // must still decode as tag 13.
    items[5].long_tag = true;
    const Bytes unit = klv_encode::encode_set(items);
    const klv_set_t set = decode(unit);
    ASSERT_EQ(set.status, KLV_OK);
    ASSERT_EQ(set.fields.size(), items.size() + 1);
    const int tags[] = {4, 127, 128, 300, 2097151, 13, 13, 2, 65, 3};
    for (size_t i = 0; i < items.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(set.fields[i].tag, tags[i]);
        if (i == 5) {
            ASSERT_EQ(set.fields[i].kind, KLV_KIND_NUMBER);
            EXPECT_NEAR(set.fields[i].number, -33.5, 1e-7);
        } else if (i == 9) {
            EXPECT_EQ(set.fields[i].kind, KLV_KIND_TEXT);
            EXPECT_EQ(set.fields[i].text, "");
        } else {
            // Unknown tags, and known tags with an unexpected length, are kept as raw bytes
            // instead of being mapped.
            EXPECT_EQ(set.fields[i].kind, KLV_KIND_RAW);
            EXPECT_EQ(set.fields[i].raw, items[i].raw);
        }
    }
    EXPECT_EQ(klv_format_value(set.fields[3]), "0a 1b");
    // klv_find returns the first field with the tag, which is the padded item rather than the
    // later raw one.
    EXPECT_EQ(klv_find(set, 13), &set.fields[5]);
    EXPECT_EQ(klv_tag_info(300), nullptr);

    // A tag that does not end before the set does: the items before it stay.
    const Bytes key(kKlvLocalSetKey, kKlvLocalSetKey + 16);
    // The set length of 5 covers the version item (three bytes) and then two tag bytes that both
    // have the high bit set, so the tag never ends inside the set.
    const klv_set_t cut = decode(concat(key, {0x05, 65, 1, 19, 0x82, 0x81}));
    EXPECT_EQ(cut.status, KLV_TRUNCATED);
    ASSERT_EQ(cut.fields.size(), 1u);
    EXPECT_EQ(cut.fields[0].number, 19);
    // A tag too long for an int is kept as -1, and the items after it are read.
    const klv_set_t wide =
        decode(concat(key, {0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 65, 1, 19}));
    EXPECT_EQ(wide.status, KLV_NO_CHECKSUM);
    ASSERT_EQ(wide.fields.size(), 2u);
    EXPECT_EQ(wide.fields[0].tag, -1);
    EXPECT_EQ(wide.fields[1].tag, 65);
}

// ----------------------------------------------------------------------------------------------
// Presentation

klv_field_t number_field(int tag, double v) {
    klv_field_t f{};
    f.tag = tag;
    f.kind = KLV_KIND_NUMBER;
    f.number = v;
    return f;
}

TEST(KlvFormat, AsAnOperatorReadsIt) {
    klv_field_t text{};
    text.tag = 3;
    text.kind = KLV_KIND_TEXT;
    // The string holds a newline and a byte above 0x7F; the expected output shows each of them
    // replaced by '?'.
    text.text = std::string("QV\n-7\x80", 6);
    klv_field_t time{};
    time.tag = 2;
    time.kind = KLV_KIND_TIME;
    time.time_us = 1797163200123456ull;
    klv_field_t epoch = time;
    epoch.time_us = 5;
    klv_field_t raw{};
    raw.tag = 99;
    raw.kind = KLV_KIND_RAW;
    raw.raw = {0x0a, 0x1b, 0xff};
    klv_field_t oor = number_field(13, 0);
    oor.out_of_range = true;

    // Degrees are printed with six decimals and metres with one, so 68590.983 becomes 68591.0. The
    // version is a plain integer, tag 1 is printed in hex, and times are counted from 1970-01-01
    // 00:00:00 with six digits of microseconds.
    const std::vector<std::pair<klv_field_t, std::string>> cases = {
        {number_field(13, 12.3456784), "12.345678 deg"},
        {number_field(19, -168.7923248), "-168.792325 deg"},
        {number_field(15, 1450), "1450.0 m"},
        {number_field(21, 68590.983), "68591.0 m"},
        {number_field(65, 19), "19"},
        {number_field(1, 0x1a2b), "0x1a2b"},
        {oor, "out of range"},
        {text, "QV?-7?"},
        {time, "2026-12-13 12:00:00.123456"},
        {epoch, "1970-01-01 00:00:00.000005"},
        {raw, "0a 1b ff"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(klv_format_value(c.first), c.second);

    // Decoded fields format the same way.
    const klv_set_t set =
        decode(klv_encode::encode_set({Item::out_of_range(6), Item::time(time.time_us)}));
    EXPECT_EQ(klv_format_value(set.fields[0]), "out of range");
    EXPECT_EQ(klv_format_value(set.fields[1]), "2026-12-13 12:00:00.123456");
}

TEST(KlvFormat, KnownTagsTable) {
    size_t count = 0;
    const klv_tag_info_t *tags = klv_known_tags(&count);
    // The table holds 20 entries, sorted by tag with unique keys. klv_tag_info returns a pointer
    // into this same table.
    ASSERT_EQ(count, 20u);
    std::map<std::string, int> keys;
    for (size_t i = 0; i < count; i++) {
        if (i > 0) {
            EXPECT_LT(tags[i - 1].tag, tags[i].tag);
        }
        EXPECT_EQ(klv_tag_info(tags[i].tag), &tags[i]);
        EXPECT_TRUE(keys.emplace(tags[i].key, tags[i].tag).second) << tags[i].key;
        // Every known numeric tag is one the encoder maps too (checksum aside).
        const bool numeric = std::string(tags[i].unit) == "deg" || std::string(tags[i].unit) == "m";
        if (numeric) {
            EXPECT_TRUE(klv_encode::is_numeric_tag(tags[i].tag)) << tags[i].tag;
        }
    }
    EXPECT_EQ(std::string(klv_tag_info(KLV_TAG_SENSOR_LATITUDE)->key), "sensor_lat");
    EXPECT_EQ(std::string(klv_tag_info(KLV_TAG_SENSOR_LATITUDE)->unit), "deg");
    EXPECT_EQ(klv_tag_info(4), nullptr);
    EXPECT_STREQ(klv_status_name(KLV_BAD_CHECKSUM), "bad_checksum");
}

// ----------------------------------------------------------------------------------------------
// klv_dump on a recording of the sender's --telemetry mode

std::vector<std::string> split(const std::string &line, char sep) {
    // getline drops an empty last cell, so a trailing separator adds one explicitly: "a,b," gives
    // "a", "b" and "". An empty line gives no cells.
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, sep))
        out.push_back(cell);
    if (!line.empty() && line.back() == sep)
        out.push_back("");
    return out;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search restarts one character after each match, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class KlvDump : public ::testing::Test {
  protected:
    static constexpr int kUnits = 12;
    // A unit is bad when n % 5 == 4.
    static constexpr int kBadEvery = 5; // n = 4, 9 carry a wrong checksum

    // This runs once for the whole suite. A failed ASSERT here does not stop the tests, which is
    // why each test first checks sent_.size().
    static void SetUpTestSuite() {
        dir_ = new qvtest::TempDir("qvklvdump");
        qvtest::TestTsOptions in;
        in.audio = false;
        in.seconds = 2;
        // The sender needs a plain video recording to carry the telemetry, so one is made first.
        ASSERT_TRUE(qvtest::make_test_ts(dir_->file("plain.ts"), in));
        std::string out;
        const int rc = qvtest::Process::run_capture(
            {QV_KLV_TS_SENDER, "--telemetry", "--bad-checksum-every", std::to_string(kBadEvery),
             "--interval-ms", "50", "--units", std::to_string(kUnits), "--duration-s", "1.2",
             dir_->file("plain.ts"), "file:" + dir_->file("telemetry.ts")},
            30000, out);
        ASSERT_EQ(rc, 0) << out;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // An rfind starting at position 0 is a prefix test. Lines the sender prints for other
            // reasons are skipped.
            if (line.rfind("sent telemetry ", 0) != 0)
                continue;
            std::map<std::string, std::string> kv;
            // 15 is the length of the prefix "sent telemetry ". Words without '=' are ignored.
            for (const std::string &word : split(line.substr(15), ' ')) {
                const size_t eq = word.find('=');
                if (eq != std::string::npos)
                    kv[word.substr(0, eq)] = word.substr(eq + 1);
            }
            sent_.push_back(kv);
        }
        ASSERT_EQ(sent_.size(), (size_t)kUnits) << out;
    }

    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        sent_.clear();
    }

    // Runs klv_dump; its stdout and stderr go to `log`.
    static int dump(const std::vector<std::string> &args, std::string *log) {
        std::vector<std::string> argv = {QV_KLV_DUMP};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string log_path = dir_->file("dump.log");
        // The old log is removed first, so a run that writes nothing cannot leave an earlier run's
        // text behind.
        std::remove(log_path.c_str());
        const int rc = qvtest::Process::run(argv, 30000, log_path);
        *log = qvtest::read_text(log_path);
        return rc;
    }

    // The temporary directory and the sender's reports are shared by every test in the suite. They
    // are created once in SetUpTestSuite.
    static qvtest::TempDir *dir_;
    static std::vector<std::map<std::string, std::string>> sent_;
};

// An MPEG-TS of a KLV data stream alone, one packet per entry, 100 ms apart.
bool write_klv_ts(const std::string &path, const std::vector<Bytes> &packets) {
    AVFormatContext *ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, "mpegts", path.c_str()) < 0)
        return false;
    bool ok = false;
    AVStream *st = avformat_new_stream(ctx, nullptr);
    if (st) {
        st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        st->codecpar->codec_id = AV_CODEC_ID_SMPTE_KLV;
        st->codecpar->profile = FF_PROFILE_KLVA_ASYNC;
        // The 90 kHz clock is the MPEG-TS time base, so 9000 ticks are 0.1 s.
        st->time_base = AVRational{1, 90000};
        // The header is written only if the output was opened.
        ok = avio_open(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(ctx, nullptr) >= 0;
    }
    AVPacket *pkt = av_packet_alloc();
    // The loop stops at the first failed allocation or write.
    for (size_t i = 0; ok && pkt && i < packets.size(); i++) {
        ok = av_new_packet(pkt, (int)packets[i].size()) >= 0;
        if (!ok)
            break;
        std::copy(packets[i].begin(), packets[i].end(), pkt->data);
        // Timestamps start at 0.1 s and advance by 0.1 s per packet, so packet i lies at (i + 1) /
        // 10 seconds.
        pkt->pts = pkt->dts = (int64_t)(i + 1) * 9000;
        ok = av_write_frame(ctx, pkt) >= 0;
        // The packet is released after each write, so the next av_new_packet can reuse it.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // The trailer is written only when everything before it succeeded.
    if (ok)
        ok = av_write_trailer(ctx) >= 0;
    avio_closep(&ctx->pb);
    avformat_free_context(ctx);
    return ok;
}

qvtest::TempDir *KlvDump::dir_ = nullptr;
std::vector<std::map<std::string, std::string>> KlvDump::sent_;

TEST_F(KlvDump, CsvRowsMatchTheTrackAndGeoJsonTheOkUnits) {
    ASSERT_EQ(sent_.size(), (size_t)kUnits) << "the recording was not made";
    std::string log;
    ASSERT_EQ(dump({"-o", dir_->file("t.csv"), "--geojson", dir_->file("t.geojson"),
                    dir_->file("telemetry.ts")},
                   &log),
              0)
        << log;
    std::istringstream csv(qvtest::read_text(dir_->file("t.csv")));
    std::string header;
    ASSERT_TRUE(std::getline(csv, header));
    const std::vector<std::string> columns = split(header, ',');
    size_t count = 0;
    const klv_tag_info_t *tags = klv_known_tags(&count);
    // There are three leading columns (unit, pts_s and status) and one column per known tag.
    ASSERT_EQ(columns.size(), 3 + count);
    EXPECT_EQ(header.rfind("unit,pts_s,status,precision_time_us,checksum,mission_id,", 0), 0u)
        << header;
    // Column names map back to tags, so each value can be checked against its tag's resolution.
    std::map<std::string, int> tag_of;
    for (size_t i = 0; i < count; i++)
        tag_of[tags[i].key] = tags[i].tag;

    std::vector<int> ok_units;
    double last_pts = -1;
    int rows = 0;
    for (std::string line; std::getline(csv, line); rows++) {
        SCOPED_TRACE(line);
        const std::vector<std::string> cells = split(line, ',');
        ASSERT_EQ(cells.size(), columns.size());
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < cells.size(); i++)
            row[columns[i]] = cells[i];
        EXPECT_EQ(row["unit"], std::to_string(rows));
        const double pts = std::stod(row["pts_s"]);
        EXPECT_GT(pts, last_pts);
        last_pts = pts;

        // The unit by its mission id, against what the sender said and the track function.
        ASSERT_EQ(row["mission_id"].rfind("QV-TRACK-", 0), 0u);
        // The unit's number follows the nine-character mission prefix.
        const int n = std::stoi(row["mission_id"].substr(9));
        ASSERT_GE(n, 0);
        ASSERT_LT(n, kUnits);
        EXPECT_EQ(n, rows) << "units in the order sent";
        const std::map<std::string, std::string> &sent = sent_[(size_t)n];
        EXPECT_EQ(row["precision_time_us"], sent.at("time_us"));
        // By that rule, units 4 and 9 carry a wrong checksum.
        const bool bad = n % kBadEvery == kBadEvery - 1;
        EXPECT_EQ(sent.at("checksum"), bad ? "bad" : "ok");
        EXPECT_EQ(row["status"], bad ? "bad_checksum" : "ok");
        if (!bad)
            ok_units.push_back(rows);

        // track(n) rebuilds the same point the sender encoded for unit n.
        const klv_encode::TrackPoint p = klv_encode::track((uint32_t)n);
        const std::map<std::string, double> want = {
            {"platform_heading", p.platform_heading},
            {"platform_pitch", p.platform_pitch},
            {"platform_roll", p.platform_roll},
            {"sensor_lat", p.sensor_lat},
            {"sensor_lon", p.sensor_lon},
            {"sensor_alt", p.sensor_alt},
            {"sensor_hfov", p.sensor_hfov},
            {"sensor_vfov", p.sensor_vfov},
            {"sensor_rel_azimuth", p.sensor_rel_azimuth},
            {"sensor_rel_elevation", p.sensor_rel_elevation},
            {"sensor_rel_roll", p.sensor_rel_roll},
            {"slant_range", p.slant_range},
            {"frame_center_lat", p.frame_center_lat},
            {"frame_center_lon", p.frame_center_lon},
            {"frame_center_elevation", p.frame_center_elevation},
            {"version", p.version},
        };
        for (const auto &w : want) {
            SCOPED_TRACE(w.first);
            // For a pitch outside its range, both the sender and klv_dump print the marker instead
            // of a number.
            if (w.first == "platform_pitch" && p.pitch_out_of_range) {
                EXPECT_EQ(row[w.first], "out_of_range");
                EXPECT_EQ(sent.at(w.first), "out_of_range");
                continue;
            }
            const double res = klv_encode::resolution(tag_of.at(w.first));
            // klv_dump prints the decoded value, which is off by up to half a step. The sender
            // prints the unquantized track value, so its tolerance is much tighter.
            EXPECT_NEAR(std::stod(row[w.first]), w.second, res / 2 + 1e-8);
            if (w.first != "version") {
                EXPECT_NEAR(std::stod(sent.at(w.first)), w.second, 1e-8);
            }
        }
        EXPECT_EQ(row["platform_designation"], "QV-UAV-7");
        EXPECT_FALSE(row["checksum"].empty());
    }
    EXPECT_EQ(rows, kUnits);

    // GeoJSON: the track of the ok units, one Point per ok unit's frame centre.
    const std::string geo = qvtest::read_text(dir_->file("t.geojson"));
    EXPECT_EQ(geo.rfind("{\"type\":\"FeatureCollection\",\"features\":[", 0), 0u) << geo;
    EXPECT_EQ(count_of(geo, "{"), count_of(geo, "}"));
    EXPECT_EQ(count_of(geo, "["), count_of(geo, "]"));
    EXPECT_EQ(count_of(geo, "\"type\":\"LineString\""), 1u);
    EXPECT_EQ(count_of(geo, "\"type\":\"Point\""), ok_units.size());
    for (int u : ok_units)
        EXPECT_NE(geo.find("\"unit\":" + std::to_string(u) + ","), std::string::npos) << u;
    // Unit 4 has a bad checksum, so it must not appear as a point.
    EXPECT_EQ(geo.find("\"unit\":4,"), std::string::npos);
    // A Point's coordinates are a single array, so the first "[[" belongs to the LineString.
    const size_t line = geo.find("\"coordinates\":[[");
    ASSERT_NE(line, std::string::npos);
    const size_t end = geo.find("]]", line);
    // 16 is the length of the text "coordinates":[[ including the quotes.
    const std::string coords = geo.substr(line + 16, end - line - 16);
    // Splitting on ']' yields one piece per position, but every piece after the first begins with
    // ",[". That is why only the first is parsed.
    const std::vector<std::string> positions = split(coords, ']');
    EXPECT_EQ(positions.size(), ok_units.size());
    const std::vector<std::string> first = split(positions[0], ',');
    ASSERT_EQ(first.size(), 3u) << coords;
    const klv_encode::TrackPoint p0 = klv_encode::track(0);
    // GeoJSON orders the coordinates as longitude, latitude, altitude.
    EXPECT_NEAR(std::stod(first[0]), p0.sensor_lon, 1e-7);
    EXPECT_NEAR(std::stod(first[1]), p0.sensor_lat, 1e-7);
    EXPECT_NEAR(std::stod(first[2]), p0.sensor_alt, 0.2);

    // The same CSV on stdout.
    std::string out;
    // Without -o the same CSV goes to stdout.
    ASSERT_EQ(qvtest::Process::run_capture({QV_KLV_DUMP, dir_->file("telemetry.ts")}, 30000, out),
              0);
    EXPECT_EQ(out, qvtest::read_text(dir_->file("t.csv")));
}

TEST_F(KlvDump, SeveralUnitsInAPacketAndCutUnits) {
    const Bytes a = klv_encode::encode_set({Item::str(3, "A"), Item::num(13, 90)});
    const Bytes b = klv_encode::encode_set({Item::str(3, "B"), Item::num(13, -90)});
    klv_encode::Options wrong;
    wrong.checksum_xor = 0x8000;
    const Bytes c = klv_encode::encode_set({Item::str(3, "C")}, wrong);
    // This 19-byte unit has a key that differs from the local-set key, so it must be reported as
    // not a local set.
    const Bytes other = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x01, 0x0F, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    const std::vector<Bytes> packets = {
        concat(a, b),                                 // two whole units
        concat(concat(c, other), {0x06, 0x0E, 0x2B}), // another key, then a stub
        Bytes(a.begin(), a.end() - 3),                // a cut unit
        concat(b, Bytes(a.begin(), a.begin() + 20)),  // a unit, then the start of one
    };
    ASSERT_TRUE(write_klv_ts(dir_->file("packed.ts"), packets));
    std::string out;
    ASSERT_EQ(qvtest::Process::run_capture({QV_KLV_DUMP, dir_->file("packed.ts")}, 30000, out), 0);
    std::istringstream lines(out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::string> got;
    std::vector<std::string> pts;
    while (std::getline(lines, line)) {
        const std::vector<std::string> cells = split(line, ',');
        ASSERT_GT(cells.size(), 10u) << line;
        // Cells 0, 2 and 5 are the unit, the status and the mission id. Cell 10 is the column that
        // shows the tag-13 value in these rows.
        got.push_back(cells[0] + " " + cells[2] + " " + cells[5] + " " + cells[10]);
        pts.push_back(cells[1]);
    }
    // Packet 2 gives a bad sum, the other-key unit and the stub. The cut unit from packet 3 still
    // shows A and its value. The start of A in packet 4 yields only the mission id.
    const std::vector<std::string> want = {
        "0 ok A 90.000000000",  "1 ok B -90.000000000", "2 bad_checksum C ",
        "3 not_local_set  ",    "4 not_local_set  ",    "5 truncated A 90.000000000",
        "6 ok B -90.000000000", "7 truncated A ",
    };
    EXPECT_EQ(got, want) << out;
    ASSERT_EQ(pts.size(), 8u);
    // Units from the same packet share its timestamp.
    EXPECT_EQ(pts[0], pts[1]);
    EXPECT_EQ(pts[2], pts[4]);
    EXPECT_NE(pts[1], pts[2]);
    // Rows 5 and 0 come from packets 3 and 1, which are 2 × 9000 ticks apart: 0.2 s.
    EXPECT_NEAR(std::stod(pts[5]) - std::stod(pts[0]), 0.2, 1e-6);
}

TEST_F(KlvDump, ErrorsAreReportedWithAnExitStatus) {
    ASSERT_EQ(sent_.size(), (size_t)kUnits) << "the recording was not made";
    {
        // The text file checks that a file which is not a recording fails with klv_dump's own
        // message prefix.
        std::ofstream text(dir_->file("notes.ts"));
        text << "not a recording at all\n";
    }
    const struct {
        std::vector<std::string> args;
        int rc;
        const char *message;
    } cases[] = {
        {{dir_->file("missing.ts")}, 1, "cannot open"},
        {{dir_->file("plain.ts")}, 1, "no KLV data stream"},
        {{dir_->file("notes.ts")}, 1, "klv_dump: "},
        {{"-o", dir_->path() + "/no/such/dir.csv", dir_->file("telemetry.ts")}, 1, "cannot write"},
        {{}, 2, "usage"},
        {{"--bogus", dir_->file("telemetry.ts")}, 2, "usage"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::string log;
        EXPECT_EQ(dump(c.args, &log), c.rc);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // No CSV header may appear after an error.
        EXPECT_EQ(log.find("unit,pts_s"), std::string::npos) << "no CSV after an error";
    }
}

} // namespace
