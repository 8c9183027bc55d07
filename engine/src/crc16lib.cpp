/*
 * Computes a table-driven CRC-16: crc16 runs each byte of a buffer through crc16_byte, and
 * check_crc16 recomputes a 16-byte header's CRC from 0 and compares it with its stored field.
 */
#include "crc16lib.h"

#include <array>

namespace {

// T[i]: i shifted right eight times, XOR 0xA001 whenever the bit shifted out was 1.
constexpr std::array<unsigned short, 256> make_table() {
    std::array<unsigned short, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned v = i;
        for (int k = 0; k < 8; k++)
            v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
        t[i] = (unsigned short)v;
    }
    return t;
}

constexpr std::array<unsigned short, 256> kTable = make_table();
static_assert(kTable[1] == 0xC0C1 && kTable[2] == 0xC181 && kTable[3] == 0x0140);

} // namespace

unsigned short crc16_byte(unsigned short crc, unsigned char c) {
    // The top byte XORed with c picks the entry; the low byte moves up.
    return (unsigned short)((crc << 8) ^ kTable[((crc >> 8) ^ c) & 0xFF]);
}

unsigned short crc16(unsigned short crc, const void *buf, int len) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    // A len of zero or less returns crc unchanged.
    for (int i = 0; i < len; i++)
        crc = crc16_byte(crc, p[i]);
    return crc;
}

int check_crc16(const unsigned char *header) {
    constexpr int kHeader = 16, kField = 12;
    unsigned char copy[kHeader];
    for (int i = 0; i < kHeader; i++)
        copy[i] = header[i];
    // The field is zeroed in a copy because the sender computed the CRC with it zero; header must
    // hold 16 bytes.
    copy[kField] = copy[kField + 1] = 0;
    const unsigned short sent = (unsigned short)(header[kField] | (header[kField + 1] << 8));
    return crc16(0, copy, kHeader) == sent ? 1 : 0;
}
