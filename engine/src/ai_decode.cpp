/*
 * Receives a UDP stream of framed packets and turns each into an RGB picture for a display queue.
 * A receiver task puts datagrams into a ring buffer guarded by m_buffer_mtx, with data_cv and
 * space_cv waking the other side. The decode thread feeds those bytes to ai_packet_builder_t,
 * which finds two 0xA5 sync bytes and checks a CRC-8 over the header and another over the payload.
 * ai_parse_sections then splits the packet into boxes, an object picture and a background picture.
 * ai_rebuilder_t decodes both pictures as HEVC and pastes the object boxes onto the background. A
 * pacing task moves the frames to the display, optionally timed by a PID loop.
 */
#include "ai_decode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "oslite.h"
#include "quorvex.h"
#include "quorvex_display.h"
#include "quorvex_video.h"
#include "ringbuf.h"
#include "socket.h"
#include "syslog.h"

// Lookup table for crc8, indexed by the running CRC XOR the next data byte.
const uint8_t crc8_table[256] = {
    0x00, 0x07, 0x0E, 0x09, 0x1C, 0x1B, 0x12, 0x15, 0x38, 0x3F, 0x36, 0x31, 0x24, 0x23, 0x2A, 0x2D,
    0x70, 0x77, 0x7E, 0x79, 0x6C, 0x6B, 0x62, 0x65, 0x48, 0x4F, 0x46, 0x41, 0x54, 0x53, 0x5A, 0x5D,
    0xE0, 0xE7, 0xEE, 0xE9, 0xFC, 0xFB, 0xF2, 0xF5, 0xD8, 0xDF, 0xD6, 0xD1, 0xC4, 0xC3, 0xCA, 0xCD,
    0x90, 0x97, 0x9E, 0x99, 0x8C, 0x8B, 0x82, 0x85, 0xA8, 0xAF, 0xA6, 0xA1, 0xB4, 0xB3, 0xBA, 0xBD,
    0xC7, 0xC0, 0xC9, 0xCE, 0xDB, 0xDC, 0xD5, 0xD2, 0xFF, 0xF8, 0xF1, 0xF6, 0xE3, 0xE4, 0xED, 0xEA,
    0xB7, 0xB0, 0xB9, 0xBE, 0xAB, 0xAC, 0xA5, 0xA2, 0x8F, 0x88, 0x81, 0x86, 0x93, 0x94, 0x9D, 0x9A,
    0x27, 0x20, 0x29, 0x2E, 0x3B, 0x3C, 0x35, 0x32, 0x1F, 0x18, 0x11, 0x16, 0x03, 0x04, 0x0D, 0x0A,
    0x57, 0x50, 0x59, 0x5E, 0x4B, 0x4C, 0x45, 0x42, 0x6F, 0x68, 0x61, 0x66, 0x73, 0x74, 0x7D, 0x7A,
    0x89, 0x8E, 0x87, 0x80, 0x95, 0x92, 0x9B, 0x9C, 0xB1, 0xB6, 0xBF, 0xB8, 0xAD, 0xAA, 0xA3, 0xA4,
    0xF9, 0xFE, 0xF7, 0xF0, 0xE5, 0xE2, 0xEB, 0xEC, 0xC1, 0xC6, 0xCF, 0xC8, 0xDD, 0xDA, 0xD3, 0xD4,
    0xF0, 0xF7, 0xFE, 0xF9, 0xEC, 0xEB, 0xE2, 0xE5, 0x88, 0x8F, 0x86, 0x81, 0x94, 0x93, 0x9A, 0x9D,
    0xA8, 0xAF, 0xA6, 0xA1, 0xB4, 0xB3, 0xBA, 0xBD, 0x78, 0x7F, 0x76, 0x71, 0x64, 0x63, 0x6A, 0x6D,
    0x58, 0x5F, 0x56, 0x51, 0x44, 0x43, 0x4A, 0x4D, 0x30, 0x37, 0x3E, 0x39, 0x2C, 0x2B, 0x22, 0x25,
    0x10, 0x17, 0x1E, 0x19, 0x0C, 0x0B, 0x02, 0x05, 0x60, 0x67, 0x6E, 0x69, 0x7C, 0x7B, 0x72, 0x75,
    0x48, 0x4F, 0x46, 0x41, 0x54, 0x53, 0x5A, 0x5D, 0xE0, 0xE7, 0xEE, 0xE9, 0xFC, 0xFB, 0xF2, 0xF5,
    0xD8, 0xDF, 0xD6, 0xD1, 0xC4, 0xC3, 0xCA, 0xCD, 0x90, 0x97, 0x9E, 0x99, 0x8C, 0x8B, 0x82, 0x85,
};

// The CRC starts at 0 and takes one table lookup per byte, so a length of 0 gives 0.
uint8_t crc8(const uint8_t *data, int length) {
    uint8_t crc = 0;
    for (int i = 0; i < length; i++)
        crc = crc8_table[crc ^ data[i]];
    return crc;
}

namespace {

// Room after the packet buffer: a coded picture handed to FFmpeg is copied into a padded packet,
// but the header checks read a few bytes past what is held.
constexpr int kPacketSlack = 64;
constexpr int kFirstCheck = kAiHeaderBytes + 1; // header and the first payload byte

// memcpy avoids an unaligned load; the bytes are taken in host byte order.
uint32_t le32_at(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Signed: a stored value above 32767 reads as negative, and header_ok then refuses it through its
// lower bound of 1.
int16_t le16_at(const uint8_t *p) {
    int16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace

// --- packet assembly ---

ai_packet_builder_t::ai_packet_builder_t()
    : buf_(static_cast<uint8_t *>(calloc(1, kAiPacketBufferSize + kPacketSlack))) {}

ai_packet_builder_t::~ai_packet_builder_t() {
    free(buf_);
}

// The caller has already written n bytes at tail(); this only advances end_ and runs the state
// machine again.
bool ai_packet_builder_t::added(int n) {
    end_ += n;
    return evaluate();
}

// No bytes are kept, because take_bytes never takes more than need(), so nothing of the next
// packet is in the buffer yet.
void ai_packet_builder_t::next_packet() {
    begin_ = end_ = 0;
    complete_ = false;
    want_ = 1;
    // What follows the packet in the stream has not been taken yet: the builder holds exactly
    // the packet's bytes once complete.
}

// Drops the first held byte and whatever follows it up to the next 0xA5.
void ai_packet_builder_t::skip_to_sync() {
    // Example: with held bytes A5 00 A5 A5 at begin_ 0, memchr starts at index 1 and finds 0xA5 at
    // 2, so 2 bytes count as skipped. Without a later 0xA5, every held byte is skipped.
    const uint8_t *from = buf_ + begin_ + 1;
    const void *at = held() > 1 ? memchr(from, 0xA5, (size_t)(held() - 1)) : nullptr;
    int next = at ? (int)(static_cast<const uint8_t *>(at) - buf_) : end_;
    skipped_bytes += next - begin_;
    begin_ = next;
    // An empty buffer restarts at offset 0, so the next bytes are written from the front and
    // make_room has nothing to move.
    if (begin_ == end_)
        begin_ = end_ = 0;
}

// The header's CRC is stored at byte 2 and is computed with that byte taken as 0, which is why a
// zeroed copy is checked.
bool ai_packet_builder_t::header_ok() const {
    const uint8_t *b = buf_ + begin_;
    uint8_t head[kAiHeaderBytes];
    memcpy(head, b, sizeof(head));
    head[2] = 0;
    if (crc8(head, kAiHeaderBytes) != b[2])
        return false;
    // Layout as read here: the total length is at offset 5, the width at 9 and the height at 11.
    // The payload CRC is at byte 3.
    uint32_t length = le32_at(b + 5);
    int width = le16_at(b + 9), height = le16_at(b + 11);
    // Lengths below the header and trailer, or beyond the packet buffer, and frames beyond the
    // stored pictures are refused like a failed check.
    if (length < 23 || length - 1 > (uint32_t)kAiPacketBufferSize)
        return false;
    // Both dimensions are bounded by the rebuilder's buffers, which hold kAiMaxWidth x
    // kAiMaxHeight RGB pixels.
    return width >= 1 && width <= kAiMaxWidth && height >= 1 && height <= kAiMaxHeight;
}

bool ai_packet_builder_t::payload_ok() const {
    const uint8_t *b = buf_ + begin_;
    uint32_t length = le32_at(b + 5);
    // The payload CRC covers length - 23 bytes after the header; header_ok has already made sure
    // that length is at least 23.
    return crc8(b + kAiHeaderBytes, (int)(length - 23)) == b[3];
}

// Moves the held bytes to the start of the buffer when the wanted ones would not fit behind them.
void ai_packet_builder_t::make_room() {
    // Example: with begin_ 1000, a want_ that ends past kAiPacketBufferSize moves the held bytes
    // to offset 0. If begin_ is already 0, nothing can be gained by moving.
    if (begin_ == 0 || begin_ + want_ <= kAiPacketBufferSize)
        return;
    memmove(buf_, buf_ + begin_, (size_t)held());
    end_ -= begin_;
    begin_ = 0;
}

// Runs the state machine over the held bytes as far as they go.
bool ai_packet_builder_t::evaluate() {
    // Each pass either drops bytes up to the next 0xA5 and starts over, or stops with want_ set to
    // the number of held bytes the next check needs: 1, 2, kFirstCheck or the whole packet.
    for (;;) {
        const uint8_t *b = buf_ + begin_;
        if (held() == 0) {
            want_ = 1;
            break;
        }
        if (b[0] != 0xA5) {
            skip_to_sync();
            continue;
        }
        if (held() < 2) {
            want_ = 2;
            break;
        }
        if (b[1] != 0xA5) {
            skip_to_sync();
            continue;
        }
        if (held() < kFirstCheck) {
            want_ = kFirstCheck;
            break;
        }
        if (!header_ok()) {
            header_failures++;
            skip_to_sync();
            continue;
        }
        // The header's length field is one more than the number of bytes the packet takes in the
        // buffer. Example: a length of 1001 completes at 1000 held bytes.
        int total = (int)le32_at(b + 5) - 1;
        if (held() < total) {
            want_ = total;
            break;
        }
        if (!payload_ok()) {
            QV_DEBUG("state 4 failed");
            payload_failures++;
            skip_to_sync();
            continue;
        }
        // Once complete, begin_ points at the packet and held() equals total; packet() is read
        // from here until next_packet().
        want_ = total;
        complete_ = true;
        return true;
    }
    make_room();
    return false;
}

// --- sections and pasting ---

bool ai_parse_sections(const uint8_t *packet, ai_sections_t *out) {
    // Sections come in a fixed order, each present only when its tx_bits flag is set. First a box
    // count byte with 14 bytes per box, then the object record, then the background record. Each
    // record is an enc_frame_data_t followed by its data_size bytes of coded picture.
    memcpy(&out->hdr, packet, sizeof(out->hdr));
    out->boxes.clear();
    out->object = ai_coded_t();
    out->background = ai_coded_t();
    const uint8_t *payload = packet + kAiHeaderBytes;
    // Every offset below is checked against this size, so no section may extend past the
    // CRC-checked payload.
    const int64_t size = (int64_t)out->hdr.packet_length - 23;
    const int bits = out->hdr.tx_bits;
    int64_t off = 0;
    if (bits & AI_TX_BOXES) {
        if (off + 1 > size)
            return false;
        // Example: a count of 2 needs 1 + 28 bytes, and the next section starts 29 bytes in.
        int count = payload[off];
        if (count > 0) {
            if (off + 1 + 14 * (int64_t)count > size)
                return false;
            out->boxes.resize((size_t)count);
            memcpy(out->boxes.data(), payload + off + 1, 14 * (size_t)count);
            off += 1 + 14 * count;
        }
        // An empty list takes no room: the next section starts at the count byte.
    }
    // The coded bits are not copied: they point into the builder's buffer and are valid only until
    // next_packet().
    auto picture = [&](ai_coded_t *pic) {
        enc_frame_data_t rec;
        if (off + (int64_t)sizeof(rec) > size)
            return false;
        memcpy(&rec, payload + off, sizeof(rec));
        // A negative data_size would pass the end check while moving off backwards, so it is
        // refused first.
        if (rec.data_size < 0 || off + (int64_t)sizeof(rec) + rec.data_size > size)
            return false;
        pic->bits = payload + off + sizeof(rec);
        pic->size = rec.data_size;
        pic->intra = rec.is_iframe != 0;
        off += (int64_t)sizeof(rec) + rec.data_size;
        return true;
    };
    if ((bits & AI_TX_OBJECT) && !picture(&out->object))
        return false;
    // A still and a background share the same record slot; which one it is depends only on the
    // flag that is set.
    if ((bits & (AI_TX_BACKGROUND | AI_TX_STILL)) && !picture(&out->background))
        return false;
    return true;
}

// Returns false for a box with an origin outside the picture or a non-positive size. Each target
// pixel is copied from the object picture at a position scaled by scale/size.
bool ai_paste_box(const object_box_t &part, uint8_t *bg, const uint8_t *obj, int W, int H) {
    if (part.x > W || part.y > H || part.w > W || part.h > H || part.x < 0 || part.y < 0 ||
        part.w <= 0 || part.h <= 0)
        return false;
    // Example: w 10 with scale_w 20 gives a ratio of 2, so target column c takes source column 2c.
    const float ratio_w = (float)part.scale_w / (float)part.w;
    const float ratio_h = (float)part.scale_h / (float)part.h;
    const size_t pitch = 3 * (size_t)W;
    // Rows 0 to h-3 are copied to y+1 to y+h-2, so the box's outer ring of one pixel keeps the
    // background. Example: with h 10 and ratio 2, r 4 writes row y+5 from row y+9.
    for (int r = 0; r <= part.h - 3; r++) {
        const int ty = part.y + r + 1;
        const int sy = part.y + (int)((float)r * ratio_h) + 1;
        if (ty >= H)
            break;
        if (sy < 0 || sy >= H)
            continue;
        uint8_t *dst_row = bg + (size_t)ty * pitch;
        const uint8_t *src_row = obj + (size_t)sy * pitch;
        for (int c = 0; c <= part.w - 3; c++) {
            const int tx = part.x + c + 1;
            const int sx = part.x + (int)((float)c * ratio_w) + 1;
            if (tx >= W)
                break;
            if (sx < 0 || sx >= W)
                continue;
            memcpy(dst_row + 3 * (size_t)tx, src_row + 3 * (size_t)sx, 3);
        }
    }
    return true;
}

// --- decoders ---

int init_ai_decoder(decode_params_t *d, const char *name) {
    *d = decode_params_t();
    d->name = name;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) {
        fprintf(stderr, "Codec not found\n");
        return -1;
    }
    // Any -1 return leaves what was allocated so far in *d for free_ai_decoder to release.
    d->ctx = avcodec_alloc_context3(codec);
    if (!d->ctx) {
        fprintf(stderr, "Could not allocate video codec context\n");
        return -1;
    }
    // One picture in, one out: frame threads would hold pictures back.
    d->ctx->thread_type = FF_THREAD_SLICE;
    d->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
        fprintf(stderr, "Could not open codec\n");
        return -1;
    }
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    // The RGB24 output of scale_to_rgb, sized for the largest picture and not for the current one.
    d->p_frame_data = static_cast<uint8_t *>(av_mallocz(kAiFrameBufferSize));
    if (!d->pkt || !d->frame || !d->p_frame_data) {
        fprintf(stderr, "Could not allocate the packet\n");
        return -1;
    }
    return 0;
}

void free_ai_decoder(decode_params_t *d) {
    avcodec_free_context(&d->ctx);
    av_packet_free(&d->pkt);
    av_frame_free(&d->frame);
    sws_freeContext(d->sws);
    d->sws = nullptr;
    av_freep(&d->p_frame_data);
}

namespace {

// The decoded picture scaled into the stream's RGB24 buffer at W x H.
bool scale_to_rgb(decode_params_t *d, int W, int H) {
    const AVFrame *f = d->frame;
    // The context is reused while the source size, format and target stay the same; a change
    // builds a new one.
    d->sws = sws_getCachedContext(d->sws, f->width, f->height, (AVPixelFormat)f->format, W, H,
                                  AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!d->sws)
        return false;
    uint8_t *dst[4] = {d->p_frame_data, nullptr, nullptr, nullptr};
    // Tightly packed rows of 3*W bytes, the layout ai_paste_box and ai_frame_block expect.
    int pitch[4] = {3 * W, 0, 0, 0};
    return sws_scale(d->sws, f->data, f->linesize, 0, f->height, dst, pitch) > 0;
}

} // namespace

void handle_decode(const char *name, int &ret, decode_params_t *dparam, const ai_coded_t &pic,
                   int dst_width, int dst_height) {
    ret = -1;
    // istate 0 means the decoder has no reference yet: pictures are refused until an intra picture
    // comes, and a failed send sets it back to 0.
    if (!dparam->ctx || (dparam->istate == 0 && !pic.intra))
        return;
    dparam->istate = 1;
    av_packet_unref(dparam->pkt);
    // A copy with FFmpeg's zeroed padding: the bits lie inside the packet buffer.
    if (av_new_packet(dparam->pkt, pic.size) < 0)
        return;
    // pic.size 0 still sends an empty packet, which FFmpeg takes as a request to drain.
    if (pic.size > 0)
        memcpy(dparam->pkt->data, pic.bits, (size_t)pic.size);
    if (avcodec_send_packet(dparam->ctx, dparam->pkt) < 0) {
        QV_DEBUG("%s ERROR  state = 0\n\r", name);
        dparam->istate = 0;
        return;
    }
    int r = AVERROR(EAGAIN);
    // At most 101 tries, yielding between them; any result other than EAGAIN, whether a frame or
    // an error, ends the loop.
    for (int i = 0; i < 101 && r == AVERROR(EAGAIN); i++) {
        r = avcodec_receive_frame(dparam->ctx, dparam->frame);
        if (r == AVERROR(EAGAIN))
            OS_MSleep(0);
    }
    if (r < 0)
        return;
    // The frame is unreferenced after scaling, so nothing of FFmpeg's picture is held between
    // packets.
    bool scaled = scale_to_rgb(dparam, dst_width, dst_height);
    av_frame_unref(dparam->frame);
    if (!scaled)
        return;
    // produced stays true for good once one picture has decoded; rebuild needs it from the
    // background decoder.
    dparam->produced = true;
    ret = 0;
}

// --- output blocks ---

namespace {

void tx_block_release(block_t *b) {
    // Each release takes one from use_count; the frame and its plane are freed only when
    // OS_AtomicAdd reports 0.
    if (OS_AtomicAdd(&b->use_count, -1) != 0)
        return;
    AVFrame *f = reinterpret_cast<AVFrame *>(b->p_buffer);
    if (f) {
        av_freep(&f->data[0]); // the plane is the block's own, not a reference-counted buffer
        av_frame_free(&f);
    }
    b->p_buffer = nullptr;
    b->use_count = 1; // the ordinary release frees the block with the last reference
    BlockRelease(b);
}

} // namespace

// The block holds an AVFrame in p_buffer instead of raw bytes, with its own copy of the W*H*3 RGB
// plane, freed by tx_block_release.
block_t *ai_frame_block(const uint8_t *rgb, int W, int H) {
    AVFrame *f = av_frame_alloc();
    block_t *b = f ? block_Alloc(0) : nullptr;
    uint8_t *plane = b ? static_cast<uint8_t *>(av_malloc((size_t)W * H * 3)) : nullptr;
    if (!plane) {
        QV_DEBUG("Could not allocate memory for pFrame->data[0]");
        // Reached both when the frame or block allocation failed and when the plane did; b may be
        // null here.
        block_Release(b);
        av_frame_free(&f);
        return nullptr;
    }
    memcpy(plane, rgb, (size_t)W * H * 3);
    f->width = W;
    f->height = H;
    f->format = AV_PIX_FMT_RGB24;
    f->data[0] = plane;
    f->linesize[0] = 3 * W;
    b->p_buffer = reinterpret_cast<unsigned char *>(f);
    b->pf_release = tx_block_release;
    b->fmt = 2;
    b->width = (unsigned)W;
    b->height = (unsigned)H;
    b->i_pts = 0;
    return b;
}

// A new plane copied from the source frame, with the source's pts and fmt carried over; returns
// null for a block without a frame.
block_t *deep_copy_tx_block(const block_t *src) {
    const AVFrame *f = reinterpret_cast<const AVFrame *>(src->p_buffer);
    if (!f || !f->data[0])
        return nullptr;
    block_t *b = ai_frame_block(f->data[0], f->width, f->height);
    if (!b) {
        QV_DEBUG("Could not allocate memory for new_frame->data[0]");
        return nullptr;
    }
    b->i_pts = src->i_pts;
    b->fmt = src->fmt;
    return b;
}

void release_tx_block(block_t *b) {
    block_Release(b);
}

// --- rebuilding ---

ai_rebuilder_t::ai_rebuilder_t() {
    // Sized for the largest allowed picture, so any header that passed header_ok fits.
    prev_bg_mat_ = static_cast<uint8_t *>(calloc(1, (size_t)kAiMaxWidth * kAiMaxHeight * 3));
    prev_obj_mat_ = static_cast<uint8_t *>(calloc(1, (size_t)kAiMaxWidth * kAiMaxHeight * 3));
    ok_ = prev_bg_mat_ && prev_obj_mat_ && init_ai_decoder(&objv_, "objv") == 0 &&
          init_ai_decoder(&bgv_, "bgv") == 0;
}

ai_rebuilder_t::~ai_rebuilder_t() {
    free_ai_decoder(&objv_);
    free_ai_decoder(&bgv_);
    free(prev_bg_mat_);
    free(prev_obj_mat_);
}

void ai_rebuilder_t::paste(const std::vector<object_box_t> &boxes, int W, int H) {
    for (const object_box_t &part : boxes) {
        if (!ai_paste_box(part, bgv_.p_frame_data, objv_.p_frame_data, W, H))
            QV_DEBUG("part.size (%d): class(%d) scale_w(%d) scale_h(%d) x(%d) y(%d) w(%d) h(%d)  ",
                     (int)box_ar_prev_.size(), part.class_id, part.scale_w, part.scale_h, part.x,
                     part.y, part.w, part.h);
    }
}

// Rebuilds one picture from the parsed sections. The new object picture, or the previous one,
// gives the pixels pasted into the boxes. The new background, the stored one or black is the base
// they are pasted on.
block_t *ai_rebuilder_t::rebuild(const ai_sections_t &s) {
    if (!ok_)
        return nullptr;
    const int W = s.hdr.frame_width, H = s.hdr.frame_height;
    const size_t bytes = (size_t)W * H * 3;
    const int bits = s.hdr.tx_bits;
    // By default the boxes of the previous packet are pasted; this packet's boxes take effect only
    // after this call.
    const std::vector<object_box_t> *to_paste = &box_ar_prev_;
    int ret_obj = 0, ret_bg = 0;
    if (bits & AI_TX_OBJECT) {
        handle_decode("objv", ret_obj, &objv_, s.object, W, H);
        if (ret_obj == 0)
            memcpy(prev_obj_mat_, objv_.p_frame_data, bytes);
    } else if (s.hdr.delete_last_fg) {
        box_ar_prev_prev_.clear();
        box_ar_prev_.clear();
        memset(prev_obj_mat_, 0, bytes);
    } else {
        memcpy(objv_.p_frame_data, prev_obj_mat_, bytes);
        to_paste = &box_ar_prev_prev_;
    }
    if (bits & (AI_TX_BACKGROUND | AI_TX_STILL)) {
        handle_decode("bgv", ret_bg, &bgv_, s.background, W, H);
        // A picture that failed to decode is not stored or saved: the buffer still holds an
        // older one, perhaps of another size.
        if (ret_bg == 0 && (bits & AI_TX_BACKGROUND)) {
            memcpy(prev_bg_mat_, bgv_.p_frame_data, bytes);
            was_bg_flag_ = true;
        }
        // The decoded still is saved as it is; the next step then replaces the buffer, since a
        // still packet carries no AI_TX_BACKGROUND flag.
        if (ret_bg == 0 && (bits & AI_TX_STILL))
            saveStillsToFile(&bgv_, W, H);
    }
    // Applies to every packet without a new background: the base is the stored background if
    // use_prev_bg asks for it and one was ever stored, and black otherwise.
    if (!(bits & AI_TX_BACKGROUND)) {
        if (was_bg_flag_ && s.hdr.use_prev_bg)
            memcpy(bgv_.p_frame_data, prev_bg_mat_, bytes);
        else
            memset(bgv_.p_frame_data, 0, bytes);
    }
    // Nothing is shown until the background decoder has produced at least one picture, nor after a
    // failed decode in this packet.
    if (ret_obj != 0 || ret_bg != 0 || !bgv_.produced)
        return nullptr;
    if (!(bits & AI_TX_BACKGROUND))
        paste(*to_paste, W, H);
    block_t *b = ai_frame_block(bgv_.p_frame_data, W, H);
    // Only a non-empty box list moves the history on; a packet without boxes keeps pasting the old
    // ones.
    if ((bits & AI_TX_BOXES) && !s.boxes.empty()) {
        box_ar_prev_prev_ = box_ar_prev_;
        box_ar_prev_ = s.boxes;
    }
    return b;
}

// --- process-wide settings ---

namespace {

// Process-wide settings shared by every decoder instance, each group behind its own mutex.
std::mutex g_stills_params_mutex;
char *g_stills_path = nullptr;
int g_stills_mode = 0;
save_stills_callback_t g_stills_callback = nullptr;
void *g_stills_event_callback_param = nullptr;

std::mutex g_fps_mutex;
// The default of 20 gives a repetition interval of 50 ms.
int g_fps = 20;

std::mutex g_jitter_mutex;
int g_jitter_buffer_flag = 0;

const char *mode_name(int mode) {
    switch (mode) {
    case 1:
        return "regular";
    case 2:
        return "average";
    default:
        return "unknown";
    }
}

int jitter_flag() {
    std::lock_guard<std::mutex> lock(g_jitter_mutex);
    return g_jitter_buffer_flag;
}

} // namespace

// The path is copied, so the caller's string may go away after the call; a null path clears it.
void set_stills_param(const char *path, int mode, save_stills_callback_t stills_callback,
                      void *stills_event_callback_param) {
    std::lock_guard<std::mutex> lock(g_stills_params_mutex);
    free(g_stills_path);
    g_stills_path = path ? strdup(path) : nullptr;
    g_stills_mode = mode;
    g_stills_callback = stills_callback;
    g_stills_event_callback_param = stills_event_callback_param;
    QV_DEBUG("g_stills_path = (%s) ,stills_mode = (%d) ", g_stills_path ? g_stills_path : "",
             g_stills_mode);
}

// A rate of 0 or below would make the repetition interval undefined: it is not taken.
void set_ai_enc_fps(int fps) {
    // Example: 30 gives a repetition interval of 1000 / 30 = 33 ms.
    if (fps <= 0)
        return;
    std::lock_guard<std::mutex> lock(g_fps_mutex);
    g_fps = fps;
}

int get_ai_enc_fps(void) {
    std::lock_guard<std::mutex> lock(g_fps_mutex);
    return g_fps;
}

void set_aiEnc_jitter_buffer_flag(int flag) {
    std::lock_guard<std::mutex> lock(g_jitter_mutex);
    g_jitter_buffer_flag = flag;
}

// Local time as year-month-day_hour-minute-second, with no colons or spaces, so it can go into a
// file name.
std::string getCurrentDateTime() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buffer[64];
    strftime(buffer, sizeof(buffer), "%Y-%m-%d_%H-%M-%S", &local);
    QV_DEBUG("buffer (%s) ", buffer);
    return buffer;
}

// Example: mode 1 at 1280x720 gives "frame_" + date + "_regular_1280x720.png"; modes other than 1
// and 2 read "unknown".
std::string ai_still_name(const std::string &date, int mode, int width, int height) {
    return "frame_" + date + "_" + mode_name(mode) + "_" + std::to_string(width) + "x" +
           std::to_string(height) + ".png";
}

namespace {

// The Mat wraps the RGB buffer without copying it; OpenCV writes BGR, hence the conversion, and
// compression level 9 is the slowest and smallest.
bool write_png(const std::string &name, const uint8_t *rgb, int width, int height) {
    try {
        cv::Mat view(height, width, CV_8UC3, const_cast<uint8_t *>(rgb));
        cv::Mat bgr;
        cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
        return cv::imwrite(name, bgr, {cv::IMWRITE_PNG_COMPRESSION, 9});
    } catch (const cv::Exception &) {
        return false; // an unwritable path makes some encoders throw
    }
}

} // namespace

// The picture is always width x height RGB24 from the decoder's frame buffer; the callback hears 1
// on success and 0 on every failure.
bool saveStillsToFile(const decode_params_t *vbg_h, int width, int height) {
    save_stills_callback_t cb;
    void *param;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(g_stills_params_mutex);
        cb = g_stills_callback;
        param = g_stills_event_callback_param;
        if (!vbg_h || !vbg_h->p_frame_data) {
            fprintf(stderr, "Frame data is null. Cannot save to file.\n");
        } else if (!g_stills_path || !*g_stills_path) {
            // Without a directory the name would land wherever the process happens to run.
            fprintf(stderr, "Failed to save PNG image: no stills directory\n");
        } else {
            std::string name = std::string(g_stills_path) + "/" +
                               ai_still_name(getCurrentDateTime(), g_stills_mode, width, height);
            QV_DEBUG("fileName(%s)", name.c_str());
            ok = write_png(name, vbg_h->p_frame_data, width, height);
            if (ok)
                printf("Frame saved successfully to: %s\n", name.c_str());
            else
                fprintf(stderr, "Failed to save PNG image: %s\n", name.c_str());
        }
    }
    // Called after the lock is given back, so that the callback may set the stills again.
    if (cb)
        cb(param, ok ? 1 : 0);
    return ok;
}

// --- pacing ---

double ai_pid_delay_ms(ai_pid_t *pid, int queued) {
    // A PID loop over the pacing queue's depth. Fewer frames than kAiTargetQueue give a positive
    // error and a longer delay, so the queue fills; more give a shorter delay.
    constexpr double kp = 1.0, ki = 0.02, kd = 1.8;
    constexpr double base = 1000.0 / 30.0;
    const double error = kAiTargetQueue - queued;
    pid->integral += error;
    const double derivative = error - pid->prev_error;
    pid->prev_error = error;
    const double correction = kp * error + ki * pid->integral + kd * derivative;
    // Example: with base 33.3 ms, an error of -3, an integral of -30 and no change gives 33.3 - 3
    // - 0.6 = 29.7 ms. The result always lies between 5 and 200 ms.
    return std::min(200.0, std::max(5.0, base + correction));
}

// --- the decoder's threads ---

struct ai_decode_imp_t {
    // The decoder's shared state: the ring between the receiver and the decode thread, and the
    // fifo between the decode thread and pacing.
    ai_decode_params_t params;
    int active_task = 0;             // atomic
    // Set to 1 by take_bytes when a packet completes and back to 0 after it is handled; stop sets
    // 2.
    int all_packet_receive_flag = 0; // atomic: 0 receiving, 1 packet held, 2 stop
    OS_Task_t read_socket_task = nullptr;
    OS_Task_t send_to_display_PID_controller_task = nullptr;
    OS_Task_t decode_thread = nullptr;
    block_fifo_t *m_receiver_fifo = nullptr;
    ringb_h ringbuf_h = nullptr;
    std::mutex m_buffer_mtx;
    std::condition_variable data_cv;  // bytes were put
    std::condition_variable space_cv; // bytes were taken
    long frames = 0;                  // atomic
};

namespace {

constexpr int kReceiveWaitMs = 50;
constexpr int kPacingWaitMs = 100;
// Frames waiting for pacing with the jitter buffer on: twice the target, then the oldest go
// (a 1080p frame is 6 MB).
constexpr int kMaxPacingQueue = 90;
constexpr int kDefaultDisplayDepth = 4;

bool active(ai_decode_imp_t *imp) {
    return OS_AtomicGet(&imp->active_task) != 0;
}

unsigned int now_ms() {
    return OS_GetKHClock();
}

// 0 when the time has come (differences taken as unsigned wrap correctly).
int ms_until(unsigned int when) {
    // Example: when 5 and now 0xFFFFFFFE differ by 7 across the wrap, so 7 ms are left.
    int d = (int)(when - now_ms());
    return d > 0 ? d : 0;
}

// Without a display queue the frame is released right away, so frames are still decoded and
// counted.
void to_display(ai_decode_imp_t *imp, block_t *b) {
    if (!imp->params.m_display_q) {
        block_Release(b);
        return;
    }
    int depth = imp->params.display_depth > 0 ? imp->params.display_depth : kDefaultDisplayDepth;
    display_queue_put(imp->params.m_display_q, depth, b);
}

unsigned int open_socket(const ai_decode_params_t &prm) {
    unsigned int group = prm.multicast_addr;
    // The group's first octet sits in the top byte; 224 to 239 is the IPv4 multicast range, and
    // any other address listens as a plain UDP server.
    unsigned int first = group >> 24;
    if (group && first >= 224 && first <= 239)
        return Socket_MUDPServer(group, (unsigned short)prm.rx_port);
    return Socket_UDPServer((unsigned short)prm.rx_port);
}

bool socket_valid(unsigned int s) {
    // Both 0 and all ones count as a failed open.
    return s != 0 && s != 0xFFFFFFFFu;
}

// Waits until the ring has room for `size` bytes (without ever filling it exactly: a full ring
// would read as empty) and appends them. False when stopped meanwhile.
bool put_datagram(ai_decode_imp_t *imp, const uint8_t *data, int size) {
    std::unique_lock<std::mutex> lock(imp->m_buffer_mtx);
    bool logged = false;
    // Strictly less-or-equal: at least one byte of room always stays free.
    while (ringb_freespace(imp->ringbuf_h) <= size) {
        if (!active(imp))
            return false;
        if (!logged)
            QV_DEBUG("free(%d) put(%d)\n\r", ringb_freespace(imp->ringbuf_h), size);
        logged = true;
        imp->space_cv.wait_for(lock, std::chrono::milliseconds(kReceiveWaitMs));
    }
    ringb_put(imp->ringbuf_h, data, size);
    lock.unlock();
    imp->data_cv.notify_one();
    return true;
}

// Receiver task: waits up to 50 ms per poll so it sees a stop, then puts each datagram whole into
// the ring.
void *ai_decode_receiver(void *param) {
    ai_decode_imp_t *imp = static_cast<ai_decode_imp_t *>(param);
    uint8_t *buffer = static_cast<uint8_t *>(malloc(64 * 1024));
    unsigned int sock = buffer ? open_socket(imp->params) : 0;
    if (!socket_valid(sock))
        fprintf(stderr, "ai_decode: cannot receive on port %d\n", imp->params.rx_port);
    while (socket_valid(sock) && active(imp)) {
        if (Socket_IsRxPacketMS((int)sock, kReceiveWaitMs) <= 0)
            continue;
        // At most kAiMaxDatagram bytes of the 64 KiB buffer are filled.
        int n = Socket_Recv(sock, buffer, kAiMaxDatagram);
        if (n <= 0)
            continue;
        tx_analyzer_t *a = imp->params.video_analyzer;
        if (a)
            a->send(a, n);
        if (!put_datagram(imp, buffer, n))
            break;
    }
    if (socket_valid(sock))
        Socket_Close(sock);
    free(buffer);
    return nullptr;
}

// Puts the newest frame forward in pacing order; with the jitter buffer on, the pacing queue
// keeps at most kMaxPacingQueue frames.
void to_pacing(ai_decode_imp_t *imp, block_t *b) {
    // The oldest frames are dropped before the put, so a new frame always gets in and the freshest
    // ones stay.
    if (block_FifoCount(imp->m_receiver_fifo) >= kMaxPacingQueue) {
        int dropped = block_FifoDropOldest(imp->m_receiver_fifo, kMaxPacingQueue - 1);
        QV_DEBUG("pacing queue full: %d frames dropped", dropped);
    }
    block_FifoPut(imp->m_receiver_fifo, b);
}

// The decode thread's state between packets.
struct decode_state_t {
    // Owned by the decode thread alone, so none of it needs a lock.
    ai_packet_builder_t builder;
    ai_rebuilder_t rebuilder;
    ai_sections_t sections;
    block_t *last_tx_block = nullptr;
    int frame_interval_ms = 50;
    unsigned int next_time_ms = 0;
    unsigned int last_log_ms = 0;
};

// The last frame again when nothing new came for a frame interval: at most once per interval,
// only once a frame with a background exists, and with the jitter buffer on only when the
// pacing queue has run dry.
void repeat_last_frame(ai_decode_imp_t *imp, decode_state_t *st) {
    // The interval follows a changed encoder rate; next_time_ms moves forward even when nothing is
    // repeated, so a check comes at most once per interval.
    if (ms_until(st->next_time_ms) > 0)
        return;
    int fps = get_ai_enc_fps();
    if (fps > 0 && 1000 / fps != st->frame_interval_ms)
        st->frame_interval_ms = std::max(1, 1000 / fps);
    st->next_time_ms = now_ms() + (unsigned)st->frame_interval_ms;
    // Frames rebuilt without a background ever stored are not repeated.
    if (!st->last_tx_block || !st->rebuilder.was_bg())
        return;
    if (jitter_flag() && block_FifoCount(imp->m_receiver_fifo) > 0)
        return;
    block_t *copy = deep_copy_tx_block(st->last_tx_block);
    if (copy)
        to_display(imp, copy);
}

// Waits until bytes are in the ring (repeating the last frame meanwhile) and takes at most what
// the builder needs. False when stopped.
bool take_bytes(ai_decode_imp_t *imp, decode_state_t *st) {
    // The lock guards only the ring. It is let go while the last frame is repeated, so the
    // receiver can keep putting datagrams.
    std::unique_lock<std::mutex> lock(imp->m_buffer_mtx);
    while (ringb_dsize(imp->ringbuf_h) == 0) {
        if (!active(imp))
            return false;
        lock.unlock();
        repeat_last_frame(imp, st);
        lock.lock();
        // Wakes no later than the next repetition time and at least every 100 ms, and never waits
        // for 0 ms.
        int wait = std::min(ms_until(st->next_time_ms), kPacingWaitMs);
        if (ringb_dsize(imp->ringbuf_h) == 0 && active(imp))
            imp->data_cv.wait_for(lock, std::chrono::milliseconds(std::max(wait, 1)));
    }
    // Never more than need() reports, so a complete packet ends exactly at the builder's end.
    int n = std::min(ringb_dsize(imp->ringbuf_h), st->builder.need());
    ringb_get(imp->ringbuf_h, st->builder.tail(), n);
    lock.unlock();
    imp->space_cv.notify_one();
    bool complete = st->builder.added(n);
    if (complete)
        OS_AtomicSet(&imp->all_packet_receive_flag, 1);
    return active(imp);
}

void signal_tracked_frame(ai_decode_imp_t *imp, const ai_protocol_header_t &hdr) {
    // Only packets carrying the tracked picture count as frames for the analyser, chosen by
    // fps_track.
    bool counted = (hdr.fps_track == AI_TRACK_BG_FPS && (hdr.tx_bits & AI_TX_BACKGROUND)) ||
                   (hdr.fps_track == AI_TRACK_FG_FPS && (hdr.tx_bits & AI_TX_OBJECT));
    tx_analyzer_t *a = imp->params.vframe_analyzer;
    if (counted && a)
        a->event(a);
}

// One complete packet: the frame it rebuilds goes to pacing, a copy is kept for repetition.
void handle_packet(ai_decode_imp_t *imp, decode_state_t *st) {
    ai_sections_t &s = st->sections;
    // The sections point into the builder's buffer, so they must be used before next_packet().
    if (!ai_parse_sections(st->builder.packet(), &s)) {
        QV_DEBUG("packet dropped: a section lies outside its payload");
        return;
    }
    signal_tracked_frame(imp, s.hdr);
    block_t *b = st->rebuilder.rebuild(s);
    if (!b)
        return;
    // The rebuilt block goes to pacing and belongs to the fifo from then on. A separate copy stays
    // for repetition, so the display's release of one cannot free the other.
    block_Release(st->last_tx_block);
    st->last_tx_block = deep_copy_tx_block(b);
    // A new frame pushes the next repetition one full interval away.
    st->next_time_ms = now_ms() + (unsigned)st->frame_interval_ms;
    OS_AtomicAdd(&imp->frames, 1);
    if (imp->params.on_frame)
        imp->params.on_frame(imp->params.on_frame_param, s.hdr.frame_width, s.hdr.frame_height);
    to_pacing(imp, b);
}

void *pacing_task(void *param) {
    // Runs the pacing loop on this task; it returns once active_task is cleared.
    ai_decode_t d = {static_cast<ai_decode_imp_t *>(param)};
    send_to_display_PID_controller(&d);
    return nullptr;
}

void *ai_decode_thread(void *param) {
    ai_decode_imp_t *imp = static_cast<ai_decode_imp_t *>(param);
    decode_state_t *st = new decode_state_t();
    // On failure the decoder is marked inactive, so the main loop below ends at once and the
    // shutdown path runs.
    if (!st->builder.ok() || !st->rebuilder.ok()) {
        fprintf(stderr, "ai_decode: cannot allocate the decoder\n");
        OS_AtomicSet(&imp->active_task, 0);
    }
    int fps = get_ai_enc_fps();
    st->frame_interval_ms = fps > 0 ? std::max(1, 1000 / fps) : 50;
    st->next_time_ms = now_ms();
    // The receiver and pacing tasks are started here, so they exist only while this thread runs.
    imp->read_socket_task = OS_TaskCreate(4096, "ai_rx", ai_decode_receiver, 1, imp);
    imp->send_to_display_PID_controller_task =
        OS_TaskCreate(4096, "ai_pacing", pacing_task, 1, imp);
    while (active(imp)) {
        if (!take_bytes(imp, st))
            break;
        // Bytes that made no complete packet only advance the builder.
        if (OS_AtomicGet(&imp->all_packet_receive_flag) != 1) {
            repeat_last_frame(imp, st); // bytes that make no packet (garbage) show nothing new
            continue;
        }
        handle_packet(imp, st);
        st->builder.next_packet();
        if (OS_AtomicGet(&imp->all_packet_receive_flag) == 1)
            OS_AtomicSet(&imp->all_packet_receive_flag, 0);
        repeat_last_frame(imp, st);
    }
    // Shutdown order: wake a receiver waiting for room, then delete it; wake the fifo so pacing
    // returns, then delete it.
    imp->space_cv.notify_all();
    OS_TaskDelete(imp->read_socket_task);
    imp->read_socket_task = nullptr;
    block_FifoWake(imp->m_receiver_fifo);
    OS_TaskDelete(imp->send_to_display_PID_controller_task);
    imp->send_to_display_PID_controller_task = nullptr;
    block_Release(st->last_tx_block);
    delete st;
    return nullptr;
}

} // namespace

void send_to_display_PID_controller(ai_decode_t *d) {
    ai_decode_imp_t *imp = d->imp;
    printf("Starting playback with PID. Target buffer size: %.1f frames\n", kAiTargetQueue);
    ai_pid_t pid;
    unsigned int last_log = now_ms();
    while (active(imp)) {
        int n = block_FifoCount(imp->m_receiver_fifo);
        if (now_ms() - last_log >= 1000) { // once a second: a line per frame would drown the log
            QV_DEBUG("buffer_size = (%d) ", n);
            last_log = now_ms();
        }
        // Without the jitter buffer, frames go on as they arrive, waiting up to 100 ms for one.
        // With it, at most one frame goes per PID delay.
        if (!jitter_flag()) {
            block_t *b = block_FifoGetTimeout(imp->m_receiver_fifo, kPacingWaitMs);
            if (b)
                to_display(imp, b);
            continue;
        }
        // The PID runs every pass, even on an empty queue, so its integral keeps building while
        // the queue is short.
        double delay = ai_pid_delay_ms(&pid, n);
        if (n > 0) {
            block_t *b = block_FifoGetTimeout(imp->m_receiver_fifo, 0);
            if (b && active(imp))
                to_display(imp, b);
            else
                block_Release(b);
        }
        // The delay applies whether or not a frame was sent.
        OS_SleepUs((unsigned)(delay * 1000.0));
    }
    QV_DEBUG("Playback task exited");
}

ai_decode_t *ai_decode_open(const ai_decode_params_t *params) {
    QV_DEBUG(" ");
    // The parameters are copied; the display queue and analysers in them must outlive the decoder.
    ai_decode_imp_t *imp = new ai_decode_imp_t();
    imp->params = *params;
    imp->m_receiver_fifo = block_FifoNew();
    imp->ringbuf_h = ringb_alloc(kAiRingSize);
    if (!imp->m_receiver_fifo || !imp->ringbuf_h) {
        block_FifoRelease(imp->m_receiver_fifo);
        ringb_free(imp->ringbuf_h);
        delete imp;
        return nullptr;
    }
    return new ai_decode_t{imp};
}

int start(ai_decode_t *d) {
    if (!d)
        return -1;
    ai_decode_imp_t *imp = d->imp;
    // A second start on a running decoder does nothing and returns 0.
    if (imp->decode_thread)
        return 0;
    OS_AtomicSet(&imp->active_task, 1);
    OS_AtomicSet(&imp->all_packet_receive_flag, 0);
    imp->decode_thread = OS_TaskCreate(4096, "ai_decode", ai_decode_thread, 1, imp);
    if (!imp->decode_thread) {
        OS_AtomicSet(&imp->active_task, 0);
        return -1;
    }
    return 0;
}

// Takes the handle by reference and nulls it; a null handle is ignored.
void stop(ai_decode_t *&d) {
    if (!d)
        return;
    ai_decode_imp_t *imp = d->imp;
    OS_AtomicSet(&imp->active_task, 0);
    OS_AtomicSet(&imp->all_packet_receive_flag, 2);
    {
        // Taking and releasing the mutex orders the cleared flag before any waiter checks it
        // again, so the notify below cannot be missed.
        std::lock_guard<std::mutex> lock(imp->m_buffer_mtx); // no wait-for-bytes misses the stop
    }
    imp->data_cv.notify_all();
    imp->space_cv.notify_all();
    // The fifo and ring are freed only after the decode thread has been deleted, and it in turn
    // deleted the receiver and pacing tasks.
    OS_TaskDelete(imp->decode_thread);
    block_FifoRelease(imp->m_receiver_fifo);
    ringb_free(imp->ringbuf_h);
    delete imp;
    delete d;
    d = nullptr;
}

long ai_decode_frames(const ai_decode_t *d) {
    return d ? OS_AtomicGet(&d->imp->frames) : 0;
}

int ai_decode_queued(const ai_decode_t *d) {
    return d ? block_FifoCount(d->imp->m_receiver_fifo) : 0;
}

// --- the play handle's task ---

namespace {

constexpr int kHandleWaitMs = 30;

// The rebuilt frame's size and count in the handle's information, with the size-change event.
void note_ai_frame(void *param, int width, int height) {
    // Passed as on_frame, so it runs on the decode thread once per rebuilt frame.
    note_picture_size(static_cast<playhandle_t *>(param), width, height);
}

} // namespace

void *ai_decode(void *p_sys) {
    playhandle_t *p = static_cast<playhandle_t *>(p_sys);
    // The display (a window's, or the frame grab that feeds the overlay callback) is this
    // task's unless another source of the handle already shows pictures.
    bool own_display = display_claim(p, DISPLAY_OWNER_AI);
    if (own_display)
        own_display = display_start(p);
    OS_AtomicSet(&p->vcodec, (int)AV_CODEC_ID_HEVC);
    ai_decode_params_t prm = {};
    // The address and port are read once at start; changing them later needs a new task.
    prm.multicast_addr = OS_AtomicGet(&p->multicast_addr);
    prm.rx_port = OS_AtomicGet(&p->rx_port);
    prm.video_analyzer = p->video_analyzer;
    prm.vframe_analyzer = p->vframe_analyzer;
    prm.m_display_q = own_display ? p->m_display_q : nullptr;
    // At least kDefaultDisplayDepth frames, even when the handle asks for fewer.
    prm.display_depth = std::max(kDefaultDisplayDepth, p->max_display_q);
    prm.on_frame = note_ai_frame;
    prm.on_frame_param = p;
    ai_decode_t *d = ai_decode_open(&prm);
    // Runs until the handle clears active_task_video_rx, checking every 30 ms.
    if (d && start(d) == 0) {
        while (OS_AtomicGet(&p->active_task_video_rx))
            OS_MSleep(kHandleWaitMs);
    }
    // Also reached when opening or starting failed; stop accepts a null handle.
    stop(d);
    if (own_display)
        display_stop(p);
    display_unclaim(p, DISPLAY_OWNER_AI);
    return nullptr;
}
