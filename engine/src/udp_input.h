// Live MPEG-TS over UDP, read through a socket and receive task of our own instead of FFmpeg's
// UDP protocol, so that the demuxer can be told "nothing more for now" once the datagrams that
// ended a picture have been read.
//
// Why: most senders leave the video PES length at 0, and FFmpeg's MPEG-TS demuxer then hands a
// picture on only when the next one begins, a frame period later. It also hands on a pending PES
// when its input reports an error. A muxer fills the last transport packet of a PES with
// adaptation-field stuffing, so a stuffed packet tells that its PES has ended: when everything
// received has been read, no watched PES is part-way and one has just ended, the read reports
// AVERROR(EAGAIN) once, and the demuxer hands that PES on at once. The caller clears the I/O
// context's error and end flags after such a read (resume_after_idle) and reads on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct AVIOContext;

// Where the PES packets of the watched PIDs end, from the transport packets as they pass.
class pes_end_watch_t {
  public:
    // The elementary streams' PIDs; the watch is off until it is given some.
    void watch(const std::vector<int> &pids);
    bool watching() const { return !pids_.empty() && !given_up_; }
    // Passes bytes read on to the demuxer. They must be whole 188-byte packets, each starting
    // with the sync byte: anything else leaves the demuxer's packet boundaries unknown, and the
    // watch gives up until it is given PIDs again.
    void feed(const uint8_t *data, size_t size);
    // True when the demuxer may be told that nothing more is there: a watched PES has ended
    // since the last such report and none is part-way. Uses up one ended PES.
    bool take_idle();

  private:
    struct pid_state_t {
        int pid;
        bool open;     // the PES has begun and not visibly ended
        bool ended;    // ended and not yet reported
        uint64_t seen; // feed count at its last packet
    };
    void packet(const uint8_t *ts);
    std::vector<pid_state_t> pids_;
    uint64_t feeds_ = 0;
    bool given_up_ = false;
};

// True when a 188-byte transport packet carries a PES payload that ends with it: its
// adaptation field has stuffing beyond the fields it declares. False for a packet without
// payload.
bool ts_packet_ends_pes(const uint8_t *ts);

struct udp_input_t;

// Binds the port (joining `multicast_addr` when it is a group address, else receiving unicast
// on every local address) and starts the receive task. Null when the socket cannot be made
// (logged).
udp_input_t *udp_input_open(unsigned int multicast_addr, int port);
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

// Makes an I/O context read on after its read function reported AVERROR(EAGAIN): FFmpeg keeps
// such an error and reads nothing more until the flags are cleared.
void resume_after_idle(AVIOContext *io);
