// Arbitrary bytes as split-transport datagrams (each preceded by a 2-byte little-endian length)
// through the receiver's checks: the header, configurations, reassembly, and the parameter-set
// scan of every picture that comes out (the decoders are left out). With the first byte odd
// the headers' CRCs are made right first, so that the rest is reached.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "crc16lib.h"
#include "splitmovie.h"
#include "splitnet.h"

namespace {

void scan(const uint8_t *pic, int size) {
    int at = 0, len = 0;
    if (get_iframe_info(pic, size, &at, &len) && (at < 0 || len < 0 || at + len > size))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static split_reassembler_t r([](uint8_t *buf, int, int len, int, bool) {
        if (len <= 0 || len > kSplitSlotBytes)
            __builtin_trap();
        scan(buf, len);
    });
    if (!r.ok() || size < 1)
        return 0;
    const bool fix_crc = data[0] & 1;
    scan(data, (int)size);
    std::vector<uint8_t> d(data + 1, data + size);
    for (size_t at = 0; at + 2 <= d.size();) {
        size_t n = (size_t)(d[at] | (d[at + 1] << 8));
        at += 2;
        n = n < d.size() - at ? n : d.size() - at;
        uint8_t *g = d.data() + at;
        if (fix_crc && n >= (size_t)kSplitHeaderSize) {
            g[12] = g[13] = 0;
            const unsigned short crc = crc16(0, g, kSplitHeaderSize);
            g[12] = (uint8_t)crc;
            g[13] = (uint8_t)(crc >> 8);
        }
        frame_param_t h;
        if (split_parse_header(g, (int)n, &h)) {
            if (h.msg_type == MSG_TYPE_DATABASE) {
                split_layout_t layout;
                combine_init(g + kSplitHeaderSize, h.data_size, &layout);
            } else if (h.msg_type != MSG_TYPE_METHA_DATA) {
                r.fragment(h, g + kSplitHeaderSize);
            }
        }
        at += n;
    }
    r.flush();
    return 0;
}
