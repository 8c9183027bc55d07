// MPEG-TS inputs for the live demuxer that tell it "nothing more for now" once the datagrams
// that ended a picture have been read: UDP through a socket and receive task of our own instead
// of FFmpeg's UDP protocol, and a stream in memory read as if it came over UDP.
//
// Why: most senders leave the video PES length at 0, and FFmpeg's MPEG-TS demuxer then hands a
// picture on only when the next one begins, a frame period later. It also hands on a pending PES
// when its input reports an error. A muxer fills the last transport packet of a PES with
// adaptation-field stuffing, so a stuffed packet tells that its PES has ended: when everything
// received has been read, no watched PES is part-way and one has just ended, the read reports
// AVERROR(EAGAIN) once, and the demuxer hands that PES on at once. ts_read_frame reads on past
// such reports.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

// Where PES packets end, from the transport packets as they pass. It learns the PES PIDs by
// themselves (a payload start with the PES start code), so it must see every byte the demuxer
// reads, from the first.
class pes_end_watch_t {
  public:
    // Idle reports are off until enabled (the demuxer is opened); feeding is not.
    void enable() { enabled_ = true; }
    // Passes bytes read on to the demuxer. They must be whole 188-byte packets, each starting
    // with the sync byte: anything else leaves the demuxer's packet boundaries unknown, and the
    // watch gives up for good.
    void feed(const uint8_t *data, size_t size);
    // True when the demuxer may be told that nothing more is there: a PES without a length
    // (which the demuxer holds until told or until the next one begins) has ended since the last
    // such report, and no PES of any kind is part-way (the demuxer would hand that on cut
    // short). Uses up one ended PES.
    bool take_idle();

  private:
    struct pid_state_t {
        int pid;
        bool unbounded; // the current PES has no length
        bool open;      // it has begun and not visibly ended
        bool ended;     // an unbounded PES ended and was not yet reported
        uint64_t seen;  // feed count at its last packet
    };
    void packet(const uint8_t *ts);
    pid_state_t *find(int pid);
    std::vector<pid_state_t> pids_;
    uint64_t feeds_ = 0;
    bool enabled_ = false;
    bool given_up_ = false;
};

// True when a 188-byte transport packet carries a PES payload that ends with it: its
// adaptation field has stuffing beyond the fields it declares. False for a packet without
// payload.
bool ts_packet_ends_pes(const uint8_t *ts);

// Datagrams in arrival order in one buffer: each a 4-byte length and its bytes, never split
// over the end of the buffer. The caller locks. When empty, both ends go back to the start, so
// a reader that keeps up touches only the first pages.
class datagram_ring_t {
  public:
    explicit datagram_ring_t(size_t capacity);
    ~datagram_ring_t();
    datagram_ring_t(const datagram_ring_t &) = delete;
    datagram_ring_t &operator=(const datagram_ring_t &) = delete;

    bool empty() const { return count_ == 0; }
    // False when there is no room: the datagram is dropped.
    bool put(const uint8_t *data, uint32_t size);
    // Copies datagrams in order into `out` while they fit whole. A first datagram longer than
    // `size` is handed on in part: whole transport packets when it is made of them, else
    // `size` bytes; the rest stays for the next call. Returns the bytes copied.
    size_t take(uint8_t *out, size_t size);

  private:
    void pop();
    uint8_t *buf_;
    size_t cap_;
    size_t head_ = 0, tail_ = 0;
    size_t wrap_at_ = 0; // end of the older datagrams while the newer ones start over at 0
    bool wrapped_ = false;
    size_t offset_ = 0; // bytes of the first datagram already handed on
    size_t count_ = 0;
};

// Whether a whole H.264 or H.265 picture starts a point a decoder can begin at: an IDR slice or
// a recovery point (H.264), an IRAP picture (H.265). For pictures read without FFmpeg's parser,
// which would otherwise set the key flag; false for other codecs.
bool ts_picture_is_key(int codec_id, const uint8_t *data, int size);

struct udp_input_t;

// Binds the port (joining `multicast_addr` when it is a group address, else receiving unicast
// on every local address) and starts the receive task. A group is joined on the interface whose
// address is `local_if` and, when `source` is set, for that sender's datagrams only (addresses
// in host byte order; 0 for the default interface and any sender). Null when the socket cannot
// be made or the group not joined (logged).
udp_input_t *udp_input_open(unsigned int multicast_addr, int port, unsigned int local_if = 0,
                            unsigned int source = 0);
// Stops the receive task and closes the socket. Null is ignored.
void udp_input_close(udp_input_t *in);
// Called while a read waits; a non-zero answer ends the read with AVERROR_EXIT.
void udp_input_set_interrupt(udp_input_t *in, int (*cb)(void *), void *opaque);
// The watch that decides when a read reports "nothing more for now".
pes_end_watch_t *udp_input_watch(udp_input_t *in);
// FFmpeg read callback; opaque is the udp_input_t. Blocks until data comes, the interrupt
// callback says stop, or the watch allows an idle report (AVERROR(EAGAIN)).
int udp_input_read(void *opaque, uint8_t *buf, int size);
// Datagrams dropped because the receive buffer was full, since the open.
long udp_input_overruns(udp_input_t *in);

// A transport stream in memory, handed to the demuxer `datagram` bytes a read, with an idle
// report between two reads whenever the watch allows (as if the demuxer always read faster
// than the network delivers). AVERROR_EOF at its end.
struct ts_memory_input_t {
    const uint8_t *data = nullptr;
    size_t size = 0, pos = 0;
    size_t datagram = 7 * 188;
    pes_end_watch_t watch;
};
// FFmpeg read callback; opaque is the ts_memory_input_t.
int ts_memory_read(void *opaque, uint8_t *buf, int size);

// Makes an I/O context read on after its read function reported AVERROR(EAGAIN): FFmpeg keeps
// such an error in the context and reads nothing more until it is cleared. The stream analysis
// reads on after an idle report by itself (it only needs the context cleared, which the
// demuxer's interrupt callback can do: the analysis calls it before every read).
void ts_resume_after_idle(AVIOContext *io);

// av_read_frame over one of these inputs: an idle report that handed no PES on is read past
// (FFmpeg keeps the error in the I/O context and reads nothing more until it is cleared).
// Returns what av_read_frame returns, AVERROR(EAGAIN) only after many idle reports in a row.
int ts_read_frame(AVFormatContext *ctx, AVPacket *pkt);
