// The metadata time reader: the BER length and Local Set scan on tables of hand-made units, the
// reader task against a scripted engine table (its debug lines and its stop), and the KLV
// sender's Local Set mode written to a file, demuxed and scanned.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data4utc.h"
#include "debug_capture.h"
#include "qvtest.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Concatenates byte vectors. The left side is taken by value and extended, so a chain like k +
// ber(...) + body builds one new vector.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A BER length: short form for n == 0, else 0x80 | n and n bytes, most significant first.
Bytes ber(size_t len, int n = 0) {
    // The short form is a single byte and fits only lengths below 128. In long form, n bytes
    // follow, most significant first: ber(300, 2) gives 0x82 0x01 0x2C. With n above 8, the
    // leading bytes are written as zero rather than shifting past 64 bits.
    if (n == 0)
        return {(unsigned char)len};
    Bytes b{(unsigned char)(0x80 | n)};
    for (int i = n - 1; i >= 0; i--)
        b.push_back(i < 8 ? (unsigned char)(len >> (8 * i)) : 0);
    return b;
}

// Builds one Local Set item: a one-byte tag, the value's length in BER form n, then the value.
// item(2, stamp(t)) is 10 bytes: 02, 08 and eight time bytes.
Bytes item(unsigned char tag, const Bytes &value, int n = 0) {
    return Bytes{tag} + ber(value.size(), n) + value;
}

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

Bytes fill(size_t len) {
    return Bytes(len, 'x');
}

// Eight bytes, most significant first. This is the size klv_frame_time takes for tag 2, as the
// "tag 2 with 4 bytes" row shows.
Bytes stamp(unsigned long long us) {
    Bytes b;
    for (int i = 7; i >= 0; i--)
        b.push_back((unsigned char)(us >> (8 * i)));
    return b;
}

// The 16-byte key that every Local Set starts with, copied from kUasLocalSetKey.
Bytes key() {
    return Bytes(kUasLocalSetKey, kUasLocalSetKey + 16);
}

// A Local Set of the given items, its length in BER form n.
Bytes local_set(const std::vector<Bytes> &items, int n = 0, Bytes k = key()) {
    // The key parameter lets a row build a set under another key with the same layout.
    Bytes body;
    for (const Bytes &i : items)
        body = body + i;
    return k + ber(body.size(), n) + body;
}

// Drops bytes from the end to make truncated units. The declared lengths stay as they were, so the
// unit claims more than it holds.
Bytes cut(Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

// The two times differ only in their last byte, so a row that holds both shows which tag 2 item
// was read.
constexpr unsigned long long kT1 = 0x0005F1E2D3C4B5A6ull;
constexpr unsigned long long kT2 = 0x0005F1E2D3C4B5A7ull;

// key_get_len reads a BER length at *offset without passing size. It moves *offset past the length
// bytes and returns the length. A refused length returns -1 and leaves *offset alone. Four
// long-form bytes up to 0x7FFFFFFE are taken; 0x80000000 and any five-byte form are refused.
TEST(KeyGetLen, ReadsShortAndLongFormsWithinTheSize) {
    struct Case {
        Bytes bytes;
        int start;
        int len; // -1: refused, the offset stays at start
        int end;
    };
    const Case cases[] = {
        {{0x00}, 0, 0, 1},
        {{0x7F}, 0, 127, 1},
        {{0x81, 0x80}, 0, 128, 2},
        {{0x82, 0x01, 0x2C}, 0, 300, 3},
        {{0x83, 0x01, 0x02, 0x03}, 0, 0x010203, 4},
        {{0x84, 0x7F, 0xFF, 0xFF, 0xFE}, 0, 0x7FFFFFFE, 5},
        {{0xAA, 0x81, 0x10, 0xBB}, 1, 16, 3},       // from inside a buffer
        {{0x84, 0x80, 0x00, 0x00, 0x00}, 0, -1, 0}, // does not fit an int
        {{0x85, 0x00, 0x00, 0x00, 0x00, 0x01}, 0, -1, 0},
        {{0x82, 0x01}, 0, -1, 0}, // length bytes cut off
        {{0x05}, 1, -1, 1},       // nothing left
        {{}, 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes) + " from " + std::to_string(c.start));
        int offset = c.start;
        // For {0xAA, 0x81, 0x10, 0xBB} read from offset 1: 0x81 announces one length byte, 0x10
        // gives 16, and the offset ends at 3, just past the length.
        EXPECT_EQ(key_get_len(c.bytes.data(), &offset, (int)c.bytes.size()), c.len);
        EXPECT_EQ(offset, c.len < 0 ? c.start : c.end);
    }
}

// klv_frame_time accepts the unit only after the full key, reads the set length, then walks item
// by item to the first tag 2, which must hold eight bytes. Values are skipped, not searched. The
// walk is bounded by the unit: a cut unit whose declared set length reaches past the end still
// yields a tag 2 lying within it. An item running past the end, or one with five length bytes,
// stops the walk before a later tag 2.
TEST(KlvFrameTime, FindsTheFirstTag2InsideTheUnitOnly) {
    // other_key differs only in byte 15, so the key comparison must reach the key's last byte.
    Bytes other_key = key();
    other_key[15] = 0x01;
    struct Case {
        const char *name;
        Bytes unit;
        bool found;
        unsigned long long us;
    };
    const Case cases[] = {
        {"tag 2 alone", local_set({item(2, stamp(kT1))}), true, kT1},
        {"tag 2 after other items",
         local_set({item(3, text("M-7")), item(5, {0x12, 0x34}), item(65, {}), item(2, stamp(kT1)),
                    item(1, {0xAB, 0xCD})}),
         true, kT1},
        {"1-byte long lengths", local_set({item(10, fill(200), 1), item(2, stamp(kT1), 1)}, 1),
         true, kT1},
        {"2-byte long lengths", local_set({item(10, fill(300), 2), item(2, stamp(kT1), 2)}, 2),
         true, kT1},
        {"3-byte long lengths", local_set({item(10, fill(20), 3), item(2, stamp(kT1), 3)}, 3), true,
         kT1},
        {"4-byte long lengths", local_set({item(10, fill(20), 4), item(2, stamp(kT1), 4)}, 4), true,
         kT1},
        {"the first tag 2 counts", local_set({item(2, stamp(kT1)), item(2, stamp(kT2))}), true,
         kT1},
        {"all 64 bits", local_set({item(2, stamp(~0ull))}), true, ~0ull},
        {"tag 2 as the last 10 bytes", cut(local_set({item(2, stamp(kT1)), item(1, {0, 0})}), 4),
         true, kT1},
        {"another key", local_set({item(2, stamp(kT1))}, 0, other_key), false, 0},
        {"no tag 2", local_set({item(3, text("M-7")), item(5, {0x12, 0x34}), item(1, {0, 0})}),
         false, 0},
        {"a 2 inside a value", local_set({item(3, Bytes{2, 8} + stamp(kT1))}), false, 0},
        {"cut inside the time", cut(local_set({item(5, {1, 2}), item(2, stamp(kT1))}), 3), false,
         0},
        {"tag 2 with 4 bytes", local_set({item(5, {1, 2}), item(2, {1, 2, 3, 4})}), false, 0},
        {"an item past the end",
         local_set({Bytes{3} + ber(200, 1) + text("abc"), item(2, stamp(kT1))}), false, 0},
        {"tag 2 longer than the unit", local_set({Bytes{2} + ber(16) + stamp(kT1)}), false, 0},
        {"5 length bytes in an item",
         local_set({Bytes{3} + ber(3, 5) + text("abc"), item(2, stamp(kT1))}), false, 0},
        {"5 length bytes in the set", local_set({item(2, stamp(kT1))}, 5), false, 0},
        {"the set length cut off", cut(local_set({}, 2), 1), false, 0},
        {"key only", key(), false, 0},
        {"15 bytes", cut(key(), 1), false, 0},
        {"empty", {}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Exact-size copies: a read past the unit is a sanitizer error.
        const Bytes unit = c.unit;
        // The output starts at 12345, so the test can see that a refused unit leaves it untouched.
        unsigned long long us = 12345;
        EXPECT_EQ(klv_frame_time(unit.data(), (int)unit.size(), &us), c.found);
        EXPECT_EQ(us, c.found ? c.us : 12345ull);
    }
}

// A scripted engine: each read returns the next unit, then nothing (size 0). The play handle
// is the script's address.
struct Script {
    std::vector<Bytes> units;
    // Atomic because the reader task calls the read slot on its own thread while the test polls
    // the count.
    std::atomic<int> reads{0};

    quorvex_t table() {
        quorvex_t q = {};
        // A capture-free lambda, so it converts to the function pointer that the table slot holds.
        // fetch_add gives each call the next index, so reads past the script still count and
        // return 0. pc_time is 1000 plus the index.
        q.Quorvex_read_data = [](quorvex_handle_t h, char *buf, uint64_t *pc_time) {
            Script *s = reinterpret_cast<Script *>(h);
            const int i = s->reads.fetch_add(1);
            if (i >= (int)s->units.size())
                return 0;
            const Bytes &u = s->units[(size_t)i];
            // An empty unit copies nothing and returns 0, the same answer as the end of the
            // script.
            if (!u.empty())
                memcpy(buf, u.data(), u.size());
            *pc_time = 1000u + (unsigned)i;
            return (int)u.size();
        };
        return q;
    }
    // The read slot casts this address back to the Script, so the Script must outlive the reader.
    quorvex_handle_t handle() { return reinterpret_cast<quorvex_handle_t>(this); }
};

// Keeps only the captured debug lines that contain frame_time, which the reader writes once for
// each time it finds.
QStringList frame_time_lines() {
    QStringList out;
    for (const QString &l : DebugCapture::lines())
        if (l.contains("frame_time"))
            out.append(l);
    return out;
}

// Only three of the eight units have a readable tag 2 time: the first set, the set with one-byte
// long lengths after the empty read, and the full buffer. The others are a set without items, a
// wrong key, a set without tag 2, an empty read and a truncated set.
TEST(DataReader, WritesOneLinePerLocalSetWithATime) {
    const unsigned long long kT3 = 1700000000123456ull;
    // A full buffer: key, set length 0x82 L L, a filler item, tag 2 in the last 10 bytes.
    const Bytes full =
        local_set({item(10, fill(DATA4UTC_BUFFER_SIZE - 33), 2), item(2, stamp(kT3))}, 2);
    // The sizes add up as follows: key 16, set length 3, filler tag and length 4, tag 2 item 10,
    // which makes 33. A filler of DATA4UTC_BUFFER_SIZE - 33 bytes therefore makes the unit exactly
    // the buffer size.
    ASSERT_EQ(full.size(), (size_t)DATA4UTC_BUFFER_SIZE);
    Bytes numbered = key() + ber(8) + Bytes{0, 0, 0, 1, 2, 8, 9, 9}; // no Local Set items
    Bytes other_key = local_set({item(2, stamp(kT2))});
    // Changing byte 14 makes the key wrong while the items stay valid.
    other_key[14] = 0x7F;
    Script s;
    s.units = {local_set({item(2, stamp(kT1))}),
               numbered,
               other_key,
               local_set({item(3, text("M")), item(1, {0, 0})}),
               {},
               local_set({item(3, text("M")), item(10, fill(140), 1), item(2, stamp(kT2))}, 1),
               cut(local_set({item(2, stamp(kT1))}), 1),
               full};

    DebugCapture capture;
    quorvex_t q = s.table();
    // The third argument 5 is the period; the next test calls the default one second. The short
    // period lets the script's ten reads finish quickly.
    data_reader_t *r = data_reader_start(&q, s.handle(), 5);
    ASSERT_NE(r, nullptr);
    // Waiting for two reads past the script makes sure the last unit has been handled before stop
    // is called.
    const int want_reads = (int)s.units.size() + 2; // two empty reads after the script
    EXPECT_TRUE(qvtest::wait_until([&] { return s.reads.load() >= want_reads; }, 10000, 5));
    // Stop clears the caller's pointer, as r is null afterwards.
    data_reader_stop(r);
    EXPECT_EQ(r, nullptr);

    const QStringList want = {QString("frame_time=%1").arg(kT1), QString("frame_time=%1").arg(kT2),
                              QString("frame_time=%1").arg(kT3)};
    // One line for each readable time, in script order.
    EXPECT_EQ(frame_time_lines(), want) << DebugCapture::lines().join('\n').toStdString();
}

// With the default period, one read happens and none follows in the next 300 ms. Stop returns in
// under 400 ms, so it does not wait out the period, and no read follows it.
TEST(DataReader, WaitsAPeriodBetweenReadsAndStopsAtOnce) {
    Script s;
    s.units = {local_set({item(2, stamp(kT1))})};
    DebugCapture capture;
    quorvex_t q = s.table();
    data_reader_t *r = data_reader_start(&q, s.handle()); // the one-second period
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(qvtest::wait_until([&] { return s.reads.load() >= 1; }, 5000, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s.reads.load(), 1) << "a second read within the period";

    const auto t0 = std::chrono::steady_clock::now();
    data_reader_stop(r);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 400) << "stop waited out the period";
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(s.reads.load(), 1);
    EXPECT_EQ(frame_time_lines(), QStringList{QString("frame_time=%1").arg(kT1)});
}

// Start refuses a null table and a table without the read slot. Stop on a null pointer leaves it
// null.
TEST(DataReader, StartNeedsAReadSlotAndStopTakesNull) {
    EXPECT_EQ(data_reader_start(nullptr, 1), nullptr);
    quorvex_t empty = {};
    EXPECT_EQ(data_reader_start(&empty, 1), nullptr);
    data_reader_t *r = nullptr;
    data_reader_stop(r);
    EXPECT_EQ(r, nullptr);
}

// The data stream's packets of a transport stream file.
std::vector<Bytes> klv_packets(const std::string &path) {
    // Opens the file with libavformat, picks the stream whose codec is SMPTE KLV (the last one if
    // there are several) and copies each of its packets. A file that fails to open, or has no such
    // stream, gives an empty list.
    std::vector<Bytes> units;
    AVFormatContext *ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0)
        return units;
    int data = -1;
    if (avformat_find_stream_info(ctx, nullptr) >= 0)
        for (unsigned i = 0; i < ctx->nb_streams; i++)
            if (ctx->streams[i]->codecpar->codec_id == AV_CODEC_ID_SMPTE_KLV)
                data = (int)i;
    AVPacket *pkt = av_packet_alloc();
    while (data >= 0 && pkt && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == data)
            units.emplace_back(pkt->data, pkt->data + pkt->size);
        // Each packet is unreferenced after its bytes are copied, so the same packet can take the
        // next read.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return units;
}

// The unit's items as tags, and whether their lengths used the long form; false when they do
// not tile the unit.
bool item_tags(const Bytes &u, std::vector<int> *tags, int *long_forms) {
    // Walks the items after the 16-byte key and the set length. long_forms counts only items whose
    // length starts with a byte of 0x80 or more; the set's own length is not counted. An item
    // whose length is refused, or runs past the unit, returns false.
    int offset = 16;
    if (key_get_len(u.data(), &offset, (int)u.size()) < 0)
        return false;
    while (offset < (int)u.size()) {
        tags->push_back(u[(size_t)offset++]);
        if (offset < (int)u.size() && u[(size_t)offset] >= 0x80)
            ++*long_forms;
        const int len = key_get_len(u.data(), &offset, (int)u.size());
        if (len < 0 || len > (int)u.size() - offset)
            return false;
        offset += len;
    }
    return true;
}

// The Local Set checksum: the last item (tag 1, length 2) holds the 16-bit sum of every byte
// before its value, bytes at even positions counted as high bytes.
bool checksum_ok(const Bytes &u) {
    // The sum runs over bytes 0 to n-3, which includes the checksum item's tag and length bytes. A
    // byte at an even index adds value << 8, a byte at an odd index adds its value. The low 16
    // bits must equal the last two bytes read most significant first. Units under 20 bytes fail,
    // as do units whose last four bytes do not start with tag 1 and length 2.
    const size_t n = u.size();
    if (n < 20 || u[n - 4] != 1 || u[n - 3] != 2)
        return false;
    unsigned sum = 0;
    for (size_t i = 0; i + 2 < n; i++)
        sum += (i % 2 == 0) ? u[i] << 8 : u[i];
    return (sum & 0xFFFF) == ((unsigned)u[n - 2] << 8 | u[n - 1]);
}

// Wall-clock microseconds since the epoch, the same scale as the sender's frame_time lines, so
// each sent time can be bounded by the moments before and after the run.
unsigned long long wall_us() {
    return (unsigned long long)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The sender must write six units, one per sent line, and each unit is checked in turn. Its tag 2
// must equal the sent time and fall between before and after. Tag 2 is the third item, so
// klv_frame_time must skip two items to reach it. Exactly one item uses a long length, the set
// length alternates one and two long-form bytes, and the checksum must hold.
TEST(KlvSenderLocalSet, UnitsCarryTheSendTimeBetweenOtherItems) {
    qvtest::TempDir dir("qvklvls");
    qvtest::TestTsOptions in;
    in.audio = false;
    in.seconds = 2;
    ASSERT_TRUE(qvtest::make_test_ts(dir.file("in.ts"), in));
    const unsigned long long before = wall_us();
    std::string out;
    const int rc = qvtest::Process::run_capture({QV_KLV_TS_SENDER, "--local-set", "--interval-ms",
                                                 "100", "--units", "6", "--duration-s", "1.2",
                                                 dir.file("in.ts"), "file:" + dir.file("out.ts")},
                                                30000, out);
    const unsigned long long after = wall_us();
    ASSERT_EQ(rc, 0) << out;

    std::vector<unsigned long long> sent;
    std::istringstream lines(out);
    // rfind with position 0 can only match at the start, so it is a prefix test. substr(16) skips
    // the 16 characters of "sent frame_time=".
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("sent frame_time=", 0) == 0)
            sent.push_back(std::stoull(line.substr(16)));
    ASSERT_EQ(sent.size(), 6u) << out;
    EXPECT_NE(out.find("units_sent 6"), std::string::npos) << out;

    const std::vector<Bytes> units = klv_packets(dir.file("out.ts"));
    // Units pair with sent lines by index, so their counts must match.
    ASSERT_EQ(units.size(), sent.size());
    const std::vector<int> want_tags = {3, 5, 2, 13, 14, 10, 65, 1};
    for (size_t i = 0; i < units.size(); i++) {
        SCOPED_TRACE("unit " + std::to_string(i));
        const Bytes &u = units[i];
        unsigned long long us = 0;
        ASSERT_TRUE(klv_frame_time(u.data(), (int)u.size(), &us));
        EXPECT_EQ(us, sent[i]);
        EXPECT_GE(us, before);
        EXPECT_LE(us, after);
        std::vector<int> tags;
        int long_forms = 0;
        EXPECT_TRUE(item_tags(u, &tags, &long_forms));
        EXPECT_EQ(tags, want_tags);
        EXPECT_EQ(long_forms, 1);
        EXPECT_EQ(u[16], i % 2 == 0 ? 0x81 : 0x82) << "the set's length form";
        EXPECT_TRUE(checksum_ok(u));
    }
}

} // namespace
