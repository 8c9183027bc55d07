// A sender of the split transport, written from the wire format alone (it shares no code with
// the engine's receiver): one libx264 encoder per slice over its coded rectangle, each slice a
// colour of its own with the frame number as a bar code, a configuration message about once a
// second, metadata per frame, and faults on request. For tests and the split tool.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace split_tx {

struct Box {
    int x, y, w, h;                     // visible in the frame
    int virt_x, virt_y, virt_w, virt_h; // coded by the slice's encoder
};

struct Layout {
    int width = 0, height = 0;
    std::vector<Box> boxes;
};

// What to do to the datagrams of one frame.
struct Faults {
    int lose_slice = -1;    // this slice's picture is not sent
    int lose_fragment = -1; // of every picture: this fragment is not sent
    bool reverse = false;   // fragments of each picture last first
    bool duplicate = false; // every fragment twice
    bool bad_crc = false;   // every datagram's header CRC wrong
    int garbage = 0;        // this many datagrams of random bytes before the frame
};

// The bar code drawn into each slice: bit k of the frame number as bar k of 16, from the left,
// in the top 16 rows of the visible rectangle; white for 1, black for 0.
constexpr int kBars = 16;
constexpr int kBarRows = 16;
// The luma of slice i's background.
uint8_t slice_luma(int slice);

// The configuration payload of a layout (little-endian 32-bit fields).
std::vector<uint8_t> config_payload(const Layout &l);
// The header CRC as the wire format defines it, over 16 bytes with the CRC field zeroed.
uint16_t header_crc(const uint8_t *header16);

class Sender {
  public:
    // Sends to 127.0.0.1:port, or to `group`:port (ttl 1, from 127.0.0.1) when a group is given.
    Sender(int port, const std::string &group = "");
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // Encoders for the layout's slices; false when one cannot be opened. Sends the
    // configuration.
    bool set_layout(const Layout &l);
    // The same without sending it.
    bool prepare(const Layout &l);
    void send_config(const Faults &f = Faults());
    // Encodes frame `n` (every slice) and sends it with its metadata "frame N".
    bool send_frame(int n, const Faults &f = Faults());
    long datagrams() const { return datagrams_; }
    int fragment_size = 1400;
    int gop = 30; // pictures from one key frame to the next (set before set_layout)

  private:
    struct Encoder;
    void send_datagram(std::vector<uint8_t> d, bool bad_crc);
    void send_message(int type, int frame, int pic, const std::vector<uint8_t> &payload,
                      const Faults &f);
    Layout layout_;
    std::vector<std::unique_ptr<Encoder>> encoders_;
    int fd_ = -1;
    std::vector<uint8_t> to_; // sockaddr_in
    long datagrams_ = 0;
    uint32_t random_ = 12345;
};

} // namespace split_tx
