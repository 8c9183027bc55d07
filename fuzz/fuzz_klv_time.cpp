// Arbitrary bytes as a data unit through the player's time reader scan. With the first byte odd
// the rest goes behind the Local Set key, so that the item loop is reached; otherwise the bytes
// after the first are the unit as they are. Every unit sits in a buffer of its exact size, so a
// read past it is caught by the sanitizer; the BER reader is also run at every offset.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "data4utc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 20)
        return 0;
    std::vector<unsigned char> unit;
    if (data[0] & 1)
        unit.assign(kUasLocalSetKey, kUasLocalSetKey + 16);
    unit.insert(unit.end(), data + 1, data + size);
    const int n = (int)unit.size();

    const unsigned long long kUntouched = 0xA5A5A5A5A5A5A5A5ull;
    unsigned long long us = kUntouched;
    if (klv_frame_time(unit.data(), n, &us)) {
        // The time is 8 bytes of the unit after its key.
        bool found = false;
        for (int at = 16; at + 8 <= n && !found; at++) {
            unsigned long long t = 0;
            for (int i = 0; i < 8; i++)
                t = (t << 8) | unit[(size_t)(at + i)];
            found = (t == us);
        }
        if (!found)
            __builtin_trap();
    } else if (us != kUntouched) {
        __builtin_trap();
    }

    for (int at = 0; at <= n; at++) {
        int offset = at;
        const int len = key_get_len(unit.data(), &offset, n);
        if (len < 0 ? offset != at : (offset < at + 1 || offset > at + 5 || offset > n))
            __builtin_trap();
    }
    return 0;
}
