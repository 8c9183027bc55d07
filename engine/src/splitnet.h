// Split transport reception: a frame cut by the sender into independently encoded pictures
// (slices), each cut again into UDP-sized fragments, plus configuration and metadata messages.
// Datagrams are checked (header CRC, sizes), configurations told from media, and fragments put
// back together into whole pictures for the split pipeline (splitmovie).
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "quorvexapi.h"

enum {
    MSG_TYPE_DATABASE = 0,
    MSG_TYPE_METHA_DATA = 1,
    MSG_TYPE_PICTURE = 2,
    MSG_TYPE_IFRAME = 3,
    MSG_TYPE_ACK = 4,
};

// The 16-byte header at the start of every datagram (little-endian on the wire).
struct frame_param_t {
    uint8_t magic;
    uint8_t hdr_size;
    uint8_t frame_number;
    uint8_t pic_number;
    uint8_t msg_type;
    uint8_t codec_type;
    uint16_t reseved;
    uint16_t frag_total;
    uint16_t frag_number;
    uint16_t crc16;
    uint16_t data_size;
};
static_assert(sizeof(frame_param_t) == 16, "the wire header is 16 bytes");

constexpr int kSplitHeaderSize = 16;
// A reassembly slot holds one picture of at most this many bytes.
constexpr int kSplitSlotBytes = 2 * 1024 * 1024;
// Slots in use: a picture's slot is its number's low four bits.
constexpr int kSplitSlots = 16;

// Reads the header of a datagram of `len` bytes. False (the datagram is dropped) when it is
// shorter than the header, its CRC does not match, or its payload is longer than what arrived;
// for pictures also when it has no fragments or a fragment number past them.
bool split_parse_header(const uint8_t *datagram, int len, frame_param_t *h);

// Puts fragments back together. One slot per picture number (low four bits); a picture is
// handed on when all its fragments are in, or, incomplete, when a fragment of a newer frame
// arrives. What the Part of the wire format leaves open is settled so that nothing is handed on
// early or twice: a slot records which fragments came (a duplicate counts once); a last
// fragment arriving first waits for the nominal fragment size; a fragment that does not fit
// the slot is neither copied nor lengthens the picture; fragments of the frame just passed are
// dropped instead of cutting the newer one short.
class split_reassembler_t {
  public:
    // buffer, picture number, length, frame number, whether every fragment came. The buffer is
    // the slot's: valid during the call only.
    using picture_fn = std::function<void(uint8_t *, int, int, int, bool)>;

    explicit split_reassembler_t(picture_fn out);
    ~split_reassembler_t();
    split_reassembler_t(const split_reassembler_t &) = delete;
    split_reassembler_t &operator=(const split_reassembler_t &) = delete;

    // False when the slot buffers cannot be allocated.
    bool ok() const { return ok_; }
    // One picture fragment (MSG_TYPE_PICTURE or MSG_TYPE_IFRAME) with its payload.
    void fragment(const frame_param_t &h, const uint8_t *payload);
    // Hands on every slot holding data, complete or not (the frame is over).
    void flush();

  private:
    struct slot_t {
        int pic_number = -1; // -1: empty
        int frame_number = 0;
        int nominal = 0; // nominal fragment size; 0 while unknown
        int frag_total = 0;
        int count = 0;  // distinct fragments in
        int length = 0; // picture length so far, in whole nominal fragments
        std::vector<bool> seen;
        // A last fragment that came before the nominal size was known.
        std::vector<uint8_t> last;
        int last_number = -1;
        uint8_t *buf = nullptr;
    };
    void restart(slot_t &s, const frame_param_t &h);
    void place(slot_t &s, int number, const uint8_t *data, int size);
    void hand_on(slot_t &s);
    void empty(slot_t &s);

    picture_fn out_;
    slot_t slots_[kSplitSlots];
    int current_ = -1;  // frame being received
    int previous_ = -1; // the frame before it
    bool ok_ = true;
};

// Receiver parameters. `multicast_ip` in host order: a group (224-239) is joined.
struct stream_rx_setup_t {
    int s_port;
    int multicast_ip;
    void *split_handle; // the split engine (splitmovie) the receiver feeds
    int mode;           // UDP 0, the only mode
    int route_enable;
    unsigned int route_ip;
    int route_port;
    stream_callback_t stream_callback;
    void *stream_callback_param;
};

// Starts a receiver: its socket task, which starts the interpret task, which starts the
// reassembler when the first configuration arrives. Returns the receiver (null when it cannot
// be made).
void *big_packet_rx_init(stream_rx_setup_t *setup);
// Stops the receiver's tasks (the last of them tears the split pipeline down) and frees it.
// A null handle is ignored.
void big_packet_rx_term(unsigned int *handle);
