// The dispatcher, which paces compressed blocks into the per-kind decode FIFOs, and the video
// decode task, which turns video blocks into pictures for the display task.
#pragma once

#include <stdint.h>

#include "quorvex.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVBufferRef;
struct AVCodec;

// Dispatcher task entry; sets the handle's active_task_dispacher itself and runs until close
// clears it.
void *task_dispacher(void *p_sys);
// Video decode task entry; runs until the receive task clears the video slot's run flag.
void *video_task_decode(void *p_sys);

// Opens the video decoder of the handle's video slot: 0, or -1 when there is no decoder or the
// open fails. *codec_id receives the decoder's codec id.
int init_vcodec(playhandle_t *p_sys, unsigned int &codec_id);
// Closes the video decoder and the handle's hardware device; 0.
int Term_vcodec(playhandle_t *p_sys);

// A block's time stamp, read as 90 kHz, in microseconds.
inline uint64_t dispatch_time_us(uint64_t pts) {
    return pts * 100 / 9;
}

// Video and audio blocks carry their stream's time base: i_pts and i_length count units of
// i_mux / i_rate seconds. A block without one (i_rate 0) is read as 90 kHz.
void media_block_set_time_base(block_t *b, int num, int den);
// The block's i_pts in microseconds.
uint64_t block_time_us(const block_t *b);
// The block's i_length in microseconds; 0 when it is not known.
int64_t block_duration_us(const block_t *b);
// The key-frame bit of a media block's i_flags (the demuxer's packet flag).
#define MEDIA_BLOCK_KEY 0x1u
// The first picture after a seek of the file player: the decoder starts afresh.
#define MEDIA_BLOCK_SEEK 0x100u

// Paced release: the moment (µs) a block may leave, given the running schedule. Exposed for
// tests; see task_dispacher.
struct dispatch_clock_t {
    uint64_t anchor, next, previous;
};
// Start of the schedule at the first block: its time is remembered, anchor = next = now.
void dispatch_anchor(dispatch_clock_t *c, uint64_t block_us, uint64_t now);
// Target release time of the next block, given how many blocks the reserve is short (positive)
// or over (negative). Re-anchors when the schedule ran more than a second ahead of its anchor.
uint64_t dispatch_target(dispatch_clock_t *c, uint64_t block_us, int deficit, uint64_t now);

// Counts a video packet of `size` bytes from `source` (PLAYBACK_APP for a file, any other value
// for live) in the rate figures. They describe the picture on the screen: a file counts while
// it is the shown source, live otherwise.
void count_video_packet(playhandle_t *p, int source, int size);

// The first hardware configuration of `codec` whose device can be made, tried in FFmpeg's
// order of device types with each attempt logged: the device (a new reference) and its surface
// format in *pix_fmt. Null when none can be made: the decoder stays a software one.
AVBufferRef *hw_device_find(const AVCodec *codec, int *pix_fmt);
// A decoder's choice of output format: `want` when offered, else the first software format (a
// device that opened but cannot decode this stream must not leave the picture dark).
enum AVPixelFormat hw_format_or_software(const enum AVPixelFormat *list, int want);

// Puts a decoded picture into a display queue of `depth` pictures; the oldest waiting ones give
// way to it. The number of pictures it replaced.
int display_queue_put(block_fifo_t *q, int depth, block_t *b);

// A decoded picture of width x height: the size-change event to the caller before the handle
// takes the new size, the decoded-frame count and the size in the handle's information.
void note_picture_size(playhandle_t *p, int width, int height);

// Who runs the handle's display: the video decode task or the AI stream decoder. One at a time;
// the other's pictures are not shown.
enum { DISPLAY_OWNER_NONE = 0, DISPLAY_OWNER_VDEC = 1, DISPLAY_OWNER_AI = 2 };
bool display_claim(playhandle_t *p, int owner);
void display_unclaim(playhandle_t *p, int owner);
// Creates the display queue and starts the display task (the window's, or the frame grab that
// feeds the overlay callback without a window). False when the queue cannot be made.
bool display_start(playhandle_t *p);
// Stops and joins the display task, then frees the queue with what it still holds.
void display_stop(playhandle_t *p);

// Frees a display block's picture with the block (its release operation).
void display_block_release(block_t *b);
// What a display task calls when it is done with a picture taken from m_display_q: the
// picture's producer knows how its planes were made, and frees them with the block.
void display_picture_release(playhandle_t *p, block_t *b);
