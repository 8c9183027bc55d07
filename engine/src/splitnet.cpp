#include "splitnet.h"

#include <stdlib.h>
#include <string.h>

#include "crc16lib.h"

namespace {

uint16_t le16(const uint8_t *p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

bool is_picture(int msg_type) {
    return msg_type == MSG_TYPE_PICTURE || msg_type == MSG_TYPE_IFRAME;
}

} // namespace

bool split_parse_header(const uint8_t *d, int len, frame_param_t *h) {
    if (!d || len < kSplitHeaderSize || !check_crc16(d))
        return false;
    h->magic = d[0];
    h->hdr_size = d[1];
    h->frame_number = d[2];
    h->pic_number = d[3];
    h->msg_type = d[4];
    h->codec_type = d[5];
    h->reseved = le16(d + 6);
    h->frag_total = le16(d + 8);
    h->frag_number = le16(d + 10);
    h->crc16 = le16(d + 12);
    h->data_size = le16(d + 14);
    if (h->data_size > len - kSplitHeaderSize)
        return false;
    if (is_picture(h->msg_type) && (h->frag_total == 0 || h->frag_number >= h->frag_total))
        return false;
    return true;
}

split_reassembler_t::split_reassembler_t(picture_fn out) : out_(std::move(out)) {
    for (slot_t &s : slots_) {
        // Pages are touched only as far as pictures reach.
        s.buf = static_cast<uint8_t *>(malloc(kSplitSlotBytes));
        ok_ = ok_ && s.buf;
    }
}

split_reassembler_t::~split_reassembler_t() {
    for (slot_t &s : slots_)
        free(s.buf);
}

void split_reassembler_t::empty(slot_t &s) {
    s.pic_number = -1;
    s.nominal = 0;
    s.frag_total = 0;
    s.count = 0;
    s.length = 0;
    s.seen.clear();
    s.last.clear();
    s.last_number = -1;
}

void split_reassembler_t::restart(slot_t &s, const frame_param_t &h) {
    empty(s);
    s.pic_number = h.pic_number;
    s.frame_number = h.frame_number;
    s.frag_total = h.frag_total;
    s.seen.assign(h.frag_total, false);
}

// Copies a fragment to its place, nominal size × its number, and counts the picture's length in
// whole nominal fragments (missing ones leave older bytes in their place).
void split_reassembler_t::place(slot_t &s, int number, const uint8_t *data, int size) {
    const int64_t at = (int64_t)s.nominal * number;
    const int64_t end = (int64_t)s.nominal * (number + 1);
    if (at + size > kSplitSlotBytes || end > kSplitSlotBytes)
        return; // past the slot: neither copied nor counted in the length
    memcpy(s.buf + at, data, (size_t)size);
    if (end > s.length)
        s.length = (int)end;
}

void split_reassembler_t::hand_on(slot_t &s) {
    if (s.last_number >= 0 && s.nominal > 0)
        place(s, s.last_number, s.last.data(), (int)s.last.size());
    if (s.pic_number >= 0 && s.length > 0)
        out_(s.buf, s.pic_number, s.length, s.frame_number);
    empty(s);
}

void split_reassembler_t::flush() {
    for (slot_t &s : slots_)
        if (s.pic_number >= 0)
            hand_on(s);
}

void split_reassembler_t::fragment(const frame_param_t &h, const uint8_t *payload) {
    if (!ok_ || !is_picture(h.msg_type) || h.frag_total == 0 || h.frag_number >= h.frag_total)
        return;
    if (h.frame_number != current_) {
        if (h.frame_number == previous_)
            return; // late: the frame has been handed on already
        flush();
        previous_ = current_;
        current_ = h.frame_number;
    }
    slot_t &s = slots_[h.pic_number & 0x0F];
    if (s.pic_number != h.pic_number || s.frag_total != h.frag_total)
        restart(s, h);
    const int n = h.frag_number;
    if (s.seen[(size_t)n])
        return; // a duplicate counts once
    s.seen[(size_t)n] = true;
    s.count++;
    const bool last = n == h.frag_total - 1;
    if (last && n != 0 && s.nominal == 0) {
        // The last fragment is shorter than the others: its place waits for their size.
        s.last.assign(payload, payload + h.data_size);
        s.last_number = n;
    } else {
        if (s.nominal == 0)
            s.nominal = h.data_size;
        place(s, n, payload, h.data_size);
        if (s.last_number >= 0) {
            place(s, s.last_number, s.last.data(), (int)s.last.size());
            s.last.clear();
            s.last_number = -1;
        }
    }
    if (s.count == s.frag_total)
        hand_on(s);
}
