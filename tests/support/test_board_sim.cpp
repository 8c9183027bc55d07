// The simulated AI encoder board seen from the wire: a raw UDP client of the test's own builds
// the commands and checks the answers byte by byte, the board's state shows each command's
// effect, and its record what it made of every datagram.
#include "board_sim.h"
#include "qvtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using board_sim::Board;
using board_sim::Fault;
using board_sim::FaultKind;
using board_sim::Verdict;
using Clock = std::chrono::steady_clock;

// ---- The test's own message building ---------------------------------------------------

uint8_t Sum(const Bytes &m) {
    // Adds every byte except index 2, the checksum slot, and keeps the low 8 bits. For example,
    // the stream-state query {A5, 3B, ?, 00} gives 0xA5 + 0x3B = 0xE0, which is the checksum the
    // tests send.
    unsigned s = 0;
    for (size_t i = 0; i < m.size(); i++)
        s += i == 2 ? 0 : m[i];
    return (uint8_t)s;
}

// The length byte has to be written before the sum, because the sum covers byte 3. The length
// counts the bytes after the 4-byte header: a 6-byte start command gets 2. Anything that edits a
// message afterwards must call Seal again.
void Seal(Bytes &m) {
    m[3] = (uint8_t)(m.size() - 4);
    m[2] = Sum(m);
}

// The header is the 0xA5 sync byte, the command number, then a checksum and a length that Seal
// fills in.
Bytes Msg(uint8_t number, const Bytes &data) {
    Bytes m = {0xA5, number, 0, 0};
    m.insert(m.end(), data.begin(), data.end());
    Seal(m);
    return m;
}

// An extension command: number 3, the sub-command at 4, then `rest`.
Bytes Ext(uint16_t sub, const Bytes &rest) {
    // The sub-command goes in little-endian. For example, 269 = 0x010D becomes 0x0D, 0x01, which
    // are the bytes at 4 and 5 of the class answer below.
    Bytes d = {(uint8_t)sub, (uint8_t)(sub >> 8)};
    d.insert(d.end(), rest.begin(), rest.end());
    return Msg(3, d);
}

// Writes little-endian at `at`. Casting to unsigned gives negatives their two's-complement bytes,
// so -2 becomes FE FF FF FF. The caller must leave 4 bytes of room.
void Put32(Bytes &m, size_t at, int32_t v) {
    for (int i = 0; i < 4; i++)
        m[at + i] = (uint8_t)((uint32_t)v >> (8 * i));
}

// An answer with number 0xFF: byte 4 is the code (0xBB when accepted, 0xCC when refused in these
// tests) and byte 5 is the number answered. The 7-byte form leaves byte 6 at zero. For example,
// Ack(0xBB, 0x2B, 7) sums A5+FF+03+BB+2B = 0x28D, giving checksum 0x8D.
Bytes Ack(uint8_t code, uint8_t answered, size_t size = 6) {
    Bytes m(size, 0);
    m[0] = 0xA5;
    m[1] = 0xFF;
    m[4] = code;
    m[5] = answered;
    Seal(m);
    return m;
}

// Comparing hex strings makes gtest print every byte on a mismatch. Four chars hold two digits, a
// space and the terminator.
std::string Hex(const Bytes &b) {
    std::string s;
    char x[4];
    for (uint8_t c : b) {
        snprintf(x, sizeof(x), "%02X ", c);
        s += x;
    }
    return s;
}

// ---- A raw UDP client ------------------------------------------------------------------

struct Datagram {
    // The payload exactly as received, cut to the 2048-byte buffer in Collect.
    Bytes bytes;
    std::string from;
    int port = 0;
    int after_ms = 0; // since the call that waited for it
};

// Port 0 asks the kernel for any free port when used for bind.
sockaddr_in Address(const std::string &host, int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

class Client {
  public:
    // Binding to port 0 on `host` gives an ephemeral port, which port() reports. If socket or bind
    // fails, bound_ stays false, and the fixture asserts on it.
    explicit Client(const std::string &host = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Address(host, 0);
        bound_ = bind(fd_, (const sockaddr *)&a, sizeof(a)) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool bound() const { return bound_; }
    // Asks the kernel which port bind chose. The tests use it to match the board's record of the
    // peer and to aim the board's announcements.
    int port() const {
        sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr *)&a, &len);
        return ntohs(a.sin_port);
    }
    // The sendto result is ignored, so a send that fails only shows up as a missing answer.
    void Send(const std::string &host, int port, const Bytes &m) {
        const sockaddr_in a = Address(host, port);
        sendto(fd_, m.data(), m.size(), 0, (const sockaddr *)&a, sizeof(a));
    }
    // Datagrams until `n` have come or `timeout_ms` have passed, then any more within `quiet_ms`.
    std::vector<Datagram> Collect(size_t n, int timeout_ms, int quiet_ms = 150) {
        // Runs in two phases. Until `n` datagrams arrive it waits against the fixed deadline.
        // After that, each wait is a fresh window of `quiet_ms` from now, so late extras keep
        // extending it. For example, n=1 and quiet 150 with an answer at 10 ms means polling until
        // about 160 ms, or longer if more arrive.
        std::vector<Datagram> got;
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const Clock::time_point now = Clock::now();
            const Clock::time_point until =
                got.size() < n ? deadline : now + std::chrono::milliseconds(quiet_ms);
            // With no quiet window, reaching `n` ends the call at once, even when n is 0.
            if (got.size() >= n && quiet_ms == 0)
                break;
            const int wait =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            pollfd p = {fd_, POLLIN, 0};
            // A wait of zero or less means the window has passed. A poll timeout or error also
            // ends collection rather than retrying.
            if (wait <= 0 || poll(&p, 1, wait) != 1)
                break;
            // Datagrams longer than the buffer are truncated by recvfrom. The tests' answers are
            // far shorter.
            uint8_t buf[2048];
            sockaddr_in from = {};
            socklen_t len = sizeof(from);
            const ssize_t r = recvfrom(fd_, buf, sizeof(buf), 0, (sockaddr *)&from, &len);
            if (r < 0)
                break;
            Datagram d;
            d.bytes.assign(buf, buf + r);
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            d.from = text;
            d.port = ntohs(from.sin_port);
            // Measured from the start of this call, so Late faults and announcement spacing are
            // timed from when the caller began waiting.
            d.after_ms =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count();
            got.push_back(std::move(d));
            // Stops right after the n-th datagram when quiet_ms is 0, without another poll.
            if (got.size() >= n && quiet_ms == 0)
                break;
        }
        return got;
    }
    // One answer (empty when none comes within `timeout_ms`).
    Bytes Receive(int timeout_ms = 2000) {
        // Returns on the first datagram. Any extra datagram stays queued on the socket and would
        // become the next Receive's answer.
        std::vector<Datagram> d = Collect(1, timeout_ms, 0);
        return d.empty() ? Bytes() : d[0].bytes;
    }

  private:
    // Closed in the destructor. It is -1 if socket failed.
    int fd_ = -1;
    bool bound_ = false;
};

// ---- Fixture ---------------------------------------------------------------------------

const std::string kThirtyChars = "abcdefghijklmnopqrstuvwxyz0123"; // fills the name field

// Two models: the first uses the 30-character name and has two classes, the second has one class.
// Model 2 and a class beyond each model's count are therefore past the end of the lists in the
// tests below.
board_sim::State TestState() {
    board_sim::State s;
    s.models = {{kThirtyChars, {{"person", 1, 80, 6}, {"car", 0, 50, 5}}},
                {"faces", {{"face", 0, 90, 8}}}};
    return s;
}

// Only the state differs from a default Config; the tests read ports from the board rather than
// assuming them.
board_sim::Config TestConfig() {
    board_sim::Config c;
    c.state = TestState();
    return c;
}

// Each test gets a started board and a bound client. Member order means the board is built before
// the client.
class BoardSim : public ::testing::Test {
  protected:
    // An ASSERT here ends the test before its body runs, so no test talks to a board that failed
    // to start.
    void SetUp() override {
        ASSERT_TRUE(board_.start()) << board_.error();
        ASSERT_TRUE(client_.bound());
    }
    // One command, one answer. An empty result means nothing came within the timeout.
    Bytes Ask(const Bytes &m, int timeout_ms = 2000) {
        client_.Send("127.0.0.1", board_.ports().udp, m);
        return client_.Receive(timeout_ms);
    }

    Board board_{TestConfig()};
    Client client_;
};

// ---- Commands --------------------------------------------------------------------------

// The exchanges whose answers are fixed by the state: stream state, start/stop and the model
// list, byte for byte; the record holds each command as parsed.
TEST_F(BoardSim, AnswersQueriesByteForByte) {
    // The answer's 8 data bytes are one byte per stream, all zero at the start. Its checksum is
    // A5+3B+08 = 0xE8.
    EXPECT_EQ(Hex(Ask({0xA5, 0x3B, 0xE0, 0x00})),
              Hex({0xA5, 0x3B, 0xE8, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Data {0, 1} starts stream 0. Checksum 0xD3 = A5+2B+02+00+01.
    EXPECT_EQ(Hex(Ask({0xA5, 0x2B, 0xD3, 0x02, 0x00, 0x01})),
              Hex({0xA5, 0xFF, 0x8D, 0x03, 0xBB, 0x2B, 0x00}))
        << "start: a 7-byte acknowledgement";
    // Only bit 0 of a stream's byte is the start/stop flag; other bits stay as they are.
    board_.edit_state([](board_sim::State &s) { s.muxes[3] = 0x80; });
    // Byte 4 is stream 0, now 1 after the start above, and byte 7 is stream 3's 0x80. The checksum
    // becomes 0xE8 + 1 + 0x80 = 0x169, which keeps 0x69.
    EXPECT_EQ(Hex(Ask({0xA5, 0x3B, 0xE0, 0x00})),
              Hex({0xA5, 0x3B, 0x69, 0x08, 1, 0, 0, 0x80, 0, 0, 0, 0}));
    // Starting stream 3 sets bit 0 and keeps the 0x80 already there, giving 0x81.
    EXPECT_EQ(Hex(Ask(Msg(0x2B, {3, 1}))), Hex(Ack(0xBB, 0x2B, 7)));
    EXPECT_EQ(board_.state().muxes[3], 0x81);
    // Data {0, 0} stops stream 0. Checksum 0xD2 is one less than the start's.
    EXPECT_EQ(Hex(Ask({0xA5, 0x2B, 0xD2, 0x02, 0x00, 0x00})), Hex(Ack(0xBB, 0x2B, 7)));
    EXPECT_EQ(board_.state().muxes[0], 0) << "stop";

    // Model names: a 30-byte name fills its field without a terminator; past the last model the
    // list ends with a refusal.
    Bytes model0(35, 0);
    // The model answer is 35 bytes: header, the index at byte 4 (0 here), and the name from byte 5
    // to 34, which the 30 characters fill completely.
    model0[0] = 0xA5;
    model0[1] = 0x50;
    memcpy(&model0[5], kThirtyChars.data(), 30);
    Seal(model0);
    // Asks for model index 0 by the byte after the header.
    EXPECT_EQ(Hex(Ask(Msg(0x50, {0}))), Hex(model0));
    // Index 2 is one past the two models. The 6-byte refusal sums A5+FF+02+CC+50 = 0x2C2, giving
    // checksum 0xC2.
    EXPECT_EQ(Hex(Ask(Msg(0x50, {2}))), Hex({0xA5, 0xFF, 0xC2, 0x02, 0xCC, 0x50}));

    // Classes count from 1.
    Bytes class1(60, 0);
    // The class answer is 60 bytes. It echoes sub-command 269 at 4–5, gives the class number at 6,
    // the state's three values for "person" at 7–9, and the name from 10.
    class1[0] = 0xA5;
    class1[1] = 3;
    class1[4] = 0x0D;
    class1[5] = 0x01;
    class1[6] = 1;
    class1[7] = 1;
    class1[8] = 80;
    class1[9] = 6;
    memcpy(&class1[10], "person", 6);
    Seal(class1);
    // Data {model 0, class 1} after the sub-command.
    EXPECT_EQ(Hex(Ask(Ext(269, {0, 1}))), Hex(class1));
    // Class 0 and class 3 (model 0 has two classes) are both refused as past the list.
    EXPECT_EQ(Ask(Ext(269, {0, 0})), Ack(0xCC, 3));
    EXPECT_EQ(Ask(Ext(269, {0, 3})), Ack(0xCC, 3));

    // Ten commands were sent above, and the record is checked only once all ten are in.
    ASSERT_TRUE(board_.wait_received(10, 1000));
    const std::vector<board_sim::Received> got = board_.received();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0].code, board_sim::kStreamState);
    EXPECT_EQ(got[1].code, board_sim::kStartStop);
    EXPECT_EQ(Hex(got[1].bytes), Hex({0xA5, 0x2B, 0xD3, 0x02, 0x00, 0x01}));
    EXPECT_EQ(got[7].number, 3);
    EXPECT_EQ(got[7].sub_command, 269);
    EXPECT_EQ(got[7].code, board_sim::kGetClass);
    EXPECT_EQ(got[7].peer, "127.0.0.1");
    EXPECT_EQ(got[7].peer_port, client_.port());
    // The verdict judges the datagram's form. The list-end refusals at indexes 6, 8 and 9 are
    // still Ok and are marked only by `refused`.
    for (const auto &r : got)
        EXPECT_EQ(r.verdict, Verdict::Ok) << Hex(r.bytes);
    EXPECT_FALSE(got[5].refused);
    EXPECT_TRUE(got[6].refused) << "past the last model";
}

// The setting commands change the state, and what is read back is what was set.
TEST_F(BoardSim, SetsAndReadsBack) {
    const Bytes accepted = Ack(0xBB, 3);

    // Parameters: every field at its offset, multi-byte ones little-endian.
    Bytes set(65, 0);
    // The set-parameters command is sub-command 0x010C (268) with 59 data bytes after it. Filling
    // bytes 6–34 with their own index makes each decoded field reveal its offsets.
    set[0] = 0xA5;
    set[1] = 3;
    set[4] = 0x0C;
    set[5] = 0x01;
    // 29 bytes of fields. 19 and 20 are then replaced, because their index values would be a
    // stream and a model the board refuses (mux 8 and model 2 are refused below).
    for (int i = 6; i < 35; i++)
        set[i] = (uint8_t)i;
    set[19] = 3; // mux
    set[20] = 1; // model
    memcpy(&set[35], "ignored name", 12);
    Seal(set);
    EXPECT_EQ(Hex(Ask(set)), Hex(accepted));
    const board_sim::Params p = board_.state().params;
    // 0x0E0D0C0B is bytes 11–14 read little-endian. The next two checks cover bytes 23–24 and
    // 31–34.
    EXPECT_EQ(p.fg_bitrate, 0x0E0D0C0Bu);
    EXPECT_EQ(p.send_bg_duration_seconds, 0x1817);
    EXPECT_EQ(p.gutter_buffer_delay, 0x2221201Fu);
    EXPECT_EQ(p.model_index, 1);
    EXPECT_EQ(p.sent_model_name, "ignored name");
    // The read-back copies every field sent except the name, and uses sub-command 0x010B (267).
    Bytes read = set;
    read[4] = 0x0B; // the get sub-command
    memset(&read[35], 0, 30);
    memcpy(&read[35], "faces", 5); // the board names its model
    Seal(read);
    // The get carries nothing after its sub-command.
    EXPECT_EQ(Hex(Ask(Ext(267, {}))), Hex(read));

    // A class: confidence travels in tens.
    EXPECT_EQ(Ask(Ext(274, {1, 1, 1, 60, 7, 0})), accepted);
    // Model 1, class 1. Bytes 6–13 hold the class number, the three values just set, and the
    // class's unchanged name.
    const Bytes face = Ask(Ext(269, {1, 1}));
    ASSERT_EQ(face.size(), 60u);
    EXPECT_EQ(Hex(Bytes(face.begin() + 6, face.begin() + 14)),
              Hex({1, 1, 60, 7, 'f', 'a', 'c', 'e'}));

    // Stills: 523 bytes carry 7 in their length byte.
    Bytes stills = Ext(281, Bytes(517, 0));
    // 4 + 2 + 517 = 523 bytes. The length 519 does not fit a byte, so Seal stores 519 − 512 = 7.
    // Byte 6 is the mode, 7–10 the frame count, and the path starts at 11, ending at the first
    // zero of the fill.
    stills[6] = 1;
    Put32(stills, 7, 25);
    memcpy(&stills[11], "/data/stills/cam 1", 18);
    Seal(stills);
    ASSERT_EQ(stills.size(), 523u);
    ASSERT_EQ(stills[3], 7);
    EXPECT_EQ(Ask(stills), accepted);
    // `saves` counts accepted stills commands; the refusal test below expects it to stay 0.
    const board_sim::Stills st = board_.state().stills;
    EXPECT_EQ(st.mode, 1);
    EXPECT_EQ(st.frames, 25u);
    EXPECT_EQ(st.path, "/data/stills/cam 1");
    EXPECT_EQ(st.saves, 1);

    // Regions: one of 20 classes is 252 bytes with 248 in its length byte; then a polygon on
    // the second region and the update that applies them to stream 1.
    Bytes first = Ext(282, Bytes(6 + 20 * 12, 0));
    // The region id is at 6–9, the last flag at 10 and the first flag at 11, followed by 20
    // classes of 12 bytes from offset 12. Class 19 therefore has id 19 and quality 69.
    Put32(first, 6, 7);
    first[11] = 1;
    for (int i = 0; i < 20; i++) {
        Put32(first, 12 + 12 * i, i);
        Put32(first, 16 + 12 * i, 50 + i);
        Put32(first, 20 + 12 * i, 5);
    }
    Seal(first);
    ASSERT_EQ(first.size(), 252u);
    ASSERT_EQ(first[3], 248);
    EXPECT_EQ(Ask(first), Ack(0xBB, 3));
    // A second region with id -2 marked last and one class. It is appended to the first rather
    // than replacing it.
    Bytes last = Ext(282, Bytes(6 + 12, 0));
    Put32(last, 6, -2);
    last[10] = 1;
    Put32(last, 12, 4);
    Seal(last);
    EXPECT_EQ(Ask(last), accepted);
    // The region id at 10–13 is -2, matching the region above, and three (x, y) pairs of signed
    // 32-bit values start at offset 15.
    Bytes poly = Ext(283, Bytes(9 + 3 * 8, 0));
    Put32(poly, 6, 11);
    Put32(poly, 10, -2);
    poly[14] = 1;
    const int32_t xy[] = {1, 2, 300, -4, 5, 600};
    for (int i = 0; i < 6; i++)
        Put32(poly, 15 + 4 * i, xy[i]);
    Seal(poly);
    EXPECT_EQ(Ask(poly), accepted);
    // Applies the regions to stream 1. It is read back as region_mode[1] and counted in `updates`.
    EXPECT_EQ(Ask(Ext(284, {1, 1})), accepted);
    board_sim::State s = board_.state();
    ASSERT_EQ(s.regions.size(), 2u);
    EXPECT_TRUE(s.regions[0].first);
    ASSERT_EQ(s.regions[0].classes.size(), 20u);
    EXPECT_EQ(s.regions[0].classes[19].class_id, 19);
    EXPECT_EQ(s.regions[0].classes[19].quality, 69);
    EXPECT_EQ(s.regions[1].id, -2);
    EXPECT_TRUE(s.regions[1].last);
    ASSERT_EQ(s.polygons.size(), 1u);
    EXPECT_EQ(s.polygons[0].region_id, -2);
    ASSERT_EQ(s.polygons[0].points.size(), 3u);
    EXPECT_EQ(s.polygons[0].points[1].x, 300);
    EXPECT_EQ(s.polygons[0].points[1].y, -4);
    EXPECT_EQ(s.region_mode[1], 1);
    EXPECT_EQ(s.updates, 1);
    // A region marked first starts a new definition.
    EXPECT_EQ(Ask(first), accepted);
    s = board_.state();
    EXPECT_EQ(s.regions.size(), 1u);
    EXPECT_TRUE(s.polygons.empty());

    // Debug: a 7-byte acknowledgement.
    EXPECT_EQ(Hex(Ask(Ext(285, {2, 1}))), Hex(Ack(0xBB, 3, 7)));
    // Data {2, 1} sets debug entry 2 to 1.
    EXPECT_EQ(board_.state().debug[2], 1);
}

// What the board cannot take is refused (0xCC, naming the command's number), recorded with the
// reason, and leaves the state alone; a runt gets no answer.
TEST_F(BoardSim, RefusesAndRecordsWhatItCannotTake) {
    // Every byte after the mode is 'a', so the 517-byte field holds no terminator for the path.
    Bytes long_path = Ext(281, Bytes(517, 'a'));
    long_path[6] = 0;
    Seal(long_path);
    // Refers to region 99 while this fresh board has no regions at all.
    Bytes unknown_region = Ext(283, Bytes(9 + 3 * 8, 0));
    Put32(unknown_region, 10, 99);
    Seal(unknown_region);
    // Three data bytes where start/stop takes two. Seal makes the length and checksum consistent,
    // so only the size is wrong.
    Bytes wrong_size = Msg(0x2B, {0, 1, 0});
    // answer_size follows the command: start/stop and debug refusals are 7 bytes, the others 6,
    // even when the sync or checksum is bad.
    const struct {
        const char *what;
        Bytes bytes;
        Verdict verdict;
        size_t answer_size;
    } cases[] = {
        {"checksum", {0xA5, 0x2B, 0xD4, 0x02, 0x00, 0x01}, Verdict::BadChecksum, 7},
        {"sync", {0x5A, 0x2B, 0x88, 0x02, 0x00, 0x01}, Verdict::BadSync, 7},
        {"length byte", {0xA5, 0x2B, 0xD4, 0x03, 0x00, 0x01}, Verdict::BadLength, 7},
        {"size", wrong_size, Verdict::BadSize, 7},
        {"unknown number", Msg(99, {}), Verdict::Unknown, 6},
        {"unknown sub-command", Ext(300, {0, 0}), Verdict::Unknown, 6},
        {"extension without sub-command", Msg(3, {}), Verdict::BadSize, 6},
        {"mux 8", Msg(0x2B, {8, 1}), Verdict::BadValue, 7},
        {"confidence in percent", Ext(274, {0, 1, 1, 60, 75, 0}), Verdict::BadValue, 6},
        {"model 2", Ext(274, {2, 1, 1, 60, 7, 0}), Verdict::BadValue, 6},
        {"path without NUL", long_path, Verdict::BadValue, 6},
        {"polygon of no region", unknown_region, Verdict::BadValue, 6},
    };
    // Taken before any case, so the checks after the loop show that none of the refusals changed
    // anything.
    const board_sim::State before = board_.state();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing first makes received()[0] this case's datagram.
        board_.clear_received();
        const Bytes answer = Ask(c.bytes);
        // The refusal names byte 1 of what was sent, even when the sync byte or the checksum is
        // wrong.
        EXPECT_EQ(Hex(answer), Hex(Ack(0xCC, c.bytes[1], c.answer_size)));
        ASSERT_TRUE(board_.wait_received(1, 1000));
        const board_sim::Received r = board_.received()[0];
        EXPECT_EQ(r.verdict, c.verdict) << board_sim::verdict_name(r.verdict);
        EXPECT_TRUE(r.refused);
        // The record keeps the datagram exactly as it arrived.
        EXPECT_EQ(r.bytes, c.bytes);
    }
    const board_sim::State after = board_.state();
    EXPECT_EQ(after.muxes, before.muxes);
    EXPECT_EQ(after.models[0].classes[0].confidence, before.models[0].classes[0].confidence);
    EXPECT_EQ(after.stills.saves, 0);
    EXPECT_TRUE(after.polygons.empty());

    board_.clear_received();
    // Two bytes cannot hold the 4-byte header. The short 300 ms wait is enough to see that nothing
    // comes back.
    EXPECT_TRUE(Ask({0xA5, 0x3B}, 300).empty()) << "a runt is not answered";
    ASSERT_TRUE(board_.wait_received(1, 1000));
    EXPECT_EQ(board_.received()[0].verdict, Verdict::Runt);
}

// ---- Faults ----------------------------------------------------------------------------

// What reaches the client for each answer: the genuine one from the board's socket, or a fault.
enum class Got { Genuine, Refusal, Cut, Longer, BadSum, BadSync, WrongId, Garbage, Foreign };

// Each case installs one fault on the stream-state command and sends it once per entry in
// `answers`. Every datagram that arrives is classified by its source port and its bytes.
TEST_F(BoardSim, FaultsShapeTheAnswers) {
    const Bytes ask = {0xA5, 0x3B, 0xE0, 0x00};
    const Bytes genuine = {0xA5, 0x3B, 0xE8, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
    // A count of -1 applies to every answer, while a positive count stops after that many. `after`
    // lets that many genuine answers through first, and `then` adds the genuine answer after the
    // faulty one. `value` is the extra length for Long, the size for Random and the delay in
    // milliseconds for Late.
    auto fault = [](FaultKind k, int value = 0, int count = -1, bool then = false, int after = 0) {
        Fault f;
        f.kind = k;
        f.value = value;
        f.count = count;
        f.then_genuine = then;
        f.after = after;
        return f;
    };
    const struct {
        const char *what;
        Fault fault;
        std::vector<std::vector<Got>> answers; // per command sent
    } cases[] = {
        {"first two lost", fault(FaultKind::Silence, 0, 2), {{}, {}, {Got::Genuine}}},
        {"after one, one lost",
         fault(FaultKind::Silence, 0, 1, false, 1),
         {{Got::Genuine}, {}, {Got::Genuine}}},
        {"refused", fault(FaultKind::Refuse), {{Got::Refusal}, {Got::Refusal}}},
        {"short, then genuine", fault(FaultKind::Short, 0, -1, true), {{Got::Cut, Got::Genuine}}},
        {"long", fault(FaultKind::Long, 3), {{Got::Longer}}},
        {"checksum once", fault(FaultKind::BadChecksum, 0, 1), {{Got::BadSum}, {Got::Genuine}}},
        {"sync", fault(FaultKind::BadSync), {{Got::BadSync}}},
        {"wrong id, then genuine",
         fault(FaultKind::WrongId, 0, -1, true),
         {{Got::WrongId, Got::Genuine}}},
        {"garbage", fault(FaultKind::Random, 40), {{Got::Garbage}}},
        {"foreign", fault(FaultKind::Foreign), {{Got::Foreign}}},
        {"foreign, then genuine",
         fault(FaultKind::Foreign, 0, -1, true),
         {{Got::Foreign, Got::Genuine}}},
    };
    // Foreign answers come from a second socket, so the two ports must differ for the port check
    // to tell them apart.
    const board_sim::Ports ports = board_.ports();
    ASSERT_NE(ports.foreign, ports.udp);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing first keeps a fault, and its count, from carrying over into the next case.
        board_.clear_faults();
        board_.set_fault(board_sim::kStreamState, c.fault);
        for (size_t i = 0; i < c.answers.size(); i++) {
            SCOPED_TRACE("command " + std::to_string(i + 1));
            const std::vector<Got> &want = c.answers[i];
            client_.Send("127.0.0.1", ports.udp, ask);
            // When silence is expected, the longer 300 ms window confirms that nothing arrives.
            // Otherwise 150 ms catches any unexpected extra datagram.
            const std::vector<Datagram> got =
                client_.Collect(want.size(), 2000, want.empty() ? 300 : 150);
            ASSERT_EQ(got.size(), want.size());
            for (size_t k = 0; k < want.size(); k++) {
                const Bytes &b = got[k].bytes;
                // Every answer except a Foreign one must come from the board's command port.
                EXPECT_EQ(got[k].port, want[k] == Got::Foreign ? ports.foreign : ports.udp);
                switch (want[k]) {
                case Got::Genuine:
                case Got::Foreign:
                    EXPECT_EQ(Hex(b), Hex(genuine));
                    break;
                case Got::Refusal:
                    EXPECT_EQ(Hex(b), Hex(Ack(0xCC, 0x3B)));
                    break;
                case Got::Cut:
                    // The genuine answer minus its last byte, with header and checksum unchanged.
                    EXPECT_EQ(Hex(b), Hex({0xA5, 0x3B, 0xE8, 0x08, 0, 0, 0, 0, 0, 0, 0}));
                    break;
                case Got::Longer:
                    EXPECT_EQ(b.size(), genuine.size() + 3);
                    EXPECT_EQ(Hex(Bytes(b.begin(), b.begin() + 12)), Hex(genuine));
                    break;
                case Got::BadSum:
                    // Everything genuine except the checksum, which is 0xE9 instead of 0xE8.
                    EXPECT_EQ(Hex(b), Hex({0xA5, 0x3B, 0xE9, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}));
                    break;
                case Got::BadSync:
                    // Only the sync byte is wrong: the checksum is recomputed over the altered
                    // bytes.
                    ASSERT_EQ(b.size(), 12u);
                    EXPECT_NE(b[0], 0xA5);
                    EXPECT_EQ(b[2], Sum(b));
                    break;
                case Got::WrongId:
                    // A well-formed 6-byte acceptance that names a command other than the one
                    // asked.
                    ASSERT_EQ(b.size(), 6u);
                    EXPECT_EQ(b[1], 0xFF);
                    EXPECT_EQ(b[4], 0xBB);
                    EXPECT_NE(b[5], 0x3B);
                    EXPECT_EQ(b[2], Sum(b));
                    break;
                case Got::Garbage:
                    // Exactly `value` bytes, not starting with the sync byte.
                    EXPECT_EQ(b.size(), 40u);
                    EXPECT_NE(b[0], 0xA5);
                    break;
                }
            }
        }
    }

    // A late answer comes after its delay.
    board_.clear_faults();
    // Delays one answer by 400 ms.
    board_.set_fault(board_sim::kStreamState, fault(FaultKind::Late, 400, 1));
    client_.Send("127.0.0.1", ports.udp, ask);
    const std::vector<Datagram> late = client_.Collect(1, 2000, 0);
    ASSERT_EQ(late.size(), 1u);
    // The lower bound of 380 leaves a margin under the 400 ms delay for timer granularity.
    EXPECT_GE(late[0].after_ms, 380);
    EXPECT_EQ(Hex(late[0].bytes), Hex(genuine));

    // A refused command has no effect; a fault with a count ends.
    board_.set_fault(board_sim::kStartStop, fault(FaultKind::Refuse, 0, 1));
    // Refused once: stream 1 stays stopped, then the retry is accepted and starts it.
    EXPECT_EQ(Ask(Msg(0x2B, {1, 1})), Ack(0xCC, 0x2B, 7));
    EXPECT_EQ(board_.state().muxes[1], 0);
    EXPECT_EQ(Ask(Msg(0x2B, {1, 1})), Ack(0xBB, 0x2B, 7));
    EXPECT_EQ(board_.state().muxes[1], 1);
    // A command without an entry of its own takes the one for every command.
    board_.set_fault(board_sim::kAnyCommand, fault(FaultKind::Refuse));
    // Debug (extension 285) has no entry of its own, so it gets the catch-all refusal in its
    // 7-byte form.
    EXPECT_EQ(Ask(Ext(285, {0, 1})), Ack(0xCC, 3, 7));
}

// Lists end with a refusal, with silence, or never.
TEST_F(BoardSim, ListsEndAsTold) {
    // The default end of a list is the 6-byte refusal.
    EXPECT_EQ(Ask(Msg(0x50, {2})), Ack(0xCC, 0x50));
    board_.edit_state([](board_sim::State &s) { s.list_end = board_sim::ListEnd::Silence; });
    // With Silence, past-the-end queries get no answer for model names and for classes alike.
    EXPECT_TRUE(Ask(Msg(0x50, {2}), 300).empty());
    // Model 1 has only one class, so class 2 is past its end.
    EXPECT_TRUE(Ask(Ext(269, {1, 2}), 300).empty());
    Fault endless;
    // With Endless, queries past the list get entries made up around the requested index.
    endless.kind = FaultKind::Endless;
    board_.set_fault(board_sim::kModelName, endless);
    board_.set_fault(board_sim::kGetClass, endless);
    // Index 255 is echoed at byte 4, in a correctly summed 35-byte answer.
    const Bytes model = Ask(Msg(0x50, {255}));
    ASSERT_EQ(model.size(), 35u);
    EXPECT_EQ(model[4], 255);
    EXPECT_EQ(model[2], Sum(model));
    // Neither model 7 nor class 200 exists, yet a 60-byte answer carries 200 at byte 6.
    const Bytes cls = Ask(Ext(269, {7, 200}));
    ASSERT_EQ(cls.size(), 60u);
    EXPECT_EQ(cls[6], 200);
    EXPECT_EQ(Ask(Msg(0x50, {0})).size(), 35u) << "real entries stay as they are";
}

// ---- Addresses, discovery, TCP and the program -----------------------------------------

TEST(BoardSimAddress, AnnouncesAndAnswersFromItsOwnAddress) {
    Client discovery("127.0.0.1");
    board_sim::Config c = TestConfig();
    // A loopback address other than the client's own, so the sender address checked below really
    // is the board's.
    c.address = "127.0.0.2";
    c.discovery_port = discovery.port();
    c.announce_ms = 100;
    Board board(c);
    ASSERT_TRUE(board.start()) << board.error();

    // Waits for three announcements, all of which must come from the board's address.
    const std::vector<Datagram> heard = discovery.Collect(3, 2000, 0);
    ASSERT_EQ(heard.size(), 3u);
    for (const Datagram &d : heard)
        EXPECT_EQ(d.from, "127.0.0.2");
    // Three announcements 100 ms apart span at least two intervals; 150 allows for timer jitter.
    EXPECT_GE(heard[2].after_ms, 150) << "announcements are spaced";
    board.set_announcing(false);
    // `n` of 100 is never reached, so this drains for the full 150 ms whatever was already in
    // flight.
    discovery.Collect(100, 150, 0); // what was on its way
    EXPECT_TRUE(discovery.Collect(1, 400, 0).empty()) << "announcements off";

    Client client;
    client.Send("127.0.0.2", board.ports().udp, {0xA5, 0x3B, 0xE0, 0x00});
    const std::vector<Datagram> answer = client.Collect(1, 2000, 0);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].from, "127.0.0.2");

    // The TCP port takes connections on the board's address.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connects to the board's TCP port on its address, then closes at once.
    const sockaddr_in a = Address("127.0.0.2", board.ports().tcp);
    EXPECT_EQ(connect(fd, (const sockaddr *)&a, sizeof(a)), 0) << strerror(errno);
    close(fd);
    // The board counts accepts on its own, so the test polls until the count appears.
    EXPECT_TRUE(qvtest::wait_until([&] { return board.tcp_accepts() == 1; }, 2000));
    board.stop();
    EXPECT_FALSE(board.running());

    board_sim::Config outside = c;
    // A non-loopback address makes start fail.
    outside.address = "10.1.2.3";
    Board refused(outside);
    EXPECT_FALSE(refused.start()) << "only loopback addresses";
}

TEST(BoardSimProgram, PrintsItsPortsServesAndEnds) {
    qvtest::TempDir dir;
    const std::string log = dir.file("log");
    // Runs the program as a separate process with a 3-second lifetime and a fault that refuses one
    // stream-state query. Its output goes to `log`.
    qvtest::Process p({QV_BOARD_SIM, "--source", "127.0.0.3", "--seconds", "3", "--fault",
                       "stream-state:refuse:0:1"},
                      log);
    ASSERT_TRUE(p.started());
    int udp = 0, tcp = 0, discovery = -1;
    // Polls until the banner line parses with all three ports. Discovery starts at -1, so it
    // counts only once parsed.
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            return sscanf(qvtest::read_text(log).c_str(),
                          "board_sim address 127.0.0.3 udp %d tcp %d discovery %d", &udp, &tcp,
                          &discovery) == 3;
        },
        5000))
        << qvtest::read_text(log);
    EXPECT_GT(udp, 0);
    EXPECT_GT(tcp, 0);
    // This run reports discovery as 0.
    EXPECT_EQ(discovery, 0);
    Client client;
    client.Send("127.0.0.3", udp, {0xA5, 0x3B, 0xE0, 0x00});
    // The first query hits the command-line fault; the second gets the genuine 12-byte answer.
    EXPECT_EQ(client.Receive(), Ack(0xCC, 0x3B)) << "the fault from the command line";
    client.Send("127.0.0.3", udp, {0xA5, 0x3B, 0xE0, 0x00});
    EXPECT_EQ(client.Receive().size(), 12u);
    // The program ends by itself after its 3 seconds and exits 0. The log then reports the two
    // datagrams it received.
    EXPECT_EQ(p.wait_exit(6000), 0) << qvtest::read_text(log);
    EXPECT_NE(qvtest::read_text(log).find("received 2\n"), std::string::npos)
        << qvtest::read_text(log);
    // A fault it cannot parse makes the program exit with 2.
    EXPECT_EQ(qvtest::Process::run({QV_BOARD_SIM, "--fault", "59:nonsense"}, 5000), 2);
}

// ---- The real ports, in a private network namespace (tests/netns_run.sh) ---------------

bool OnlyLoopbackIsUp() {
    // If the interface list cannot be read, the answer is false, which skips the test.
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool only_lo = true;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        // Any interface that is up and not named "lo" rules the test out.
        if ((i->ifa_flags & IFF_UP) && strcmp(i->ifa_name, "lo") != 0)
            only_lo = false;
    }
    freeifaddrs(list);
    return only_lo;
}

// Two boards side by side on the ports of real ones.
TEST(BoardSimDefaultPorts, TwoBoardsOnTheRealPorts) {
    if (!OnlyLoopbackIsUp())
        GTEST_SKIP() << "an interface besides loopback is up; run under tests/netns_run.sh";
    // The test binds the fixed discovery port itself before the boards start, so their
    // announcements land here.
    const int disc_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in da = Address("127.0.0.1", board_sim::kDefaultDiscoveryPort);
    // Fails if another process already holds the port.
    ASSERT_EQ(bind(disc_fd, (const sockaddr *)&da, sizeof(da)), 0) << strerror(errno);

    std::vector<std::unique_ptr<Board>> boards;
    // Both boards use the same fixed ports, each on its own loopback address.
    for (const char *addr : {"127.0.0.2", "127.0.0.3"}) {
        board_sim::Config c = TestConfig();
        c.address = addr;
        c.default_ports = true;
        c.announce_ms = 100;
        boards.push_back(std::make_unique<Board>(c));
        ASSERT_TRUE(boards.back()->start()) << boards.back()->error();
        const board_sim::Ports ports = boards.back()->ports();
        // default_ports replaces the chosen ports with these fixed numbers.
        EXPECT_EQ(ports.udp, 3100);
        EXPECT_EQ(ports.tcp, 80);
        EXPECT_EQ(ports.discovery, 30003);

        Client client;
        client.Send(addr, 3100, {0xA5, 0x3B, 0xE0, 0x00});
        const std::vector<Datagram> answer = client.Collect(1, 2000, 0);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].from, addr);
        EXPECT_EQ(answer[0].port, 3100);

        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Address(addr, 80);
        EXPECT_EQ(connect(fd, (const sockaddr *)&a, sizeof(a)), 0) << strerror(errno);
        close(fd);
    }

    // Both announce to 30003.
    bool from2 = false, from3 = false;
    // Up to 40 polls of 100 ms, stopping early once both addresses have been heard.
    for (int i = 0; i < 40 && !(from2 && from3); i++) {
        pollfd p = {disc_fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        sockaddr_in from = {};
        socklen_t len = sizeof(from);
        char buf[512];
        if (recvfrom(disc_fd, buf, sizeof(buf), 0, (sockaddr *)&from, &len) < 0)
            continue;
        from2 |= ntohl(from.sin_addr.s_addr) == 0x7F000002;
        from3 |= ntohl(from.sin_addr.s_addr) == 0x7F000003;
    }
    close(disc_fd);
    EXPECT_TRUE(from2);
    EXPECT_TRUE(from3);
}

} // namespace
