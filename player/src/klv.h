// Drone telemetry: the UAS Datalink Local Set (KLV) as it arrives in the stream's data channel.
// Pure functions over bytes; no Qt, no I/O, no global state. The player's "Telemetry" window and
// tools/klv_dump both decode with it.
//
// A unit is the 16-byte Local Set key, the set's BER length, then items (tag as a BER-OID,
// BER length, value). The checksum item (tag 1, two bytes) closes the set; its value is the
// 16-bit running sum over every byte from the key's first byte through the checksum item's
// length byte, a byte at an even position being the high byte of its pair. A unit whose sum does
// not match is decoded for display but marked invalid: callers never take its values as true.
//
// Usage:
//     klv_set_t set;
//     if (klv_decode(unit, size, &set) == KLV_OK) {
//         if (const klv_field_t *f = klv_find(set, KLV_TAG_SENSOR_LATITUDE))
//             if (f->present && !f->out_of_range) use(f->number);
//     }
#ifndef KLV_H
#define KLV_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The Local Set's universal key.
extern const uint8_t kKlvLocalSetKey[16];

// Tags the decoder maps to values; any other tag is kept raw.
enum klv_tag_t {
    KLV_TAG_CHECKSUM = 1,
    KLV_TAG_PRECISION_TIME = 2,
    KLV_TAG_MISSION_ID = 3,
    KLV_TAG_PLATFORM_HEADING = 5,
    KLV_TAG_PLATFORM_PITCH = 6,
    KLV_TAG_PLATFORM_ROLL = 7,
    KLV_TAG_PLATFORM_DESIGNATION = 10,
    KLV_TAG_SENSOR_LATITUDE = 13,
    KLV_TAG_SENSOR_LONGITUDE = 14,
    KLV_TAG_SENSOR_ALTITUDE = 15,
    KLV_TAG_SENSOR_HFOV = 16,
    KLV_TAG_SENSOR_VFOV = 17,
    KLV_TAG_SENSOR_REL_AZIMUTH = 18,
    KLV_TAG_SENSOR_REL_ELEVATION = 19,
    KLV_TAG_SENSOR_REL_ROLL = 20,
    KLV_TAG_SLANT_RANGE = 21,
    KLV_TAG_FRAME_CENTER_LATITUDE = 23,
    KLV_TAG_FRAME_CENTER_LONGITUDE = 24,
    KLV_TAG_FRAME_CENTER_ELEVATION = 25,
    KLV_TAG_VERSION = 65,
};

// What klv_decode made of a unit.
enum klv_status_t {
    KLV_OK = 0,            // key, lengths and checksum all agree
    KLV_BAD_CHECKSUM = 1,  // decoded, but the checksum differs: not to be trusted
    KLV_NO_CHECKSUM = 2,   // decoded, but no checksum item closes the set: not to be trusted
    KLV_TRUNCATED = 3,     // the set or an item runs past the unit: the items before it decoded
    KLV_NOT_LOCAL_SET = 4, // fewer than 16 bytes, another key, or no readable set length
};

// How a field's value is held.
enum klv_kind_t {
    KLV_KIND_NUMBER, // `number`, in the tag's unit (degrees, metres); `out_of_range` may be set
    KLV_KIND_TEXT,   // `text` (mission id, platform designation)
    KLV_KIND_TIME,   // `time_us`: microseconds since 1970-01-01 00:00 UTC
    KLV_KIND_RAW,    // an unknown tag, or a known tag whose value has the wrong length
};

// One item of a set, in the order of the unit. `raw` always holds the item's value bytes.
struct klv_field_t {
    int tag;
    klv_kind_t kind;
    bool out_of_range; // the value the standard reserves for "out of range" (signed tags)
    double number;
    std::string text;
    uint64_t time_us;
    std::vector<uint8_t> raw;
};

struct klv_set_t {
    klv_status_t status;
    std::vector<klv_field_t> fields; // every item decoded, the checksum item included
};

// Description of a known tag, for labels and CSV headers.
struct klv_tag_info_t {
    int tag;
    const char *name; // e.g. "Sensor Latitude"
    const char *key;  // short column name, e.g. "sensor_lat"
    const char *unit; // e.g. "deg", "m", "" for text and time
};

// The known tags in tag order; *count gets their number.
const klv_tag_info_t *klv_known_tags(size_t *count);
// The description of a tag, or null for an unknown one.
const klv_tag_info_t *klv_tag_info(int tag);

// The 16-bit checksum over n bytes, as defined above.
uint16_t klv_checksum(const uint8_t *bytes, size_t n);

// Reads a BER length at buf[*offset], never reading buf[size] or beyond: short form below 128,
// long form 0x80 | n with 1 to 8 length bytes. Returns false (offset untouched) when it runs past
// the end, is indefinite (0x80) or does not fit a size_t.
bool klv_read_ber(const uint8_t *buf, size_t size, size_t *offset, size_t *length);

// Decodes one unit into *out (cleared first). Returns out->status.
klv_status_t klv_decode(const uint8_t *unit, size_t size, klv_set_t *out);

// The first field with that tag, or null.
const klv_field_t *klv_find(const klv_set_t &set, int tag);

// A field's value as an operator reads it: "12.345678 deg", "1450.0 m", "out of range", the
// text, the UTC time "2026-12-13 12:00:00.123456", or the raw bytes in hex ("0a 1b ...").
std::string klv_format_value(const klv_field_t &f);

// The status as a short word: "ok", "bad_checksum", "no_checksum", "truncated", "not_local_set".
const char *klv_status_name(klv_status_t status);

#endif // KLV_H
