// Arbitrary bytes as a region definition file: the reader keeps what is sound and never trusts a
// member's type, a number's size or a point's place. A first byte below 0x20 picks the image
// size the points are checked against (0: none) and is not part of the text; else the image is
// 200 x 100. What is read is written and read again, and must come back the same.
#include <stddef.h>
#include <stdint.h>

#include <QByteArray>
#include <QSize>
#include <QStringList>

#include "region_store.h"

namespace {

bool same(const std::vector<region_rec_t> &a, const std::vector<region_rec_t> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].id != b[i].id || a[i].classes.size() != b[i].classes.size() ||
            a[i].polygons.size() != b[i].polygons.size())
            return false;
        for (size_t k = 0; k < a[i].polygons.size(); k++)
            if (a[i].polygons[k].points != b[i].polygons[k].points)
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const bool mode = data[0] < 0x20;
    const int scale = mode ? data[0] : 25;
    const QSize image = scale ? QSize(scale * 8, scale * 4) : QSize();
    const size_t skip = mode ? 1 : 0;
    const QByteArray text(reinterpret_cast<const char *>(data + skip), (int)(size - skip));
    std::vector<region_rec_t> regions, again;
    QStringList log;
    if (!read_region_definitions(text, image, &regions, &log))
        return 0;
    for (const region_rec_t &r : regions)
        for (const region_class_rec_t &c : r.classes)
            if (c.quality < kRegionValueMin || c.quality > kRegionValueMax ||
                c.confidence < kRegionValueMin || c.confidence > kRegionValueMax)
                __builtin_trap();
    if (!read_region_definitions(write_region_definitions(regions), image, &again, &log) ||
        !same(regions, again))
        __builtin_trap();
    return 0;
}
