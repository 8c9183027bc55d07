// A simulated AI encoder board, written from the board's remote-control protocol alone (it shares
// no code with the player's client), for tests and for trying the player by hand.
//
// On a loopback address it answers every remote-control command on UDP from a small board state
// (stream flags per mux, models and their classes, encoding parameters, regions and polygons,
// stills, debug), checks the sync byte, checksum, length byte and size of each datagram it gets
// and records every one of them. It announces itself with datagrams to a discovery port from its
// own address and accepts TCP connections where a board serves its web page. Faults can be set
// per command: silence, lost answers, late answers, refusals, short, long or damaged answers,
// garbage, answers from a foreign socket and lists that never end.
//
// One thread serves every socket; start() makes it and stop() (or the destructor) joins it. All
// accessors are thread-safe.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace board_sim {

// ---- Wire format ---------------------------------------------------------------------------

constexpr uint8_t kSync = 0xA5;
constexpr uint8_t kAccepted = 0xBB; // acknowledgement: errorCode of an accepted command
constexpr uint8_t kRefused = 0xCC;  // ... and of a refused one
constexpr int kExtensionNumber = 3; // command number of the commands with a sub-command
constexpr int kAckNumber = 255;     // command number of acknowledgements
constexpr int kMuxCount = 8;        // streams of a board; one state byte each
constexpr int kModelNameSize = 30;  // name fields, not necessarily NUL-terminated
constexpr int kClassNameSize = 50;
constexpr int kStillsPathSize = 512; // NUL-terminated path field

// Every command the board knows, named by its command number or, for extension commands
// (number 3), by the 16-bit sub-command at offset 4; the two ranges do not overlap. Fields by
// offset, and the board's answer:
//   start/stop      4 mux, 5 operation                               ack, 7 bytes
//   stream state    -                                                12 bytes: 8 stream bytes at 4
//   model name      4 index                                          35 bytes: 4 index, 5 name (30)
//   get params      -                                                65 bytes: the parameters
//   set params      the parameters (65 bytes)                        ack, 6 bytes
//   get class       6 model, 7 class (from 1)                        60 bytes: 6 class, 7 checked,
//                                                                    8 quality, 9 confidence / 10,
//                                                                    10 name (50)
//   set class       6 model, 7 class, 8 checked, 9 quality,          ack, 6 bytes
//                   10 confidence / 10, 11 mux
//   save stills     6 mode, 7 frames per average (u32), 11 path      ack, 6 bytes
//   set region      6 id (s32), 10 last, 11 first, then n x 12 bytes ack, 6 bytes
//                   (class, quality, confidence; s32 each)
//   set polygon     6 id, 10 region id (s32), 14 last, then n x 8    ack, 6 bytes
//                   bytes (x, y; s32 each)
//   update regions  6 mux, 7 mode                                    ack, 6 bytes
//   debug           6 mux, 7 operation                               ack, 7 bytes
// Acknowledgements are number 255 with 4 the code (0xBB or 0xCC) and 5 the command's number
// (3 for extension commands); a seventh byte is 0.
enum Code : int {
    kStartStop = 43,
    kStreamState = 59,
    kModelName = 80,
    kGetParams = 267,
    kSetParams = 268,
    kGetClass = 269,
    kSetClass = 274,
    kSaveStills = 281,
    kSetRegion = 282,
    kSetPolygon = 283,
    kUpdateRegions = 284,
    kDebug = 285,
};
// The code a fault-table entry has when it applies to every command without an entry of its own.
constexpr int kAnyCommand = -1;

// The datagram's size, by its code: fixed sizes, or for regions and polygons the smallest one.
// 0 for codes the board does not know.
size_t command_size(int code);
// The number of bytes of the board's answer to an accepted command (data record or
// acknowledgement); 0 for unknown codes.
size_t answer_size(int code);
const char *code_name(int code);

// Sum of every byte except byte 2 (the checksum itself), modulo 256.
uint8_t checksum(const uint8_t *p, size_t n);
// A message: header (sync, number, checksum, data length modulo 256) and data.
std::vector<uint8_t> message(uint8_t number, const std::vector<uint8_t> &data);

// ---- Board state ---------------------------------------------------------------------------

struct ClassInfo {
    std::string name; // up to 50 bytes are sent
    uint8_t is_checked = 0;
    uint8_t quality = 50;   // 10-100
    uint8_t confidence = 5; // in tens of percent, 1-10
};

struct Model {
    std::string name;               // up to 30 bytes are sent
    std::vector<ClassInfo> classes; // class index i is classes[i - 1]
};

// The encoding parameters, as the set and get commands carry them (model name aside: the get
// answer names the model at model_index).
struct Params {
    uint8_t bg_quality = 30, bg_mode = 0, fg_quality = 70, fg_frame_rate = 25, bg_frame_rate = 1;
    uint32_t fg_bitrate = 2000000, bg_bitrate = 500000;
    uint8_t mux = 0, model_index = 0, track_fps = 10, send_bg_each_minute = 1;
    uint16_t send_bg_duration_seconds = 10;
    uint8_t record_to_disk = 0, enable_gutter_buffer = 0;
    uint32_t gutter_buffer_bitrate = 1000000, gutter_buffer_delay = 500;
    std::string sent_model_name; // the name field of the last set command, up to its first NUL
};

struct RegionClass {
    int32_t class_id = 0, quality = 0, confidence = 0;
};
struct Region {
    int32_t id = 0;
    bool first = false, last = false;
    std::vector<RegionClass> classes;
};
struct Point {
    int32_t x = 0, y = 0;
};
struct Polygon {
    int32_t id = 0, region_id = 0;
    bool last = false;
    std::vector<Point> points;
};

struct Stills {
    uint8_t mode = 0;    // 0 regular, 1 averaged
    uint32_t frames = 0; // frames per averaged still
    std::string path;    // up to its NUL
    int saves = 0;       // accepted save commands
};

// How a list query past the last model or class is answered.
enum class ListEnd { Refuse, Silence };

struct State {
    std::array<uint8_t, kMuxCount> muxes{}; // bit 0: streaming; start/stop touches bit 0 only
    std::vector<Model> models;
    Params params;
    // A region marked first starts a new definition: regions and polygons are cleared before it.
    std::vector<Region> regions;
    std::vector<Polygon> polygons;                // each must name a region of `regions`
    std::array<uint8_t, kMuxCount> region_mode{}; // the update command's mode per mux
    int updates = 0;                              // accepted update commands
    std::array<uint8_t, kMuxCount> debug{};       // the debug operation per mux
    Stills stills;
    ListEnd list_end = ListEnd::Refuse;

    // Two models with a few classes each, all streams stopped.
    static State with_defaults();
};

// ---- Faults --------------------------------------------------------------------------------

enum class FaultKind {
    None,
    Silence,     // no answer (the command still takes effect)
    Late,        // the answer after `value` ms
    Refuse,      // an acknowledgement 0xCC in place of the answer; the command has no effect
    Short,       // `value` (default 1) bytes cut off the end; checksum right for what is sent
    Long,        // `value` (default 1) bytes 0x5A added; checksum right for the record
    BadChecksum, // checksum byte off by one
    BadSync,     // byte 0 is 0x5A; checksum right for what is sent
    WrongId,     // an acknowledgement 0xBB whose byte 5 names another command, in its place
    Random,      // `value` (default: the answer's size) random bytes, byte 0 never the sync
    Foreign,     // the answer comes from another socket of the board (see Config::foreign_address)
    Endless,     // model and class queries (set it on kModelName or kGetClass): every index
                 // answered with a made-up entry
};
const char *fault_name(FaultKind kind);

struct Fault {
    FaultKind kind = FaultKind::None;
    int value = 0;  // see FaultKind
    int after = 0;  // answers of the command left alone before the fault begins
    int count = -1; // answers affected, then the entry is removed; -1: every one
    // The damaged, foreign or wrong answer is followed at once by the genuine one from the
    // board's own socket (Short, Long, BadChecksum, BadSync, WrongId, Random, Foreign).
    bool then_genuine = false;
};

// ---- What the board received ---------------------------------------------------------------

enum class Verdict {
    Ok,
    Runt,    // under 4 bytes: not answered
    BadSync, // refused (as every verdict below)
    BadChecksum,
    BadLength, // the length byte is not (size - 4) modulo 256
    Unknown,   // unknown command or sub-command
    BadSize,   // size wrong for the command
    BadValue,  // a field the board cannot take (mux, model, class, range, missing NUL, region)
};
const char *verdict_name(Verdict v);

struct Received {
    std::vector<uint8_t> bytes;
    int number = -1;      // byte 1; -1 when missing
    int sub_command = -1; // of an extension command; -1 otherwise
    int code = -1;        // Code; -1 when unknown
    Verdict verdict = Verdict::Ok;
    bool refused = false;              // answered with 0xCC (by the board or a Refuse fault)
    FaultKind fault = FaultKind::None; // applied to its answer
    std::string peer;                  // sender's dotted address
    int peer_port = 0;
    std::chrono::steady_clock::time_point at;
};

// ---- The board -----------------------------------------------------------------------------

struct Config {
    // The board's own address: every socket binds it. Must lie in 127.0.0.0/8.
    std::string address = "127.0.0.1";
    int udp_port = 0;       // commands; 0: any free port
    int tcp_port = 0;       // connections accepted and closed; 0: any free port; -1: none
    int discovery_port = 0; // announcements go to discovery_address:discovery_port; 0: none
    std::string discovery_address = "127.0.0.1"; // in 127.0.0.0/8
    int announce_ms = 1000;
    // The fixed ports of a real board: commands on 3100, TCP 80, announcements to 30003. Only
    // for a private network namespace (port 80 needs privileges); overrides the three ports.
    bool default_ports = false;
    // Where Foreign answers come from: this address (in 127.0.0.0/8), any port; "" the board's
    // own address, on another port.
    std::string foreign_address;
    uint32_t seed = 1; // Random faults
    State state = State::with_defaults();
};

constexpr int kDefaultUdpPort = 3100, kDefaultTcpPort = 80, kDefaultDiscoveryPort = 30003;

struct Ports {
    int udp = 0, tcp = -1, discovery = 0, foreign = 0; // as bound (discovery: the destination)
};

class Board {
  public:
    explicit Board(Config config = {});
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Binds the sockets and starts serving. False (see error()) when a socket cannot be made, an
    // address is not a loopback one, or it is running already.
    bool start();
    // Stops serving, joins the thread and closes the sockets; late answers still pending are
    // dropped. Safe to call twice; the board can start again (on new ports unless fixed).
    void stop();
    bool running() const;
    const std::string &error() const { return error_; }

    Ports ports() const; // valid after start()
    const Config &config() const { return config_; }

    State state() const;
    void set_state(const State &s);
    void edit_state(const std::function<void(State &)> &f);

    // Faults by code (or kAnyCommand); a command without an entry of its own takes the
    // kAnyCommand entry.
    void set_fault(int code, const Fault &f);
    void clear_faults();

    // Announcements on or off (on at start when there is a discovery port).
    void set_announcing(bool on);
    int announcements() const; // sent so far
    int tcp_accepts() const;   // connections accepted so far

    std::vector<Received> received() const;
    size_t received_count() const;
    void clear_received();
    // Waits until at least n datagrams have been received (since the last clear); true if so.
    bool wait_received(size_t n, int timeout_ms) const;

  private:
    struct Outgoing;
    void run();
    void handle(const uint8_t *p, size_t n, const sockaddr_in &from, std::vector<Outgoing> *out);
    Verdict apply(int code, const uint8_t *p, size_t n, bool endless, std::vector<uint8_t> *answer,
                  bool *list_end);
    bool take_fault(int code, Fault *f);
    void close_all();

    Config config_;
    std::string error_;
    Ports ports_;
    int udp_fd_ = -1, tcp_fd_ = -1, disc_fd_ = -1, foreign_fd_ = -1, wake_fd_ = -1;
    uint32_t disc_addr_ = 0; // network order
    std::thread thread_;
    std::mt19937 rng_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool running_ = false;
    State state_;
    std::map<int, Fault> faults_; // `after` and `count` count down as answers go
    bool announcing_ = true;
    int announcements_ = 0;
    int tcp_accepts_ = 0;
    std::vector<Received> received_;
};

} // namespace board_sim
