// A sender of the AI stream, written from the wire format alone (it shares no code with the
// engine's receiver): packets carrying a box list, an object picture and a background picture,
// each picture one H.265 access unit from libx265; a synthetic scene of flat-coloured moving
// objects on a smooth background; a model of the frames the receiver rebuilds from the packets;
// datagram chopping, faults and paced sending over UDP. For tests, benchmarks and ai_sender.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ai_tx {

// ---- Wire format -------------------------------------------------------------------------

constexpr int kHeaderSize = 21;
constexpr int kTrailerSize = 2;
constexpr int kBoxSize = 14;
constexpr int kPictureHeaderSize = 10;
constexpr uint8_t kSync = 0xA5;

// Header field offsets.
constexpr int kOffSync1 = 0, kOffSync2 = 1, kOffCrcHeader = 2, kOffCrcData = 3, kOffFrameCount = 4,
              kOffLength = 5, kOffWidth = 9, kOffHeight = 11, kOffTxBits = 13, kOffFpsTrack = 14,
              kOffDeleteLastFg = 15, kOffUsePrevBg = 16, kOffTimeStamp = 17;

// tx_bits.
constexpr uint8_t kBitBoxes = 1, kBitObject = 2, kBitBackground = 4, kBitStill = 8;

// The stream's CRC-8 (its own table, equal to the poly 0x07 table in rows 00-9F only).
uint8_t crc8(const uint8_t *p, size_t n);
// The ordinary poly 0x07 CRC-8, for packets the receiver must refuse.
uint8_t crc8_usual(const uint8_t *p, size_t n);

struct Box {
    uint8_t class_id = 0, id = 0;
    int16_t x = 0, y = 0;             // top-left in the full frame
    int16_t w = 0, h = 0;             // object size in the full frame
    int16_t scale_w = 0, scale_h = 0; // object size as drawn at (x, y) in the object picture
};

// One coded picture: an H.265 access unit in Annex B form.
struct Coded {
    std::vector<uint8_t> bits;
    bool intra = false; // written as is_iframe
    int pic_w = 0, pic_h = 0;
};

struct Packet {
    int width = 0, height = 0;
    uint8_t frame_count = 0;
    uint8_t fps_track = 0;
    bool delete_last_fg = false;
    bool use_prev_bg = false;
    uint32_t time_stamp = 0;
    bool has_boxes = false;  // bit0; an empty list is allowed
    std::vector<Box> boxes;  // at most 255 are written
    bool has_object = false; // bit1
    Coded object;
    bool has_background = false; // bit2
    bool still = false;          // bit3
    Coded background;            // carried when has_background or still
    uint8_t tx_bits() const;
};

// The packet's bytes: header, sections, two zero trailing bytes. With `usual_table` both CRCs
// come from crc8_usual. An empty box list followed by a picture record is written as nothing:
// the record's first byte (its crc8 field, always 0) is read as the count.
std::vector<uint8_t> serialise(const Packet &p, bool usual_table = false);

// Reads one packet at `p` (n bytes available): syncs, both CRCs, sections. False when any of
// them is wrong or the bytes run short. *used = packet_length.
bool parse(const uint8_t *p, size_t n, Packet *out, size_t *used = nullptr);

// Editing a serialised packet that starts at pkt[0]. Each keeps the header CRC correct unless
// its point is to break it.
void reseal_header(std::vector<uint8_t> &pkt, bool usual_table = false);
// The payload CRC from the packet_length field (the bytes must be there), then the header CRC.
void reseal(std::vector<uint8_t> &pkt, bool usual_table = false);
void set_packet_length(std::vector<uint8_t> &pkt, uint32_t length);
void set_header_u8(std::vector<uint8_t> &pkt, int offset, uint8_t v);
void flip_header_crc(std::vector<uint8_t> &pkt);
// Inverts payload byte `index` (0 = offset 21); the payload CRC then fails.
void flip_payload_byte(std::vector<uint8_t> &pkt, size_t index = 0);
uint32_t packet_length(const std::vector<uint8_t> &pkt);

// ---- Pictures ----------------------------------------------------------------------------

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb &o) const { return !(*this == o); }
};

// RGB24, rows of 3 * w bytes; black when made.
struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    Image() = default;
    Image(int width, int height) : w(width), h(height), rgb((size_t)width * height * 3) {}
    uint8_t *at(int x, int y) { return rgb.data() + ((size_t)y * w + x) * 3; }
    const uint8_t *at(int x, int y) const { return rgb.data() + ((size_t)y * w + x) * 3; }
    Rgb pixel(int x, int y) const {
        const uint8_t *p = at(x, y);
        return {p[0], p[1], p[2]};
    }
    void set(int x, int y, Rgb c) {
        uint8_t *p = at(x, y);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h; }
};

// libx265 through libavcodec: RGB24 in (converted to yuv420p, BT.601 limited range), one access
// unit out per picture in, parameter sets before every intra picture (an IDR), no B pictures.
// The first picture is always intra; then every `gop` pictures and on request.
class Encoder {
  public:
    // Even width and height. threads: the size of x265's worker pool (0: x265's choice).
    Encoder(int width, int height, int gop = 50, int fps = 25, int crf = 26, int threads = 1);
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;
    bool ok() const;
    // Empty bits when the encoder failed or held the picture back.
    Coded encode(const Image &picture, bool force_intra = false);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Scene -------------------------------------------------------------------------------

struct SceneConfig {
    int width = 320, height = 240;
    int objects = 4;      // at most 255
    int edge_objects = 0; // of these, how many may cross the right and bottom edges
    int min_size = 32, max_size = 80;
    uint32_t seed = 1;
};

// Deterministic from the seed. Objects are flat saturated rectangles moving 1-4 px a packet,
// bouncing inside the frame (edge objects bounce between x = 0 and W - w / 3, likewise in y).
// In the object picture each is drawn at its corner in scale_w x scale_h (about half its size,
// at least 16), on black. The background is low-frequency gradients and sinusoids in muted
// colours, drifting slowly with the background index.
class Scene {
  public:
    explicit Scene(const SceneConfig &c);
    const SceneConfig &config() const { return c_; }
    std::vector<Box> boxes(int n) const;
    Image object_picture(const std::vector<Box> &boxes) const;
    Image background(int k) const;
    Rgb colour(int id) const;

  private:
    struct Object {
        int x0, y0, vx, vy, w, h, sw, sh;
        bool edge;
    };
    SceneConfig c_;
    std::vector<Object> objects_;
    double phase_[6] = {};
};

// ---- The receiver's frames ---------------------------------------------------------------

// A point of a predicted frame where the decoded frame should match despite coding loss and
// chroma subsampling: the middle of a pasted object, or background well away from any paste.
struct Probe {
    int x = 0, y = 0;
    bool object = false;
};

struct Prediction {
    bool shows = false; // the receiver outputs a frame for this packet
    Image frame;        // RGB24 W x H when shown
    std::vector<Probe> probes;
};

// Rebuilds frames from packets as the receiver does, from the uncoded pictures. Tracks per
// stream whether its decoder still waits for an intra picture (pictures before it fail) and,
// after lose(), whether its pictures are damaged until the next intra one (no probes on them).
// The frame size is fixed; a packet of another size starts the model afresh.
class Model {
  public:
    int object_margin = 6;     // probe-to-edge distance in the frame, for object probes
    int source_margin = 4;     // the same in the object picture
    int background_margin = 8; // from any pasted pixel, for background probes
    int background_step = 24;  // grid spacing of background probe candidates
    bool frames = true;        // false: only `shows` and the state, no frame or probes

    // `object` and `background`: the uncoded pictures the packet carries (W x H), or null.
    Prediction apply(const Packet &p, const Image *object, const Image *background);
    // A packet the receiver never gets whole.
    void lose(const Packet &p);
    void reset();

  private:
    struct Decoder {
        bool waiting = true;
        bool damaged = false;
        bool decode(bool intra);
    };
    void resize(int w, int h);
    void move_boxes(const Packet &p);
    int w_ = 0, h_ = 0;
    Decoder obj_dec_, bg_dec_;
    std::vector<Box> box_prev_, box_prev_prev_;
    Image prev_obj_, prev_bg_;
    bool prev_obj_damaged_ = false, prev_bg_damaged_ = false;
    bool was_bg_ = false;
    bool bg_has_output_ = false;
};

// ---- Packet sequences --------------------------------------------------------------------

// Which sections packet n carries.
struct Step {
    bool boxes = true;
    bool object = true;
    bool background = false; // bit2
    bool still = false;      // bit3
    bool use_prev_bg = true;
    bool delete_last_fg = false;
    uint8_t fps_track = 1;
    bool intra_object = false;
    bool intra_background = false;
};

// Boxes and an object picture every packet; an intra background every `bg_every` packets
// (from packet 0); a still every `still_every` packets (0: never); use_prev_bg set.
Step default_step(int n, int bg_every = 10, int still_every = 0);

struct StreamConfig {
    SceneConfig scene;
    int fps = 25;
    int object_gop = 50;
    int background_gop = 50;
    int crf = 26;
    int threads = 1;
    bool keep_frames = true; // predicted frames, probes and source pictures in Out
};

struct Out {
    std::vector<uint8_t> bytes;
    Packet packet;
    Prediction prediction;                  // only `shows` without keep_frames
    Image object_source, background_source; // the uncoded pictures carried (keep_frames)
};

// Scene + an object and a background encoder + Model. The object picture of packet n is drawn
// with the boxes sent in the latest earlier packet with a non-empty list (the ones the receiver
// pastes it with); the packet carries the boxes of scene time n.
class Stream {
  public:
    explicit Stream(const StreamConfig &c);
    bool ok() const;
    Out next(const Step &s);
    // Encodes `count` packets ahead of sending.
    std::vector<Out> encode(int count, const std::function<Step(int)> &schedule);
    int index() const { return n_; }
    const Scene &scene() const { return scene_; }
    Model &model() { return model_; }

  private:
    StreamConfig c_;
    Scene scene_;
    Encoder obj_enc_, bg_enc_;
    Model model_;
    std::vector<Box> last_boxes_;
    int n_ = 0;
    int bg_index_ = 0;
};

// ---- Datagrams and faults ----------------------------------------------------------------

using Datagram = std::vector<uint8_t>;

// Cuts bytes into datagrams of random sizes in [min_size, max_size].
class Chopper {
  public:
    explicit Chopper(uint32_t seed = 1, int min_size = 1, int max_size = 1400);
    std::vector<Datagram> chop(const std::vector<uint8_t> &bytes);
    std::vector<Datagram> chop(const uint8_t *p, size_t n);

  private:
    std::mt19937 rng_;
    int min_, max_;
};

// The packets' bytes back to back.
std::vector<uint8_t> concat(const std::vector<Out> &outs);
// Random bytes with stray 0xA5 and 0xA5 0xA5 pairs among them.
std::vector<uint8_t> garbage(size_t n, uint32_t seed = 1);
// The stream from byte k on (a receiver joining mid-packet).
std::vector<uint8_t> drop_front(const std::vector<uint8_t> &bytes, size_t k);
// Each datagram independently with probability `fraction`.
std::vector<Datagram> lose(const std::vector<Datagram> &d, double fraction, uint32_t seed = 1);
std::vector<Datagram> duplicate(const std::vector<Datagram> &d, double fraction, uint32_t seed = 1);
// Swaps neighbouring datagrams, each pair with probability `fraction`.
std::vector<Datagram> reorder(const std::vector<Datagram> &d, double fraction, uint32_t seed = 1);

// ---- Sending -----------------------------------------------------------------------------

class UdpSender {
  public:
    // To 127.0.0.1:port, or to a multicast `group`:port (ttl 1, out of 127.0.0.1).
    explicit UdpSender(int port, const std::string &group = "");
    ~UdpSender();
    UdpSender(const UdpSender &) = delete;
    UdpSender &operator=(const UdpSender &) = delete;
    bool ok() const { return fd_ >= 0; }
    bool send(const uint8_t *p, size_t n);
    bool send(const Datagram &d) { return send(d.data(), d.size()); }
    void send_all(const std::vector<Datagram> &d);
    long datagrams() const { return datagrams_; }
    long bytes() const { return bytes_; }

  private:
    int fd_ = -1;
    std::vector<uint8_t> to_; // sockaddr_in
    long datagrams_ = 0, bytes_ = 0;
};

struct Pacing {
    double fps = 25;
    int jitter_ms = 0;      // each packet later by a random 0..jitter_ms
    int stall_every_ms = 0; // a stall every this often (0: none)...
    int stall_ms = 0;       // ...for this long; what fell due goes out in a burst after it
    double loss = 0;        // fraction of datagrams not sent
    long packets = 0;       // packets to send, cycling through them (0: each once)
    uint32_t seed = 1;
};

// Sends the i-th packet (outs[i % size]) at start + i / fps, each chopped into datagrams. Every
// picture stream starts with an intra picture, so cycling makes a valid stream.
// `tick` runs about once a second with the packets and bytes sent in that second; returning
// false stops early. Returns the packets sent.
long send_timed(UdpSender &tx, const std::vector<Out> &outs, const Pacing &pacing, Chopper &chopper,
                const std::function<bool(long, long)> &tick = {});

} // namespace ai_tx
