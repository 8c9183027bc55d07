// Builds UAS Datalink Local Sets (KLV) from a table of items: values in degrees and metres mapped
// to the standard's integers (rounded to the nearest, clamped to the tag's range), text, the
// precision time stamp, raw items of any tag, the "out of range" marker of the signed tags, BER
// lengths in the shortest or a chosen long form, BER-OID tags of one or more bytes, and the
// closing checksum. Written from the wire format alone, apart from the player's decoder, so that
// each checks the other. Also the deterministic flight track that klv_ts_sender --telemetry
// sends, so that tests can recompute what unit n carried.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace klv_encode {

// The Local Set's 16-byte key.
extern const uint8_t kLocalSetKey[16];

// One item of a set.
struct Item {
    enum Kind { NUMBER, OUT_OF_RANGE, TEXT, TIME, RAW };
    int tag = 0;
    Kind kind = RAW;
    double number = 0;        // NUMBER: in the tag's unit
    std::string text;         // TEXT
    uint64_t time_us = 0;     // TIME: microseconds since 1970
    std::vector<uint8_t> raw; // RAW: the value bytes as they are
    int length_form = 0;      // 0: shortest BER length; 1..8: 0x80 | n and n bytes
    bool long_tag = false;    // write the tag as a BER-OID with a leading 0x80 byte

    static Item num(int tag, double v);
    static Item out_of_range(int tag);
    static Item str(int tag, const std::string &s);
    static Item time(uint64_t us);
    static Item bytes(int tag, std::vector<uint8_t> v);
};

struct Options {
    bool checksum = true;      // close the set with the checksum item
    int set_length_form = 0;   // the set's BER length form, as Item::length_form
    uint16_t checksum_xor = 0; // flipped into the checksum written (0: the true sum)
};

// The numeric tags this encoder maps (heading, pitch, roll, positions, altitudes, fields of view,
// relative angles, slant range, version). False for another tag.
bool is_numeric_tag(int tag);
// The signed tags, which have an "out of range" value.
bool has_out_of_range(int tag);
// The value's integer for a numeric tag, big-endian in the tag's width; empty for an unknown tag.
std::vector<uint8_t> encode_number(int tag, double value);
// The smallest step of a numeric tag's value (its resolution), 0 for an unknown tag.
double resolution(int tag);

// Appends a BER length: form 0 the shortest, 1..8 the long form with that many bytes.
void put_ber(std::vector<uint8_t> &out, uint64_t length, int form = 0);
// Appends a tag as a BER-OID (7 bits a byte, most significant first); `pad` adds a leading 0x80.
void put_tag(std::vector<uint8_t> &out, uint32_t tag, bool pad = false);
// The Local Set checksum over n bytes: a 16-bit sum, bytes at even positions as high bytes.
uint16_t checksum(const uint8_t *bytes, size_t n);

// One unit: the key, the set's length, the items in order, then (by default) the checksum.
// An item that cannot be encoded (a number or out-of-range marker for a tag without a mapping)
// is written as an empty value.
std::vector<uint8_t> encode_set(const std::vector<Item> &items, const Options &opts = {});

// ------------------------------------------------------------------------------------------------
// The flight track of klv_ts_sender --telemetry: unit n of a platform flying a circle of 0.02 deg
// of latitude around 47 N 8 E, 2 degrees of the circle a unit, its sensor turning and looking
// down at a frame centre on the ground ahead of it.

struct TrackPoint {
    uint32_t n = 0;
    std::string mission_id;  // "QV-TRACK-<n>"
    std::string designation; // "QV-UAV-7"
    double platform_heading = 0;
    double platform_pitch = 0;
    bool pitch_out_of_range = false; // every 8th unit, n % 8 == 7, sends "out of range" pitch
    double platform_roll = 0;
    double sensor_lat = 0, sensor_lon = 0, sensor_alt = 0;
    double sensor_hfov = 0, sensor_vfov = 0;
    double sensor_rel_azimuth = 0, sensor_rel_elevation = 0, sensor_rel_roll = 0;
    double slant_range = 0;
    double frame_center_lat = 0, frame_center_lon = 0, frame_center_elevation = 0;
    int version = 0;
};

TrackPoint track(uint32_t n);

// The items of the track point's unit, in this order: precision time, mission id, designation,
// heading, pitch, roll, sensor lat, lon, alt, hfov, vfov, relative azimuth, elevation, roll, slant
// range, frame centre lat, lon, elevation, version.
std::vector<Item> track_items(const TrackPoint &p, uint64_t time_us);

} // namespace klv_encode
