#include "splitmovie.h"

namespace {

int32_t le32(const uint8_t *p) {
    return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                     ((uint32_t)p[3] << 24));
}

bool side_ok(int v) {
    return v > 0 && v <= kMaxSplitSide;
}

// A box must show something, lie inside the frame and inside the rectangle its encoder coded.
bool box_ok(const vbox_t &b, int pict_w, int pict_h) {
    if (!side_ok(b.w) || !side_ok(b.h) || !side_ok(b.virt_w) || !side_ok(b.virt_h))
        return false;
    if (b.x < 0 || b.y < 0 || (int64_t)b.x + b.w > pict_w || (int64_t)b.y + b.h > pict_h)
        return false;
    return b.x >= b.virt_x && b.y >= b.virt_y &&
           (int64_t)b.x + b.w <= (int64_t)b.virt_x + b.virt_w &&
           (int64_t)b.y + b.h <= (int64_t)b.virt_y + b.virt_h;
}

// The position of the NAL unit after the start code found at or after `at` (00 00 01, or
// 00 00 00 01 whose first zero is then the code's start); -1 when there is none. *code gets the
// start code's first byte.
int next_nal(const uint8_t *p, int size, int at, int *code) {
    for (int i = at; i + 3 <= size; i++) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
            continue;
        *code = (i > 0 && p[i - 1] == 0 && i - 1 >= at) ? i - 1 : i;
        return i + 3;
    }
    return -1;
}

} // namespace

bool combine_init(const uint8_t *payload, int size, split_layout_t *out) {
    constexpr int kHead = 12, kBox = 32;
    if (!payload || size < kHead)
        return false;
    out->pict_w = le32(payload);
    out->pict_h = le32(payload + 4);
    out->n_encoders = le32(payload + 8);
    const int n = out->n_encoders;
    if (n < 1 || n > kMaxSlices || size < kHead + kBox * n || !side_ok(out->pict_w) ||
        !side_ok(out->pict_h))
        return false;
    for (int i = 0; i < n; i++) {
        const uint8_t *b = payload + kHead + kBox * i;
        vbox_t &v = out->box[i];
        v = {le32(b),      le32(b + 4),  le32(b + 8),  le32(b + 12),
             le32(b + 16), le32(b + 20), le32(b + 24), le32(b + 28)};
        if (!box_ok(v, out->pict_w, out->pict_h))
            return false;
    }
    return true;
}

bool get_iframe_info(const uint8_t *pic, int size, int *header_at, int *header_len) {
    if (!pic || size <= 0)
        return false;
    int code = 0, at = 0, start = -1;
    for (int nal; (nal = next_nal(pic, size, at, &code)) >= 0 && nal < size; at = nal) {
        const int type = pic[nal] & 0x1F;
        if (start < 0) {
            if (type == 7)
                start = code;
            continue;
        }
        if (type != 7 && type != 8) {
            *header_at = start;
            *header_len = code - start;
            return true;
        }
    }
    if (start < 0)
        return false;
    *header_at = start;
    *header_len = size - start;
    return true;
}
