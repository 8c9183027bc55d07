// Arbitrary bytes as a telemetry unit through the Local Set decoder and the formatting of every
// field. With the first byte odd the rest goes behind the Local Set key, so that the item loop is
// reached; otherwise the bytes after the first are the unit as they are. Every unit sits in a
// buffer of its exact size, so that a read past it is caught by the sanitizer. The status must
// agree with the fields, and the BER reader is also run at every offset.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "klv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 20)
        return 0;
    const size_t key = (data[0] & 1) ? sizeof(kKlvLocalSetKey) : 0;
    const size_t n = key + size - 1;
    std::unique_ptr<uint8_t[]> unit(new uint8_t[n ? n : 1]);
    memcpy(unit.get(), kKlvLocalSetKey, key);
    memcpy(unit.get() + key, data + 1, size - 1);

    klv_set_t set;
    const klv_status_t status = klv_decode(unit.get(), n, &set);
    if (status != set.status || status < KLV_OK || status > KLV_NOT_LOCAL_SET)
        __builtin_trap();
    if (status == KLV_NOT_LOCAL_SET && !set.fields.empty())
        __builtin_trap();
    size_t value_bytes = 0;
    for (const klv_field_t &f : set.fields) {
        value_bytes += f.raw.size();
        if (value_bytes > n)
            __builtin_trap();
        if (f.kind == KLV_KIND_NUMBER && !f.out_of_range && !isfinite(f.number))
            __builtin_trap();
        if (f.kind == KLV_KIND_TEXT && f.text.size() != f.raw.size())
            __builtin_trap();
        const std::string shown = klv_format_value(f);
        if (shown.empty() && !f.raw.empty())
            __builtin_trap();
        if (const klv_tag_info_t *info = klv_tag_info(f.tag))
            if (info->tag != f.tag)
                __builtin_trap();
    }
    if (status == KLV_OK) {
        const klv_field_t &last = set.fields.back();
        if (last.tag != KLV_TAG_CHECKSUM || last.raw.size() != 2 || last.kind != KLV_KIND_NUMBER)
            __builtin_trap();
    }

    for (size_t at = 0; at <= n; at++) {
        size_t offset = at, length = 0;
        if (klv_read_ber(unit.get(), n, &offset, &length)) {
            if (offset < at + 1 || offset > at + 9 || offset > n)
                __builtin_trap();
        } else if (offset != at) {
            __builtin_trap();
        }
    }
    return 0;
}
