// The UAS Datalink Local Set decoder: bytes in, fields out. Every read is checked against the end
// of the unit (or of the set, when the set ends first); nothing here allocates beyond the fields.
#include "klv.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <limits>

// klv_decode compares the first 16 bytes of every unit with these, byte for byte; a unit that
// differs in any one of them is reported as not a Local Set and nothing is decoded.
const uint8_t kKlvLocalSetKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                     0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};

namespace {

// Entries are in ascending tag order, and klv_known_tags hands the array out as it is.
// klv_tag_info searches it linearly, and klv_format_value takes the unit string from here to
// choose between degree, metre and plain formatting.
const klv_tag_info_t kTags[] = {
    {KLV_TAG_CHECKSUM, "Checksum", "checksum", ""},
    {KLV_TAG_PRECISION_TIME, "Precision Time Stamp", "precision_time_us", ""},
    {KLV_TAG_MISSION_ID, "Mission ID", "mission_id", ""},
    {KLV_TAG_PLATFORM_HEADING, "Platform Heading", "platform_heading", "deg"},
    {KLV_TAG_PLATFORM_PITCH, "Platform Pitch", "platform_pitch", "deg"},
    {KLV_TAG_PLATFORM_ROLL, "Platform Roll", "platform_roll", "deg"},
    {KLV_TAG_PLATFORM_DESIGNATION, "Platform Designation", "platform_designation", ""},
    {KLV_TAG_SENSOR_LATITUDE, "Sensor Latitude", "sensor_lat", "deg"},
    {KLV_TAG_SENSOR_LONGITUDE, "Sensor Longitude", "sensor_lon", "deg"},
    {KLV_TAG_SENSOR_ALTITUDE, "Sensor True Altitude", "sensor_alt", "m"},
    {KLV_TAG_SENSOR_HFOV, "Sensor Horizontal FOV", "sensor_hfov", "deg"},
    {KLV_TAG_SENSOR_VFOV, "Sensor Vertical FOV", "sensor_vfov", "deg"},
    {KLV_TAG_SENSOR_REL_AZIMUTH, "Sensor Relative Azimuth", "sensor_rel_azimuth", "deg"},
    {KLV_TAG_SENSOR_REL_ELEVATION, "Sensor Relative Elevation", "sensor_rel_elevation", "deg"},
    {KLV_TAG_SENSOR_REL_ROLL, "Sensor Relative Roll", "sensor_rel_roll", "deg"},
    {KLV_TAG_SLANT_RANGE, "Slant Range", "slant_range", "m"},
    {KLV_TAG_FRAME_CENTER_LATITUDE, "Frame Center Latitude", "frame_center_lat", "deg"},
    {KLV_TAG_FRAME_CENTER_LONGITUDE, "Frame Center Longitude", "frame_center_lon", "deg"},
    {KLV_TAG_FRAME_CENTER_ELEVATION, "Frame Center Elevation", "frame_center_elevation", "m"},
    {KLV_TAG_VERSION, "UAS Datalink LS Version", "version", ""},
};

// Tags above this are kept, but as -1: an int holds 28 bits of BER-OID safely.
constexpr int kMaxTagBytes = 4;

// Folds n bytes into one integer, first byte most significant: bytes 01 02 give 0x0102 = 258.
// Callers pass 1, 2, 4 or 8; past 8 the first bytes would be shifted out.
uint64_t read_be(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Reads a BER-OID tag at buf[*offset] (7 bits a byte, high bit set on all but the last). False
// when it runs to `end`.
bool read_tag(const uint8_t *buf, size_t end, size_t *offset, int *tag) {
    // Works on a copy, so that *offset and *tag stay as they were when the tag runs past end.
    size_t p = *offset;
    uint64_t v = 0;
    size_t bytes = 0;
    for (;;) {
        if (p >= end)
            return false;
        const uint8_t b = buf[p++];
        ++bytes;
        // Only the first four bytes are folded in, but a longer tag is still read to its last
        // byte, so the length that follows is read from the right place. Example: bytes 81 01 give
        // (1 << 7) | 1 = 129.
        if (bytes <= kMaxTagBytes)
            v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    *tag = bytes <= kMaxTagBytes ? (int)v : -1;
    *offset = p;
    return true;
}

// How a known numeric tag maps its integer: `bytes` big-endian, signed or not, and the scale.
struct Mapping {
    int tag;
    // decode_value needs exactly this many value bytes; any other length leaves the field raw.
    size_t bytes;
    bool is_signed;
    double scale;  // value = integer * scale + offset
    double offset; // (signed tags have 0x80.. as "out of range")
};

// Unsigned tags divide by the full span 2^n - 1, signed ones by 2^n - 2. The largest signed code
// then reaches the end of the range: for pitch, 32767 * 40 / 65534 = 20.0 degrees. For heading,
// 65535 * 360 / 65535 = 360.0.
constexpr double kU16 = 65535.0, kI16 = 65534.0, kU32 = 4294967295.0, kI32 = 4294967294.0;

// One row per numeric tag; text and time tags are handled before this table is searched. Example:
// sensor altitude 0x0000 gives -900 m, and 0xFFFF gives 65535 * 19900 / 65535 - 900 = 19000 m.
const Mapping kMappings[] = {
    {KLV_TAG_CHECKSUM, 2, false, 1.0, 0.0},
    {KLV_TAG_PLATFORM_HEADING, 2, false, 360.0 / kU16, 0.0},
    {KLV_TAG_PLATFORM_PITCH, 2, true, 40.0 / kI16, 0.0},
    {KLV_TAG_PLATFORM_ROLL, 2, true, 100.0 / kI16, 0.0},
    {KLV_TAG_SENSOR_LATITUDE, 4, true, 180.0 / kI32, 0.0},
    {KLV_TAG_SENSOR_LONGITUDE, 4, true, 360.0 / kI32, 0.0},
    {KLV_TAG_SENSOR_ALTITUDE, 2, false, 19900.0 / kU16, -900.0},
    {KLV_TAG_SENSOR_HFOV, 2, false, 180.0 / kU16, 0.0},
    {KLV_TAG_SENSOR_VFOV, 2, false, 180.0 / kU16, 0.0},
    {KLV_TAG_SENSOR_REL_AZIMUTH, 4, false, 360.0 / kU32, 0.0},
    {KLV_TAG_SENSOR_REL_ELEVATION, 4, true, 360.0 / kI32, 0.0},
    {KLV_TAG_SENSOR_REL_ROLL, 4, false, 360.0 / kU32, 0.0},
    {KLV_TAG_SLANT_RANGE, 4, false, 5000000.0 / kU32, 0.0},
    {KLV_TAG_FRAME_CENTER_LATITUDE, 4, true, 180.0 / kI32, 0.0},
    {KLV_TAG_FRAME_CENTER_LONGITUDE, 4, true, 360.0 / kI32, 0.0},
    {KLV_TAG_FRAME_CENTER_ELEVATION, 2, false, 19900.0 / kU16, -900.0},
    {KLV_TAG_VERSION, 1, false, 1.0, 0.0},
};

// A linear search over kMappings; null for text, time and unknown tags, which decode_value then
// leaves raw.
const Mapping *mapping(int tag) {
    for (const Mapping &m : kMappings)
        if (m.tag == tag)
            return &m;
    return nullptr;
}

// Fills the field's typed value from its raw bytes; a known tag of the wrong length stays raw.
void decode_value(klv_field_t *f) {
    const std::vector<uint8_t> &v = f->raw;
    // Text tags take any length, zero included. The bytes are copied unchanged; characters that do
    // not print are masked only when the value is formatted.
    if (f->tag == KLV_TAG_MISSION_ID || f->tag == KLV_TAG_PLATFORM_DESIGNATION) {
        f->kind = KLV_KIND_TEXT;
        f->text.assign(v.begin(), v.end());
        return;
    }
    if (f->tag == KLV_TAG_PRECISION_TIME) {
        // A time value of any length other than 8 keeps the KLV_KIND_RAW that klv_decode set
        // before calling here.
        if (v.size() == 8) {
            f->kind = KLV_KIND_TIME;
            f->time_us = read_be(v.data(), 8);
        }
        return;
    }
    const Mapping *m = mapping(f->tag);
    if (!m || v.size() != m->bytes)
        return;
    const uint64_t u = read_be(v.data(), m->bytes);
    double n = (double)u;
    if (m->is_signed) {
        // sign is the top bit for this width, 0x8000 for two bytes. That exact value is the
        // reserved out-of-range code: it gets NaN with out_of_range set, and no scaling.
        const uint64_t sign = 1ull << (8 * m->bytes - 1);
        if (u == sign) {
            f->kind = KLV_KIND_NUMBER;
            f->out_of_range = true;
            f->number = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        // Two's complement worked out by hand. For two bytes, 0xFFFF gives -(0x10000 - 0xFFFF) =
        // -1; for four bytes, 0x80000001 gives -2147483647.
        n = (u & sign) ? -(double)((sign << 1) - u) : (double)u;
    }
    f->kind = KLV_KIND_NUMBER;
    // Example: heading bytes 40 00 give 16384 * 360 / 65535, about 90.0014 degrees.
    f->number = n * m->scale + m->offset;
}

} // namespace

// count may be null when only the array is wanted.
const klv_tag_info_t *klv_known_tags(size_t *count) {
    if (count)
        *count = sizeof(kTags) / sizeof(kTags[0]);
    return kTags;
}

const klv_tag_info_t *klv_tag_info(int tag) {
    for (const klv_tag_info_t &t : kTags)
        if (t.tag == tag)
            return &t;
    return nullptr;
}

// The switch covers each enumerator; any other value falls through to "unknown".
const char *klv_status_name(klv_status_t status) {
    switch (status) {
    case KLV_OK:
        return "ok";
    case KLV_BAD_CHECKSUM:
        return "bad_checksum";
    case KLV_NO_CHECKSUM:
        return "no_checksum";
    case KLV_TRUNCATED:
        return "truncated";
    case KLV_NOT_LOCAL_SET:
        return "not_local_set";
    }
    return "unknown";
}

// Even positions add as the high byte and odd positions as the low byte, and the sum wraps at 16
// bits. Example: bytes 01 02 03 give 0x0100 + 0x02 + 0x0300 = 0x0402.
uint16_t klv_checksum(const uint8_t *bytes, size_t n) {
    uint16_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = (uint16_t)(sum + (i % 2 == 0 ? bytes[i] << 8 : bytes[i]));
    return sum;
}

bool klv_read_ber(const uint8_t *buf, size_t size, size_t *offset, size_t *length) {
    size_t p = *offset;
    // Short form is one byte below 0x80, which is the length itself: 0x2C means 44. Long form 0x82
    // 01 00 reads two more bytes and gives a length of 256.
    if (p >= size)
        return false;
    const uint8_t first = buf[p++];
    if (first < 0x80) {
        *length = first;
        *offset = p;
        return true;
    }
    const size_t n = first & 0x7F;
    // p is at most size here, so size - p cannot wrap. Lead byte 0x80 (n == 0) and more than 8
    // length bytes are both refused.
    if (n == 0 || n > 8 || n > size - p)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | buf[p + i];
    // This check can fire only where size_t is narrower than 64 bits.
    if (v > std::numeric_limits<size_t>::max())
        return false;
    *length = (size_t)v;
    *offset = p + n;
    return true;
}

klv_status_t klv_decode(const uint8_t *unit, size_t size, klv_set_t *out) {
    out->fields.clear();
    // The status is set before any check, so every early return reports not_local_set with the
    // fields already emptied.
    out->status = KLV_NOT_LOCAL_SET;
    if (!unit || size < sizeof(kKlvLocalSetKey) ||
        memcmp(unit, kKlvLocalSetKey, sizeof(kKlvLocalSetKey)) != 0)
        return out->status;
    size_t p = sizeof(kKlvLocalSetKey);
    size_t set_length = 0;
    if (!klv_read_ber(unit, size, &p, &set_length))
        return out->status;

    // Compared as set_length > size - p, so that p + set_length cannot overflow. A set longer than
    // the unit still decodes its items up to the unit's end, but ends up truncated.
    bool truncated = set_length > size - p;
    const size_t end = truncated ? size : p + set_length;
    size_t checksum_head_end = 0; // where the last item's value starts
    while (p < end) {
        klv_field_t f{};
        size_t q = p;
        size_t length = 0;
        // Both readers and the length check are bounded by end rather than size, so no item reads
        // past the set's declared length.
        if (!read_tag(unit, end, &q, &f.tag) || !klv_read_ber(unit, end, &q, &length) ||
            length > end - q) {
            truncated = true;
            break;
        }
        f.kind = KLV_KIND_RAW;
        // Each item's value bytes are copied into raw before decoding, so raw holds the value
        // whatever kind decode_value chooses.
        f.raw.assign(unit + q, unit + q + length);
        decode_value(&f);
        out->fields.push_back(std::move(f));
        // The start of this item's value. After the loop it belongs to the last item, the only one
        // whose position the checksum needs.
        checksum_head_end = q;
        p = q + length;
    }

    // Truncation takes precedence, so a cut-off unit is never checked for its sum.
    if (truncated) {
        out->status = KLV_TRUNCATED;
    } else if (out->fields.empty() || out->fields.back().tag != KLV_TAG_CHECKSUM) {
        out->status = KLV_NO_CHECKSUM;
    } else {
        // A closing tag 1 of another length than 2 cannot hold the sum: it does not match.
        const klv_field_t &c = out->fields.back();
        // The sum covers bytes 0 to checksum_head_end - 1, from the key through the checksum
        // item's length byte. kind is NUMBER only when decode_value found exactly 2 bytes, so the
        // 2-byte read stays inside raw.
        const bool match = c.kind == KLV_KIND_NUMBER && klv_checksum(unit, checksum_head_end) ==
                                                            (uint16_t)read_be(c.raw.data(), 2);
        out->status = match ? KLV_OK : KLV_BAD_CHECKSUM;
    }
    return out->status;
}

// Returns the first match; later items with the same tag are reachable only through set.fields.
const klv_field_t *klv_find(const klv_set_t &set, int tag) {
    for (const klv_field_t &f : set.fields)
        if (f.tag == tag)
            return &f;
    return nullptr;
}

namespace {

// Example: 1000000 us gives "1970-01-01 00:00:01.000000". A second count beyond time_t, a gmtime_r
// failure or an empty strftime result falls back to the plain count, such as "5 us".
std::string format_time(uint64_t us) {
    const time_t secs = (time_t)(us / 1000000);
    struct tm tm {};
    char date[64];
    if (us / 1000000 > (uint64_t)std::numeric_limits<time_t>::max() || !gmtime_r(&secs, &tm) ||
        strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::to_string(us) + " us";
    char buf[96];
    snprintf(buf, sizeof(buf), "%s.%06u", date, (unsigned)(us % 1000000));
    return buf;
}

// Two lowercase hex digits per byte, separated by single spaces: {0x0A, 0xFF} gives "0a ff", and
// an empty vector gives an empty string.
std::string format_hex(const std::vector<uint8_t> &bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            s += ' ';
        s += kHex[bytes[i] >> 4];
        s += kHex[bytes[i] & 0xF];
    }
    return s;
}

} // namespace

std::string klv_format_value(const klv_field_t &f) {
    char buf[64];
    switch (f.kind) {
    case KLV_KIND_NUMBER: {
        if (f.out_of_range)
            return "out of range";
        // The checksum prints as four hex digits: 4660 gives "0x1234".
        if (f.tag == KLV_TAG_CHECKSUM && f.number >= 0 && f.number <= 65535) {
            snprintf(buf, sizeof(buf), "0x%04x", (unsigned)f.number);
            return buf;
        }
        const klv_tag_info_t *info = klv_tag_info(f.tag);
        const char *unit = info ? info->unit : "";
        // The unit string from kTags picks the format: degrees with six decimals, metres with one,
        // and anything else, such as the version, with none.
        if (strcmp(unit, "deg") == 0)
            snprintf(buf, sizeof(buf), "%.6f deg", f.number);
        else if (strcmp(unit, "m") == 0)
            snprintf(buf, sizeof(buf), "%.1f m", f.number);
        else
            snprintf(buf, sizeof(buf), "%.0f", f.number);
        return buf;
    }
    case KLV_KIND_TEXT: {
        // ISO 646: whatever is not a printable character is shown as '?'.
        std::string s = f.text;
        for (char &c : s)
            if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E)
                c = '?';
        return s;
    }
    case KLV_KIND_TIME:
        return format_time(f.time_us);
    case KLV_KIND_RAW:
        break;
    }
    // Raw fields, and any kind outside the enum, end here as hex of the value bytes.
    return format_hex(f.raw);
}
