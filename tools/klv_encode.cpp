/*
 * Builds UAS Datalink Local Sets from lists of items. encode_set turns each item into value bytes,
 * with numbers going through the range table in encode_number. It writes each one as a BER-OID
 * tag, a BER length and the value, then wraps the body in the key and the set's length and, by
 * default, closes it with the checksum item. The only state is constant, so the functions can be
 * called in any order. track derives a repeatable flight point from n alone, and track_items lists
 * that point as items for encode_set.
 */
#include "klv_encode.h"

#include <math.h>

namespace klv_encode {

const uint8_t kLocalSetKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                  0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};

namespace {

// A numeric tag's range. Signed tags are symmetric (-hi .. hi over -(2^(w-1) - 1) .. 2^(w-1) - 1,
// the lowest integer being "out of range"); unsigned ones map lo .. hi over 0 .. 2^w - 1.
struct Range {
    int tag;
    int bytes;
    bool is_signed;
    double lo, hi;
};

// Looked up linearly by range(); a tag missing here has no numeric mapping, so encode_number
// returns nothing and an out-of-range item gets an empty value. Signed entries use only hi when
// encoding.
const Range kRanges[] = {
    {5, 2, false, 0, 360},       // platform heading
    {6, 2, true, -20, 20},       // platform pitch
    {7, 2, true, -50, 50},       // platform roll
    {13, 4, true, -90, 90},      // sensor latitude
    {14, 4, true, -180, 180},    // sensor longitude
    {15, 2, false, -900, 19000}, // sensor true altitude
    {16, 2, false, 0, 180},      // sensor horizontal field of view
    {17, 2, false, 0, 180},      // sensor vertical field of view
    {18, 4, false, 0, 360},      // sensor relative azimuth
    {19, 4, true, -180, 180},    // sensor relative elevation
    {20, 4, false, 0, 360},      // sensor relative roll
    {21, 4, false, 0, 5000000},  // slant range
    {23, 4, true, -90, 90},      // frame centre latitude
    {24, 4, true, -180, 180},    // frame centre longitude
    {25, 2, false, -900, 19000}, // frame centre elevation
    {65, 1, false, 0, 255},      // version number
};

const Range *range(int tag) {
    for (const Range &r : kRanges)
        if (r.tag == tag)
            return &r;
    return nullptr;
}

// Most significant byte first; bits above the width are dropped, so a negative int64 cast to
// uint64 keeps its two's-complement low bytes.
std::vector<uint8_t> big_endian(uint64_t v, int bytes) {
    std::vector<uint8_t> out;
    for (int b = bytes - 1; b >= 0; --b)
        out.push_back((uint8_t)(v >> (8 * b)));
    return out;
}

// The largest magnitude of a signed tag's integer, or the largest unsigned integer.
double top(const Range &r) {
    // For two bytes this gives 32767 when signed and 65535 when unsigned.
    return r.is_signed ? ldexp(1.0, 8 * r.bytes - 1) - 1 : ldexp(1.0, 8 * r.bytes) - 1;
}

} // namespace

Item Item::num(int tag, double v) {
    Item i;
    i.tag = tag;
    i.kind = NUMBER;
    i.number = v;
    return i;
}

Item Item::out_of_range(int tag) {
    Item i;
    i.tag = tag;
    i.kind = OUT_OF_RANGE;
    return i;
}

Item Item::str(int tag, const std::string &s) {
    Item i;
    i.tag = tag;
    i.kind = TEXT;
    i.text = s;
    return i;
}

Item Item::time(uint64_t us) {
    Item i;
    i.tag = 2;
    i.kind = TIME;
    i.time_us = us;
    return i;
}

Item Item::bytes(int tag, std::vector<uint8_t> v) {
    Item i;
    i.tag = tag;
    i.kind = RAW;
    i.raw = std::move(v);
    return i;
}

bool is_numeric_tag(int tag) {
    return range(tag) != nullptr;
}

bool has_out_of_range(int tag) {
    const Range *r = range(tag);
    return r && r->is_signed;
}

std::vector<uint8_t> encode_number(int tag, double value) {
    const Range *r = range(tag);
    if (!r)
        return {};
    const double t = top(*r);
    if (r->is_signed) {
        // Pitch 5 over 2 signed bytes: 5 / 20 * 32767 = 8191.75, which rounds to 8192 (0x2000).
        double i = round(value / r->hi * t);
        // Clamping to -t keeps numbers off the lowest integer (0x8000 for two bytes), which the
        // out-of-range item writes instead.
        i = fmin(fmax(i, -t), t);
        return big_endian((uint64_t)(int64_t)i, r->bytes);
    }
    // Altitude 1500 over 2 bytes: (1500 + 900) / 19900 * 65535 = 7903.7, which rounds to 7904;
    // values outside lo..hi clamp to 0 or 65535.
    double i = round((value - r->lo) / (r->hi - r->lo) * t);
    i = fmin(fmax(i, 0.0), t);
    return big_endian((uint64_t)i, r->bytes);
}

double resolution(int tag) {
    const Range *r = range(tag);
    if (!r)
        return 0;
    // For pitch this is 20 / 32767, about 0.00061 degrees a step.
    return r->is_signed ? r->hi / top(*r) : (r->hi - r->lo) / top(*r);
}

// Form 0 gives one byte below 128; otherwise the loop finds the fewest bytes, so 300 becomes 0x82
// 0x01 0x2C. A chosen form is written as given, capped at 8 bytes.
void put_ber(std::vector<uint8_t> &out, uint64_t length, int form) {
    if (form <= 0) {
        if (length < 128) {
            out.push_back((uint8_t)length);
            return;
        }
        form = 1;
        while (form < 8 && (length >> (8 * form)) != 0)
            ++form;
    }
    if (form > 8)
        form = 8;
    out.push_back((uint8_t)(0x80 | form));
    for (int b = form - 1; b >= 0; --b)
        out.push_back((uint8_t)(length >> (8 * b)));
}

// Every group but the last carries the 0x80 continuation bit, so tag 200 becomes 0x81 0x48. The
// padding byte is a leading zero group, which leaves the tag's value unchanged.
void put_tag(std::vector<uint8_t> &out, uint32_t tag, bool pad) {
    if (pad)
        out.push_back(0x80);
    int groups = 1;
    while (groups < 5 && (tag >> (7 * groups)) != 0)
        ++groups;
    for (int g = groups - 1; g >= 0; --g)
        out.push_back((uint8_t)(((tag >> (7 * g)) & 0x7F) | (g ? 0x80 : 0)));
}

// Pairs of bytes are summed as 16-bit words; an odd final byte counts as a high byte, and the sum
// wraps at 16 bits.
uint16_t checksum(const uint8_t *bytes, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (uint32_t)bytes[i] << 8 | bytes[i + 1];
    if (n % 2)
        sum += (uint32_t)bytes[n - 1] << 8;
    return (uint16_t)sum;
}

std::vector<uint8_t> encode_set(const std::vector<Item> &items, const Options &opts) {
    std::vector<uint8_t> body;
    for (const Item &it : items) {
        std::vector<uint8_t> value;
        switch (it.kind) {
        case Item::NUMBER:
            value = encode_number(it.tag, it.number);
            break;
        // An unsigned or unknown tag has no marker, so its value stays empty.
        case Item::OUT_OF_RANGE:
            if (const Range *r = range(it.tag))
                if (r->is_signed)
                    value = big_endian(1ull << (8 * r->bytes - 1), r->bytes);
            break;
        case Item::TEXT:
            value.assign(it.text.begin(), it.text.end());
            break;
        case Item::TIME:
            value = big_endian(it.time_us, 8);
            break;
        case Item::RAW:
            value = it.raw;
            break;
        }
        put_tag(body, (uint32_t)it.tag, it.long_tag);
        put_ber(body, value.size(), it.length_form);
        body.insert(body.end(), value.begin(), value.end());
    }
    std::vector<uint8_t> unit(kLocalSetKey, kLocalSetKey + 16);
    // The four checksum bytes (tag 1, length 2, two sum bytes) are counted in the set's length
    // before they are appended.
    put_ber(unit, body.size() + (opts.checksum ? 4 : 0), opts.set_length_form);
    unit.insert(unit.end(), body.begin(), body.end());
    if (opts.checksum) {
        unit.push_back(1);
        unit.push_back(2);
        // The sum covers everything before it, including the checksum item's own tag and length
        // bytes; a nonzero checksum_xor makes the written value differ from the true sum.
        const uint16_t sum = checksum(unit.data(), unit.size()) ^ opts.checksum_xor;
        unit.push_back((uint8_t)(sum >> 8));
        unit.push_back((uint8_t)sum);
    }
    return unit;
}

TrackPoint track(uint32_t n) {
    constexpr double kPi = 3.14159265358979323846;
    constexpr double kRad = kPi / 180;
    constexpr double kMetresPerDegree = 111320.0;
    const double lat0 = 47.0, lon0 = 8.0, radius = 0.02;
    // At n = 0 the platform is at 47.02 N 8 E heading 90; each unit advances 2 degrees, so the
    // circle repeats every 180 units.
    const double a = fmod(2.0 * n, 360.0); // position on the circle, degrees

    TrackPoint p;
    p.n = n;
    p.mission_id = "QV-TRACK-" + std::to_string(n);
    p.designation = "QV-UAV-7";
    // North component -sin a, east component cos a: the course is a + 90.
    p.sensor_lat = lat0 + radius * cos(a * kRad);
    // Dividing by cos(lat0) makes the east offset as long on the ground as the north one.
    p.sensor_lon = lon0 + radius * sin(a * kRad) / cos(lat0 * kRad);
    p.platform_heading = fmod(a + 90.0, 360.0);
    p.platform_pitch = 5.0 * sin(n * 0.1);
    p.pitch_out_of_range = n % 8 == 7;
    p.platform_roll = 15.0 + 5.0 * sin(n * 0.05);
    p.sensor_alt = 1500.0 + 100.0 * sin(n * 0.02);
    p.sensor_hfov = 30.0 + 20.0 * sin(n * 0.03);
    p.sensor_vfov = p.sensor_hfov * 9.0 / 16.0;
    p.sensor_rel_azimuth = fmod(3.5 * n, 360.0);
    p.sensor_rel_elevation = -30.0 - 20.0 * sin(n * 0.04);
    p.sensor_rel_roll = fmod(0.5 * n, 360.0);
    p.frame_center_elevation = 400.0 + 50.0 * sin(n * 0.01);

    // Relative elevation stays between -10 and -50, so the depression is 10..50 degrees and never
    // zero. Height stays positive, since altitude is 1400..1600 and elevation 350..450.
    const double depression = -p.sensor_rel_elevation * kRad;
    const double height = p.sensor_alt - p.frame_center_elevation;
    p.slant_range = height / sin(depression);
    const double ground = height / tan(depression);
    // At n = 0: height 1100 m and depression 30 give a slant range of 2200 and a ground distance
    // of 1905 m, all east, which moves the frame centre about 0.0251 degrees east.
    const double bearing = fmod(p.platform_heading + p.sensor_rel_azimuth, 360.0) * kRad;
    p.frame_center_lat = p.sensor_lat + ground * cos(bearing) / kMetresPerDegree;
    p.frame_center_lon =
        p.sensor_lon + ground * sin(bearing) / (kMetresPerDegree * cos(p.sensor_lat * kRad));
    p.version = 19;
    return p;
}

// The out-of-range pitch replaces the number on units with n % 8 == 7, keeping the same position
// in the list.
std::vector<Item> track_items(const TrackPoint &p, uint64_t time_us) {
    return {
        Item::time(time_us),
        Item::str(3, p.mission_id),
        Item::str(10, p.designation),
        Item::num(5, p.platform_heading),
        p.pitch_out_of_range ? Item::out_of_range(6) : Item::num(6, p.platform_pitch),
        Item::num(7, p.platform_roll),
        Item::num(13, p.sensor_lat),
        Item::num(14, p.sensor_lon),
        Item::num(15, p.sensor_alt),
        Item::num(16, p.sensor_hfov),
        Item::num(17, p.sensor_vfov),
        Item::num(18, p.sensor_rel_azimuth),
        Item::num(19, p.sensor_rel_elevation),
        Item::num(20, p.sensor_rel_roll),
        Item::num(21, p.slant_range),
        Item::num(23, p.frame_center_lat),
        Item::num(24, p.frame_center_lon),
        Item::num(25, p.frame_center_elevation),
        Item::num(65, p.version),
    };
}

} // namespace klv_encode
