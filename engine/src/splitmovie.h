// The split engine: a frame sent as several independently encoded H.264 pictures (slices), one
// decoder per slice, composed into one RGBA frame for the caller's frame callback or a window.
#pragma once

#include <stdint.h>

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
