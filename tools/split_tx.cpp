/*
 * Builds and sends split-transport datagrams over UDP, giving each slice of a Layout its own
 * libx264 encoder, which draws a tinted test picture into the slice's coded rectangle and encodes
 * it. Call set_layout or prepare before send_frame: send_frame walks encoders_, and send_config
 * serialises layout_. Configuration, metadata and pictures all pass through send_message. It cuts
 * the payload into fragments, prefixes each with a 16-byte header carrying its CRC, and applies
 * the requested Faults. send_datagram then writes each datagram to the socket and counts it.
 */
#include "split_tx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace split_tx {

namespace {

constexpr int kHeader = 16;
constexpr int kConfig = 0, kMetadata = 1, kPicture = 2, kKeyPicture = 3;

// The table of the reflected polynomial 0xA001.
struct CrcTable {
    uint16_t t[256];
    // Each entry is byte i shifted right through eight rounds, XORing 0xA001 whenever the bit
    // shifted out was 1.
    CrcTable() {
        for (unsigned i = 0; i < 256; i++) {
            unsigned v = i;
            for (int k = 0; k < 8; k++)
                v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
            t[i] = (uint16_t)v;
        }
    }
};

void put16(uint8_t *p, unsigned v) {
    // Low byte first, so 0x1234 goes out as 34 12.
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Little-endian through a uint32_t cast, so 1920 gives 80 07 00 00.
void put32(std::vector<uint8_t> &v, int x) {
    for (int k = 0; k < 4; k++)
        v.push_back((uint8_t)((uint32_t)x >> (8 * k)));
}

// Neutral chroma, but each slice tinted: told apart by colour as well as by luma.
uint8_t slice_u(int slice) {
    // slice % 4 keeps values in range: slices 0 to 3 give U 96, 120, 144, 168 and V 160, 140, 120,
    // 100.
    return (uint8_t)(96 + 24 * (slice % 4));
}

uint8_t slice_v(int slice) {
    return (uint8_t)(160 - 20 * (slice % 4));
}

} // namespace

uint8_t slice_luma(int slice) {
    // Backgrounds are 60, 100, 140 and 180 for slices 0 to 3, all between the bars' black (16) and
    // white (235).
    return (uint8_t)(60 + 40 * (slice % 4));
}

uint16_t header_crc(const uint8_t *header16) {
    static const CrcTable table;
    uint8_t h[kHeader];
    memcpy(h, header16, kHeader);
    // Bytes 12 and 13 hold the CRC itself, so they are counted as zero; the same call therefore
    // fills a new header or checks a received one.
    h[12] = h[13] = 0;
    uint16_t crc = 0;
    // Table-driven, most significant byte first, starting from 0.
    for (uint8_t b : h)
        crc = (uint16_t)((crc << 8) ^ table.t[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

std::vector<uint8_t> config_payload(const Layout &l) {
    // Twelve bytes of width, height and count, then 32 per box: two boxes give 76 bytes, one
    // fragment at the default size.
    std::vector<uint8_t> v;
    put32(v, l.width);
    put32(v, l.height);
    put32(v, (int)l.boxes.size());
    for (const Box &b : l.boxes)
        for (int x : {b.x, b.y, b.w, b.h, b.virt_x, b.virt_y, b.virt_w, b.virt_h})
            put32(v, x);
    return v;
}

struct Sender::Encoder {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    Box box = {};
    int slice = 0;

    // On false, some of ctx, frame and pkt may already be allocated; the destructor frees them,
    // and the libav free calls accept null.
    bool open(const Box &b, int index, int gop) {
        box = b;
        slice = index;
        const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        frame = av_frame_alloc();
        pkt = av_packet_alloc();
        if (!ctx || !frame || !pkt)
            return false;
        // The coded size, not the visible one. The time base stays 1/30 whatever the sender's fps.
        ctx->width = b.virt_w;
        ctx->height = b.virt_h;
        ctx->time_base = {1, 30};
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->gop_size = gop;
        // No B-frames, one thread and zerolatency, so output is not held back waiting for later
        // frames.
        ctx->max_b_frames = 0;
        ctx->thread_count = 1;
        AVDictionary *o = nullptr;
        av_dict_set(&o, "preset", "ultrafast", 0);
        av_dict_set(&o, "tune", "zerolatency", 0);
        av_dict_set(&o, "profile", "baseline", 0);
        const int r = avcodec_open2(ctx, codec, &o);
        av_dict_free(&o);
        frame->width = b.virt_w;
        frame->height = b.virt_h;
        frame->format = AV_PIX_FMT_YUV420P;
        // The picture buffer is allocated after opening, at the same coded size.
        return r >= 0 && av_frame_get_buffer(frame, 0) >= 0;
    }
    ~Encoder() {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }

    void fill(int plane, int x, int y, int w, int h, uint8_t v) {
        // YUV420P chroma is half size both ways, so coordinates and width are halved with
        // truncation: x 5, w 32 lands at chroma column 2 for 16 bytes.
        const int sub = plane ? 2 : 1;
        for (int r = y / sub; r < (y + h) / sub; r++)
            memset(frame->data[plane] + r * frame->linesize[plane] + x / sub, v, (size_t)(w / sub));
    }

    // Background, a moving square, and the frame number's bars in the visible rectangle.
    void draw(int n) {
        // The encoder may still reference the buffer it was last sent, so it is made writable
        // before being overwritten.
        av_frame_make_writable(frame);
        fill(0, 0, 0, box.virt_w, box.virt_h, slice_luma(slice));
        fill(1, 0, 0, box.virt_w, box.virt_h, slice_u(slice));
        fill(2, 0, 0, box.virt_w, box.virt_h, slice_v(slice));
        // Offset of the visible rectangle inside the coded picture: a lower grid slice has y = hh
        // and virt_y = hh - 16, so vy = 16 and the bars start 16 coded rows down.
        const int vx = box.x - box.virt_x, vy = box.y - box.virt_y;
        // The square moves 4 pixels per frame and wraps at w - 32, keeping its 32 columns in the
        // visible width; max(1) avoids a modulo by zero on narrow boxes.
        const int span = std::max(1, box.w - 32);
        fill(0, vx + (n * 4) % span, vy + box.h / 2, 32, 32, 200);
        // A width of 960 gives 60-pixel bars; leftover columns right of the last bar keep the
        // background.
        const int bar = box.w / kBars;
        for (int k = 0; k < kBars; k++) {
            const bool one = ((n >> k) & 1) != 0;
            fill(0, vx + k * bar, vy, bar, kBarRows, one ? 235 : 16);
            fill(1, vx + k * bar, vy, bar, kBarRows, 128);
            fill(2, vx + k * bar, vy, bar, kBarRows, 128);
        }
    }

    // The coded picture of frame n; *key when it is a key frame.
    std::vector<uint8_t> encode(int n, bool *key) {
        draw(n);
        frame->pts = n;
        std::vector<uint8_t> out;
        *key = false;
        if (avcodec_send_frame(ctx, frame) < 0)
            return out;
        // Drains every ready packet; the picture counts as key if any of them is flagged key.
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            *key |= (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            out.insert(out.end(), pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
        return out;
    }
};

Sender::Sender(int port, const std::string &group) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    // Loopback by default; a group replaces the address below.
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!group.empty()) {
        inet_pton(AF_INET, group.c_str(), &to.sin_addr);
        // TTL 1 keeps multicast on the local network, loop lets local receivers get it, and
        // IP_MULTICAST_IF picks loopback as the outgoing interface.
        unsigned char ttl = 1, loop = 1;
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        in_addr local = {};
        local.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local));
    }
    to_.assign(reinterpret_cast<uint8_t *>(&to), reinterpret_cast<uint8_t *>(&to) + sizeof(to));
}

Sender::~Sender() {
    if (fd_ >= 0)
        close(fd_);
}

bool Sender::set_layout(const Layout &l) {
    // Configuration goes out only once every encoder has opened, so receivers learn the new boxes
    // before that layout's pictures.
    if (!prepare(l))
        return false;
    send_config();
    return true;
}

bool Sender::prepare(const Layout &l) {
    // layout_ is replaced and the old encoders destroyed before any new one opens; on false,
    // layout_ holds the new layout but encoders only up to the failing slice.
    layout_ = l;
    encoders_.clear();
    for (size_t i = 0; i < l.boxes.size(); i++) {
        encoders_.push_back(std::make_unique<Encoder>());
        if (!encoders_.back()->open(l.boxes[i], (int)i, gop))
            return false;
    }
    return true;
}

void Sender::send_config(const Faults &f) {
    send_message(kConfig, 0, 0, config_payload(layout_), f);
}

void Sender::send_datagram(std::vector<uint8_t> d, bool bad_crc) {
    // d arrives by value, so flipping the CRC byte changes only this copy, and a duplicate send is
    // corrupted the same way from the caller's intact vector.
    if (bad_crc)
        d[12] ^= 0x5A;
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(to_.data()),
           (socklen_t)to_.size());
    datagrams_++;
}

void Sender::send_message(int type, int frame, int pic, const std::vector<uint8_t> &payload,
                          const Faults &f) {
    const int fs = std::max(1, fragment_size);
    // Rounds up, and an empty payload still yields one header-only datagram: 3000 bytes at 1400
    // give 3 fragments of 1400, 1400 and 200, sent as 2, 1, 0 when reversed.
    const int total = std::max(1, (int)((payload.size() + (size_t)fs - 1) / (size_t)fs));
    std::vector<int> order;
    for (int k = 0; k < total; k++)
        order.push_back(f.reverse ? total - 1 - k : k);
    for (int k : order) {
        // Loss applies only to pictures; configuration and metadata always arrive complete.
        if (k == f.lose_fragment && (type == kPicture || type == kKeyPicture))
            continue;
        const size_t at = (size_t)k * (size_t)fs;
        const size_t n = std::min((size_t)fs, payload.size() - std::min(at, payload.size()));
        std::vector<uint8_t> d(kHeader + n);
        d[0] = 0xA5;
        d[1] = kHeader;
        // Only the low 8 bits of the frame number: frame 300 goes out as 44. Bytes 6 and 7 stay
        // zero from the vector's initialisation.
        d[2] = (uint8_t)frame;
        d[3] = (uint8_t)pic;
        d[4] = (uint8_t)type;
        d[5] = 0;
        put16(&d[8], (unsigned)total);
        put16(&d[10], (unsigned)k);
        put16(&d[14], (unsigned)n);
        if (n)
            memcpy(&d[kHeader], payload.data() + at, n);
        // The CRC is written last, once every other header field is final.
        put16(&d[12], header_crc(d.data()));
        send_datagram(d, f.bad_crc);
        if (f.duplicate)
            send_datagram(d, f.bad_crc);
    }
}

bool Sender::send_frame(int n, const Faults &f) {
    for (int g = 0; g < f.garbage; g++) {
        // Length is 16 to 1415, taken from the state before this datagram's bytes, each byte being
        // bits 16 to 23 of the next linear congruential step.
        std::vector<uint8_t> junk(16 + (random_ % 1400));
        for (uint8_t &b : junk) {
            random_ = random_ * 1103515245u + 12345u;
            b = (uint8_t)(random_ >> 16);
        }
        send_datagram(junk, false);
    }
    const std::string md = "frame " + std::to_string(n);
    // The +1 also sends the terminating NUL.
    send_message(kMetadata, n, 0, std::vector<uint8_t>(md.c_str(), md.c_str() + md.size() + 1), f);
    for (size_t i = 0; i < encoders_.size(); i++) {
        bool key = false;
        // Every slice is encoded even when lost, so its encoder keeps its picture sequence; only
        // sending is skipped.
        const std::vector<uint8_t> pic = encoders_[i]->encode(n, &key);
        // Returning false here comes after the metadata and earlier slices have already gone out.
        if (pic.empty())
            return false;
        if ((int)i == f.lose_slice)
            continue;
        send_message(key ? kKeyPicture : kPicture, n, (int)i, pic, f);
    }
    return true;
}

} // namespace split_tx
