#include "ts_input.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "oslite.h"
#include "syslog.h"

namespace {

constexpr int kTsPacket = 188;
constexpr uint8_t kSync = 0x47;
// The receive buffer holds 5 s at 40 Mbit/s: datagrams keep coming while the reader is busy.
constexpr size_t kRingBytes = 133000 * 188;
constexpr int kSocketBuffer = 4 * 1024 * 1024; // asked for; the system may give less
constexpr int kMaxDatagram = 65536;
constexpr int kPollMs = 100;           // how often a waiting task looks at its stop condition
constexpr long kOverrunsPerLog = 1000; // a reader held up drops many: one line per thousand
// A PES seen part-way that has had no packet for this many reads no longer holds idle reports
// back: its stream has stopped (a program left the multiplex, or its sender died mid-PES).
constexpr uint64_t kStaleFeeds = 1000;
// More PES streams than any real multiplex carries: past this the watch gives up rather than
// search a long list for every packet.
constexpr size_t kMaxPesPids = 64;

bool is_multicast(unsigned int addr) {
    return (addr >> 24) >= 224 && (addr >> 24) <= 239;
}

} // namespace

bool ts_packet_ends_pes(const uint8_t *ts) {
    const int afc = (ts[3] >> 4) & 3;
    if (!(afc & 1))
        return false; // no payload
    if (!(afc & 2))
        return false; // payload fills the packet
    const int af_len = ts[4];
    if (af_len == 0)
        return true; // a length of 0 is itself one stuffing byte
    if (af_len > kTsPacket - 5)
        return false; // malformed; the demuxer drops it
    const uint8_t flags = ts[5];
    int used = 1;
    if (flags & 0x10)
        used += 6; // PCR
    if (flags & 0x08)
        used += 6; // OPCR
    if (flags & 0x04)
        used += 1; // splice countdown
    if ((flags & 0x02) && used < af_len)
        used += 1 + ts[5 + used]; // transport private data
    if ((flags & 0x01) && used < af_len)
        used += 1 + ts[5 + used]; // adaptation field extension
    return used < af_len;
}

pes_end_watch_t::pid_state_t *pes_end_watch_t::find(int pid) {
    for (pid_state_t &s : pids_)
        if (s.pid == pid)
            return &s;
    return nullptr;
}

namespace {

// The offset of the NAL unit after the next start code (00 00 01) at or after `at`; `size` when
// there is none.
int next_nal(const uint8_t *data, int size, int at) {
    for (int i = at; i + 3 <= size; i++)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            return i + 3;
    return size;
}

// True when an H.264 SEI NAL unit (after its header byte) holds a recovery point message. The
// messages' type and size bytes are read as they stand: an emulation-prevention byte inside
// them only ends the search early.
bool sei_has_recovery_point(const uint8_t *p, int size) {
    int at = 0;
    while (at < size && p[at] != 0x80) { // 0x80: the trailing bits
        int type = 0, length = 0;
        while (at < size && p[at] == 0xFF)
            type += 255, at++;
        if (at >= size)
            return false;
        type += p[at++];
        while (at < size && p[at] == 0xFF)
            length += 255, at++;
        if (at >= size)
            return false;
        length += p[at++];
        if (type == 6)
            return true;
        at += length;
    }
    return false;
}

} // namespace

bool ts_picture_is_key(int codec_id, const uint8_t *data, int size) {
    const bool h264 = codec_id == AV_CODEC_ID_H264, hevc = codec_id == AV_CODEC_ID_HEVC;
    if (!h264 && !hevc)
        return false;
    for (int at = next_nal(data, size, 0); at < size; at = next_nal(data, size, at)) {
        if (h264) {
            const int type = data[at] & 0x1F;
            if (type == 5 || (type == 6 && sei_has_recovery_point(
                                               data + at + 1, next_nal(data, size, at) - at - 1)))
                return true;
        } else {
            const int type = (data[at] >> 1) & 0x3F;
            if (type >= 16 && type <= 23)
                return true;
        }
    }
    return false;
}

void pes_end_watch_t::packet(const uint8_t *ts) {
    if (!(ts[3] & 0x10))
        return; // adaptation field only: no PES data
    const int pid = ((ts[1] & 0x1F) << 8) | ts[2];
    pid_state_t *s = find(pid);
    const bool start = (ts[1] & 0x40) != 0;
    if (start) {
        const int at = (ts[3] & 0x20) ? 5 + ts[4] : 4;
        const uint8_t *p = ts + at;
        const bool pes = at + 6 <= kTsPacket && p[0] == 0 && p[1] == 0 && p[2] == 1;
        if (!pes)
            return; // a section (tables) or junk
        if (!s) {
            if (pids_.size() >= kMaxPesPids) {
                given_up_ = true;
                return;
            }
            pids_.push_back({pid, false, false, false, feeds_});
            s = &pids_.back();
        }
        s->unbounded = p[4] == 0 && p[5] == 0;
    } else if (!s) {
        return;
    }
    const bool ends = ts_packet_ends_pes(ts);
    s->open = !ends;
    s->ended = ends && s->unbounded;
    s->seen = feeds_;
}

void pes_end_watch_t::feed(const uint8_t *data, size_t size) {
    feeds_++;
    if (given_up_)
        return;
    if (size % kTsPacket != 0) {
        given_up_ = true;
        return;
    }
    for (size_t at = 0; at < size && !given_up_; at += kTsPacket) {
        if (data[at] != kSync) {
            given_up_ = true;
            return;
        }
        packet(data + at);
    }
}

bool pes_end_watch_t::take_idle() {
    if (!enabled_ || given_up_)
        return false;
    pid_state_t *first_ended = nullptr;
    for (pid_state_t &s : pids_) {
        if (s.open && feeds_ - s.seen < kStaleFeeds)
            return false;
        if (s.ended && !first_ended)
            first_ended = &s;
    }
    if (!first_ended)
        return false;
    first_ended->ended = false;
    return true;
}

void ts_resume_after_idle(AVIOContext *io) {
    if (io && io->error == AVERROR(EAGAIN)) {
        io->error = 0;
        io->eof_reached = 0;
    }
}

int ts_read_frame(AVFormatContext *ctx, AVPacket *pkt) {
    // Each report uses up an ended PES, so a run of them ends with the data; the bound only
    // guards against an input that would report forever.
    constexpr int kMaxIdleReports = 64;
    int r = AVERROR(EAGAIN);
    for (int i = 0; i < kMaxIdleReports && r == AVERROR(EAGAIN); i++) {
        ts_resume_after_idle(ctx->pb);
        r = av_read_frame(ctx, pkt);
    }
    return r;
}

int ts_memory_read(void *opaque, uint8_t *buf, int size) {
    ts_memory_input_t *m = static_cast<ts_memory_input_t *>(opaque);
    const size_t left = m->size - m->pos;
    if (left == 0)
        return AVERROR_EOF;
    if (m->watch.take_idle())
        return AVERROR(EAGAIN);
    size_t n = left < (size_t)size ? left : (size_t)size;
    if (m->datagram > 0 && n > m->datagram)
        n = m->datagram;
    memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    m->watch.feed(buf, n);
    return (int)n;
}

datagram_ring_t::datagram_ring_t(size_t capacity)
    : buf_(static_cast<uint8_t *>(malloc(capacity))), cap_(buf_ ? capacity : 0) {}

datagram_ring_t::~datagram_ring_t() {
    free(buf_);
}

bool datagram_ring_t::put(const uint8_t *data, uint32_t size) {
    const size_t need = 4 + (size_t)size;
    if (count_ == 0)
        head_ = tail_ = wrap_at_ = 0, wrapped_ = false, offset_ = 0;
    size_t at;
    if (!wrapped_ && cap_ - tail_ >= need) {
        at = tail_;
    } else if (!wrapped_ && head_ >= need) {
        wrap_at_ = tail_;
        wrapped_ = true;
        at = 0;
    } else if (wrapped_ && head_ - tail_ >= need) {
        at = tail_;
    } else {
        return false;
    }
    memcpy(buf_ + at, &size, 4);
    memcpy(buf_ + at + 4, data, size);
    tail_ = at + need;
    count_++;
    return true;
}

size_t datagram_ring_t::take(uint8_t *out, size_t size) {
    size_t done = 0;
    while (count_ > 0) {
        uint32_t len;
        memcpy(&len, buf_ + head_, 4);
        const uint8_t *data = buf_ + head_ + 4 + offset_;
        const size_t left = len - offset_;
        if (left > size - done) {
            if (done > 0)
                break;
            // Whole transport packets, so that the demuxer's packet boundaries stay where the
            // watch expects them.
            const bool packets = len % kTsPacket == 0 && size >= (size_t)kTsPacket;
            const size_t part = packets ? size - size % kTsPacket : size;
            memcpy(out, data, part);
            offset_ += part;
            return part;
        }
        memcpy(out + done, data, left);
        done += left;
        pop();
    }
    return done;
}

void datagram_ring_t::pop() {
    uint32_t len;
    memcpy(&len, buf_ + head_, 4);
    head_ += 4 + len;
    offset_ = 0;
    count_--;
    if (wrapped_ && head_ == wrap_at_)
        head_ = 0, wrapped_ = false;
}

struct udp_input_t {
    int fd = -1;
    OS_Task_t task = nullptr;
    std::atomic<int> run{1};
    std::mutex lock;
    std::condition_variable arrived;
    datagram_ring_t ring{kRingBytes};
    long overruns = 0;
    int (*interrupt)(void *) = nullptr;
    void *interrupt_opaque = nullptr;
    pes_end_watch_t watch;
};

namespace {

// Joins the group on the socket: on `local_if`'s interface (0: the one the routing table
// picks) and, with a `source`, for that sender only. A socket that names its interface or sender
// takes only the datagrams of its own memberships (Linux otherwise hands it every group some
// socket of the host joined on any interface).
bool join_group(int fd, unsigned int group, unsigned int local_if, unsigned int source) {
    if (local_if || source) {
        const int no = 0;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &no, sizeof(no));
    }
    if (source) {
        struct ip_mreq_source mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.imr_multiaddr.s_addr = htonl(group);
        mreq.imr_interface.s_addr = htonl(local_if);
        mreq.imr_sourceaddr.s_addr = htonl(source);
        return setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
    }
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = htonl(group);
    mreq.imr_interface.s_addr = htonl(local_if);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
}

int open_socket(unsigned int multicast_addr, int port, unsigned int local_if, unsigned int source) {
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    const bool group = is_multicast(multicast_addr);
    const int yes = 1;
    if (group)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Bound to the group itself, a socket gets only that group's datagrams for the port.
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons((uint16_t)port);
    local.sin_addr.s_addr = group ? htonl(multicast_addr) : htonl(INADDR_ANY);
    int size = kSocketBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        (group && !join_group(fd, multicast_addr, local_if, source))) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void store(udp_input_t *in, const uint8_t *data, int size) {
    long dropped = 0;
    {
        std::lock_guard<std::mutex> g(in->lock);
        if (!in->ring.put(data, (uint32_t)size))
            dropped = ++in->overruns;
    }
    if (!dropped)
        in->arrived.notify_one();
    else if (dropped % kOverrunsPerLog == 1)
        syslog_message(syslog_id_parser_info, "udp receive buffer full: %ld datagrams dropped\n",
                       dropped);
}

// Takes every datagram waiting on the socket, then waits for more.
void *task_udp_receive(void *param) {
    udp_input_t *in = static_cast<udp_input_t *>(param);
    uint8_t *datagram = static_cast<uint8_t *>(malloc(kMaxDatagram));
    while (datagram && in->run.load()) {
        struct pollfd pfd = {in->fd, POLLIN, 0};
        if (poll(&pfd, 1, kPollMs) <= 0)
            continue;
        ssize_t n;
        while (in->run.load() && (n = recv(in->fd, datagram, kMaxDatagram, MSG_DONTWAIT)) > 0)
            store(in, datagram, (int)n); // a flood still sees the stop
    }
    free(datagram);
    return nullptr;
}

bool interrupted(udp_input_t *in) {
    return in->interrupt && in->interrupt(in->interrupt_opaque) != 0;
}

} // namespace

udp_input_t *udp_input_open(unsigned int multicast_addr, int port, unsigned int local_if,
                            unsigned int source) {
    const int fd = open_socket(multicast_addr, port, local_if, source);
    if (fd < 0) {
        syslog_message(syslog_id_parser_info, "udp port %d cannot be opened: %s\n", port,
                       strerror(errno));
        return nullptr;
    }
    udp_input_t *in = new udp_input_t;
    in->fd = fd;
    in->task = OS_TaskCreate(4096, "udp_rx", task_udp_receive, 1, in);
    if (!in->task) {
        udp_input_close(in);
        return nullptr;
    }
    return in;
}

void udp_input_close(udp_input_t *in) {
    if (!in)
        return;
    in->run.store(0);
    OS_TaskDelete(in->task);
    if (in->fd >= 0)
        close(in->fd);
    delete in;
}

void udp_input_set_interrupt(udp_input_t *in, int (*cb)(void *), void *opaque) {
    in->interrupt = cb;
    in->interrupt_opaque = opaque;
}

pes_end_watch_t *udp_input_watch(udp_input_t *in) {
    return &in->watch;
}

long udp_input_overruns(udp_input_t *in) {
    std::lock_guard<std::mutex> g(in->lock);
    return in->overruns;
}

int udp_input_read(void *opaque, uint8_t *buf, int size) {
    udp_input_t *in = static_cast<udp_input_t *>(opaque);
    if (size <= 0)
        return AVERROR(EINVAL);
    std::unique_lock<std::mutex> g(in->lock);
    while (in->ring.empty()) {
        // Everything received has been read: the demuxer may hand on a PES that has ended.
        if (in->watch.take_idle())
            return AVERROR(EAGAIN);
        if (interrupted(in))
            return AVERROR_EXIT;
        in->arrived.wait_for(g, std::chrono::milliseconds(kPollMs));
    }
    const size_t n = in->ring.take(buf, (size_t)size);
    g.unlock();
    in->watch.feed(buf, n);
    return (int)n;
}
