/*
 * Builds, checks and sends a synthetic packet stream. A Scene draws moving flat-coloured boxes and
 * a drifting smooth background, and two libx265 Encoders code them as separate H.265 streams.
 * Stream::next packs one frame's boxes and pictures into a packet with sync bytes, a length and
 * two CRC-8 checks, then feeds it to a Model that predicts whether a receiver shows a frame and,
 * when frames are kept, what it looks like and where single pixels can be probed. Packets are cut
 * into random-sized datagrams by a Chopper, can be lost, duplicated or reordered, and are sent
 * over UDP by send_timed on a monotonic schedule. Stream::next must be called in packet order,
 * because scene time, box history, the background index and the Model's state all move on with
 * each call.
 */
#include "ai_tx.h"

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace ai_tx {

namespace {

// ---- CRC-8 -------------------------------------------------------------------------------

struct Crc8Tables {
    // Plain table: entry i is the CRC of the single byte i, built by shifting left eight times and
    // XORing 0x07 whenever the top bit falls out.
    uint8_t usual[256];
    // Same as the plain table except rows 0xA0 to 0xFF; crc8, and with it parse and garbage, uses
    // this one.
    uint8_t stream[256];
    Crc8Tables() {
        for (unsigned i = 0; i < 256; i++) {
            unsigned v = i;
            for (int k = 0; k < 8; k++)
                v = (v & 0x80) ? ((v << 1) ^ 0x07) & 0xFF : (v << 1) & 0xFF;
            usual[i] = (uint8_t)v;
            stream[i] = (uint8_t)v;
        }
        // Rows A0-FF of the stream's table are its own.
        static const uint8_t high[96] = {
            0xF0, 0xF7, 0xFE, 0xF9, 0xEC, 0xEB, 0xE2, 0xE5, 0x88, 0x8F, 0x86, 0x81, 0x94, 0x93,
            0x9A, 0x9D, 0xA8, 0xAF, 0xA6, 0xA1, 0xB4, 0xB3, 0xBA, 0xBD, 0x78, 0x7F, 0x76, 0x71,
            0x64, 0x63, 0x6A, 0x6D, 0x58, 0x5F, 0x56, 0x51, 0x44, 0x43, 0x4A, 0x4D, 0x30, 0x37,
            0x3E, 0x39, 0x2C, 0x2B, 0x22, 0x25, 0x10, 0x17, 0x1E, 0x19, 0x0C, 0x0B, 0x02, 0x05,
            0x60, 0x67, 0x6E, 0x69, 0x7C, 0x7B, 0x72, 0x75, 0x48, 0x4F, 0x46, 0x41, 0x54, 0x53,
            0x5A, 0x5D, 0xE0, 0xE7, 0xEE, 0xE9, 0xFC, 0xFB, 0xF2, 0xF5, 0xD8, 0xDF, 0xD6, 0xD1,
            0xC4, 0xC3, 0xCA, 0xCD, 0x90, 0x97, 0x9E, 0x99, 0x8C, 0x8B, 0x82, 0x85};
        // Only the last 96 entries are replaced, so both tables agree below 0xA0, and a CRC comes
        // out the same from either whenever crc ^ byte never lands in the upper rows.
        memcpy(stream + 0xA0, high, sizeof(high));
    }
};

// Built once on first use; a function-local static is initialised once even when several threads
// get here first.
const Crc8Tables &tables() {
    static const Crc8Tables t;
    return t;
}

// Table-driven CRC-8 starting from zero with no final XOR: each byte is folded in by looking up
// the running value XORed with it. Empty input gives 0.
uint8_t crc_with(const uint8_t *table, const uint8_t *p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++)
        crc = table[crc ^ p[i]];
    return crc;
}

// Picks the table only for sealing; parse always checks against the stream table.
uint8_t crc_any(bool usual, const uint8_t *p, size_t n) {
    return usual ? crc8_usual(p, n) : crc8(p, n);
}

// ---- Little-endian fields ----------------------------------------------------------------

void put16(std::vector<uint8_t> &v, int x) {
    // Low byte first; a negative value goes out as its 16-bit two's complement, e.g. -2 as FE FF,
    // which get16 turns back into -2.
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)((unsigned)x >> 8));
}

void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int k = 0; k < 4; k++)
        v.push_back((uint8_t)(x >> (8 * k)));
}

void write32(uint8_t *p, uint32_t x) {
    for (int k = 0; k < 4; k++)
        p[k] = (uint8_t)(x >> (8 * k));
}

// Reads the two bytes as a signed 16-bit value, the inverse of put16.
int16_t get16(const uint8_t *p) {
    return (int16_t)(uint16_t)(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Picture record: a zero byte, the intra flag, width, height, a 32-bit size and then the coded
// bits, so the size field sits at offset 6.
void put_record(std::vector<uint8_t> &v, const Coded &c) {
    v.push_back(0); // crc8, never checked; 0 so that it doubles as an empty box count
    v.push_back(c.intra ? 1 : 0);
    put16(v, c.pic_w);
    put16(v, c.pic_h);
    put32(v, (uint32_t)c.bits.size());
    v.insert(v.end(), c.bits.begin(), c.bits.end());
}

// Reads one record at *at and moves *at past it only on success; fails without moving when the
// fixed part or the announced bits would run past end.
bool get_record(const uint8_t *p, size_t *at, size_t end, Coded *c) {
    if (*at + kPictureHeaderSize > end)
        return false;
    const uint8_t *r = p + *at;
    // Read as signed, so a size with the top bit set is negative and refused below.
    const int32_t size = (int32_t)get32(r + 6);
    if (size < 0 || *at + kPictureHeaderSize + (size_t)size > end)
        return false;
    c->intra = r[1] != 0;
    c->pic_w = get16(r + 2);
    c->pic_h = get16(r + 4);
    c->bits.assign(r + kPictureHeaderSize, r + kPictureHeaderSize + size);
    *at += kPictureHeaderSize + (size_t)size;
    return true;
}

// The count is one byte, so at most 255 boxes go into a packet and into the model's box history.
size_t box_count(const Packet &p) {
    return std::min<size_t>(p.boxes.size(), 255);
}

} // namespace

// The CRC that parse checks for both the header and the payload.
uint8_t crc8(const uint8_t *p, size_t n) {
    return crc_with(tables().stream, p, n);
}

// Same fold over the plain table.
uint8_t crc8_usual(const uint8_t *p, size_t n) {
    return crc_with(tables().usual, p, n);
}

// ---- Packets -----------------------------------------------------------------------------

uint8_t Packet::tx_bits() const {
    // Header flag byte, one bit per part the payload carries; parse reads the same bits back.
    return (uint8_t)((has_boxes ? kBitBoxes : 0) | (has_object ? kBitObject : 0) |
                     (has_background ? kBitBackground : 0) | (still ? kBitStill : 0));
}

// Lays out the header field by field, then the optional box list and picture records, then a
// two-byte trailer; the length and both CRCs are filled in last, once the size is known. Each box
// takes 14 bytes here, so three boxes with nothing after them make a payload of 1 + 3 * 14 = 43
// bytes.
std::vector<uint8_t> serialise(const Packet &p, bool usual_table) {
    std::vector<uint8_t> v;
    v.push_back(kSync);
    v.push_back(kSync);
    v.push_back(0); // header CRC
    v.push_back(0); // payload CRC
    v.push_back(p.frame_count);
    // Placeholder, overwritten at the end with the whole size, trailer included.
    put32(v, 0); // packet_length
    put16(v, p.width);
    put16(v, p.height);
    v.push_back(p.tx_bits());
    v.push_back(p.fps_track);
    v.push_back(p.delete_last_fg ? 1 : 0);
    v.push_back(p.use_prev_bg ? 1 : 0);
    put32(v, p.time_stamp);
    const bool picture_follows = p.has_object || p.has_background || p.still;
    if (p.has_boxes) {
        const size_t n = box_count(p);
        // An empty list followed by a picture writes nothing: parse takes the record's leading
        // zero as the count and stays on that byte, so get_record still finds the whole record.
        if (n > 0) {
            v.push_back((uint8_t)n);
            for (size_t i = 0; i < n; i++) {
                const Box &b = p.boxes[i];
                v.push_back(b.class_id);
                v.push_back(b.id);
                for (int x : {b.x, b.y, b.w, b.h, b.scale_w, b.scale_h})
                    put16(v, x);
            }
        } else if (!picture_follows) {
            // An empty list with nothing after it still needs its count byte, or parse would find
            // at >= end and refuse the packet.
            v.push_back(0);
        }
    }
    if (p.has_object)
        put_record(v, p.object);
    // A still rides in the same slot as a background; only has_background makes the model store
    // it.
    if (p.has_background || p.still)
        put_record(v, p.background);
    // Trailer: inside the length but outside the payload CRC.
    v.push_back(0);
    v.push_back(0);
    write32(&v[kOffLength], (uint32_t)v.size());
    // Seals the payload CRC and then the header CRC, in that order.
    reseal(v, usual_table);
    return v;
}

// Accepts only a whole packet at the start of p: two sync bytes, a length held in full within n, a
// header CRC computed with its own byte zeroed, and a payload CRC over the bytes between header
// and trailer. Parts are read in the order serialise writes them. *used gets the length so a
// caller can step to the next packet. Bytes left between the last part and the trailer are not
// checked.
bool parse(const uint8_t *p, size_t n, Packet *out, size_t *used) {
    if (n < (size_t)kHeaderSize + kTrailerSize || p[0] != kSync || p[1] != kSync)
        return false;
    const uint32_t len = get32(p + kOffLength);
    // The length must cover at least a header and a trailer and must not run past the buffer.
    if (len < (uint32_t)kHeaderSize + kTrailerSize || len > n)
        return false;
    uint8_t h[kHeaderSize];
    // The header CRC was computed with its own byte at zero, so the check zeroes a copy the same
    // way; the payload CRC byte is part of the header and is covered too.
    memcpy(h, p, kHeaderSize);
    h[kOffCrcHeader] = 0;
    if (crc8(h, kHeaderSize) != p[kOffCrcHeader] ||
        crc8(p + kHeaderSize, len - kHeaderSize - kTrailerSize) != p[kOffCrcData])
        return false;
    // Built in a local, so *out and *used are left untouched when any later check fails.
    Packet q;
    q.frame_count = p[kOffFrameCount];
    q.width = get16(p + kOffWidth);
    q.height = get16(p + kOffHeight);
    const uint8_t bits = p[kOffTxBits];
    q.fps_track = p[kOffFpsTrack];
    q.delete_last_fg = p[kOffDeleteLastFg] != 0;
    q.use_prev_bg = p[kOffUsePrevBg] != 0;
    q.time_stamp = get32(p + kOffTimeStamp);
    q.has_boxes = (bits & kBitBoxes) != 0;
    q.has_object = (bits & kBitObject) != 0;
    q.has_background = (bits & kBitBackground) != 0;
    q.still = (bits & kBitStill) != 0;
    size_t at = kHeaderSize;
    const size_t end = len - kTrailerSize;
    if (q.has_boxes) {
        // A box section needs at least its count byte before the trailer.
        if (at >= end)
            return false;
        const size_t count = p[at];
        if (count > 0) {
            // The whole list must fit before the trailer; a count of zero leaves at on the same
            // byte, which is either a following record's leading zero or the lone count of an
            // empty list.
            if (at + 1 + count * kBoxSize > end)
                return false;
            for (size_t i = 0; i < count; i++) {
                const uint8_t *b = p + at + 1 + i * kBoxSize;
                Box box;
                box.class_id = b[0];
                box.id = b[1];
                box.x = get16(b + 2);
                box.y = get16(b + 4);
                box.w = get16(b + 6);
                box.h = get16(b + 8);
                box.scale_w = get16(b + 10);
                box.scale_h = get16(b + 12);
                q.boxes.push_back(box);
            }
            at += 1 + count * kBoxSize;
        }
    }
    if (q.has_object && !get_record(p, &at, end, &q.object))
        return false;
    if ((q.has_background || q.still) && !get_record(p, &at, end, &q.background))
        return false;
    *out = std::move(q);
    if (used)
        *used = len;
    return true;
}

// Zeroes the CRC byte before computing so the value matches what parse checks; a buffer shorter
// than a header is left alone.
void reseal_header(std::vector<uint8_t> &pkt, bool usual_table) {
    if (pkt.size() < (size_t)kHeaderSize)
        return;
    pkt[kOffCrcHeader] = 0;
    pkt[kOffCrcHeader] = crc_any(usual_table, pkt.data(), kHeaderSize);
}

// The payload CRC goes first, because its byte lies inside the header and the header CRC covers
// it. The span comes from the length field, not the buffer size; a length too small or past the
// buffer leaves the payload CRC as it was but still reseals the header.
void reseal(std::vector<uint8_t> &pkt, bool usual_table) {
    const uint32_t len = packet_length(pkt);
    if (len >= (uint32_t)kHeaderSize + kTrailerSize && len <= pkt.size())
        pkt[kOffCrcData] =
            crc_any(usual_table, pkt.data() + kHeaderSize, len - kHeaderSize - kTrailerSize);
    reseal_header(pkt, usual_table);
}

// Rewrites only the length and the header CRC; the payload CRC still covers the span of the old
// length.
void set_packet_length(std::vector<uint8_t> &pkt, uint32_t length) {
    if (pkt.size() < (size_t)kHeaderSize)
        return;
    write32(&pkt[kOffLength], length);
    reseal_header(pkt);
}

// Writes one header byte and reseals the header CRC; writing the header CRC byte itself keeps the
// given value instead of resealing over it. Offsets outside the header or the buffer are ignored.
void set_header_u8(std::vector<uint8_t> &pkt, int offset, uint8_t v) {
    if (offset < 0 || offset >= kHeaderSize || (size_t)offset >= pkt.size())
        return;
    pkt[offset] = v;
    if (offset != kOffCrcHeader)
        reseal_header(pkt);
}

// XOR with 0xFF changes every bit, so the stored CRC can no longer equal the computed one.
void flip_header_crc(std::vector<uint8_t> &pkt) {
    if (pkt.size() > (size_t)kOffCrcHeader)
        pkt[kOffCrcHeader] ^= 0xFF;
}

// index counts from the first payload byte; an index past the buffer does nothing.
void flip_payload_byte(std::vector<uint8_t> &pkt, size_t index) {
    if (kHeaderSize + index < pkt.size())
        pkt[kHeaderSize + index] ^= 0xFF;
}

// Zero when the buffer is too short to hold the field, which reseal then treats as no valid
// length.
uint32_t packet_length(const std::vector<uint8_t> &pkt) {
    return pkt.size() < (size_t)kHeaderSize ? 0 : get32(&pkt[kOffLength]);
}

// ---- Encoder -----------------------------------------------------------------------------

struct Encoder::Impl {
    // Handles that the destructor frees whether open got that far or not; each of the free calls
    // accepts a null handle.
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    SwsContext *sws = nullptr;
    int w = 0, h = 0;
    // Presentation time, one tick per submitted picture in the 1/fps time base.
    int64_t pts = 0;
    bool ok = false;

    ~Impl() {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        sws_freeContext(sws);
    }

    bool open(int width, int height, int gop, int fps, int crf, int threads) {
        w = width;
        h = height;
        // 4:2:0 halves chroma in both directions, so odd sizes are refused, along with anything
        // under 16 pixels.
        if (w < 16 || h < 16 || (w & 1) || (h & 1))
            return false;
        const AVCodec *codec = avcodec_find_encoder_by_name("libx265");
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        frame = av_frame_alloc();
        pkt = av_packet_alloc();
        if (!ctx || !frame || !pkt)
            return false;
        ctx->width = w;
        ctx->height = h;
        ctx->time_base = {1, std::max(1, fps)};
        ctx->framerate = {std::max(1, fps), 1};
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->gop_size = std::max(1, gop);
        // No B-frames, so pictures come out of the encoder in the order they went in.
        ctx->max_b_frames = 0;
        ctx->colorspace = AVCOL_SPC_SMPTE170M;
        ctx->color_primaries = AVCOL_PRI_SMPTE170M;
        ctx->color_trc = AVCOL_TRC_SMPTE170M;
        ctx->color_range = AVCOL_RANGE_MPEG;
        // repeat-headers puts the parameter sets before every keyframe, so a receiver can start at
        // any intra picture; scene-cut detection is off, so the encoder adds no intra pictures of
        // its own when the content changes.
        std::string params = "repeat-headers=1:log-level=error:info=0:open-gop=0:bframes=0:"
                             "rc-lookahead=0:scenecut=0:frame-threads=1";
        params += ":crf=" + std::to_string(crf);
        if (threads > 0)
            params += ":pools=" + std::to_string(threads);
        AVDictionary *o = nullptr;
        av_dict_set(&o, "preset", "ultrafast", 0);
        av_dict_set(&o, "tune", "zerolatency", 0);
        av_dict_set(&o, "forced-idr", "1", 0);
        av_dict_set(&o, "x265-params", params.c_str(), 0);
        const int r = avcodec_open2(ctx, codec, &o);
        av_dict_free(&o);
        if (r < 0)
            return false;
        frame->width = w;
        frame->height = h;
        frame->format = AV_PIX_FMT_YUV420P;
        if (av_frame_get_buffer(frame, 0) < 0)
            return false;
        // Same size in and out; it only converts packed RGB24 to planar YUV 4:2:0.
        sws = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUV420P,
                             SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (!sws)
            return false;
        // BT.601 matrix at limited range on both sides, matching the SMPTE 170M tags on the
        // context; the last three arguments are neutral brightness, contrast and saturation in
        // 16.16 fixed point.
        const int *bt601 = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(sws, bt601, 0, bt601, 0, 0, 1 << 16, 1 << 16);
        return true;
    }
};

Encoder::Encoder(int width, int height, int gop, int fps, int crf, int threads)
    : impl_(std::make_unique<Impl>()) {
    // A failed open leaves ok false; encode then returns no bits, and Stream::ok reports the
    // failure.
    impl_->ok = impl_->open(width, height, gop, fps, crf, threads);
}

Encoder::~Encoder() = default;

bool Encoder::ok() const {
    return impl_->ok;
}

// Converts one RGB picture, submits it and joins every packet the encoder hands back at once into
// one Coded, with intra set when any of them is a keyframe. On a closed encoder, a picture of
// another size or a failed call, the result carries the encoder's size but no bits.
Coded Encoder::encode(const Image &picture, bool force_intra) {
    Impl &e = *impl_;
    Coded c;
    c.pic_w = e.w;
    c.pic_h = e.h;
    // The frame must be writable before sws_scale overwrites it, because the encoder may still
    // hold a reference to its buffers.
    if (!e.ok || picture.w != e.w || picture.h != e.h || av_frame_make_writable(e.frame) < 0)
        return c;
    const uint8_t *src[1] = {picture.rgb.data()};
    const int stride[1] = {3 * picture.w};
    sws_scale(e.sws, src, stride, 0, e.h, e.frame->data, e.frame->linesize);
    // pts moves on even when the send below fails.
    e.frame->pts = e.pts++;
    e.frame->pict_type = force_intra ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(e.ctx, e.frame) < 0)
        return c;
    while (avcodec_receive_packet(e.ctx, e.pkt) == 0) {
        c.intra |= (e.pkt->flags & AV_PKT_FLAG_KEY) != 0;
        c.bits.insert(c.bits.end(), e.pkt->data, e.pkt->data + e.pkt->size);
        av_packet_unref(e.pkt);
    }
    return c;
}

// ---- Scene -------------------------------------------------------------------------------

namespace {

// Position at time n of a point bouncing between lo and hi.
int bounce(int start, int v, int n, int lo, int hi) {
    // Folds the unbounded path start + v * n onto a triangle wave of period 2 * (hi - lo).
    // Example: lo 0, hi 10, start 8, v 4; n 1 gives m 12, reflected to 8, and n 2 gives m 16,
    // reflected to 4. An empty or inverted range pins the point at lo.
    const int64_t span = hi - lo;
    if (span <= 0)
        return lo;
    const int64_t period = 2 * span;
    int64_t m = ((int64_t)start - lo + (int64_t)v * n) % period;
    // C++ % keeps the sign of the dividend, so negative velocities need this to land in [0,
    // period).
    if (m < 0)
        m += period;
    return (int)(lo + (m <= span ? m : period - m));
}

// Twelve object colours; ids beyond them reuse the list, darker on every other round.
const Rgb kColours[] = {{230, 40, 40},  {40, 200, 60},   {50, 80, 235},  {235, 215, 40},
                        {220, 50, 220}, {40, 215, 225},  {245, 140, 30}, {140, 60, 235},
                        {150, 235, 50}, {245, 110, 160}, {20, 120, 90},  {240, 240, 240}};
constexpr int kColourCount = (int)(sizeof(kColours) / sizeof(kColours[0]));

uint8_t clamp8(double v) {
    // Rounds to the nearest integer and clamps to 0..255.
    return (uint8_t)std::max(0.0, std::min(255.0, v + 0.5));
}

} // namespace

// Every random choice comes from one generator in a fixed order, so a seed fixes the whole scene,
// and any added draw changes everything drawn after it.
Scene::Scene(const SceneConfig &c) : c_(c) {
    std::mt19937 rng(c.seed);
    auto uni = [&](int lo, int hi) {
        return hi <= lo ? lo : std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    // At most 255, the most a one-byte box count and id can hold.
    const int n = std::max(0, std::min(c.objects, 255));
    for (int i = 0; i < n; i++) {
        Object o;
        // The first edge_objects objects may run partly off the frame; see boxes.
        o.edge = i < c.edge_objects;
        // A side is drawn from min_size up to a third of the frame, capped by max_size, never
        // below min_size and never larger than the frame.
        o.w = std::min(uni(c.min_size, std::max(c.min_size, std::min(c.max_size, c.width / 3))),
                       c.width);
        o.h = std::min(uni(c.min_size, std::max(c.min_size, std::min(c.max_size, c.height / 3))),
                       c.height);
        // Size of the painted patch in the object picture: half the box, but at least 16 or the
        // box less one, whichever is smaller. Example: w 40 gives max(20, 16) = 20; w 10 gives
        // max(5, 9) = 9.
        o.sw = std::max(o.w / 2, std::min(16, o.w - 1));
        o.sh = std::max(o.h / 2, std::min(16, o.h - 1));
        o.x0 = uni(0, std::max(0, c.width - o.w));
        o.y0 = uni(0, std::max(0, c.height - o.h));
        // Redraws until the object moves, so no object stands still.
        do {
            o.vx = uni(-4, 4);
            o.vy = uni(-4, 4);
        } while (o.vx == 0 && o.vy == 0);
        objects_.push_back(o);
    }
    // Six phases: the first three for the column terms of background, the last three for its row
    // terms.
    for (double &p : phase_)
        p = std::uniform_real_distribution<double>(0, 6.283)(rng);
}

// Positions depend only on n and the constructor's draws, so any frame can be computed out of
// order. Edge objects bounce within a range that lets two thirds of the box pass the right and
// bottom edges: width 1280 and w 90 let x reach 1250.
std::vector<Box> Scene::boxes(int n) const {
    std::vector<Box> v;
    for (size_t i = 0; i < objects_.size(); i++) {
        const Object &o = objects_[i];
        const int hx = o.edge ? c_.width - o.w / 3 : c_.width - o.w;
        const int hy = o.edge ? c_.height - o.h / 3 : c_.height - o.h;
        Box b;
        // The class cycles through eight values; id is the object's index, which colour uses.
        b.class_id = (uint8_t)(i % 8);
        b.id = (uint8_t)i;
        b.x = (int16_t)bounce(o.x0, o.vx, n, 0, hx);
        b.y = (int16_t)bounce(o.y0, o.vy, n, 0, hy);
        b.w = (int16_t)o.w;
        b.h = (int16_t)o.h;
        b.scale_w = (int16_t)o.sw;
        b.scale_h = (int16_t)o.sh;
        v.push_back(b);
    }
    return v;
}

// Example: id 13 is colour 1 in the second round, each channel times 3/5, so {40, 200, 60} becomes
// {24, 120, 36}; id 25 is colour 1 again at full brightness.
Rgb Scene::colour(int id) const {
    Rgb c = kColours[id % kColourCount];
    if ((id / kColourCount) % 2 == 1) { // a second round, darker
        c.r = (uint8_t)(c.r * 3 / 5);
        c.g = (uint8_t)(c.g * 3 / 5);
        c.b = (uint8_t)(c.b * 3 / 5);
    }
    return c;
}

// Paints each box at its position but at its scale size, not its box size, clipped to the frame;
// later boxes overwrite earlier ones, and the rest stays as Image(w, h) makes it.
Image Scene::object_picture(const std::vector<Box> &boxes) const {
    Image im(c_.width, c_.height);
    for (const Box &b : boxes) {
        const Rgb col = colour(b.id);
        const int x0 = std::max<int>(0, b.x), x1 = std::min<int>(im.w, b.x + b.scale_w);
        const int y0 = std::max<int>(0, b.y), y1 = std::min<int>(im.h, b.y + b.scale_h);
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                im.set(x, y, col);
    }
    return im;
}

// Each channel is a base plus a term in x only, a term in y only and a column cosine times a row
// cosine, so these are computed once per column and row and each pixel costs only additions. k
// shifts the phases by 0.07 per step, moving the column and row terms in opposite directions.
Image Scene::background(int k) const {
    const int W = c_.width, H = c_.height;
    Image im(W, H);
    const double drift = 0.07 * k, tau = 6.283185307179586;
    // Per channel: base + column term + row term + a product of slow cosines.
    std::vector<double> col(3 * (size_t)W), row(3 * (size_t)H), cx(W), cy(H);
    for (int ch = 0; ch < 3; ch++) {
        const double px = 150 + 40 * ch, py = 130 + 35 * ch;
        for (int x = 0; x < W; x++)
            col[3 * x + ch] = 30 * sin(tau * x / px + phase_[ch] + drift) + 18.0 * x / W;
        for (int y = 0; y < H; y++)
            row[3 * y + ch] = 24 * sin(tau * y / py + phase_[3 + ch] - drift) - 12.0 * y / H;
    }
    for (int x = 0; x < W; x++)
        cx[x] = cos(tau * x / 220 + drift * 0.5);
    for (int y = 0; y < H; y++)
        cy[y] = cos(tau * y / 180 + phase_[0]);
    static const double base[3] = {118, 122, 112};
    for (int y = 0; y < H; y++) {
        uint8_t *p = im.at(0, y);
        for (int x = 0; x < W; x++)
            for (int ch = 0; ch < 3; ch++)
                *p++ = clamp8(base[ch] + col[3 * x + ch] + row[3 * y + ch] +
                              (ch == 1 ? 14 : -10) * cx[x] * cy[y]);
    }
    return im;
}

// ---- Model -------------------------------------------------------------------------------

bool Model::Decoder::decode(bool intra) {
    // An intra picture always decodes and clears both waiting and damaged; any other picture
    // decodes only when not waiting. Once set, damaged stays set until the next intra picture.
    if (intra) {
        waiting = false;
        damaged = false;
        return true;
    }
    return !waiting;
}

// Drops all state but keeps the current size.
void Model::reset() {
    resize(w_, h_);
}

// Returns the model to the state of a new stream: fresh decoders, no box history, no stored
// background, and stored pictures of the new size as Image makes them. Negative sizes become 0.
void Model::resize(int w, int h) {
    obj_dec_ = Decoder();
    bg_dec_ = Decoder();
    box_prev_.clear();
    box_prev_prev_.clear();
    prev_obj_damaged_ = prev_bg_damaged_ = false;
    was_bg_ = false;
    bg_has_output_ = false;
    w_ = std::max(0, w);
    h_ = std::max(0, h);
    prev_obj_ = Image(w_, h_);
    prev_bg_ = Image(w_, h_);
}

// Box history moves on only with a shown frame.
void Model::move_boxes(const Packet &p) {
    // Packets without boxes or with an empty list leave the history as it is; the copy stops at
    // 255 entries, matching what serialise sends.
    if (p.has_boxes && !p.boxes.empty()) {
        box_prev_prev_ = box_prev_;
        box_prev_.assign(p.boxes.begin(), p.boxes.begin() + box_count(p));
    }
}

// Marks the streams a lost packet carried as damaged, so later pictures predicted from them are
// flagged until an intra picture; a decoder already waiting is left as it is.
void Model::lose(const Packet &p) {
    if (p.has_object && !obj_dec_.waiting)
        obj_dec_.damaged = true;
    if ((p.has_background || p.still) && !bg_dec_.waiting)
        bg_dec_.damaged = true;
}

// Predicts the receiver's frame for packet p from the pictures it would decode. The object stream
// goes first, then the background stream, then the frame, and the box history moves only after
// pasting, because pasting uses the history from before this packet. shows stays false when either
// stream cannot decode or no background has ever decoded.
Prediction Model::apply(const Packet &p, const Image *object, const Image *background) {
    if (p.width != w_ || p.height != h_)
        resize(p.width, p.height);
    const int W = w_, H = h_;
    const Image black(W, H);
    // A supplied picture of the wrong size, or none, counts as black.
    auto fits = [&](const Image *im) { return im && im->w == W && im->h == H; };
    Prediction out;
    bool failed = false;

    // The object picture and the boxes it is pasted with.
    const Image *objv = nullptr;
    bool objv_damaged = false;
    // Stream::next draws the object picture with the previous packet's boxes, which box_prev_
    // still holds at this point.
    const std::vector<Box> *paste = &box_prev_;
    if (p.has_object) {
        if (obj_dec_.decode(p.object.intra)) {
            prev_obj_ = fits(object) ? *object : black;
            prev_obj_damaged_ = obj_dec_.damaged;
            objv = &prev_obj_;
            objv_damaged = prev_obj_damaged_;
        } else {
            // Not decodable, so nothing shows; the background stream below still gets its decode
            // call.
            failed = true;
        }
    } else if (p.delete_last_fg) {
        // Without an object picture, delete_last_fg drops the foreground, and objv stays null so
        // nothing is pasted.
        box_prev_.clear();
        box_prev_prev_.clear();
        prev_obj_ = black;
        prev_obj_damaged_ = false;
    } else {
        // No new object picture: the stored one was drawn with the boxes that have since moved two
        // steps back in the history.
        objv = &prev_obj_;
        objv_damaged = prev_obj_damaged_;
        paste = &box_prev_prev_;
    }

    // The background.
    if (p.has_background || p.still) {
        // A still goes through the background decoder but leaves the stored background untouched.
        if (bg_dec_.decode(p.background.intra)) {
            bg_has_output_ = true;
            if (p.has_background) {
                prev_bg_ = fits(background) ? *background : black;
                prev_bg_damaged_ = bg_dec_.damaged;
                was_bg_ = true;
            }
        } else {
            failed = true;
        }
    }
    // Until some background has decoded once, the receiver has nothing to show.
    if (failed || !bg_has_output_)
        return out;
    out.shows = true;
    // Without frames only shows is worked out, but the box history must still move so that later
    // packets paste with the right boxes.
    if (!frames) {
        move_boxes(p);
        return out;
    }
    // A packet with a new background shows it; otherwise the stored one shows only when a
    // background was stored and use_prev_bg asks for it, else black.
    const bool from_prev = p.has_background || (was_bg_ && p.use_prev_bg);
    out.frame = from_prev ? prev_bg_ : black;
    const bool bg_damaged = from_prev && prev_bg_damaged_;

    // Pasting: each frame pixel's source in the object picture, -1 where it stays background.
    std::vector<int32_t> origin((size_t)W * H, -1);
    struct Rect {
        int x0, y0, x1, y1;
    };
    std::vector<Rect> pasted;
    // Packets that carry a new background paste no objects.
    if (!p.has_background && objv) {
        for (const Box &b : *paste) {
            // Boxes that start outside the frame, are larger than it or have no size are skipped.
            if (b.x > W || b.y > H || b.w > W || b.h > H || b.x < 0 || b.y < 0 || b.w <= 0 ||
                b.h <= 0)
                continue;
            // Each frame pixel inside the box, less a one-pixel border, takes the object pixel at
            // its offset scaled by scale/size. Example: y 10, h 40, scale_h 20 writes rows 11 to
            // 48 from source rows 11 to 29, using each source row about twice.
            const float rw = (float)b.scale_w / (float)b.w, rh = (float)b.scale_h / (float)b.h;
            Rect r = {W, H, -1, -1};
            for (int row = 0; row <= b.h - 3; row++) {
                const int ty = b.y + row + 1, fy = b.y + (int)((float)row * rh) + 1;
                if (ty < 0 || ty >= H || fy < 0 || fy >= H)
                    continue;
                for (int c = 0; c <= b.w - 3; c++) {
                    const int tx = b.x + c + 1, fx = b.x + (int)((float)c * rw) + 1;
                    if (tx < 0 || tx >= W || fx < 0 || fx >= W)
                        continue;
                    out.frame.set(tx, ty, objv->pixel(fx, fy));
                    // Source index in the object picture, so that probes can check the
                    // neighbourhood there too.
                    origin[(size_t)ty * W + tx] = fy * W + fx;
                    r = {std::min(r.x0, tx), std::min(r.y0, ty), std::max(r.x1, tx),
                         std::max(r.y1, ty)};
                }
            }
            // Only boxes that wrote at least one pixel get a rectangle.
            if (r.x1 >= 0)
                pasted.push_back(r);
        }
    }

    // Done after pasting, so this packet's boxes become the history for the next one.
    move_boxes(p);

    // Object probes: the middle of each pasted patch, when the frame around it and the object
    // picture around its source are one flat colour.
    auto object_probe_ok = [&](int x, int y) {
        // Passes when the object stream is undamaged, every pixel within object_margin is pasted
        // and has the probe's colour, and every pixel within source_margin of the source has it
        // too; a square reaching outside either picture fails. With margins 2 and 3 that is a 5 by
        // 5 square in the frame and 7 by 7 in the object picture.
        const int32_t o = origin[(size_t)y * W + x];
        if (objv_damaged || o < 0)
            return false;
        const Rgb c = out.frame.pixel(x, y);
        const int m = object_margin, s = source_margin;
        for (int dy = -m; dy <= m; dy++)
            for (int dx = -m; dx <= m; dx++) {
                const int tx = x + dx, ty = y + dy;
                if (!out.frame.inside(tx, ty) || origin[(size_t)ty * W + tx] < 0 ||
                    out.frame.pixel(tx, ty) != c)
                    return false;
            }
        const int sx = o % W, sy = o / W;
        for (int dy = -s; dy <= s; dy++)
            for (int dx = -s; dx <= s; dx++)
                if (!objv->inside(sx + dx, sy + dy) || objv->pixel(sx + dx, sy + dy) != c)
                    return false;
        return true;
    };
    // One probe per pasted rectangle, at its centre; rectangles that share a centre give a single
    // probe.
    for (const Rect &r : pasted) {
        const int x = (r.x0 + r.x1) / 2, y = (r.y0 + r.y1) / 2;
        bool seen = false;
        for (const Probe &q : out.probes)
            seen |= q.x == x && q.y == y;
        if (!seen && object_probe_ok(x, y))
            out.probes.push_back({x, y, true});
    }

    // Background probes: a grid, away from every pasted pixel.
    if (!bg_damaged && background_step > 0) {
        // Skipped when the shown background is damaged or background_step is off. Summed-area
        // table: entry (y+1, x+1) counts the pasted pixels in rows 0..y and columns 0..x, so four
        // lookups give the count in any rectangle.
        std::vector<int32_t> sum((size_t)(W + 1) * (H + 1), 0); // pasted pixels above-left
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                sum[(size_t)(y + 1) * (W + 1) + x + 1] =
                    (origin[(size_t)y * W + x] >= 0) + sum[(size_t)y * (W + 1) + x + 1] +
                    sum[(size_t)(y + 1) * (W + 1) + x] - sum[(size_t)y * (W + 1) + x];
        const int m = background_margin;
        // Grid points start half a step in, e.g. step 32 gives 16, 48, 80; a point is kept when no
        // pasted pixel lies in its square of half-width background_margin, clipped to the frame.
        for (int y = background_step / 2; y < H; y += background_step)
            for (int x = background_step / 2; x < W; x += background_step) {
                const int x0 = std::max(0, x - m), y0 = std::max(0, y - m);
                const int x1 = std::min(W, x + m + 1), y1 = std::min(H, y + m + 1);
                const int32_t n = sum[(size_t)y1 * (W + 1) + x1] - sum[(size_t)y0 * (W + 1) + x1] -
                                  sum[(size_t)y1 * (W + 1) + x0] + sum[(size_t)y0 * (W + 1) + x0];
                if (n == 0)
                    out.probes.push_back({x, y, false});
            }
    }
    return out;
}

// ---- Stream ------------------------------------------------------------------------------

Step default_step(int n, int bg_every, int still_every) {
    // A background, as an intra picture, on packets 0, bg_every, 2 * bg_every and so on, and a
    // still on the last packet of each still_every. Example: bg_every 25 and still_every 10 give
    // backgrounds at 0, 25, 50 and stills at 9, 19, 29. Zero turns either off.
    Step s;
    s.background = bg_every > 0 && n % bg_every == 0;
    s.intra_background = s.background;
    s.still = still_every > 0 && n % still_every == still_every - 1;
    return s;
}

// Separate encoders, each with its own GOP, so the object and background streams have their intra
// pictures independently.
Stream::Stream(const StreamConfig &c)
    : c_(c), scene_(c.scene),
      obj_enc_(c.scene.width, c.scene.height, c.object_gop, c.fps, c.crf, c.threads),
      bg_enc_(c.scene.width, c.scene.height, c.background_gop, c.fps, c.crf, c.threads) {
    // Frames are predicted only when the caller keeps the source pictures.
    model_.frames = c.keep_frames;
}

bool Stream::ok() const {
    return obj_enc_.ok() && bg_enc_.ok();
}

// Must be called in order: n_, last_boxes_, bg_index_ and the Model all advance here.
Out Stream::next(const Step &s) {
    Out out;
    const int n = n_++;
    Packet &p = out.packet;
    p.width = c_.scene.width;
    p.height = c_.scene.height;
    // Wraps modulo 256.
    p.frame_count = (uint8_t)n;
    p.fps_track = s.fps_track;
    p.delete_last_fg = s.delete_last_fg;
    p.use_prev_bg = s.use_prev_bg;
    // Milliseconds from the first packet: packet 7 at 25 fps gets 280.
    p.time_stamp = (uint32_t)((int64_t)n * 1000 / std::max(1, c_.fps));
    const std::vector<Box> now = scene_.boxes(n);
    if (s.boxes) {
        p.has_boxes = true;
        p.boxes = now;
    }
    Image obj, bg;
    if (s.object) {
        // Drawn with the boxes of the last packet that carried any, matching what the Model pastes
        // with; the current boxes are used only before any have been sent.
        obj = scene_.object_picture(last_boxes_.empty() ? now : last_boxes_);
        p.has_object = true;
        p.object = obj_enc_.encode(obj, s.intra_object);
    }
    if (s.background || s.still) {
        // Stills advance bg_index_ too, so the background keeps drifting across them.
        bg = scene_.background(bg_index_++);
        p.has_background = s.background;
        p.still = s.still;
        p.background = bg_enc_.encode(bg, s.intra_background);
    }
    // Updated after the object picture is drawn, so it lags one packet behind.
    if (s.boxes && !now.empty())
        last_boxes_ = now;
    out.bytes = serialise(p);
    // The Model gets the uncoded source pictures, not decoded ones.
    out.prediction =
        model_.apply(p, s.object ? &obj : nullptr, s.background || s.still ? &bg : nullptr);
    if (c_.keep_frames) {
        out.object_source = std::move(obj);
        out.background_source = std::move(bg);
    }
    return out;
}

// Falls back to default_step when no schedule is given.
std::vector<Out> Stream::encode(int count, const std::function<Step(int)> &schedule) {
    std::vector<Out> v;
    for (int i = 0; i < count; i++)
        v.push_back(next(schedule ? schedule(index()) : default_step(index())));
    return v;
}

// ---- Datagrams and faults ----------------------------------------------------------------

Chopper::Chopper(uint32_t seed, int min_size, int max_size)
    : rng_(seed), min_(std::max(1, min_size)), max_(std::max(std::max(1, min_size), max_size)) {}

std::vector<Datagram> Chopper::chop(const std::vector<uint8_t> &bytes) {
    return chop(bytes.data(), bytes.size());
}

// Cuts consecutive pieces of uniform random size in [min, max], the last taking whatever remains;
// empty input gives no datagrams. The generator carries over between calls, so the cuts depend on
// every earlier call. Example: 3000 bytes with draws 1400, 1400, 900 give 1400, 1400, 200.
std::vector<Datagram> Chopper::chop(const uint8_t *p, size_t n) {
    std::vector<Datagram> v;
    std::uniform_int_distribution<int> size(min_, max_);
    for (size_t at = 0; at < n;) {
        const size_t k = std::min(n - at, (size_t)size(rng_));
        v.emplace_back(p + at, p + at + k);
        at += k;
    }
    return v;
}

// Packets back to back, as ai_sender writes them with --write.
std::vector<uint8_t> concat(const std::vector<Out> &outs) {
    std::vector<uint8_t> v;
    for (const Out &o : outs)
        v.insert(v.end(), o.bytes.begin(), o.bytes.end());
    return v;
}

// Random bytes that contain sync bytes, pairs among them, but no position where parse would find a
// header whose CRC checks.
std::vector<uint8_t> garbage(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    // The last header's worth of bytes holds no 0xA5, so that no sync pair reaches into what
    // follows.
    const size_t quiet = n > (size_t)kHeaderSize ? n - kHeaderSize : 0;
    for (size_t i = 0; i < n; i++) {
        // About one byte in 16 becomes a single sync byte and one in 32 the start of a pair,
        // except within the last header's length.
        const unsigned r = rng() % 64;
        uint8_t b = (uint8_t)rng();
        if (i < quiet && r < 4)
            b = kSync;
        else if (i + 1 < quiet && r < 6) {
            // Writes the first byte of the pair and steps on, so the second lands at the next
            // index.
            v[i++] = kSync;
            b = kSync;
        } else if (b == kSync && i >= quiet)
            b = 0x5A;
        v[i] = b;
    }
    // No sync pair may start a header with a correct CRC.
    for (int pass = 0; pass < 64; pass++) {
        // Bumping a CRC byte can change an overlapping header that starts earlier, so passes
        // repeat, at most 64, until one changes nothing.
        bool changed = false;
        for (size_t i = 0; i + kHeaderSize <= n; i++) {
            if (v[i] != kSync || v[i + 1] != kSync)
                continue;
            uint8_t h[kHeaderSize];
            memcpy(h, &v[i], kHeaderSize);
            h[kOffCrcHeader] = 0;
            const uint8_t c = crc8(h, kHeaderSize);
            if (v[i + kOffCrcHeader] == c) {
                // The bumped value is never the sync byte, so no new sync pair appears.
                v[i + kOffCrcHeader] = (uint8_t)(c + 1 == kSync ? c + 2 : c + 1);
                changed = true;
            }
        }
        if (!changed)
            break;
    }
    return v;
}

// A k past the end gives an empty result.
std::vector<uint8_t> drop_front(const std::vector<uint8_t> &bytes, size_t k) {
    return std::vector<uint8_t>(bytes.begin() + std::min(k, bytes.size()), bytes.end());
}

// Each datagram is kept with probability 1 - fraction, one draw per datagram, so the same seed and
// input drop the same ones.
std::vector<Datagram> lose(const std::vector<Datagram> &d, double fraction, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Datagram> v;
    for (const Datagram &g : d)
        if (u(rng) >= fraction)
            v.push_back(g);
    return v;
}

// A copy goes right after its original; copies are never copied again.
std::vector<Datagram> duplicate(const std::vector<Datagram> &d, double fraction, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Datagram> v;
    for (const Datagram &g : d) {
        v.push_back(g);
        if (u(rng) < fraction)
            v.push_back(g);
    }
    return v;
}

// Swaps a chosen datagram with the next one and skips past both, so nothing moves more than one
// place. Example: fraction 1 on a b c d e gives b a d c e.
std::vector<Datagram> reorder(const std::vector<Datagram> &d, double fraction, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Datagram> v = d;
    for (size_t i = 0; i + 1 < v.size(); i++)
        if (u(rng) < fraction) {
            std::swap(v[i], v[i + 1]);
            i++;
        }
    return v;
}

// ---- Sending -----------------------------------------------------------------------------

UdpSender::UdpSender(int port, const std::string &group) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0)
        return;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!group.empty()) {
        if (inet_pton(AF_INET, group.c_str(), &to.sin_addr) != 1) {
            close(fd_);
            fd_ = -1;
            return;
        }
        // TTL 1 keeps multicast on the host, loop lets local listeners receive it, and the
        // loopback interface carries it out.
        unsigned char ttl = 1, loop = 1;
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        in_addr local = {};
        local.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local));
    }
    // Asks for a 4 MiB send buffer; the kernel may grant another size.
    int buf = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    // The destination is kept as raw sockaddr_in bytes and handed back to sendto on each send.
    to_.assign(reinterpret_cast<uint8_t *>(&to), reinterpret_cast<uint8_t *>(&to) + sizeof(to));
}

UdpSender::~UdpSender() {
    if (fd_ >= 0)
        close(fd_);
}

// Counts only datagrams that sendto accepted, adding the requested size.
bool UdpSender::send(const uint8_t *p, size_t n) {
    if (fd_ < 0)
        return false;
    const ssize_t r =
        sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr *>(to_.data()), (socklen_t)to_.size());
    if (r < 0)
        return false;
    datagrams_++;
    bytes_ += (long)n;
    return true;
}

void UdpSender::send_all(const std::vector<Datagram> &d) {
    for (const Datagram &g : d)
        send(g);
}

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// An absolute monotonic deadline: a late wake-up shortens the next wait instead of pushing every
// later packet back, and a deadline already past returns at once.
void sleep_until(int64_t t) {
    timespec ts = {(time_t)(t / 1000000000), (long)(t % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

} // namespace

// Packet i is due i / fps seconds after start, plus up to jitter_ms, and is sent as chopped
// datagrams once that time is reached; packets cycle through outs when more are wanted than were
// encoded. Returns the packets handled, counting those whose datagrams were all dropped.
long send_timed(UdpSender &tx, const std::vector<Out> &outs, const Pacing &pacing, Chopper &chopper,
                const std::function<bool(long, long)> &tick) {
    if (outs.empty() || pacing.fps <= 0)
        return 0;
    // One generator serves both jitter and loss draws, so changing either option changes the
    // other's pattern.
    std::mt19937 rng(pacing.seed);
    std::uniform_real_distribution<double> u(0, 1);
    const int64_t ms = 1000000, start = now_ns();
    const int64_t stall_every = (int64_t)pacing.stall_every_ms * ms;
    const int64_t stall = (int64_t)pacing.stall_ms * ms;
    const long total = pacing.packets > 0 ? pacing.packets : (long)outs.size();
    int64_t next_tick = start + 1000 * ms;
    long sent = 0, tick_packets = 0, tick_bytes = 0;
    for (long i = 0; i < total; i++) {
        // Due times come from the packet index, not from the previous send, so delays do not add
        // up; a packet whose due time is already past goes out at once.
        int64_t due = (int64_t)(i * 1e9 / pacing.fps);
        if (pacing.jitter_ms > 0)
            due += (int64_t)(u(rng) * pacing.jitter_ms * ms);
        // Stalls repeat every stall_every from the first full period on; a packet due in the first
        // stall ms of a period waits until the stall ends, so all such packets leave together.
        // Example: stall_every 5000 ms and stall 300 ms turn due 5.1 s into 5.3 s and leave due
        // 5.4 s unchanged.
        if (stall_every > 0 && stall > 0 && due >= stall_every) {
            const int64_t into = due % stall_every; // time since the latest stall began
            if (into < stall)
                due += stall - into;
        }
        sleep_until(start + due);
        const Out &o = outs[(size_t)(i % (long)outs.size())];
        for (const Datagram &g : chopper.chop(o.bytes))
            if (pacing.loss <= 0 || u(rng) >= pacing.loss)
                tx.send(g);
        sent++;
        tick_packets++;
        tick_bytes += (long)o.bytes.size();
        // Ticks follow the clock, and next_tick moves one second per tick, so after a long stall
        // ticks come on consecutive packets until it catches up.
        if (now_ns() >= next_tick) {
            next_tick += 1000 * ms;
            const bool go_on = !tick || tick(tick_packets, tick_bytes);
            tick_packets = tick_bytes = 0;
            if (!go_on)
                break;
        }
    }
    // A last tick reports the packets since the previous one; its return value is ignored.
    if (tick && tick_packets > 0)
        tick(tick_packets, tick_bytes);
    return sent;
}

} // namespace ai_tx
