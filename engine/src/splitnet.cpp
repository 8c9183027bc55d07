/*
 * Receives split-stream datagrams and turns them into decoder input over three tasks joined by two
 * block queues. The socket task copies each datagram onto the interpret queue, and can also relay
 * it to a route address or hand it to a stream callback. The interpret task checks headers, builds
 * or rebuilds the split engine's pipeline from configuration messages, and moves everything else
 * onto the decode queue. The reassembler task stitches picture fragments into whole pictures for
 * decode_picture and passes metadata to set_meta_data. Shutdown runs from the socket task: it ends
 * the interpret task, and that task ends the reassembler.
 */
#include "splitnet.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "block.h"
#include "crc16lib.h"
#include "oslite.h"
#include "socket.h"
#include "splitmovie.h"
#include "syslog.h"
#include "user_stream.h"

namespace {

// Header fields are little-endian: the low byte comes first.
uint16_t le16(const uint8_t *p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Regular pictures and I-frames are reassembled the same way.
bool is_picture(int msg_type) {
    return msg_type == MSG_TYPE_PICTURE || msg_type == MSG_TYPE_IFRAME;
}

// The largest datagram Socket_Recv may return; one buffer of this size is allocated per socket
// task.
constexpr int kRxBufferBytes = 2 * 1024 * 1024;
// Every blocking wait times out after this many milliseconds, so each loop checks its finish flag
// at least this often.
constexpr int kWaitMs = 100;
// Datagrams kept between the tasks when the next one falls behind (a flood, a reconfiguration,
// media before any layout is accepted): a few seconds of a busy stream, the newest.
constexpr int kMaxWaitingBlocks = 4096;

} // namespace

// The CRC is checked before any field is read. A picture must have a nonzero fragment count and a
// fragment number below it, and data_size must fit inside the datagram after the header.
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

// If any slot allocation fails, ok_ is cleared; fragment then ignores all input and the
// reassembler task's loop exits.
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

// frame_number is left as it is here; restart sets it.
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

// seen is sized to the new fragment count so that duplicates can be spotted per fragment.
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

// A last fragment still held is placed here if the nominal size is known by now. A picture made
// only of its held last fragment has length 0 and is dropped. The complete flag is true only when
// every fragment arrived.
void split_reassembler_t::hand_on(slot_t &s) {
    if (s.last_number >= 0 && s.nominal > 0)
        place(s, s.last_number, s.last.data(), (int)s.last.size());
    if (s.pic_number >= 0 && s.length > 0)
        out_(s.buf, s.pic_number, s.length, s.frame_number, s.count == s.frag_total);
    empty(s);
}

// Pictures still filling are handed on as incomplete, so their slices still reach the decoder.
void split_reassembler_t::flush() {
    for (slot_t &s : slots_)
        if (s.pic_number >= 0)
            hand_on(s);
}

void split_reassembler_t::fragment(const frame_param_t &h, const uint8_t *payload) {
    if (!ok_ || !is_picture(h.msg_type) || h.frag_total == 0 || h.frag_number >= h.frag_total)
        return;
    // A new frame number flushes the slots of the previous frame. Fragments carrying the frame
    // number before that are dropped.
    if (h.frame_number != current_) {
        if (h.frame_number == previous_)
            return; // late: the frame has been handed on already
        flush();
        previous_ = current_;
        current_ = h.frame_number;
    }
    // Pictures whose numbers share their low four bits use the same slot; a different number or
    // fragment count restarts it.
    slot_t &s = slots_[h.pic_number & 0x0F];
    if (s.pic_number != h.pic_number || s.frag_total != h.frag_total)
        restart(s, h);
    const int n = h.frag_number;
    if (s.seen[(size_t)n])
        return; // a duplicate counts once
    s.seen[(size_t)n] = true;
    s.count++;
    const bool last = n == h.frag_total - 1;
    // Example: for a 3-fragment picture, fragment 2 (300 bytes) is held. Fragment 0 (1400 bytes)
    // then sets nominal to 1400 and goes to offset 0. The held fragment then goes to offset 2800,
    // and the length becomes 4200.
    if (last && n != 0 && s.nominal == 0) {
        // The last fragment is shorter than the others: its place waits for their size.
        s.last.assign(payload, payload + h.data_size);
        s.last_number = n;
    } else {
        // The first fragment placed fixes the nominal size. A 1-fragment picture sets it to its
        // own size, so its length is exactly that size.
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

// The receiver: its settings, its three tasks and the queues between them.
struct ControlInit_t {
    int multicast_ip = 0, rxport = 0;
    void *m_spit_imp = nullptr;
    int mode = 0, route_enable = 0;
    unsigned int route_ip = 0;
    int route_port = 0;
    stream_callback_t stream_callback = nullptr;
    void *stream_callback_param = nullptr;
    std::atomic<int> finish_socket_rx_task{0}, finish_interpret_task{0}, out_block_finish{0};
    block_fifo_t *interpret_fifo = nullptr, *decode_fifo = nullptr;
    OS_Task_t socket_rx_task = nullptr, interpret_task = nullptr, out_block_task = nullptr;
};

namespace {

// m_spit_imp is the split engine handle given by the caller, passed as-is to the splitmovie entry
// points.
unsigned int *split_of(ControlInit_t *c) {
    return static_cast<unsigned int *>(c->m_spit_imp);
}

// The reassembler (new_buffer_out_task): pictures to decode_picture, metadata to set_meta_data.
void *new_buffer_out_task(void *param) {
    ControlInit_t *c = static_cast<ControlInit_t *>(param);
    split_reassembler_t r([c](uint8_t *buf, int pic, int size, int frame, bool complete) {
        decode_picture(split_of(c), buf, pic, size, frame, complete ? 1 : 0);
    });
    while (r.ok() && !c->out_block_finish.load()) {
        block_t *b = block_FifoGetTimeout(c->decode_fifo, kWaitMs);
        if (!b)
            continue;
        frame_param_t h;
        // Each block holds a raw datagram, so the header is parsed again here. Types other than
        // metadata and pictures are ignored by fragment.
        if (split_parse_header(b->p_buffer, (int)b->i_buffer, &h)) {
            uint8_t *payload = b->p_buffer + kSplitHeaderSize;
            if (h.msg_type == MSG_TYPE_METHA_DATA)
                set_meta_data(split_of(c), payload, h.data_size, h.frame_number);
            else
                r.fragment(h, payload);
        }
        block_Release(b);
    }
    return nullptr;
}

void start_output(ControlInit_t *c) {
    // The flag is cleared before the task is created so the new task does not exit at once. An
    // existing decode_fifo, such as one filled by queue_media before any layout, is reused, so
    // waiting media flows in.
    c->out_block_finish.store(0);
    if (!c->decode_fifo)
        c->decode_fifo = block_FifoNew();
    if (c->decode_fifo && !c->out_block_task)
        c->out_block_task = OS_TaskCreate(4096, "new_buffer_out", new_buffer_out_task, 0, c);
}

void stop_output(ControlInit_t *c) {
    // Waking the queue lets a blocked get return so the task can see the flag.
    c->out_block_finish.store(1);
    if (c->decode_fifo)
        block_FifoWake(c->decode_fifo);
    OS_TaskDelete(c->out_block_task);
    c->out_block_task = nullptr;
}

// A configuration message: a new layout (re)builds the pipeline; a repeated one changes
// nothing; a refused one leaves the running pipeline as it is.
void configure(ControlInit_t *c, const frame_param_t &h, const uint8_t *payload,
               std::vector<uint8_t> &stored, bool &have) {
    if (have && stored.size() == h.data_size && memcmp(stored.data(), payload, h.data_size) == 0)
        return; // the sender repeats it
    split_layout_t layout;
    if (!combine_init(payload, h.data_size, &layout)) {
        syslog_message(syslog_id_parser_info, "split configuration refused (%d bytes)\n",
                       (int)h.data_size);
        return;
    }
    // The reassembler is stopped before the old pipeline is torn down. Media queued for the old
    // layout is released with its queue.
    if (have) {
        stop_output(c);
        term_data(split_of(c));
        block_FifoRelease(c->decode_fifo);
        c->decode_fifo = nullptr;
    }
    if (setup_data(reinterpret_cast<const char *>(payload), h.data_size, split_of(c)) != 0) {
        stored.clear(); // nothing runs: the next configuration, repeated or not, is tried
        have = false;
        return;
    }
    stored.assign(payload, payload + h.data_size);
    have = true;
    start_output(c);
}

// Media for the reassembler; while no layout is accepted they wait, the newest kept.
void queue_media(ControlInit_t *c, block_t *b) {
    if (!c->decode_fifo)
        c->decode_fifo = block_FifoNew();
    if (!c->decode_fifo) {
        block_Release(b);
        return;
    }
    // Dropping down to one below the cap before the put keeps the queue at no more than 4096
    // blocks, even with no reassembler draining it.
    if (block_FifoCount(c->decode_fifo) >= kMaxWaitingBlocks)
        block_FifoDropOldest(c->decode_fifo, kMaxWaitingBlocks - 1);
    block_FifoPut(c->decode_fifo, b);
}

void *split_interpret_task(void *param) {
    ControlInit_t *c = static_cast<ControlInit_t *>(param);
    std::vector<uint8_t> stored;
    bool have = false;
    while (!c->finish_interpret_task.load()) {
        block_t *b = block_FifoGetTimeout(c->interpret_fifo, kWaitMs);
        if (!b)
            continue;
        frame_param_t h;
        if (!split_parse_header(b->p_buffer, (int)b->i_buffer, &h)) {
            block_Release(b);
            continue;
        }
        // Every type other than a configuration message is forwarded untouched; only the
        // reassembler tells metadata apart from pictures.
        if (h.msg_type != MSG_TYPE_DATABASE) {
            queue_media(c, b);
            continue;
        }
        configure(c, h, b->p_buffer + kSplitHeaderSize, stored, have);
        block_Release(b);
    }
    // When finishing, the output is stopped, then the pipeline is torn down if one runs, then the
    // decode queue is released with whatever it still holds.
    stop_output(c);
    if (have)
        term_data(split_of(c));
    block_FifoRelease(c->decode_fifo);
    c->decode_fifo = nullptr;
    return nullptr;
}

unsigned int open_receive_socket(ControlInit_t *c) {
    const unsigned int group = (unsigned int)c->multicast_ip;
    const unsigned short port = (unsigned short)(c->rxport & 0xFFFF);
    const bool multicast = (group >> 24) >= 224 && (group >> 24) <= 239;
    const unsigned int sock = multicast ? Socket_MUDPServer(group, port) : Socket_UDPServer(port);
    // A zero or negative socket value is returned as 0, which the caller treats as failure.
    return ((int)sock > 0) ? sock : 0;
}

// The stream-out hook follows the callback: opened on first use, closed when it is gone.
void feed_hook(ControlInit_t *c, stream_h_t &hook, const uint8_t *data, int size) {
    if (!c->stream_callback) {
        if (hook)
            stream_close(hook);
        return;
    }
    if (!hook)
        hook = stream_open(nullptr, c->stream_callback, c->stream_callback_param);
    if (hook)
        stream_puts(hook, data, size);
}

void receive_loop(ControlInit_t *c, unsigned int sock, uint8_t *buf) {
    // The relay socket exists only when routing is enabled; it sends each datagram on unchanged.
    const unsigned int relay = c->route_enable ? Socket_UDPSocket() : 0;
    stream_h_t hook = nullptr;
    while (!c->finish_socket_rx_task.load()) {
        if (Socket_IsRxPacketMS((int)sock, kWaitMs) <= 0)
            continue;
        const int n = Socket_Recv(sock, buf, kRxBufferBytes);
        if (n <= 0)
            continue;
        // If block allocation fails, the datagram is lost to decoding, but it is still relayed and
        // still fed to the hook.
        if (block_t *b = block_Alloc(n)) {
            memcpy(b->p_buffer, buf, (size_t)n);
            if (block_FifoCount(c->interpret_fifo) >= kMaxWaitingBlocks)
                block_FifoDropOldest(c->interpret_fifo, kMaxWaitingBlocks - 1);
            block_FifoPut(c->interpret_fifo, b);
        }
        if ((int)relay > 0)
            Socket_SendTo(relay, buf, n, c->route_ip, (unsigned short)c->route_port);
        feed_hook(c, hook, buf, n);
    }
    if ((int)relay > 0)
        Socket_Close(relay);
    if (hook)
        stream_close(hook);
}

// The socket task (rx_udp_task): starts the interpret task, receives until told to finish,
// then ends the interpret task (which ends the reassembler).
void *rx_udp_task(void *param) {
    ControlInit_t *c = static_cast<ControlInit_t *>(param);
    uint8_t *buf = static_cast<uint8_t *>(malloc(kRxBufferBytes));
    c->interpret_fifo = block_FifoNew();
    c->finish_interpret_task.store(0);
    // The interpret task is created only when the buffer and queue exist, and the socket is opened
    // only when that task exists. Any failure along the way ends up in the same log line and the
    // same shutdown steps.
    if (buf && c->interpret_fifo)
        c->interpret_task = OS_TaskCreate(4096, "reboot", split_interpret_task, 0, c);
    const unsigned int sock = c->interpret_task ? open_receive_socket(c) : 0;
    if (sock) {
        receive_loop(c, sock, buf);
        Socket_Close(sock);
    } else {
        syslog_message(syslog_id_parser_info, "split port %d cannot be opened\n", c->rxport);
    }
    // Shutdown follows the order of creation in reverse: flag, wake, delete the task, and only
    // then release the queue it reads.
    c->finish_interpret_task.store(1);
    if (c->interpret_fifo)
        block_FifoWake(c->interpret_fifo);
    OS_TaskDelete(c->interpret_task);
    c->interpret_task = nullptr;
    block_FifoRelease(c->interpret_fifo);
    c->interpret_fifo = nullptr;
    free(buf);
    return nullptr;
}

} // namespace

// The returned handle is the ControlInit_t itself. Null is returned when the setup is absent or
// the socket task cannot be created.
void *big_packet_rx_init(stream_rx_setup_t *setup) {
    if (!setup)
        return nullptr;
    ControlInit_t *c = new ControlInit_t;
    c->multicast_ip = setup->multicast_ip;
    c->rxport = setup->s_port;
    c->m_spit_imp = setup->split_handle;
    c->mode = setup->mode;
    c->route_enable = setup->route_enable;
    c->route_ip = setup->route_ip;
    c->route_port = setup->route_port;
    c->stream_callback = setup->stream_callback;
    c->stream_callback_param = setup->stream_callback_param;
    c->socket_rx_task = OS_TaskCreate(4096, "socket_rx_Task", rx_udp_task, 0, c);
    if (!c->socket_rx_task) {
        delete c;
        return nullptr;
    }
    return c;
}

void big_packet_rx_term(unsigned int *handle) {
    ControlInit_t *c = reinterpret_cast<ControlInit_t *>(handle);
    if (!c)
        return;
    // The receive loop sees this flag within one wait period, and its shutdown steps then end the
    // other two tasks.
    c->finish_socket_rx_task.store(1);
    OS_TaskDelete(c->socket_rx_task);
    delete c;
}
