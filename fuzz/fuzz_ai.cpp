// Arbitrary bytes as the AI stream: packet assembly with resync, the sections of every complete
// packet, pasting its boxes on frames of its own size, and the rebuilder with its decoders. The
// first byte is a mode: bit 0 makes the CRCs of every candidate header right, so that sections
// and rebuilding are reached; bit 1 shrinks each header's frame to at most 64 x 48, so that
// boxes fall on and over the edges.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ai_decode.h"

namespace {

void fix_packet(std::vector<uint8_t> &d, size_t at, bool small) {
    uint8_t *h = d.data() + at;
    if (small) {
        h[9] = (uint8_t)(1 + h[9] % 64);
        h[10] = 0;
        h[11] = (uint8_t)(1 + h[11] % 48);
        h[12] = 0;
    }
    uint32_t length;
    memcpy(&length, h + 5, 4);
    if (length >= 23 && at + length - 1 <= d.size())
        h[3] = crc8(h + kAiHeaderBytes, (int)(length - 23));
    h[2] = 0;
    h[2] = crc8(h, kAiHeaderBytes);
}

void paste_all(const ai_sections_t &s) {
    const int W = s.hdr.frame_width, H = s.hdr.frame_height;
    if (W > 64 || H > 48)
        return;
    std::vector<uint8_t> bg((size_t)W * H * 3), obj((size_t)W * H * 3, 1);
    for (const object_box_t &b : s.boxes)
        ai_paste_box(b, bg.data(), obj.data(), W, H);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ai_packet_builder_t builder;
    static ai_rebuilder_t rebuilder;
    if (size < 1 || !builder.ok() || !rebuilder.ok())
        return 0;
    std::vector<uint8_t> d(data + 1, data + size);
    for (size_t at = 0; (data[0] & 1) && at + kAiHeaderBytes + 1 <= d.size(); at++)
        if (d[at] == 0xA5 && d[at + 1] == 0xA5)
            fix_packet(d, at, data[0] & 2);
    builder.next_packet();
    ai_sections_t s;
    for (size_t at = 0; at < d.size();) {
        size_t n = (size_t)builder.need();
        n = n < d.size() - at ? n : d.size() - at;
        memcpy(builder.tail(), d.data() + at, n);
        at += n;
        if (!builder.added((int)n))
            continue;
        if (ai_parse_sections(builder.packet(), &s)) {
            paste_all(s);
            block_Release(rebuilder.rebuild(s));
        }
        builder.next_packet();
    }
    return 0;
}
