// The split engine: a frame sent as several independently encoded H.264 pictures (slices), one
// decoder per slice, composed into one RGBA frame for the caller's frame callback or a window.
#pragma once

#include <stdint.h>

#include "quorvexapi.h"
#include "txanalyzer.h"

// A slice's visible rectangle in the full frame, and the rectangle its encoder coded (whose
// size is the decoded picture's; the visible part starts at (x - virt_x, y - virt_y) in it).
struct vbox_t {
    int x, y, w, h;
    int virt_x, virt_y, virt_w, virt_h;
};

constexpr int kMaxSlices = 64;      // the slice table
constexpr int kMaxSplitSide = 8192; // larger frames or slices are refused

// The layout a configuration (database) message describes.
struct split_layout_t {
    int pict_w, pict_h;
    int n_encoders;
    vbox_t box[kMaxSlices];
};

// Reads a configuration payload (little-endian 32-bit fields: width, height, N, then N boxes of
// eight). False when it is to be refused whole: shorter than its N boxes, N outside 1..64, the
// frame empty or over 8192 a side, or a box empty, outside the frame, or outside its own coded
// rectangle (whose size must lie within 1..8192 too).
bool combine_init(const uint8_t *payload, int size, split_layout_t *out);

// Finds the parameter sets at the head of an H.264 picture, for the decoder's extradata: from
// the start code of the first sequence parameter set up to the first NAL unit after it that is
// neither a sequence nor a picture parameter set, or the picture's end. Start codes of three and
// four bytes; the NAL type is the low five bits. False when the picture has no sequence
// parameter set.
bool get_iframe_info(const uint8_t *pic, int size, int *header_at, int *header_len);

// Called by the split receiver (splitnet), `split` being the split engine.
// A configuration message of `size` bytes: builds the pipeline for its layout. 0, or -1 when
// the layout is refused (nothing changes then).
int setup_data(const char *payload, int size, unsigned int *split);
// Tears the pipeline of the current layout down (nothing when there is none).
void term_data(unsigned int *split);
// A reassembled picture of slice `pic_index` in frame `frame_number`. A picture that lost
// fragments (`complete` 0) is decoded too, to keep its slice's references going, but counts as
// not decoded in the frame's error mask.
void decode_picture(unsigned int *split, unsigned char *buffer, int pic_index, int size,
                    int frame_number, int complete = 1);
// The metadata of frame `frame_number` (0-255).
void set_meta_data(unsigned int *split, unsigned char *data, int size, int frame_number);

// What the caller gets for each composed frame: RGBA (26) pict_w x pict_h, pitch pict_w * 4,
// the metadata stored for its frame number (null when none came), and bit i of error_mask set
// when slice i did not decode.
typedef void (*splitmovie_bmp_callback_t)(void *param, int kind, unsigned int format, int width,
                                          int height, int pitch, void *pixels, void *metadata,
                                          unsigned int error_mask);

struct splitmovie_setup_t {
    int rx_port;
    unsigned int multicast_ip;
    int mode;
    HWND hWnd;
    int route_enable;
    unsigned int route_ip;
    int route_port;
    stream_callback_t stream_callback;
    void *stream_callback_param;
};

typedef void *splitmovie_handle_t;

int splitmovie_open(splitmovie_setup_t *setup, splitmovie_handle_t *out,
                    tx_analyzer_t *video_analyzer, tx_analyzer_t *vframe_analyzer);
void splitmovie_register_bmp_callback(splitmovie_handle_t h, splitmovie_bmp_callback_t cb,
                                      void *param);
void splitmovie_set_video_event_callback(splitmovie_handle_t h, video_event_callback_t cb,
                                         void *param);
// Starts the receiver. 0, or -1 when it cannot be made.
int splitmovie_start(splitmovie_handle_t h);
// Stops the receiver (which tears the pipeline down) and frees the instance.
void splitmovie_stop(splitmovie_handle_t h);
void splitmovie_close(splitmovie_handle_t h);
int splitmovie_control(splitmovie_handle_t h);
// With a layout present: sizes, counters, protocol 6, bit rate and frame rate into `info`.
void splitmovie_get_info(splitmovie_handle_t h, quorvex_info_t *info, int reset_info);
