#include "frame_marker.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace bench {

namespace {

constexpr int kGuardCells = 2;
constexpr int kCheckBits = 4;
static_assert(kGuardCells + kMarkerFrameBits + kCheckBits == kMarkerCells, "cell layout");

// Limited-range luma of white and black: what an encoder expects from video.
constexpr uint8_t kWhiteY = 235, kBlackY = 16;
// Guard cells must differ at least this much for a row to count as a marker at all.
constexpr int kMinContrast = 80;
// A searched reading counts only when every cell is at least this share of the guard contrast
// away from the threshold: a misaligned reading has cells straddling two levels. Of those that
// count, the one whose cells lie closest to the white and black levels on average wins.
constexpr double kMinSearchMargin = 0.3;
constexpr int kMinVisibleCell = 4;

// XOR of the number's nibbles, flipped so that an all-black band never checks out.
unsigned check_nibble(unsigned n) {
    return ((n ^ (n >> 4) ^ (n >> 8) ^ (n >> 12)) & 0xF) ^ 0xA;
}

void cells_of(unsigned n, bool cells[kMarkerCells]) {
    n &= kMarkerFrameMask;
    cells[0] = true;
    cells[1] = false;
    for (int i = 0; i < kMarkerFrameBits; i++)
        cells[kGuardCells + i] = (n >> (kMarkerFrameBits - 1 - i)) & 1;
    unsigned check = check_nibble(n);
    for (int i = 0; i < kCheckBits; i++)
        cells[kGuardCells + kMarkerFrameBits + i] = (check >> (kCheckBits - 1 - i)) & 1;
}

int luma(const uint8_t *p, int r_off, int g_off, int b_off) {
    return (77 * p[r_off] + 150 * p[g_off] + 29 * p[b_off]) >> 8;
}

// Mean luma over the middle half of cell c, away from edges that coding and scaling blur.
int cell_level(const uint8_t *row, int w, int bpp, int r_off, int g_off, int b_off, int c) {
    int margin = w / (4 * kMarkerCells);
    int x0 = c * w / kMarkerCells + margin;
    int x1 = (c + 1) * w / kMarkerCells - margin;
    long sum = 0;
    for (int x = x0; x < x1; x++) {
        const uint8_t *p = row + (size_t)x * bpp;
        sum += luma(p, r_off, g_off, b_off);
    }
    return x1 > x0 ? (int)(sum / (x1 - x0)) : 0;
}

// Cells decoded from their levels; -1 when the guard cells or the check do not hold. The levels
// of the white and of the black cells are averaged: `margin` is how far the cell nearest the
// threshold between the two lies from it, `spread` the mean distance of a cell from its own
// level, both as shares of the distance between the two levels.
int decode_levels(const int level[kMarkerCells], double *margin, double *spread) {
    if (level[0] - level[1] < kMinContrast)
        return -1;
    int threshold = (level[0] + level[1]) / 2;
    unsigned n = 0, check = 0;
    long sum[2] = {0, 0}, count[2] = {0, 0};
    for (int c = 0; c < kMarkerCells; c++) {
        int bit = level[c] > threshold ? 1 : 0;
        sum[bit] += level[c];
        count[bit]++;
        if (c >= kGuardCells + kMarkerFrameBits)
            check = (check << 1) | (unsigned)bit;
        else if (c >= kGuardCells)
            n = (n << 1) | (unsigned)bit;
    }
    double white = (double)sum[1] / count[1], black = (double)sum[0] / count[0];
    double mid = (white + black) / 2, nearest = white - black, deviation = 0;
    for (int c = 0; c < kMarkerCells; c++) {
        nearest = std::min(nearest, std::fabs(level[c] - mid));
        deviation += std::fabs(level[c] - (level[c] > threshold ? white : black));
    }
    if (white - black < kMinContrast)
        return -1;
    *margin = nearest / (white - black);
    *spread = deviation / kMarkerCells / (white - black);
    return check == check_nibble(n) ? (int)n : -1;
}

// The cells' levels when the band starts at x = `offset` with cells `cell_w` wide, from the
// prefix sums of the row's luma, each over its middle 80 %: wide, so that a reading that slips by
// a cell somewhere along the band has a cell straddling two levels there. False when a cell is
// cut off by the window edge.
bool search_levels(const std::vector<long> &sum, int w, double offset, double cell_w,
                   int level[kMarkerCells]) {
    for (int c = 0; c < kMarkerCells; c++) {
        int x0 = std::max(0, (int)(offset + (c + 0.1) * cell_w));
        int x1 = std::min(w, (int)(offset + (c + 0.9) * cell_w));
        if (x1 - x0 < kMinVisibleCell)
            return false;
        level[c] = (int)((sum[(size_t)x1] - sum[(size_t)x0]) / (x1 - x0));
    }
    return true;
}

} // namespace

int marker_band_height(int h) {
    return (h / 12) & ~1;
}

int marker_row(int h) {
    return marker_band_height(h) / 2;
}

void marker_draw_yuv420(uint8_t *y, int y_stride, uint8_t *u, uint8_t *v, int c_stride, int w,
                        int h, unsigned n) {
    bool cells[kMarkerCells];
    cells_of(n, cells);
    int band = marker_band_height(h);
    for (int row = 0; row < band; row++) {
        uint8_t *line = y + (size_t)row * y_stride;
        for (int c = 0; c < kMarkerCells; c++) {
            int x0 = c * w / kMarkerCells, x1 = (c + 1) * w / kMarkerCells;
            memset(line + x0, cells[c] ? kWhiteY : kBlackY, (size_t)(x1 - x0));
        }
    }
    for (int row = 0; row < band / 2; row++) { // grey: no colour in the band
        memset(u + (size_t)row * c_stride, 128, (size_t)(w / 2));
        memset(v + (size_t)row * c_stride, 128, (size_t)(w / 2));
    }
}

int marker_decode_row(const uint8_t *row, int w, int bpp, int r_off, int g_off, int b_off) {
    if (!row || w < 8 * kMarkerCells)
        return -1;
    int level[kMarkerCells];
    for (int c = 0; c < kMarkerCells; c++)
        level[c] = cell_level(row, w, bpp, r_off, g_off, b_off, c);
    if (level[0] - level[1] < kMinContrast)
        return -1;
    int threshold = (level[0] + level[1]) / 2;
    unsigned n = 0, check = 0;
    for (int i = 0; i < kMarkerFrameBits; i++)
        n = (n << 1) | (level[kGuardCells + i] > threshold ? 1u : 0u);
    for (int i = 0; i < kCheckBits; i++)
        check = (check << 1) | (level[kGuardCells + kMarkerFrameBits + i] > threshold ? 1u : 0u);
    return check == check_nibble(n) ? (int)n : -1;
}

int marker_decode_row_search(const uint8_t *row, int w, int bpp, int r_off, int g_off, int b_off) {
    if (!row || w < 8 * kMarkerCells)
        return -1;
    std::vector<long> sum((size_t)w + 1, 0);
    for (int x = 0; x < w; x++)
        sum[(size_t)x + 1] = sum[(size_t)x] + luma(row + (size_t)x * bpp, r_off, g_off, b_off);
    const double cell = (double)w / kMarkerCells;
    int best = -1;
    double best_spread = 1;
    for (int step = 0; step <= 10; step++) { // scale 0.99 to 1.09
        double cell_w = cell * (0.99 + 0.01 * step);
        for (int offset = -(int)(1.25 * cell); offset <= (int)(1.25 * cell); offset++) {
            int level[kMarkerCells];
            double margin = 0, spread = 1;
            if (!search_levels(sum, w, offset, cell_w, level))
                continue;
            int n = decode_levels(level, &margin, &spread);
            if (n >= 0 && margin >= kMinSearchMargin && spread < best_spread) {
                best = n;
                best_spread = spread;
            }
        }
    }
    return best;
}

} // namespace bench
