// The board command transport and the AI encoder board client: every command's bytes, every
// answer decoder on valid and damaged answers, the answer wait against UDP peers on loopback
// (drain before send, only the commanded address, retry bound, byte-5 rule, abort), the client
// against a scripted board on a port of the ports record (results, lists and their ends,
// parameters, stills, regions), the TCP reachability test, the worker thread with its signals,
// and the discovery listener with its ageing and its cap.
#include "board_test_util.h"
#include "ai_encoder_api.h"
#include "control_remote.h"
#include "debug_capture.h"
#include "offscreen_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using boardtest::Bytes;
using Clock = std::chrono::steady_clock;

// Elapsed wall time since t0 in whole milliseconds, on the steady clock so that clock changes
// cannot skew it; the timing bounds below all compare against this value.
int ms_since(Clock::time_point t0) {
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Renders bytes as upper-case two-digit hex separated by single spaces, for example {0xA5, 0x2B}
// becomes "A5 2B". Expected command bytes are written in this form so that a failing comparison
// prints both datagrams readably.
std::string hex(const Bytes &b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

using boardtest::ack;
using boardtest::with_checksum;

// Builds a stream-state answer: sync 0xA5, command number 59, length 8, then one byte per mux,
// with byte 2 filled by with_checksum. Callers pass exactly eight bytes, which makes the 12-byte
// answer the client reads.
Bytes stream_state_answer(const Bytes &muxes) {
    Bytes m = {0xA5, 59, 0, 8};
    m.insert(m.end(), muxes.begin(), muxes.end());
    return with_checksum(m);
}

// A 35-byte model-name answer with command number 80 and length 31 (35 - 4). The index sits at
// byte 4 and the name fills bytes 5..34, zero-padded. A name of 30 bytes or more leaves no
// terminator, which the decoder tests rely on.
Bytes model_answer(uint8_t index, const std::string &name) {
    Bytes m(35, 0);
    m[0] = 0xA5;
    m[1] = 80;
    m[3] = 31;
    m[4] = index;
    memcpy(m.data() + 5, name.data(), std::min<size_t>(name.size(), 30));
    return with_checksum(m);
}

// A 60-byte class answer on extension command 3. It echoes sub-command 269 (bytes 4-5, low byte
// first), which is the number encode_get_class sends as "0D 01". Confidence at byte 9 is in tenths
// as the board sends it, and the name takes up to 50 bytes from byte 10.
Bytes class_answer(uint8_t index, uint8_t checked, uint8_t quality, uint8_t confidence,
                   const std::string &name) {
    Bytes m(60, 0);
    m[0] = 0xA5;
    m[1] = 3;
    m[3] = 56;
    m[4] = 269 & 0xFF;
    m[5] = 269 >> 8;
    m[6] = index;
    m[7] = checked;
    m[8] = quality;
    m[9] = confidence;
    memcpy(m.data() + 10, name.data(), std::min<size_t>(name.size(), 50));
    return with_checksum(m);
}

// Writes v little-endian into four bytes starting at `at`; the caller must have sized m to hold at
// + 4 bytes.
void put32(Bytes &m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        m[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}
// Reads the little-endian 32-bit value that put32 writes. The tests use it to check the multi-byte
// fields of encoded commands.
uint32_t get32(const Bytes &m, size_t at) {
    return (uint32_t)m[at] | (uint32_t)m[at + 1] << 8 | (uint32_t)m[at + 2] << 16 |
           (uint32_t)m[at + 3] << 24;
}

// A parameters answer laid out by hand: bg quality 60, mode 2, fg quality 70, fg rate 30, bg
// rate 25, fg bitrate 300, bg bitrate 4000, mux 3, model 1, track 1, each 5 min, 20 s, record,
// gutter on at 800 kb/s and 1500 ms, model "people".
Bytes params_answer() {
    // 65 bytes, the same size as the set-parameters command, so one layout serves both directions.
    // The sub-command 267 at bytes 4-5 is the one encode_get_params sends ("0B 01").
    Bytes m(65, 0);
    m[0] = 0xA5;
    m[1] = 3;
    m[3] = 61;
    m[4] = 267 & 0xFF;
    m[5] = 267 >> 8;
    m[6] = 60;
    m[7] = 2;
    m[8] = 70;
    m[9] = 30;
    m[10] = 25;
    put32(m, 11, 300);
    put32(m, 15, 4000);
    m[19] = 3;
    m[20] = 1;
    m[21] = 1;
    m[22] = 5;
    m[23] = 20;
    // Byte 24 stays 0, so the 16-bit duration at bytes 23-24 (low byte first) reads as 20.
    m[25] = 1;
    m[26] = 1;
    put32(m, 27, 800);
    put32(m, 31, 1500);
    // The model name field runs from byte 35 to the end. Six bytes of text followed by zeros give
    // a terminated name.
    memcpy(m.data() + 35, "people", 6);
    return with_checksum(m);
}

// A UDP socket bound to a loopback address and a free port.
struct Peer {
    // Binds to the given address with port 0, so the system picks a free port. The constructor
    // then reads that port back with getsockname. A failed bind is recorded in `bound` rather than
    // thrown, and each test asserts it before use.
    explicit Peer(const char *ip = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bound = bind(fd, (sockaddr *)&a, sizeof(a)) == 0;
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Peer() { close(fd); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // One datagram within timeout_ms (empty when none), its sender in *from.
    Bytes receive(int timeout_ms, sockaddr_in *from = nullptr) {
        pollfd p = {fd, POLLIN, 0};
        // Anything other than exactly one ready descriptor, whether a time-out or an error, counts
        // as "nothing received".
        if (poll(&p, 1, timeout_ms) != 1)
            return {};
        std::vector<uint8_t> buf(65536);
        sockaddr_in f = {};
        socklen_t len = sizeof(f);
        const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, (sockaddr *)&f, &len);
        if (from)
            *from = f;
        // An error or a zero-length datagram both come back empty, so callers cannot tell an empty
        // datagram from none at all.
        buf.resize(n > 0 ? (size_t)n : 0);
        return buf;
    }
    void send(const sockaddr_in &to, const Bytes &b) {
        sendto(fd, b.data(), b.size(), 0, (const sockaddr *)&to, sizeof(to));
    }
    void send(int to_port, const Bytes &b) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons((uint16_t)to_port);
        send(to, b);
    }

    int fd;
    bool bound;
    int port = 0;
};

constexpr unsigned int kLoopback = 0x7F000001;

// ---------------------------------------------------------------------------------------------
// Message form and command bytes

TEST(CommandBytes, EveryCommandAsLaidOut) {
    using namespace ai_enc_wire;
    // Each row pairs an encoder call with its exact datagram. Byte 3 is the payload length, which
    // is the datagram size minus the 4-byte header, and byte 2 is the checksum.
    struct Row {
        const char *what;
        Bytes bytes;
        const char *expected;
    } rows[] = {
        {"stream start", encode_start_stop_stream(0, 1), "A5 2B D3 02 00 01"},
        {"stream stop", encode_start_stop_stream(0, 0), "A5 2B D2 02 00 00"},
        {"stream start mux 3", encode_start_stop_stream(3, 1), "A5 2B D6 02 03 01"},
        {"stream state", encode_get_stream_state(), "A5 3B E0 00"},
        {"model name 2", encode_get_model_name(2), "A5 50 F8 01 02"},
        {"get params", encode_get_params(), "A5 03 B6 02 0B 01"},
        {"get class 1/3", encode_get_class(1, 3), "A5 03 BE 04 0D 01 01 03"},
        {"set class", encode_set_class(2, 5, 1, 60, 7, 1), "A5 03 0F 08 12 01 02 05 01 3C 07 01"},
        {"update regions", encode_update_regions(1, 1), "A5 03 CB 04 1C 01 01 01"},
        {"debug", encode_debug(2, 1), "A5 03 CD 04 1D 01 02 01"},
    };
    // The row's label goes into the failure message so that a mismatch names the command.
    for (const Row &r : rows)
        EXPECT_EQ(hex(r.bytes), r.expected) << r.what;
    // The generic builder gives the same datagram.
    const uint8_t start[] = {0x00, 0x01};
    // Command 43 with payload {0, 1} is the stream start of the table. This shows the encoders are
    // the generic builder with a fixed command number.
    EXPECT_EQ(hex(cmdmsg_build(43, start, 2)), "A5 2B D3 02 00 01");
    EXPECT_EQ(hex(cmdmsg_build(59, nullptr, 0)), "A5 3B E0 00");
    // The 4-byte header plus a 32765-byte payload would exceed 32768 bytes, so the builder returns
    // empty instead of a cut-down datagram.
    EXPECT_TRUE(cmdmsg_build(1, std::vector<uint8_t>(32765).data(), 32765).empty());
    // 32764 payload bytes plus the 4-byte header is exactly 32768, the largest datagram the
    // builder makes.
    EXPECT_EQ(cmdmsg_build(1, std::vector<uint8_t>(32764).data(), 32764).size(), 32768u);
}

TEST(CommandBytes, SetParamsAtTheirOffsets) {
    // Field values are chosen to be distinct and, for the 16- and 32-bit fields, multi-byte. A
    // swapped offset or a reversed byte order would then show in the comparisons.
    ai_enc_class_params cls;
    cls.model_name = "vehicles";
    cls.model_index = 4;
    ai_enc_bg_params bg;
    bg.send_bg_duration_seconds = 0x0102;
    bg.send_bg_each_minute = 9;
    bg.bg_quality = 40;
    bg.bg_mode = 3;
    bg.bg_frame_rate = 12;
    bg.bg_bitrate = 0x01020304;
    ai_enc_fg_params fg;
    fg.fg_quality = 90;
    fg.fg_frame_rate = 45;
    fg.fg_bitrate = 0x0A0B0C0D;
    ai_enc_general_params gen;
    gen.track_fps = 1;
    gen.record = 1;
    gen.enable_gutter_buffer = 1;
    gen.gutter_buffer_bitrate = 7000;
    gen.gutter_buffer_delay = 0x11223344;
    // params_from_caller merges the four caller structures with mux 6 into the wire record, and
    // encode_set_params lays that record out.
    const Bytes m =
        ai_enc_wire::encode_set_params(ai_enc_wire::params_from_caller(6, cls, bg, fg, gen));
    ASSERT_EQ(m.size(), 65u);
    // Bytes 4-10 in order: sub-command "0C 01", bg quality 40, bg mode 3, fg quality 90, fg rate
    // 45, bg rate 12. The checksum byte is taken from re-checksumming m, so only its consistency
    // is checked here.
    EXPECT_EQ(hex(Bytes(m.begin(), m.begin() + 11)),
              "A5 03 " + hex({with_checksum(m)[2]}) + " 3D 0C 01 28 03 5A 2D 0C");
    EXPECT_EQ(get32(m, 11), 0x0A0B0C0Du);
    EXPECT_EQ(get32(m, 15), 0x01020304u);
    // Bytes 19-26: mux 6, model index 4, track fps 1, send-each minutes 9, duration 0x0102 stored
    // low byte first ("02 01"), record 1, gutter enable 1.
    EXPECT_EQ(hex(Bytes(m.begin() + 19, m.begin() + 27)), "06 04 01 09 02 01 01 01");
    EXPECT_EQ(get32(m, 27), 7000u);
    EXPECT_EQ(get32(m, 31), 0x11223344u);
    EXPECT_EQ(std::string(m.begin() + 35, m.begin() + 43), "vehicles");
    // "vehicles" is eight bytes at 35..42, and byte 43 is the zero that ends it.
    EXPECT_EQ(m[43], 0);
    EXPECT_EQ(m[2], with_checksum(m)[2]);

    // What the board sends back in this layout reads as what was set.
    ai_enc_params back;
    // The set command and the board's parameters answer share one layout, so decoding the command
    // yields the values that were set.
    ASSERT_EQ(ai_enc_wire::decode_params(m.data(), m.size(), &back), board_answer::ok);
    EXPECT_EQ(back.fg_bitrate, 0x0A0B0C0Du);
    EXPECT_EQ(back.send_bg_duration_seconds, 0x0102);
    EXPECT_EQ(back.model_name, "vehicles");
}

// Covers the model name limit: at most 30 bytes of UTF-8, cut only between whole characters.
TEST(CommandBytes, ModelNameKeepsAtMostThirtyBytesOfWholeCharacters) {
    struct Row {
        QString name;
        std::string sent;
    } rows[] = {
        {QString(30, 'm'), std::string(30, 'm')},
        {QString(31, 'm'), std::string(30, 'm')},
        // 29 ASCII bytes and a two-byte character: the character does not fit.
        {QString(29, 'a') + QChar(0x00E9), std::string(29, 'a')},
        {QString(28, 'a') + QChar(0x00E9), std::string(28, 'a') + "\xC3\xA9"},
    };
    for (const Row &r : rows) {
        // Only the class parameters carry data here. Mux 0 and default bg, fg and general
        // parameters are enough to reach the name.
        const ai_enc_params p = ai_enc_wire::params_from_caller(0, {r.name, 0}, {}, {}, {});
        EXPECT_EQ(p.model_name, r.sent) << r.name.toStdString();
        const Bytes m = ai_enc_wire::encode_set_params(p);
        // The encoded name bytes at 35 must equal the kept name exactly, so the cut happens before
        // encoding and not inside the datagram.
        EXPECT_EQ(std::string(m.begin() + 35, m.begin() + 35 + (long)r.sent.size()), r.sent);
    }
}

TEST(CommandBytes, StillsCommandCarriesSevenInItsLengthAndAChecksumOverAll) {
    const std::string path = "/home/op/Pictures/\xC3\xA9t\xC3\xA9";
    // The path ends in two two-byte characters, so its byte length differs from its character
    // count.
    const Bytes m = ai_enc_wire::encode_save_stills(5, 100, path);
    ASSERT_EQ(m.size(), 523u);
    EXPECT_EQ(m[3], 7); // 519 modulo 256
    EXPECT_EQ(m[2], with_checksum(m)[2]);
    // Bytes 4-10: sub-command "19 01", a flag byte that is 1 for still kind 5, then 100 as a
    // little-endian 32-bit value.
    EXPECT_EQ(hex(Bytes(m.begin() + 4, m.begin() + 11)), "19 01 01 64 00 00 00");
    EXPECT_EQ(std::string(m.begin() + 11, m.begin() + 11 + (long)path.size()), path);
    EXPECT_EQ(m[11 + path.size()], 0);
    // Still kind 0 puts 0 in that flag byte.
    EXPECT_EQ(ai_enc_wire::encode_save_stills(0, 1, "x")[6], 0);

    // 511 bytes leave room for the terminator; 512 do not.
    const Bytes longest = ai_enc_wire::encode_save_stills(1, 1, std::string(511, 'p'));
    ASSERT_EQ(longest.size(), 523u);
    EXPECT_EQ(longest[521], 'p');
    EXPECT_EQ(longest[522], 0);
    // A 512-byte path has no room for its terminator, so the encoder returns empty instead of
    // sending it.
    EXPECT_TRUE(ai_enc_wire::encode_save_stills(1, 1, std::string(512, 'p')).empty());
}

TEST(CommandBytes, RegionsAndPolygons) {
    ai_enc_region_t region;
    region.region_id = -2;
    for (int i = 0; i < 20; i++)
        region.classes.push_back({i, 10 * i, -i});
    // The second argument marks the first region and the third the last. In the bytes they land at
    // offset 11 and offset 10 respectively.
    const Bytes r = ai_enc_wire::encode_set_region(region, true, false);
    ASSERT_EQ(r.size(), 252u);
    EXPECT_EQ(hex(Bytes(r.begin(), r.begin() + 2)), "A5 03");
    // 12 header bytes (through the two flags) plus 20 classes of 12 bytes is 252, and 252 - 4 =
    // 248.
    EXPECT_EQ(r[3], 248);
    EXPECT_EQ(r[2], with_checksum(r)[2]);
    // Region id -2 is stored as a little-endian 32-bit value (FE FF FF FF). With first=true and
    // last=false, byte 10 is 00 and byte 11 is 01.
    EXPECT_EQ(hex(Bytes(r.begin() + 4, r.begin() + 12)), "1A 01 FE FF FF FF 00 01");
    // Class i starts at 12 + 12*i with three signed 32-bit fields. Class 19 here holds 19, 190 and
    // -19.
    EXPECT_EQ(get32(r, 12 + 12 * 19), 19u);
    EXPECT_EQ(get32(r, 16 + 12 * 19), 190u);
    EXPECT_EQ((int32_t)get32(r, 20 + 12 * 19), -19);
    // With first=false and last=true the flags swap, giving "01 00" at bytes 10-11.
    const Bytes last = ai_enc_wire::encode_set_region(region, false, true);
    EXPECT_EQ(hex(Bytes(last.begin() + 10, last.begin() + 12)), "01 00");

    ai_enc_polygon_t poly;
    poly.polygon_id = 7;
    poly.region_id = 300;
    poly.points = {{0, 0}, {1919, -1}, {5, 1079}, {0, 0}};
    // Layout: sub-command at 4-5, polygon id at 6-9, region id at 10-13, the last flag at 14, then
    // 8 bytes per point (x and y, signed 32-bit) from byte 15. Four points give 15 + 32 = 47.
    const Bytes p = ai_enc_wire::encode_set_polygon(poly, true);
    ASSERT_EQ(p.size(), 47u);
    EXPECT_EQ(p[3], 43);
    EXPECT_EQ(p[2], with_checksum(p)[2]);
    // Region id 300 shows as "2C 01 00 00", low byte first, and the final 01 is the flag passed as
    // true.
    EXPECT_EQ(hex(Bytes(p.begin() + 4, p.begin() + 15)), "1B 01 07 00 00 00 2C 01 00 00 01");
    // Point 1 x sits at 15 + 8 = 23 and its y at 27; point 2 y at 15 + 16 + 4 = 35.
    EXPECT_EQ(get32(p, 23), 1919u);
    EXPECT_EQ((int32_t)get32(p, 27), -1);
    EXPECT_EQ(get32(p, 35), 1079u);
    EXPECT_EQ(ai_enc_wire::encode_set_polygon(poly, false)[14], 0);

    // One datagram at most: 4094 points fit (32767 bytes), 4095 do not.
    poly.points.assign(4094, {1, 1});
    // 15 + 4094 * 8 = 32767 bytes fits in one datagram; one more point makes 32775 and the encoder
    // returns empty.
    EXPECT_EQ(ai_enc_wire::encode_set_polygon(poly, true).size(), 32767u);
    poly.points.push_back({1, 1});
    EXPECT_TRUE(ai_enc_wire::encode_set_polygon(poly, true).empty());
    // (32768 - 12) / 12 = 2729 classes still fit (32760 bytes). One more gives 32772, which the
    // region encoder refuses by returning empty.
    region.classes.assign((32768 - 12) / 12 + 1, {});
    EXPECT_TRUE(ai_enc_wire::encode_set_region(region, true, true).empty());
}

TEST(CommandBytes, ConfidenceTravelsInTenths) {
    EXPECT_EQ(
        ai_enc_wire::encode_set_class(0, 1, 1, 50, ai_enc_wire::confidence_to_board(75), 0)[10], 7);
    class_dtat_t c;
    ASSERT_EQ(ai_enc_wire::decode_class(class_answer(1, 1, 50, 7, "car").data(), 60, &c),
              board_answer::ok);
    // Going the other way, tenths become percent, so 7 reads back as 70 and the 5 lost on the way
    // out is not recovered.
    EXPECT_EQ(c.confidence, 70);
    // Clamped to the slider's range on the way in: 0 -> 10, 20 -> 100, quality likewise.
    const struct {
        uint8_t quality, tenths, want_quality, want_confidence;
    } rows[] = {{5, 0, 10, 10}, {250, 20, 100, 100}, {100, 10, 100, 100}, {10, 1, 10, 10}};
    for (const auto &r : rows) {
        ASSERT_EQ(
            ai_enc_wire::decode_class(class_answer(1, 0, r.quality, r.tenths, "x").data(), 60, &c),
            board_answer::ok);
        EXPECT_EQ(c.qaulity, r.want_quality);
        EXPECT_EQ(c.confidence, r.want_confidence);
    }
}

// ---------------------------------------------------------------------------------------------
// Answer decoders

enum class Kind { ack6, ack7, stream_state, model, params, klass };

// Runs the decoder for kind k with scratch outputs and returns only its verdict, so one table of
// damaged inputs can drive every decoder.
board_answer decode(Kind k, const Bytes &b) {
    uint8_t muxes[8];
    uint8_t index;
    std::string name;
    ai_enc_params p;
    class_dtat_t c;
    switch (k) {
    case Kind::ack6:
        return ai_enc_wire::decode_ack(b.data(), b.size(), 6);
    case Kind::ack7:
        return ai_enc_wire::decode_ack(b.data(), b.size(), 7);
    case Kind::stream_state:
        return ai_enc_wire::decode_stream_state(b.data(), b.size(), muxes);
    case Kind::model:
        return ai_enc_wire::decode_model_name(b.data(), b.size(), &index, &name);
    case Kind::params:
        return ai_enc_wire::decode_params(b.data(), b.size(), &p);
    case Kind::klass:
        return ai_enc_wire::decode_class(b.data(), b.size(), &c);
    }
    return board_answer::invalid;
}

TEST(AnswerDecoders, ValidShortLongDamagedAndRefused) {
    struct Base {
        Kind kind;
        const char *name;
        Bytes valid;
        size_t read; // bytes the client reads for it
        uint8_t id;  // its command number, for a refusal in its place
    } bases[] = {
        {Kind::ack6, "ack6", ack(0xBB, 3), 6, 3},
        {Kind::ack7, "ack7", ack(0xBB, 43), 7, 43},
        {Kind::stream_state, "state", stream_state_answer({1, 0, 1, 0, 0, 0, 0, 1}), 12, 59},
        {Kind::model, "model", model_answer(0, "faces"), 35, 80},
        {Kind::params, "params", params_answer(), 65, 3},
        {Kind::klass, "class", class_answer(1, 1, 50, 5, "person"), 60, 3},
    };
    // Indexed by Kind in declaration order: the two acknowledgement kinds carry no record, and the
    // other four do.
    const bool data_answer[] = {false, false, true, true, true, true};
    for (const Base &b : bases) {
        const bool data = data_answer[(int)b.kind];
        SCOPED_TRACE(b.name);
        // A datagram as the transport keeps it: cut to the bytes read.
        auto kept = [&](Bytes m) {
            if (m.size() > b.read)
                m.resize(b.read);
            return m;
        };
        // One byte short but re-checksummed, so only the length check can reject it.
        Bytes shorter(b.valid.begin(), b.valid.end() - 1);
        shorter = with_checksum(shorter);
        // An extra byte included in the checksum. Once the datagram is cut to the read size, the
        // checksum no longer matches, except for ack7, whose read keeps all seven bytes.
        Bytes longer_counted = b.valid;
        longer_counted.push_back(0x11);
        longer_counted = with_checksum(longer_counted);
        // An extra zero without re-checksumming; the cut back to the read size restores the valid
        // datagram.
        Bytes longer_zero = b.valid;
        longer_zero.push_back(0);
        Bytes bad_sum = b.valid;
        bad_sum[2] ^= 0x40;
        // Wrong sync byte with a correct checksum, so the rejection must come from the sync check.
        Bytes bad_sync = b.valid;
        bad_sync[0] = 0x5A;
        bad_sync = with_checksum(bad_sync);

        EXPECT_EQ(decode(b.kind, b.valid), board_answer::ok);
        // Trailing bytes beyond what the client reads do not matter once they are cut off.
        EXPECT_EQ(decode(b.kind, kept(longer_zero)), board_answer::ok);
        EXPECT_EQ(decode(b.kind, kept(longer_counted)),
                  b.kind == Kind::ack7 ? board_answer::ok : board_answer::bad_checksum);
        EXPECT_EQ(decode(b.kind, bad_sum), board_answer::bad_checksum);
        EXPECT_EQ(decode(b.kind, bad_sync), board_answer::invalid);
        EXPECT_EQ(decode(b.kind, shorter), board_answer::invalid);
        EXPECT_EQ(decode(b.kind, Bytes{}), board_answer::invalid);
        // Only three bytes with the right sync and command number is too short for any answer.
        EXPECT_EQ(decode(b.kind, with_checksum({0xA5, b.id, 0})), board_answer::invalid);
        if (data) {
            // An acknowledgement in place of the record ends a list; another command's data
            // is not taken.
            EXPECT_EQ(decode(b.kind, ack(0xCC, b.id)), board_answer::refused);
            EXPECT_EQ(decode(b.kind, ack(0xBB, b.id)), board_answer::refused);
            Bytes other = b.valid;
            other[1] = (uint8_t)(b.id + 1);
            // The next command number with a correct checksum: a record is taken only under its
            // own command number.
            EXPECT_EQ(decode(b.kind, with_checksum(other)), board_answer::invalid);
        } else {
            // For the acknowledgement decoders, 0xCC and 0x00 are both refusals; only 0xBB is
            // accepted.
            EXPECT_EQ(decode(b.kind, ack(0xCC, b.id)), board_answer::refused);
            EXPECT_EQ(decode(b.kind, ack(0x00, b.id)), board_answer::refused);
        }
    }
    // A 7th byte counted in the board's checksum fails a 6-byte read unless it is 0.
    Bytes seven = ack(0xBB, 43);
    seven.push_back(0x2B);
    seven = with_checksum(seven);
    // Read as seven bytes, the extra 0x2B is inside what was checksummed, so it passes. The same
    // datagram cut to six fails.
    EXPECT_EQ(ai_enc_wire::decode_ack(seven.data(), 7, 7), board_answer::ok);
    EXPECT_EQ(ai_enc_wire::decode_ack(seven.data(), 6, 6), board_answer::bad_checksum);
}

TEST(AnswerDecoders, ValuesAndNamesWithoutTerminator) {
    uint8_t muxes[8] = {};
    // The stream-state decoder copies all eight mux bytes untouched; the client picks bit 0 later.
    ASSERT_EQ(ai_enc_wire::decode_stream_state(
                  stream_state_answer({1, 0, 3, 2, 0, 0, 0, 0xFF}).data(), 12, muxes),
              board_answer::ok);
    EXPECT_EQ(hex(Bytes(muxes, muxes + 8)), "01 00 03 02 00 00 00 FF");

    uint8_t index = 0;
    std::string name;
    ASSERT_EQ(ai_enc_wire::decode_model_name(model_answer(9, std::string(30, 'N')).data(), 35,
                                             &index, &name),
              board_answer::ok);
    EXPECT_EQ(index, 9);
    EXPECT_EQ(name, std::string(30, 'N'));
    // An embedded zero ends the name, so only "ab" is taken.
    ASSERT_EQ(ai_enc_wire::decode_model_name(model_answer(1, std::string("ab\0cd", 5)).data(), 35,
                                             &index, &name),
              board_answer::ok);
    EXPECT_EQ(name, "ab");

    class_dtat_t c;
    const std::string fifty(50, 'c');
    // Index 200 and the full 50-byte name with no terminator both decode. A checked byte of 7
    // reads as 1, and 9 tenths as 90 percent.
    ASSERT_EQ(ai_enc_wire::decode_class(class_answer(200, 7, 30, 9, fifty).data(), 60, &c),
              board_answer::ok);
    EXPECT_EQ(c.class_index, 200);
    EXPECT_EQ(c.is_checked, 1);
    EXPECT_EQ(c.qaulity, 30);
    EXPECT_EQ(c.confidence, 90);
    EXPECT_EQ(c.class_name, QString::fromStdString(fifty));

    ai_enc_params p;
    const Bytes full = params_answer();
    Bytes named = full;
    // A 30-byte name filling the field to the end of the answer, re-checksummed, is read in full
    // without a terminator.
    memset(named.data() + 35, 'M', 30);
    named = with_checksum(named);
    ASSERT_EQ(ai_enc_wire::decode_params(named.data(), 65, &p), board_answer::ok);
    EXPECT_EQ(p.model_name, std::string(30, 'M'));
}

TEST(AnswerDecoders, BoardParametersClampedToTheControls) {
    ai_enc_params low; // every field 0
    // All-zero board values are raised to each control's minimum: quality 10, rates, bitrates,
    // periods and gutter values 1. Mux 0 is kept.
    const ai_enc_board_params lo = ai_enc_wire::params_to_caller(low);
    EXPECT_EQ(lo.mux, 0);
    EXPECT_EQ(lo.bg_par.bg_quality, 10);
    EXPECT_EQ(lo.fg_par.fg_quality, 10);
    EXPECT_EQ(lo.bg_par.bg_frame_rate, 1);
    EXPECT_EQ(lo.fg_par.fg_frame_rate, 1);
    EXPECT_EQ(lo.bg_par.bg_bitrate, 1u);
    EXPECT_EQ(lo.fg_par.fg_bitrate, 1u);
    EXPECT_EQ(lo.bg_par.send_bg_each_minute, 1);
    EXPECT_EQ(lo.bg_par.send_bg_duration_seconds, 1);
    EXPECT_EQ(lo.gen_par.gutter_buffer_bitrate, 1u);
    EXPECT_EQ(lo.gen_par.gutter_buffer_delay, 1u);

    ai_enc_params high;
    high.mux = 8;
    high.bg_quality = high.fg_quality = 255;
    high.bg_mode = 9;
    high.bg_frame_rate = high.fg_frame_rate = 255;
    high.bg_bitrate = high.fg_bitrate = 0xFFFFFFFFu;
    high.send_bg_each_minute = 255;
    high.send_bg_duration_seconds = 65535;
    high.track_fps = high.record_to_disk = high.enable_gutter_buffer = 2;
    high.gutter_buffer_bitrate = high.gutter_buffer_delay = 0xFFFFFFFFu;
    high.model_index = 5;
    const ai_enc_board_params hi = ai_enc_wire::params_to_caller(high);
    // Mux 8 is out of range and becomes -1, while 7 is kept (checked below). Other fields are
    // clamped to their maxima: bg mode 3, bg rate 30, fg rate 50, bitrates 5000, duration 1000,
    // gutter 10000, and on/off flags 1.
    EXPECT_EQ(hi.mux, -1);
    EXPECT_EQ(hi.bg_par.bg_quality, 100);
    EXPECT_EQ(hi.fg_par.fg_quality, 100);
    EXPECT_EQ(hi.bg_par.bg_mode, 3);
    EXPECT_EQ(hi.bg_par.bg_frame_rate, 30);
    EXPECT_EQ(hi.fg_par.fg_frame_rate, 50);
    EXPECT_EQ(hi.bg_par.bg_bitrate, 5000u);
    EXPECT_EQ(hi.fg_par.fg_bitrate, 5000u);
    EXPECT_EQ(hi.bg_par.send_bg_each_minute, 255);
    EXPECT_EQ(hi.bg_par.send_bg_duration_seconds, 1000);
    EXPECT_EQ(hi.gen_par.track_fps, 1);
    EXPECT_EQ(hi.gen_par.record, 1u);
    EXPECT_EQ(hi.gen_par.enable_gutter_buffer, 1);
    EXPECT_EQ(hi.gen_par.gutter_buffer_bitrate, 10000u);
    EXPECT_EQ(hi.gen_par.gutter_buffer_delay, 10000u);
    EXPECT_EQ(hi.class_par.model_index, 0u); // never taken from the board
    high.mux = 7;
    EXPECT_EQ(ai_enc_wire::params_to_caller(high).mux, 7);
}

// Covers parse_board_ip: accepted addresses come back host-order, and rejected ones leave the
// output untouched.
TEST(BoardAddress, OnlyDottedQuadsOfARealHost) {
    const struct {
        const char *text;
        bool ok;
        unsigned int ip;
    } rows[] = {
        {"10.0.0.1", true, 0x0A000001},
        {" 192.168.1.10 ", true, 0xC0A8010A},
        {"127.0.0.2", true, 0x7F000002},
        {"0.0.0.0", false, 0},
        {"255.255.255.255", false, 0},
        {"", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"256.1.1.1", false, 0},
        {"0x7f.0.0.1", false, 0},
        {"localhost", false, 0},
        {"board-1.local", false, 0},
    };
    for (const auto &r : rows) {
        // 0xDEAD marks "not written", so a rejected text that still stores into ip would fail the
        // check.
        unsigned int ip = 0xDEAD;
        EXPECT_EQ(parse_board_ip(QString::fromLatin1(r.text), &ip), r.ok) << r.text;
        EXPECT_EQ(ip, r.ok ? r.ip : 0xDEADu) << r.text;
    }
    // board_ip_text turns a host-order address back into dotted form.
    EXPECT_EQ(board_ip_text(0xC0A8010A), "192.168.1.10");
}

// ---------------------------------------------------------------------------------------------
// Transport

TEST(AnswerMatch, ByteOneOrByteFiveOfWhatWasKept) {
    // An answer matches when byte 0 is 0xA5 and either byte 1 or a kept byte 5 equals the id
    // modulo 256. Acknowledgements carry 0xFF in byte 1, which is why id 255 matches any of them.
    // A single byte never matches.
    const Bytes ack43 = ack(0xBB, 0x2B);
    const Bytes ack59 = ack(0xBB, 0x3B);
    const struct {
        const char *what;
        Bytes msg;
        int kept;
        int id;
        bool match;
    } rows[] = {
        {"ack naming 43", ack43, 6, 43, true},
        {"ack naming 59", ack59, 6, 43, false},
        {"ack by number", ack59, 6, 255, true},
        {"byte 5 not kept", ack43, 5, 43, false},
        {"id modulo 256", ack43, 6, 43 + 256, true},
        {"answer by number", {0xA5, 0x2B}, 2, 43, true},
        {"one byte", {0xA5}, 1, 0xA5, false},
        {"bad sync", {0x5A, 0x2B, 0, 0, 0, 0x2B}, 6, 43, false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(cmdmsg_answer_matches(r.msg.data(), r.kept, r.id), r.match) << r.what;
}

// Each test gets a loopback peer standing in for the board and a transport created for that peer's
// port, torn down afterwards.
class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(board.bound);
        sys = init_control_remote(board.port);
        ASSERT_NE(sys, nullptr);
    }
    void TearDown() override { term_control_remote(sys); }

    // Sends a start command and returns where it came from (the transport's socket).
    sockaddr_in command() {
        // The start command on mux 0: six bytes whose byte 1 is 43, the id the waits below look
        // for.
        const Bytes cmd = ai_enc_wire::encode_start_stop_stream(0, 1);
        // The return is the number of bytes sent. The peer then sees exactly the command, and its
        // source address is where answers must go.
        EXPECT_EQ(send_command(sys, cmd.data(), (int)cmd.size(), kLoopback, 0), 6);
        sockaddr_in from = {};
        EXPECT_EQ(board.receive(1000, &from), cmd);
        return from;
    }
    // One wait for id with a buffer of `size`; the bytes kept.
    Bytes wait(int id, int size, int *rc) {
        // Filled with 0xEE so that bytes the wait did not write stay visible.
        Bytes buf((size_t)size, 0xEE);
        int got = -1;
        *rc = wait_response(sys, buf.data(), size, 1000, id, &got);
        // The buffer is cut to the count the wait reported, which becomes empty on failure.
        buf.resize(got > 0 ? (size_t)got : 0);
        return buf;
    }

    Peer board;
    ControlInit_t *sys = nullptr;
};

// Checks the state a fresh transport starts with, and the inputs that send_command and
// wait_response turn away.
TEST_F(TransportTest, StateAsMadeAndRefusals) {
    EXPECT_EQ(sys->eth_port, board.port);
    EXPECT_EQ(sys->inp_buff_size, 4096);
    EXPECT_EQ(sys->uart_baudrate, 115200);
    EXPECT_EQ(sys->control_task_finish, 0);
    EXPECT_NE(sys->inp_buff, nullptr);
    // Termination with no transport is accepted without effect.
    term_control_remote(nullptr);

    const Bytes biggest(32768, 1), too_big(32769, 1);
    // No transport, a zero length, or more than 32768 bytes is refused with -1, and nothing
    // reaches the peer.
    EXPECT_EQ(send_command(nullptr, biggest.data(), 6, kLoopback, 0), -1);
    EXPECT_EQ(send_command(sys, biggest.data(), 0, kLoopback, 0), -1);
    EXPECT_EQ(send_command(sys, too_big.data(), (int)too_big.size(), kLoopback, 0), -1);
    EXPECT_TRUE(board.receive(100).empty()) << "a message longer than a datagram went out";
    // 32768 bytes, the datagram limit, goes out whole.
    EXPECT_EQ(send_command(sys, biggest.data(), (int)biggest.size(), kLoopback, 0), 32768);
    EXPECT_EQ(board.receive(1000).size(), 32768u);
    int got = 1;
    // Without a transport the wait fails and still sets the received count to 0.
    EXPECT_EQ(wait_response(nullptr, nullptr, 6, 0, 3, &got), -1);
    EXPECT_EQ(got, 0);
}

TEST_F(TransportTest, AcknowledgementNamingTheCommandAccepted) {
    const sockaddr_in to = command();
    board.send(to, ack(0xBB, 0x2B));
    int rc = -1;
    // A seven-byte buffer receives the six-byte acknowledgement; only the six received bytes are
    // compared.
    EXPECT_EQ(hex(wait(43, 7, &rc)), hex(ack(0xBB, 0x2B)));
    EXPECT_EQ(rc, 0);
}

TEST_F(TransportTest, LongDatagramCutAndTheRestOfTheBufferCleared) {
    const sockaddr_in to = command();
    Bytes long_answer = ack(0xBB, 0x2B);
    long_answer.insert(long_answer.end(), {9, 9, 9, 9});
    board.send(to, long_answer);
    // A 12-byte buffer is passed with size 6, so any write past six bytes would change byte 6.
    Bytes buf(12, 0xEE);
    int got = 0;
    // The 10-byte datagram is cut to the 6 bytes asked for, and the count reports 6.
    ASSERT_EQ(wait_response(sys, buf.data(), 6, 1000, 43, &got), 0);
    EXPECT_EQ(got, 6);
    EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + 6)), hex(ack(0xBB, 0x2B)));
    EXPECT_EQ(buf[6], 0xEE) << "written past the size given";

    // The next command's source address is the same socket, so the reply goes to it directly.
    board.send(command(), ack(0xBB, 0x2B));
    Bytes big(12, 0xEE);
    ASSERT_EQ(wait_response(sys, big.data(), 12, 1000, 43, &got), 0);
    EXPECT_EQ(got, 6);
    // When the answer is shorter than the buffer, the bytes after it are zeroed rather than left
    // as they were.
    EXPECT_EQ(hex(Bytes(big.begin() + 6, big.end())), "00 00 00 00 00 00");
}

// Answers the wait does not take each cost an attempt and a 100 ms pause; the right one after
// them is still taken.
TEST_F(TransportTest, RejectedAnswersRetriedThenTheRightOneTaken) {
    const struct {
        const char *what;
        Bytes wrong;
    } rows[] = {
        {"ack naming another command", ack(0xBB, 0x3B)},
        {"bad sync", {0x5A, 0x2B, 0, 2, 0, 1}},
        // Byte 5 of an earlier answer (0x2B) must not count for a 5-byte datagram.
        {"five bytes", {0xA5, 0xFF, 0, 2, 0xBB}},
        {"empty", {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const sockaddr_in to = command();
        board.send(to, r.wrong);
        const Bytes right = ack(0xBB, 0x2B);
        board.send(to, right);
        // Each rejected datagram costs a pause of about 100 ms, so taking the right answer needs
        // at least 90 ms but well under the 1000 ms time-out.
        const auto t0 = Clock::now();
        int rc = -1;
        EXPECT_EQ(hex(wait(43, 7, &rc)), hex(right));
        EXPECT_EQ(rc, 0);
        EXPECT_GE(ms_since(t0), 90);
        EXPECT_LT(ms_since(t0), 1000);
    }
}

TEST_F(TransportTest, LateAnswerDrainedBeforeTheNextCommand) {
    const sockaddr_in to = command();
    // These match id 43 by byte 1, so they would be taken if they were still queued when the next
    // wait starts.
    const Bytes late = with_checksum({0xA5, 0x2B, 0, 2, 0xAA, 0xAA});
    board.send(to, late);
    board.send(to, late);
    // Gives both late datagrams time to arrive before the next command is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Sending drains what is already queued, so the two late answers are gone before the fresh one
    // arrives.
    command();
    const Bytes fresh = with_checksum({0xA5, 0x2B, 0, 2, 0x01, 0x02});
    board.send(to, fresh);
    int rc = -1;
    EXPECT_EQ(hex(wait(43, 6, &rc)), hex(fresh));
    EXPECT_EQ(rc, 0);
}

TEST_F(TransportTest, OnlyTheCommandedAddressAnswers) {
    Peer foreign("127.0.0.2");
    ASSERT_TRUE(foreign.bound);
    const sockaddr_in to = command();
    foreign.send(to, ack(0xBB, 0x2B));
    foreign.send(to, ack(0xBB, 0x2B));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A seven-byte acknowledgement naming 43 in byte 5, sent from the commanded address.
    const Bytes right = with_checksum({0xA5, 0xFF, 0, 3, 0xBB, 0x2B, 0x42});
    board.send(to, right);
    const auto t0 = Clock::now();
    int rc = -1;
    EXPECT_EQ(hex(wait(43, 7, &rc)), hex(right));
    EXPECT_EQ(rc, 0);
    // Another sender's datagrams do not use up the board's attempts.
    EXPECT_LT(ms_since(t0), 90);

    // With only a foreign answer the wait gives up like with none; checked with an abort.
    command();
    foreign.send(to, ack(0xBB, 0x2B));
    // The foreign datagram is ignored and never ends the wait, so the wait runs until the abort at
    // 300 ms.
    std::thread aborter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        abort_control_remote(sys);
    });
    const auto t1 = Clock::now();
    wait(43, 7, &rc);
    aborter.join();
    EXPECT_EQ(rc, -1);
    // The wait lasted until the abort, showing that the foreign datagram did not count as an
    // answer.
    EXPECT_GE(ms_since(t1), 250);
}

TEST_F(TransportTest, AbortEndsAWaitPromptlyAndStopsSending) {
    command();
    std::thread aborter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        abort_control_remote(sys);
    });
    const auto t0 = Clock::now();
    int rc = 0;
    wait(43, 7, &rc);
    aborter.join();
    EXPECT_EQ(rc, -1);
    // The abort at 150 ms ends the wait well before the five-attempt limit, which takes over 5 s
    // when no answer comes.
    EXPECT_LT(ms_since(t0), 600);
    const Bytes cmd = ai_enc_wire::encode_get_stream_state();
    // After an abort, sending is refused and nothing reaches the peer.
    EXPECT_EQ(send_command(sys, cmd.data(), 4, kLoopback, 0), -1);
    EXPECT_TRUE(board.receive(100).empty());
}

TEST_F(TransportTest, NoAnswerGivesUpAfterFiveAttempts) {
    command();
    const auto t0 = Clock::now();
    int rc = 0;
    wait(43, 7, &rc);
    const int took = ms_since(t0);
    EXPECT_EQ(rc, -1);
    // Five attempts, each waiting out the 1000 ms time-out, plus pauses between them, fall between
    // 5300 and 7000 ms.
    EXPECT_GE(took, 5300);
    EXPECT_LT(took, 7000);
}

TEST_F(TransportTest, GarbageFromTheBoardEndsEachAttempt) {
    const sockaddr_in to = command();
    // Five datagrams of garbage from the board address use up all five attempts.
    for (int i = 0; i < 5; i++)
        board.send(to, Bytes{0x01, 0x02, 0x03});
    const auto t0 = Clock::now();
    int rc = 0;
    wait(43, 7, &rc);
    EXPECT_EQ(rc, -1);
    // Each garbage datagram ends its attempt at once, so only the pauses add up.
    EXPECT_LT(ms_since(t0), 1500); // five pauses, no full time-outs
}

// ---------------------------------------------------------------------------------------------
// The client against a scripted board

// A board on 127.0.0.1 whose thread answers each command with what the script returns for it
// and records the commands.
class ScriptedBoard {
  public:
    using Script = std::function<std::vector<Bytes>(const Bytes &)>;
    // The thread polls in 20 ms slices so that it sees stop_ soon after the destructor sets it.
    // Empty datagrams are skipped and never reach the script.
    explicit ScriptedBoard(Script script) : script_(std::move(script)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                sockaddr_in from = {};
                const Bytes cmd = peer_.receive(20, &from);
                if (cmd.empty())
                    continue;
                std::vector<Bytes> answers;
                {
                    // The command is recorded and the script run under one lock, so set_script
                    // swaps scripts only between commands.
                    std::lock_guard<std::mutex> g(lock_);
                    commands_.push_back(cmd);
                    answers = script_(cmd);
                }
                // Answers go back to the command's source address, in the order the script lists
                // them. An empty list keeps the board silent.
                for (const Bytes &a : answers)
                    peer_.send(from, a);
            }
        });
    }
    ~ScriptedBoard() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return peer_.port; }
    std::vector<Bytes> commands() {
        std::lock_guard<std::mutex> g(lock_);
        return commands_;
    }
    // Replaces the script for later commands; commands already recorded stay in the list.
    void set_script(Script script) {
        std::lock_guard<std::mutex> g(lock_);
        script_ = std::move(script);
    }
    // A network record whose command port is this board's port, with the other fields left at
    // their defaults.
    board_net_t net() const {
        board_net_t n;
        n.cmd_port = port();
        return n;
    }

  private:
    Peer peer_;
    Script script_;
    std::mutex lock_;
    std::vector<Bytes> commands_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The sub-command of an extension command, or -1.
int sub_command(const Bytes &cmd) {
    // For extension command 3, the sub-command is bytes 4-5 read low byte first; for any other
    // command, or under six bytes, it is -1.
    return cmd.size() >= 6 && cmd[1] == 3 ? cmd[4] | cmd[5] << 8 : -1;
}

// Answers every command with an acknowledgement carrying `code`.
ScriptedBoard::Script acknowledging(uint8_t code) {
    // Names the received command number in the acknowledgement, so every command gets an answer
    // that matches it.
    return [code](const Bytes &cmd) -> std::vector<Bytes> { return {ack(code, cmd[1])}; };
}

class ClientTest : public ::testing::Test {
  protected:
    // Replaces both the board and the client, so each row of a table test starts with an empty
    // command record. The client must accept loopback as its board address.
    void start(ScriptedBoard::Script script) {
        board = std::make_unique<ScriptedBoard>(std::move(script));
        api = std::make_unique<Ai_encoder_api>(board->net());
        ASSERT_TRUE(api->setBoard_ip(kLoopback));
    }
    std::unique_ptr<ScriptedBoard> board;
    std::unique_ptr<Ai_encoder_api> api;
};

TEST_F(ClientTest, AcknowledgedCommandsGiveZeroRefusedTheByteCountDamagedMinusOne) {
    const struct {
        const char *what;
        uint8_t code;
        bool damage;
        int want_stream, want_debug, want_update, want_params;
    } rows[] = {
        {"acknowledged", 0xBB, false, 0, 0, 0, 0},
        {"refused", 0xCC, false, 6, 8, 8, 65},
        {"bad checksum", 0xBB, true, -1, -1, -1, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const uint8_t code = r.code;
        const bool damage = r.damage;
        // Four commands in a row; with damage set, each acknowledgement is answered with one bit
        // of its checksum flipped.
        start([code, damage](const Bytes &cmd) -> std::vector<Bytes> {
            Bytes a = ack(code, cmd[1]);
            if (damage)
                a[2] ^= 1;
            return {a};
        });
        DebugCapture log;
        EXPECT_EQ(api->start_stop_stream(2, 1), r.want_stream);
        EXPECT_EQ(api->start_stop_debug(2, 1), r.want_debug);
        EXPECT_EQ(api->updateRegAndPolDefToStream(2, 1), r.want_update);
        EXPECT_EQ(api->set_ai_encode_params(0, {}, {}, {}, {}), r.want_params);
        // The damaged rows log the checksum line three times across the four calls.
        EXPECT_EQ(log.lines().filter("worng checksum").size(), damage ? 3 : 0);
        const std::vector<Bytes> cmds = board->commands();
        // Each of the four calls sends exactly one command, whatever the answer was.
        ASSERT_EQ(cmds.size(), 4u);
        EXPECT_EQ(hex(cmds[0]), hex(ai_enc_wire::encode_start_stop_stream(2, 1)));
        EXPECT_EQ(hex(cmds[1]), hex(ai_enc_wire::encode_debug(2, 1)));
        EXPECT_EQ(hex(cmds[2]), hex(ai_enc_wire::encode_update_regions(2, 1)));
        EXPECT_EQ(sub_command(cmds[3]), RCX_SET_AI_ENCODER_PARAMS);
    }
}

TEST_F(ClientTest, NoDestinationSendsNothing) {
    start(acknowledging(0xBB));
    // Broadcast is rejected, and the previous address is cleared to 0. The calls below then fail
    // without sending anything.
    EXPECT_FALSE(api->setBoard_ip(0xFFFFFFFFu));
    EXPECT_EQ(api->board_ip(), 0u);
    EXPECT_EQ(api->start_stop_stream(0, 1), -1);
    EXPECT_EQ(api->get_streaming_state(0), -1);
    EXPECT_TRUE(api->get_model_list().isEmpty());
    ai_enc_board_params p;
    EXPECT_FALSE(api->get_ai_encode_params(&p));
    // After term_sys, setting an address again is not enough to send; init_sys must run first.
    api->term_sys();
    ASSERT_TRUE(api->setBoard_ip(kLoopback));
    EXPECT_EQ(api->start_stop_stream(0, 1), -1);
    EXPECT_EQ(api->init_sys(), 0);
    EXPECT_EQ(api->start_stop_stream(0, 1), 0);
    // Only the command sent after init_sys reached the board.
    EXPECT_EQ(board->commands().size(), 1u);
}

TEST_F(ClientTest, StreamStateIsBitZeroOfTheMuxByte) {
    start([](const Bytes &cmd) -> std::vector<Bytes> {
        // Only stream-state commands (59) get an answer; anything else would time out.
        if (cmd[1] != 59)
            return {};
        return {stream_state_answer({1, 0, 3, 2, 0, 0, 0, 0xFF})};
    });
    // Bit 0 of {1, 0, 3, 2, 0, 0, 0, 0xFF} gives 1, 0, 1, 0, 0, 0, 0, 1.
    const int want[] = {1, 0, 1, 0, 0, 0, 0, 1};
    for (int mux = 0; mux < 8; mux++)
        EXPECT_EQ(api->get_streaming_state(mux), want[mux]) << mux;
    // Mux outside 0..7 returns -1 without sending, which is why eight calls yield eight commands.
    EXPECT_EQ(api->get_streaming_state(8), -1);
    EXPECT_EQ(api->get_streaming_state(-1), -1);
    EXPECT_EQ(board->commands().size(), 8u);
    EXPECT_EQ(hex(board->commands()[0]), "A5 3B E0 00");

    // A damaged answer gives -1.
    board->set_script([](const Bytes &) -> std::vector<Bytes> {
        Bytes a = stream_state_answer({1, 1, 1, 1, 1, 1, 1, 1});
        a[2] ^= 1;
        return {a};
    });
    EXPECT_EQ(api->get_streaming_state(0), -1);
    board->set_script([](const Bytes &) -> std::vector<Bytes> { return {ack(0xCC, 59)}; });
    // A refusal returns the size of the refused command, 4 bytes for the stream-state query.
    EXPECT_EQ(api->get_streaming_state(0), 4);
}

TEST_F(ClientTest, ModelListEndsAtRefusalOrDamageAndAtIndex255) {
    start([](const Bytes &cmd) -> std::vector<Bytes> {
        const uint8_t index = cmd[4];
        if (index == 0)
            return {model_answer(0, "people")};
        if (index == 1)
            return {model_answer(1, std::string(30, 'V'))};
        // Index 2 is refused, so the list holds indexes 0 and 1, and the refusal ends it after
        // three commands.
        return {ack(0xCC, 80)};
    });
    const ai_enc_model_list_t models = api->get_model_list();
    ASSERT_EQ(models.size(), 2);
    EXPECT_EQ(models[0], qMakePair(0, QString("people")));
    EXPECT_EQ(models[1], qMakePair(1, QString(30, 'V')));
    const std::vector<Bytes> cmds = board->commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(hex(cmds[2]), hex(ai_enc_wire::encode_get_model_name(2)));

    // A damaged answer at index 1 ends the list as a refusal does, keeping only index 0.
    board->set_script([](const Bytes &cmd) -> std::vector<Bytes> {
        Bytes a = model_answer(cmd[4], "m");
        if (cmd[4] == 1)
            a[2] ^= 1;
        return {a};
    });
    EXPECT_EQ(api->get_model_list().size(), 1);

    // A board that never ends its list: index 255 is the last one asked.
    board->set_script(
        [](const Bytes &cmd) -> std::vector<Bytes> { return {model_answer(cmd[4], "m")}; });
    // Indexes 0..255 all answer, and the list stops after 255: 256 entries.
    const ai_enc_model_list_t all = api->get_model_list();
    ASSERT_EQ(all.size(), 256);
    EXPECT_EQ(all.last().first, 255);
    EXPECT_EQ(hex(board->commands().back()), hex(ai_enc_wire::encode_get_model_name(255)));
}

TEST_F(ClientTest, ClassListFromIndexOneWithConfidenceInPercent) {
    start([](const Bytes &cmd) -> std::vector<Bytes> {
        // cmd[7] is the class index of the get-class command; byte 6 carries the model.
        if (sub_command(cmd) != RCX_GET_AI_ENCODER_CLASS_NAME_BY_INDEX)
            return {};
        if (cmd[7] == 1)
            return {class_answer(1, 1, 60, 7, "person")};
        if (cmd[7] == 2)
            return {class_answer(2, 0, 30, 4, std::string(50, 'k'))};
        return {ack(0xCC, 3)};
    });
    const ai_enc_class_list_t classes = api->get_class_list(4);
    ASSERT_EQ(classes.size(), 2);
    EXPECT_EQ(classes[0].class_index, 1);
    EXPECT_EQ(classes[0].is_checked, 1);
    EXPECT_EQ(classes[0].qaulity, 60);
    EXPECT_EQ(classes[0].confidence, 70);
    EXPECT_EQ(classes[0].class_name, "person");
    EXPECT_EQ(classes[1].class_name, QString(50, 'k'));
    const std::vector<Bytes> cmds = board->commands();
    ASSERT_EQ(cmds.size(), 3u);
    // The class list starts at index 1 for the model asked, here 4.
    EXPECT_EQ(hex(cmds[0]), hex(ai_enc_wire::encode_get_class(4, 1)));

    board->set_script([](const Bytes &cmd) -> std::vector<Bytes> {
        return {class_answer(cmd[7], 0, 50, 5, "c")};
    });
    // A board that never refuses yields indexes 1..255, that is 255 entries.
    const ai_enc_class_list_t all = api->get_class_list(0);
    ASSERT_EQ(all.size(), 255);
    EXPECT_EQ(all.last().class_index, 255);
}

TEST_F(ClientTest, ClassSettingsSentInTenthsEveryOneEvenAfterARefusal) {
    start(
        [](const Bytes &cmd) -> std::vector<Bytes> { return {ack(cmd[7] == 2 ? 0xCC : 0xBB, 3)}; });
    ai_enc_class_list_t list;
    class_dtat_t c;
    c.class_index = 1;
    c.is_checked = 1;
    c.qaulity = 80;
    c.confidence = 75;
    list << c;
    c.class_index = 2;
    c.confidence = 100;
    list << c;
    c.class_index = 3;
    c.confidence = 10;
    list << c;
    // Every class is sent. The result is 12, the size of the set-class command, because one of
    // them was refused.
    EXPECT_EQ(api->set_class_list(list, 6, 2), 12);
    const std::vector<Bytes> cmds = board->commands();
    ASSERT_EQ(cmds.size(), 3u);
    // Percent becomes tenths: 75 goes out as 7, 100 as 10 and 10 as 1. The last argument is the
    // value passed to set_class_list.
    EXPECT_EQ(hex(cmds[0]), hex(ai_enc_wire::encode_set_class(6, 1, 1, 80, 7, 2)));
    EXPECT_EQ(cmds[1][10], 10);
    EXPECT_EQ(cmds[2][10], 1);
    board->set_script(acknowledging(0xBB));
    EXPECT_EQ(api->set_class_list(list, 6, 2), 0);
}

TEST_F(ClientTest, ParametersReadOnlyFromAGoodRecord) {
    start([](const Bytes &cmd) -> std::vector<Bytes> {
        if (sub_command(cmd) == RCX_GET_AI_ENCODER_PARAMS)
            return {params_answer()};
        return {};
    });
    ai_enc_board_params p;
    // Set before the call to show that a successful read writes model index 0 over it.
    p.class_par.model_index = 77;
    ASSERT_TRUE(api->get_ai_encode_params(&p));
    EXPECT_EQ(hex(board->commands()[0]), "A5 03 B6 02 0B 01");
    EXPECT_EQ(p.mux, 3);
    EXPECT_EQ(p.class_par.model_name, "people");
    EXPECT_EQ(p.bg_par.bg_quality, 60);
    EXPECT_EQ(p.bg_par.bg_mode, 2);
    EXPECT_EQ(p.bg_par.bg_frame_rate, 25);
    EXPECT_EQ(p.bg_par.bg_bitrate, 4000u);
    EXPECT_EQ(p.bg_par.send_bg_each_minute, 5);
    EXPECT_EQ(p.bg_par.send_bg_duration_seconds, 20);
    EXPECT_EQ(p.fg_par.fg_quality, 70);
    EXPECT_EQ(p.fg_par.fg_frame_rate, 30);
    EXPECT_EQ(p.fg_par.fg_bitrate, 300u);
    EXPECT_EQ(p.gen_par.track_fps, 1);
    EXPECT_EQ(p.gen_par.record, 1u);
    EXPECT_EQ(p.gen_par.enable_gutter_buffer, 1);
    EXPECT_EQ(p.gen_par.gutter_buffer_bitrate, 800u);
    EXPECT_EQ(p.gen_par.gutter_buffer_delay, 1500u);
    EXPECT_EQ(p.class_par.model_index, 0u);

    const Bytes good = params_answer();
    const struct {
        const char *what;
        Bytes answer;
    } bad[] = {
        {"acknowledgement", ack(0xBB, 3)},
        {"short", with_checksum(Bytes(good.begin(), good.end() - 1))},
        {"bad checksum",
         [] {
             Bytes a = params_answer();
             a[2] ^= 1;
             return a;
         }()},
    };
    // An acknowledgement, a short record, or a bad checksum all fail the read and leave the output
    // untouched, mux 42 included.
    for (const auto &b : bad) {
        const Bytes answer = b.answer;
        board->set_script([answer](const Bytes &) -> std::vector<Bytes> { return {answer}; });
        ai_enc_board_params untouched;
        untouched.mux = 42;
        EXPECT_FALSE(api->get_ai_encode_params(&untouched)) << b.what;
        EXPECT_EQ(untouched.mux, 42) << b.what;
    }
}

TEST_F(ClientTest, StillsSentWhenThePathFitsAndSucceedOnlyWhenAcknowledged) {
    start(acknowledging(0xBB));
    DebugCapture log;
    // "/" plus 510 bytes is 511 bytes, the longest path that fits with its terminator.
    const QString fits = "/" + QString(510, 'd');
    // AVG_STILLS goes out as still kind 1 in the encoded command.
    EXPECT_EQ(api->save_still(AVG_STILLS, fits, 100), 0);
    ASSERT_EQ(board->commands().size(), 1u);
    EXPECT_EQ(hex(board->commands()[0]),
              hex(ai_enc_wire::encode_save_stills(1, 100, fits.toStdString())));
    EXPECT_TRUE(log.lines().filter("ret(0)").size() == 1);

    // One more byte makes 512: refused with -1 before anything is sent.
    EXPECT_EQ(api->save_still(AVG_STILLS, fits + "d", 100), -1);
    EXPECT_EQ(board->commands().size(), 1u) << "a 512-byte path went out";
    // Two bytes per character: 256 of them are 512 bytes.
    EXPECT_EQ(api->save_still(AVG_STILLS, QString(256, QChar(0x00E9)), 100), -1);
    EXPECT_EQ(board->commands().size(), 1u);
    EXPECT_EQ(log.lines().filter("errorrrr").size(), 2);
    EXPECT_EQ(log.lines().filter("ret(-1)").size(), 2);

    board->set_script(acknowledging(0xCC));
    // A refused still returns the command size, 523.
    EXPECT_EQ(api->save_still(AVG_STILLS, "/tmp", 100), 523);
}

TEST_F(ClientTest, RegionsThenPolygonsThenUpdate) {
    start(acknowledging(0xBB));
    std::vector<ai_enc_region_t> regions(2);
    regions[0].region_id = 11;
    regions[0].classes = {{1, 50, 70}};
    regions[1].region_id = 12;
    regions[1].classes = {{2, 60, 80}, {3, 70, 90}};
    std::vector<ai_enc_polygon_t> polygons(2);
    polygons[0] = {21, 11, {{0, 0}, {10, 0}, {10, 10}, {0, 0}}};
    polygons[1] = {22, 12, {{5, 5}, {6, 6}, {7, 5}, {5, 5}}};
    EXPECT_EQ(api->setRegDefToStream(regions), 0);
    EXPECT_EQ(api->setPlygonsToStream(polygons), 0);
    EXPECT_EQ(api->updateRegAndPolDefToStream(0, 1), 0);
    // An empty region list returns 0 and sends nothing, so five commands were recorded in all.
    EXPECT_EQ(api->setRegDefToStream({}), 0);
    const std::vector<Bytes> cmds = board->commands();
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(hex(cmds[0]), hex(ai_enc_wire::encode_set_region(regions[0], true, false)));
    // The first region has only the first flag set and the last region only the last flag.
    EXPECT_EQ(hex(cmds[1]), hex(ai_enc_wire::encode_set_region(regions[1], false, true)));
    EXPECT_EQ(hex(cmds[2]), hex(ai_enc_wire::encode_set_polygon(polygons[0], false)));
    // Only the final polygon carries the last flag.
    EXPECT_EQ(hex(cmds[3]), hex(ai_enc_wire::encode_set_polygon(polygons[1], true)));
    EXPECT_EQ(hex(cmds[4]), hex(ai_enc_wire::encode_update_regions(0, 1)));

    // A single region is first and last; a refused one does not stop the next.
    board->set_script([](const Bytes &cmd) -> std::vector<Bytes> {
        // cmd[6] is the low byte of the region id, so region 11 is refused.
        return {ack(cmd[6] == 11 ? 0xCC : 0xBB, 3)};
    });
    DebugCapture log;
    // Region 11 with one class is 12 + 12 = 24 bytes, which is the result. Region 12 is still
    // sent, making seven commands.
    EXPECT_EQ(api->setRegDefToStream(regions), 24);
    EXPECT_EQ(board->commands().size(), 7u);
    EXPECT_EQ(log.lines().filter("ret(24)").size(), 1);
    EXPECT_EQ(log.lines().filter("ret(0)").size(), 1);
    EXPECT_EQ(api->setRegDefToStream({regions[1]}), 0);
    const Bytes single = board->commands().back();
    // One region is both first and last, so bytes 10-11 read "01 01".
    EXPECT_EQ(hex(Bytes(single.begin() + 10, single.begin() + 12)), "01 01");
}

TEST(Reachability, TcpConnectToTheRecordsPort) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(listener, (sockaddr *)&a, &len);
    board_net_t net;
    // Only the TCP port matters for the reachability test; the board answers by accepting the
    // connection.
    net.tcp_port = ntohs(a.sin_port);
    Ai_encoder_api api(net);
    EXPECT_TRUE(api.board_reachable(kLoopback));
    // 0 and broadcast are reported unreachable without needing a listener.
    EXPECT_FALSE(api.board_reachable(0));
    EXPECT_FALSE(api.board_reachable(0xFFFFFFFFu));
    close(listener);

    const auto t0 = Clock::now();
    // With the listener closed, the connection is refused at once, so the answer comes well inside
    // a second.
    EXPECT_FALSE(api.board_reachable(kLoopback)); // refused at once
    EXPECT_LT(ms_since(t0), 1000);
}

// ---------------------------------------------------------------------------------------------
// The worker thread

// Runs the event loop until done() or timeout_ms.
template <typename F> bool spin_until(F done, int timeout_ms) {
    // Polls done() between short event-loop passes, so queued signals reach receivers on this
    // thread. Returns false once timeout_ms passes.
    const auto t0 = Clock::now();
    while (!done()) {
        if (ms_since(t0) > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(ClientTest, RequestsRunInOrderAndResultsArriveOnTheOwnersThread) {
    start([](const Bytes &cmd) -> std::vector<Bytes> {
        if (cmd[1] == 59)
            return {stream_state_answer({0, 1, 0, 0, 0, 0, 0, 0})};
        if (cmd[1] == 80)
            return {cmd[4] == 0 ? model_answer(0, "people") : ack(0xCC, 80)};
        if (sub_command(cmd) == RCX_GET_AI_ENCODER_PARAMS)
            return {params_answer()};
        if (sub_command(cmd) == RCX_GET_AI_ENCODER_CLASS_NAME_BY_INDEX)
            return {cmd[7] == 1 ? class_answer(1, 1, 50, 5, "person") : ack(0xCC, 3)};
        return {ack(0xBB, cmd[1])};
    });
    // The receiver lives on the test thread. Each result checks that it arrived there, since
    // queued connections deliver on the receiver's thread.
    QObject receiver;
    std::vector<std::string> seen;
    bool off_thread = false;
    auto note = [&](const std::string &what) {
        seen.push_back(what);
        off_thread |= QThread::currentThread() != receiver.thread();
    };
    QObject::connect(api.get(), &Ai_encoder_api::start_stop_stream_done, &receiver,
                     [&](int mux, int op, int r) {
                         note("stream " + std::to_string(mux) + "/" + std::to_string(op) + "=" +
                              std::to_string(r));
                     });
    QObject::connect(api.get(), &Ai_encoder_api::model_list_ready, &receiver,
                     [&](ai_enc_model_list_t m) { note("models " + std::to_string(m.size())); });
    QObject::connect(api.get(), &Ai_encoder_api::ai_encode_params_ready, &receiver,
                     [&](bool read, ai_enc_board_params p) {
                         note(std::string("params ") + (read ? "read " : "unread ") +
                              p.class_par.model_name.toStdString());
                     });
    QObject::connect(api.get(), &Ai_encoder_api::class_list_ready, &receiver,
                     [&](unsigned int model, ai_enc_class_list_t c) {
                         note("classes " + std::to_string(model) + ":" + std::to_string(c.size()));
                     });
    QObject::connect(api.get(), &Ai_encoder_api::streaming_state_ready, &receiver,
                     [&](int mux, int state) {
                         note("state " + std::to_string(mux) + "=" + std::to_string(state));
                     });
    QObject::connect(api.get(), &Ai_encoder_api::save_still_done, &receiver,
                     [&](int r) { note("stills " + std::to_string(r)); });
    QObject::connect(api.get(), &Ai_encoder_api::board_reachable_ready, &receiver,
                     [&](unsigned int, bool ok) { note(ok ? "reachable" : "unreachable"); });

    // Seven requests are queued at once. The results must come back in request order, one per
    // request.
    api->request_start_stop_stream(1, 1);
    api->request_model_list();
    api->request_ai_encode_params();
    api->request_class_list(2);
    api->request_streaming_state(1);
    api->request_save_still(1, "/tmp", 100);
    // Address 0 is never reachable, so the last result is "unreachable".
    api->request_board_reachable(0);
    ASSERT_TRUE(spin_until([&] { return seen.size() == 7; }, 5000));
    // Model list stops at the refused index 1 (one model). Class list for model 2 holds index 1
    // only. Mux 1 state is bit 0 of 1.
    const std::vector<std::string> want = {"stream 1/1=0", "models 1",  "params read people",
                                           "classes 2:1",  "state 1=1", "stills 0",
                                           "unreachable"};
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(off_thread);
    EXPECT_EQ(api->pending_requests(), 0);
}

TEST_F(ClientTest, StatusRequestsDoNotPileUpBehindASlowBoard) {
    start([](const Bytes &) -> std::vector<Bytes> {
        // Each answer takes 300 ms, so requests queue behind the one in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return {stream_state_answer({1, 1, 0, 0, 0, 0, 0, 0})};
    });
    QObject receiver;
    std::vector<std::pair<int, int>> states;
    QObject::connect(api.get(), &Ai_encoder_api::streaming_state_ready, &receiver,
                     [&](int mux, int state) { states.emplace_back(mux, state); });
    for (int mux = 0; mux < 4; mux++)
        api->request_streaming_state(mux);
    // Four status requests leave at most two pending, so a newer status request replaces one still
    // waiting.
    EXPECT_LE(api->pending_requests(), 2);
    ASSERT_TRUE(spin_until([&] { return api->pending_requests() == 0; }, 5000));
    // Lets any remaining queued signals be delivered before counting results.
    spin_until([] { return false; }, 50);
    ASSERT_GE(states.size(), 1u);
    EXPECT_LE(states.size(), 2u);
    // The newest request, mux 3, is always answered; bit 0 of its byte 0 gives state 0.
    EXPECT_EQ(states.back(), std::make_pair(3, 0));
    // One command per delivered result, so replaced requests never reached the board.
    EXPECT_EQ(board->commands().size(), states.size());
}

TEST_F(ClientTest, DestroyedMidExchangeItEndsPromptly) {
    start([](const Bytes &) -> std::vector<Bytes> { return {}; }); // a silent board
    QObject receiver;
    int results = 0;
    QObject::connect(api.get(), &Ai_encoder_api::model_list_ready, &receiver, [&] { results++; });
    api->request_model_list();
    api->request_ai_encode_params();
    // Waits until the first exchange is under way and the board has seen its command.
    ASSERT_TRUE(spin_until([&] { return !board->commands().empty(); }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = Clock::now();
    // Destruction aborts the wait in progress, so it returns in well under the five-attempt limit.
    api.reset();
    EXPECT_LT(ms_since(t0), 500);
    spin_until([] { return false; }, 100);
    EXPECT_EQ(results, 0);
    // The queued parameters request is dropped, and the interrupted model list emits no result.
    EXPECT_EQ(board->commands().size(), 1u) << "a queued request ran after destruction began";
}

// ---------------------------------------------------------------------------------------------
// Discovery

TEST(Discovery, BoardsListedInOrderAndAgedOut) {
    board_net_t net;
    // Port 0 lets the listener pick a free port. Ageing starts at 300 ms and removes a board at
    // 600 ms.
    net.discovery_port = 0;
    net.discovery_ageing_start_ms = 300;
    net.discovery_max_age_ms = 600;
    Board_discovery discovery(net);
    ASSERT_TRUE(discovery.start());
    ASSERT_GT(discovery.port(), 0);
    Peer two("127.0.0.2"), three("127.0.0.3");
    ASSERT_TRUE(two.bound && three.bound);

    std::vector<unsigned int> boards;
    // Nothing heard yet, so there is no change to take.
    EXPECT_FALSE(discovery.take_changes(&boards));
    // .2 keeps announcing; .3 announces for a moment, after .2 was heard, then goes quiet.
    std::vector<unsigned int> seen_both, seen_last;
    const auto t0 = Clock::now();
    // The loop stops once a one-board list follows a two-board list, or after 4 s.
    while (ms_since(t0) < 4000 && seen_last.empty()) {
        two.send(discovery.port(), {'h', 'i'});
        if (ms_since(t0) > 100 && ms_since(t0) < 200)
            three.send(discovery.port(), {});
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // take_changes reports true only when the list differs from the last one taken.
        if (discovery.take_changes(&boards)) {
            if (boards.size() == 2)
                seen_both = boards;
            else if (!seen_both.empty() && boards.size() == 1)
                seen_last = boards;
        }
    }
    EXPECT_EQ(seen_both, (std::vector<unsigned int>{0x7F000002, 0x7F000003}));
    EXPECT_EQ(seen_last, (std::vector<unsigned int>{0x7F000002}));
    // .3 ages out no sooner than its maximum age after it went quiet, around 200 + 600 ms.
    EXPECT_GE(ms_since(t0), 700); // not before .3 got old
    EXPECT_FALSE(discovery.take_changes(&boards));

    const auto t1 = Clock::now();
    // Stopping returns promptly and resets the port to 0.
    discovery.stop();
    EXPECT_LT(ms_since(t1), 500);
    EXPECT_EQ(discovery.port(), 0);
}

TEST(Discovery, AtMost256Boards) {
    board_net_t net;
    net.discovery_port = 0;
    Board_discovery discovery(net);
    ASSERT_TRUE(discovery.start());
    for (int i = 0; i < 300; i++) {
        const std::string ip =
            "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        Peer p(ip.c_str());
        ASSERT_TRUE(p.bound) << ip;
        p.send(discovery.port(), {1});
    }
    // Wait until 256 are listed, then a little more for the rest to be read and left out.
    const auto t0 = Clock::now();
    // Waits up to 3 s for the list to reach the cap of 256.
    ASSERT_TRUE([&] {
        while (ms_since(t0) < 3000) {
            if (discovery.boards().size() >= 256)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }());
    // Gives the last 44 datagrams time to be read, so the size check shows they were left out and
    // not merely unread.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<unsigned int> boards = discovery.boards();
    ASSERT_EQ(boards.size(), 256u);
    EXPECT_EQ(boards.front(), 0x7F010001u);
    // 250 boards from 127.1.0.x plus 6 from 127.1.1.x make 256, ending at 127.1.1.6.
    EXPECT_EQ(boards.back(), 0x7F010106u); // the 256th sender: 127.1.1.6
}

} // namespace
