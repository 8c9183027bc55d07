// The AI encoder's stream: a byte stream over UDP of packets that carry a background picture now
// and then, a picture of the detected objects each scaled into a box, and the list of those
// boxes. The decoder checks the packets, decodes both H.265 streams, pastes every object back at
// its true size onto the latest background and hands the rebuilt RGB frames, paced, to the play
// handle's display. Backgrounds flagged as stills are saved as PNG files.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "block.h"
#include "quorvexapi.h"
#include "txanalyzer.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwsContext;
struct playhandle_t;

enum { AI_TRACK_BG_FPS = 0, AI_TRACK_FG_FPS = 1 };
// tx_bits of the header.
enum { AI_TX_BOXES = 1, AI_TX_OBJECT = 2, AI_TX_BACKGROUND = 4, AI_TX_STILL = 8 };

#pragma pack(push, 1)
// Little-endian on the wire, as on this machine.
typedef struct {
    uint8_t sync1, sync2;
    uint8_t crc8_header;      // over bytes 0-20 with this byte taken as 0
    uint8_t crc8_data_packet; // over the packet_length - 23 payload bytes at offset 21
    uint8_t frame_count;
    uint32_t packet_length; // header, payload and 2 trailing bytes
    int16_t frame_width, frame_height;
    uint8_t tx_bits;
    uint8_t fps_track;
    uint8_t delete_last_fg;
    uint8_t use_prev_bg;
    uint32_t time_stamp;
} ai_protocol_header_t;

typedef struct {
    uint8_t class_id, id;
    int16_t x, y; // top-left corner in the full frame
    int16_t w, h; // the object's size in the full frame
    int16_t scale_w,
        scale_h; // its size where it is drawn, at the same corner, in the object picture
} object_box_t;

// Followed by data_size bytes: one H.265 access unit.
typedef struct {
    uint8_t crc8; // not checked
    uint8_t is_iframe;
    int16_t pic_width, pic_height; // not used
    int32_t data_size;
} enc_frame_data_t;
#pragma pack(pop)

static_assert(sizeof(ai_protocol_header_t) == 21, "wire header");
static_assert(sizeof(object_box_t) == 14, "wire box");
static_assert(sizeof(enc_frame_data_t) == 10, "wire picture record");

constexpr int kAiHeaderBytes = 21;
constexpr int kAiRingSize = 8 * 1024 * 1024;
constexpr int kAiPacketBufferSize = 8 * 1024 * 1024;
constexpr int kAiMaxWidth = 1920;
constexpr int kAiMaxHeight = 1080;
constexpr int kAiFrameBufferSize = 8294400;
constexpr int kAiMaxDatagram = 65280;
constexpr double kAiTargetQueue = 45.0;

extern const uint8_t crc8_table[256];
uint8_t crc8(const uint8_t *data, int length);

// Assembles packets from the byte stream. The caller writes at most need() bytes at tail(),
// then calls added(); bytes before a sync pair, and candidates whose header or payload check
// fails, are skipped byte by byte among the bytes already held, so a stray 0xA5 or a lost
// datagram costs only the packets it touches.
class ai_packet_builder_t {
  public:
    ai_packet_builder_t();
    ~ai_packet_builder_t();
    ai_packet_builder_t(const ai_packet_builder_t &) = delete;
    ai_packet_builder_t &operator=(const ai_packet_builder_t &) = delete;

    bool ok() const { return buf_ != nullptr; }
    // Bytes wanted before the next decision (at least 1 while no packet is complete).
    int need() const { return want_ - held(); }
    uint8_t *tail() { return buf_ + end_; }
    // Accounts n bytes written at tail(); true when a whole packet is now held.
    bool added(int n);
    // The complete packet (packet_length - 1 bytes held: header, payload and the first trailing
    // byte; the second is skipped by the next sync search).
    const uint8_t *packet() const { return buf_ + begin_; }
    // Forgets the complete packet.
    void next_packet();

    long header_failures = 0, payload_failures = 0, skipped_bytes = 0;

  private:
    int held() const { return end_ - begin_; }
    bool evaluate();
    void skip_to_sync();
    bool header_ok() const;
    bool payload_ok() const;
    void make_room();
    uint8_t *buf_;
    int begin_ = 0, end_ = 0; // held bytes
    int want_ = 1;            // total bytes the current decision needs
    bool complete_ = false;
};

// A coded picture inside a packet.
struct ai_coded_t {
    const uint8_t *bits = nullptr;
    int size = 0;
    bool intra = false;
};

// The sections of a complete packet.
struct ai_sections_t {
    ai_protocol_header_t hdr;
    std::vector<object_box_t> boxes;
    ai_coded_t object, background;
};

// Reads the sections of a complete packet. False when one lies outside the payload or a size is
// negative: the packet is dropped.
bool ai_parse_sections(const uint8_t *packet, ai_sections_t *out);

// Pastes one object from the object picture `obj` onto `bg` (both packed RGB24, W x H), stretched
// from scale_w x scale_h back to w x h by nearest neighbour, its outermost pixel ring left as
// background; only pixels whose target and source lie inside the frame are copied. False when
// the box is rejected (and nothing is copied).
bool ai_paste_box(const object_box_t &b, uint8_t *bg, const uint8_t *obj, int W, int H);

// One H.265 stream of the packets ("objv" or "bgv") and its latest picture as packed RGB24.
struct decode_params_t {
    const char *name;
    int istate; // 0 waiting for an intra picture, 1 decoding
    AVCodecContext *ctx;
    AVPacket *pkt;
    AVFrame *frame;
    SwsContext *sws;
    uint8_t *p_frame_data; // kAiFrameBufferSize bytes, rows of 3 x W
    bool produced;         // a picture has been decoded at least once
};

// 0, or -1 with the reason on the standard error stream.
int init_ai_decoder(decode_params_t *d, const char *name);
void free_ai_decoder(decode_params_t *d);
// Decodes one coded picture into p_frame_data at dst_width x dst_height: ret 0, or -1 when
// nothing was decoded (a stream waiting for its intra picture, or a decoder error, which makes
// it wait again).
void handle_decode(const char *name, int &ret, decode_params_t *dparam, const ai_coded_t &pic,
                   int dst_width, int dst_height);

// An output frame: a block whose p_buffer is an RGB24 AVFrame W x H with one separately
// allocated plane (line size 3 W); releasing the block frees plane and frame.
block_t *ai_frame_block(const uint8_t *rgb, int W, int H);
block_t *deep_copy_tx_block(const block_t *b);
void release_tx_block(block_t *b);

// Rebuilds frames from packets: box history, the stored pictures and both decoders. Used by
// the decode thread; exposed for tests and the fuzz target.
class ai_rebuilder_t {
  public:
    ai_rebuilder_t();
    ~ai_rebuilder_t();
    ai_rebuilder_t(const ai_rebuilder_t &) = delete;
    ai_rebuilder_t &operator=(const ai_rebuilder_t &) = delete;
    bool ok() const { return ok_; }
    // The frame this packet shows, or null when it shows nothing new.
    block_t *rebuild(const ai_sections_t &s);
    bool was_bg() const { return was_bg_flag_; }

  private:
    void paste(const std::vector<object_box_t> &boxes, int W, int H);
    bool ok_ = false;
    decode_params_t objv_{}, bgv_{};
    std::vector<object_box_t> box_ar_prev_, box_ar_prev_prev_;
    uint8_t *prev_bg_mat_ = nullptr, *prev_obj_mat_ = nullptr;
    bool was_bg_flag_ = false;
};

// Receiver parameters.
typedef struct {
    unsigned int multicast_addr; // group, 0 for unicast
    int rx_port;
    tx_analyzer_t *video_analyzer;  // bytes received
    tx_analyzer_t *vframe_analyzer; // frames of the tracked stream
    block_fifo_t *m_display_q;      // where frames go
    int display_depth;              // pictures the display queue holds (the newest win)
    // Called on the decode thread for each rebuilt frame (may be null).
    void (*on_frame)(void *param, int width, int height);
    void *on_frame_param;
} ai_decode_params_t;

struct ai_decode_imp_t;
typedef struct ai_decode_t {
    ai_decode_imp_t *imp;
} ai_decode_t;

ai_decode_t *ai_decode_open(const ai_decode_params_t *params);
// Starts the decode thread (which starts receiver and pacing) unless it runs; 0, -1 when it
// cannot be started.
int start(ai_decode_t *d);
// Stops and joins every thread, frees everything, sets d to null. Null is ignored.
void stop(ai_decode_t *&d);
// Frames rebuilt so far, and frames waiting for pacing (for tests).
long ai_decode_frames(const ai_decode_t *d);
int ai_decode_queued(const ai_decode_t *d);

// The engine task for protocol 8: runs one decoder for the play handle while its receive flag
// is set, with the handle's display.
void *ai_decode(void *p_sys);

// Process-wide settings, each under its own lock.
void set_stills_param(const char *path, int mode, save_stills_callback_t stills_callback,
                      void *stills_event_callback_param);
void set_ai_enc_fps(int fps);
void set_aiEnc_jitter_buffer_flag(int jitter_flag);
int get_ai_enc_fps(void);

// Writes the stream's latest picture as PNG into the stills directory and reports the result
// through the stills callback; true on success.
bool saveStillsToFile(const decode_params_t *vbg_h, int width, int height);
// Local time as "%Y-%m-%d_%H-%M-%S".
std::string getCurrentDateTime();
// The file name part of a still, "frame_<date>_<mode>_<W>x<H>.png".
std::string ai_still_name(const std::string &date, int mode, int width, int height);

// The pacing controller: the delay (ms) before the next frame leaves, given the frames waiting.
struct ai_pid_t {
    double integral = 0, prev_error = 0;
};
double ai_pid_delay_ms(ai_pid_t *pid, int queued);

// The pacing thread's body.
void send_to_display_PID_controller(ai_decode_t *d);
