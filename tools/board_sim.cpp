/*
 * Simulates a board on loopback UDP. A worker thread receives command datagrams, checks their
 * framing and size, applies each one to a shared State under mu_, and sends back answers that
 * injected per-command faults may corrupt, delay or replace. Callers configure a Board, call
 * start(), then read or edit state, faults, the received-datagram record and counters through
 * locked accessors; stop(), also run by the destructor, wakes the thread through an eventfd and
 * joins it. While running, the thread also sends a text announcement to a discovery address at a
 * fixed interval, and accepts TCP connections only to close and count them. Late answers wait in a
 * pending list inside run() until they are due.
 */
#include "board_sim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace board_sim {

namespace {

using Clock = std::chrono::steady_clock;

// Once this many datagrams are recorded, later ones are still answered but no longer added to
// received_.
constexpr size_t kMaxRecorded = 100000; // a flood cannot grow the record without bound
constexpr int kMaxBatch = 64;           // datagrams read per wake-up, so the clock is seen
constexpr uint8_t kNoise = 0x5A;        // Long answers' extra bytes and BadSync's first byte

// Little-endian reads and writes: for example, bytes 0x34 0x12 read as 0x1234, and put16 writes
// them back in the same order.
uint16_t get16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// A field of `size` bytes: the text's first `size` bytes, NUL-padded (no terminator when the
// text fills it).
void put_text(uint8_t *p, const std::string &text, size_t size) {
    // Writes nothing past the text, so the NUL padding comes from the caller's buffer already
    // being zeroed, as blank() leaves it.
    memcpy(p, text.data(), std::min(text.size(), size));
}
// The text of a field up to its first NUL or its end.
std::string get_text(const uint8_t *p, size_t size) {
    // With no NUL in the field, the whole field becomes the text.
    const void *nul = memchr(p, 0, size);
    return std::string((const char *)p, nul ? (size_t)((const uint8_t *)nul - p) : size);
}

// A message of `size` bytes with its header's sync and number; the rest zero.
std::vector<uint8_t> blank(uint8_t number, size_t size) {
    // The header is sync at byte 0, number at byte 1, checksum at byte 2 and length at byte 3,
    // with the payload from byte 4.
    std::vector<uint8_t> m(size, 0);
    m[0] = kSync;
    m[1] = number;
    return m;
}
// Fills the length byte and the checksum.
void seal(std::vector<uint8_t> &m) {
    // The length is set before the checksum because the checksum covers byte 3. For example, a
    // 6-byte acknowledgement gets length 2.
    m[3] = (uint8_t)(m.size() - 4);
    m[2] = checksum(m.data(), m.size());
}

// An acknowledgement puts the accepted or refused code at byte 4 and the number it answers at byte
// 5; any further bytes up to `size` stay zero.
std::vector<uint8_t> acknowledgement(uint8_t answered, uint8_t code, size_t size) {
    std::vector<uint8_t> m = blank(kAckNumber, size);
    m[4] = code;
    m[5] = answered;
    seal(m);
    return m;
}

// Commands answered by an acknowledgement. A refusal of one of these keeps that command's answer
// size; a refusal of any other command is 6 bytes.
bool acknowledged(int code) {
    switch (code) {
    case kStartStop:
    case kSetParams:
    case kSetClass:
    case kSaveStills:
    case kSetRegion:
    case kSetPolygon:
    case kUpdateRegions:
    case kDebug:
        return true;
    default:
        return false;
    }
}

// A list query past the last entry: well formed, answered as the state's list end says.
Verdict end_of_list(bool *list_end) {
    *list_end = true;
    return Verdict::Ok;
}

// Set-region takes a 12-byte base plus any count of 12-byte class triples, and set-polygon a
// 15-byte base plus 8-byte points. For example, a 36-byte set-region carries two triples, while a
// 30-byte one fails.
bool size_fits(int code, size_t n) {
    const size_t base = command_size(code);
    if (code == kSetRegion)
        return n >= base && (n - base) % 12 == 0;
    if (code == kSetPolygon)
        return n >= base && (n - base) % 8 == 0;
    return n == base;
}

// Parses a dotted address in 127.0.0.0/8 into network order.
bool loopback_address(const std::string &text, uint32_t *out) {
    // The top octet is tested in host order; *out is left untouched on failure.
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
        return false;
    *out = a.s_addr;
    return true;
}

// `addr` is taken as already in network order; only the port is converted.
sockaddr_in socket_address(uint32_t addr, int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons((uint16_t)port);
    return a;
}

// A socket of `type` bound to addr:port (0: any free port); *bound = the port it got.
int bound_socket(int type, uint32_t addr, int port, int *bound) {
    // Sockets are non-blocking so that run() can drain recv and accept loops until they fail.
    // getsockname reports the real port when port 0 was asked for.
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = socket_address(addr, port);
    socklen_t len = sizeof(a);
    if (bind(fd, (const sockaddr *)&a, sizeof(a)) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, (sockaddr *)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

// Parameters fill bytes 6 to 34 and the model name starts at 35; the caller writes the header and
// the sub-command at bytes 4 and 5.
void encode_params(const Params &p, const std::string &model_name, uint8_t *m) {
    m[6] = p.bg_quality;
    m[7] = p.bg_mode;
    m[8] = p.fg_quality;
    m[9] = p.fg_frame_rate;
    m[10] = p.bg_frame_rate;
    put32(m + 11, p.fg_bitrate);
    put32(m + 15, p.bg_bitrate);
    m[19] = p.mux;
    m[20] = p.model_index;
    m[21] = p.track_fps;
    m[22] = p.send_bg_each_minute;
    put16(m + 23, p.send_bg_duration_seconds);
    m[25] = p.record_to_disk;
    m[26] = p.enable_gutter_buffer;
    put32(m + 27, p.gutter_buffer_bitrate);
    put32(m + 31, p.gutter_buffer_delay);
    put_text(m + 35, model_name, kModelNameSize);
}

// The exact inverse of encode_params. Nothing is validated here; apply checks mux and model_index
// afterwards.
Params decode_params(const uint8_t *m) {
    Params p;
    p.bg_quality = m[6];
    p.bg_mode = m[7];
    p.fg_quality = m[8];
    p.fg_frame_rate = m[9];
    p.bg_frame_rate = m[10];
    p.fg_bitrate = get32(m + 11);
    p.bg_bitrate = get32(m + 15);
    p.mux = m[19];
    p.model_index = m[20];
    p.track_fps = m[21];
    p.send_bg_each_minute = m[22];
    p.send_bg_duration_seconds = get16(m + 23);
    p.record_to_disk = m[25];
    p.enable_gutter_buffer = m[26];
    p.gutter_buffer_bitrate = get32(m + 27);
    p.gutter_buffer_delay = get32(m + 31);
    p.sent_model_name = get_text(m + 35, kModelNameSize);
    return p;
}

} // namespace

// ---- Wire format ---------------------------------------------------------------------------

size_t command_size(int code) {
    // The full datagram size including the header, and the minimum size for set-region and
    // set-polygon. 0 marks an unknown code, which handle() turns into code -1.
    switch (code) {
    case kStartStop:
        return 6;
    case kStreamState:
        return 4;
    case kModelName:
        return 5;
    case kGetParams:
        return 6;
    case kSetParams:
        return 65;
    case kGetClass:
        return 8;
    case kSetClass:
        return 12;
    case kSaveStills:
        return 11 + kStillsPathSize;
    case kSetRegion:
        return 12;
    case kSetPolygon:
        return 15;
    case kUpdateRegions:
    case kDebug:
        return 8;
    default:
        return 0;
    }
}

// The size of the genuine answer to each command; 0 means the code has none.
size_t answer_size(int code) {
    switch (code) {
    case kStartStop:
    case kDebug:
        return 7;
    case kStreamState:
        return 4 + kMuxCount;
    case kModelName:
        return 5 + kModelNameSize;
    case kGetParams:
        return 65;
    case kGetClass:
        return 10 + kClassNameSize;
    case kSetParams:
    case kSetClass:
    case kSaveStills:
    case kSetRegion:
    case kSetPolygon:
    case kUpdateRegions:
        return 6;
    default:
        return 0;
    }
}

const char *code_name(int code) {
    switch (code) {
    case kStartStop:
        return "start-stop";
    case kStreamState:
        return "stream-state";
    case kModelName:
        return "model-name";
    case kGetParams:
        return "get-params";
    case kSetParams:
        return "set-params";
    case kGetClass:
        return "get-class";
    case kSetClass:
        return "set-class";
    case kSaveStills:
        return "save-stills";
    case kSetRegion:
        return "set-region";
    case kSetPolygon:
        return "set-polygon";
    case kUpdateRegions:
        return "update-regions";
    case kDebug:
        return "debug";
    case kAnyCommand:
        return "any";
    default:
        return "unknown";
    }
}

// The byte sum modulo 256 of the whole message with byte 2 skipped, so it can be computed over a
// message whose checksum byte is already filled in.
uint8_t checksum(const uint8_t *p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) {
        if (i != 2)
            sum += p[i];
    }
    return (uint8_t)sum;
}

// The result is always 4 bytes longer than the payload, sealed with its length and checksum.
std::vector<uint8_t> message(uint8_t number, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> m = blank(number, 4 + data.size());
    std::copy(data.begin(), data.end(), m.begin() + 4);
    seal(m);
    return m;
}

const char *fault_name(FaultKind kind) {
    switch (kind) {
    case FaultKind::None:
        return "none";
    case FaultKind::Silence:
        return "silence";
    case FaultKind::Late:
        return "late";
    case FaultKind::Refuse:
        return "refuse";
    case FaultKind::Short:
        return "short";
    case FaultKind::Long:
        return "long";
    case FaultKind::BadChecksum:
        return "checksum";
    case FaultKind::BadSync:
        return "sync";
    case FaultKind::WrongId:
        return "wrong-id";
    case FaultKind::Random:
        return "random";
    case FaultKind::Foreign:
        return "foreign";
    case FaultKind::Endless:
        return "endless";
    }
    return "?";
}

const char *verdict_name(Verdict v) {
    switch (v) {
    case Verdict::Ok:
        return "ok";
    case Verdict::Runt:
        return "runt";
    case Verdict::BadSync:
        return "bad-sync";
    case Verdict::BadChecksum:
        return "bad-checksum";
    case Verdict::BadLength:
        return "bad-length";
    case Verdict::Unknown:
        return "unknown";
    case Verdict::BadSize:
        return "bad-size";
    case Verdict::BadValue:
        return "bad-value";
    }
    return "?";
}

// ---- Board state ---------------------------------------------------------------------------

State State::with_defaults() {
    // Get-class and set-class address these class lists by 1-based index, so the first entry of
    // model 0 is index 1.
    State s;
    s.models = {
        {"general_detector",
         {{"person", 1, 80, 6},
          {"car", 1, 60, 5},
          {"truck", 0, 50, 5},
          {"bicycle", 0, 40, 4},
          {"bus", 0, 50, 7}}},
        {"face_detector", {{"face", 1, 90, 8}, {"head", 0, 50, 3}}},
    };
    return s;
}

// ---- The board -----------------------------------------------------------------------------

struct Board::Outgoing {
    // `fd` picks the socket that sends: the main UDP socket, or the foreign one for Foreign
    // faults. `due` is when run() may send it.
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
    Clock::time_point due;
};

// rng_ supplies the bytes of Random faults and is seeded from the config.
Board::Board(Config config) : config_(std::move(config)), rng_(config_.seed) {
    state_ = config_.state;
}

Board::~Board() {
    stop();
}

// Fails without side effects if the board is already running or an address lies outside loopback.
// Otherwise the sockets are made in order, and any failure closes all of them through `fail` and
// returns false with error_ set.
bool Board::start() {
    if (thread_.joinable()) {
        error_ = "already running";
        return false;
    }
    // An empty foreign address falls back to the main address.
    const std::string foreign_text =
        config_.foreign_address.empty() ? config_.address : config_.foreign_address;
    uint32_t addr = 0, disc = 0, foreign = 0;
    if (!loopback_address(config_.address, &addr) ||
        !loopback_address(config_.discovery_address, &disc) ||
        !loopback_address(foreign_text, &foreign)) {
        error_ = "addresses must lie in 127.0.0.0/8";
        return false;
    }
    // default_ports replaces all three configured ports with the fixed defaults.
    const bool fixed = config_.default_ports;
    const int udp_port = fixed ? kDefaultUdpPort : config_.udp_port;
    const int tcp_port = fixed ? kDefaultTcpPort : config_.tcp_port;
    const int disc_port = fixed ? kDefaultDiscoveryPort : config_.discovery_port;
    Ports ports;
    // A discovery port of 0 or less turns announcing off: no discovery socket is made, and run()
    // checks disc_fd_ before announcing.
    ports.discovery = disc_port > 0 ? disc_port : 0;
    // error_ is built before close_all(), so the errno of the failed call is not overwritten by
    // the closes.
    auto fail = [&](const std::string &what, const std::string &where, int port) {
        error_ =
            "cannot " + what + " " + where + ":" + std::to_string(port) + ": " + strerror(errno);
        close_all();
        return false;
    };
    int unused = 0;
    if ((udp_fd_ = bound_socket(SOCK_DGRAM, addr, udp_port, &ports.udp)) < 0)
        return fail("bind UDP", config_.address, udp_port);
    // The foreign socket always takes a free port, so answers sent through it come from a
    // different source than the one the client wrote to.
    if ((foreign_fd_ = bound_socket(SOCK_DGRAM, foreign, 0, &ports.foreign)) < 0)
        return fail("bind UDP", foreign_text, 0);
    // Only the discovery socket's destination matters, so its own port is left free.
    if (disc_port > 0 && (disc_fd_ = bound_socket(SOCK_DGRAM, addr, 0, &unused)) < 0)
        return fail("bind UDP", config_.address, 0);
    // A negative TCP port means no listener; 0 takes any free port.
    if (tcp_port >= 0 && (tcp_fd_ = bound_socket(SOCK_STREAM, addr, tcp_port, &ports.tcp)) < 0)
        return fail("listen on TCP", config_.address, tcp_port);
    if ((wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0)
        return fail("make an event", "", 0);
    // run() reads disc_addr_, ports_ and the fds without the lock, so they are all set before the
    // thread starts.
    disc_addr_ = disc;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ports_ = ports;
        running_ = true;
    }
    error_.clear();
    thread_ = std::thread(&Board::run, this);
    return true;
}

// Writing to the eventfd makes it readable, and run() leaves its loop on that. The fds are closed
// only after join(), once the thread no longer uses them. Calling stop() when not running does
// nothing.
void Board::stop() {
    if (!thread_.joinable())
        return;
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof(one)) < 0) {
        // A full counter still wakes the thread.
    }
    thread_.join();
    close_all();
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
}

// Each fd is reset to -1, so a second call closes nothing and the checks in start() and run() see
// the sockets as absent.
void Board::close_all() {
    for (int *fd : {&udp_fd_, &tcp_fd_, &disc_fd_, &foreign_fd_, &wake_fd_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool Board::running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
}

Ports Board::ports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
}

State Board::state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
}

void Board::set_state(const State &s) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = s;
}

// `f` runs while mu_ is held, so it must not call any other Board method that locks mu_; the mutex
// is not recursive.
void Board::edit_state(const std::function<void(State &)> &f) {
    std::lock_guard<std::mutex> lock(mu_);
    f(state_);
}

// A kind of None or a count of 0 removes the entry; anything else replaces it. A negative count is
// never counted down to zero, so the entry stays until it is cleared.
void Board::set_fault(int code, const Fault &f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (f.kind == FaultKind::None || f.count == 0)
        faults_.erase(code);
    else
        faults_[code] = f;
}

void Board::clear_faults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
}

void Board::set_announcing(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    announcing_ = on;
}

int Board::announcements() const {
    std::lock_guard<std::mutex> lock(mu_);
    return announcements_;
}

int Board::tcp_accepts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tcp_accepts_;
}

std::vector<Received> Board::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

size_t Board::received_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
}

void Board::clear_received() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
}

// Returns false on timeout. Because recording stops at kMaxRecorded, asking for more than that
// always times out.
bool Board::wait_received(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return received_.size() >= n; });
}

// Under mu_. The fault for the next answer of `code`, counting the entry down.
bool Board::take_fault(int code, Fault *f) {
    auto it = faults_.find(code);
    if (it == faults_.end())
        it = faults_.find(kAnyCommand);
    if (it == faults_.end())
        return false;
    Fault &entry = it->second;
    if (entry.after > 0) {
        entry.after--;
        return false;
    }
    *f = entry;
    if (entry.count > 0 && --entry.count == 0)
        faults_.erase(it);
    return true;
}

// Under mu_. Carries out a well-formed command: its effect on the state and its answer. A list
// query past the end sets *list_end and leaves the answer to the caller.
Verdict Board::apply(int code, const uint8_t *p, size_t n, bool endless,
                     std::vector<uint8_t> *answer, bool *list_end) {
    State &s = state_;
    const uint8_t ext = kExtensionNumber;
    switch (code) {
    case kStreamState: {
        *answer = blank(kStreamState, answer_size(code));
        std::copy(s.muxes.begin(), s.muxes.end(), answer->begin() + 4);
        break;
    }
    case kStartStop: {
        const uint8_t mux = p[4], op = p[5];
        if (mux >= kMuxCount || op > 1)
            return Verdict::BadValue;
        // Only bit 0 of the mux byte is set to `op`; the other bits are kept.
        s.muxes[mux] = (uint8_t)((s.muxes[mux] & ~1u) | op);
        *answer = acknowledgement(kStartStop, kAccepted, answer_size(code));
        break;
    }
    case kModelName: {
        const uint8_t index = p[4];
        std::string name;
        // Under an Endless fault, indexes past the end get made-up names, so a client walking the
        // list never reaches its end.
        if (index < s.models.size())
            name = s.models[index].name;
        else if (endless)
            name = "model " + std::to_string(index);
        else
            return end_of_list(list_end);
        *answer = blank(kModelName, answer_size(code));
        (*answer)[4] = index;
        put_text(answer->data() + 5, name, kModelNameSize);
        break;
    }
    case kGetParams: {
        *answer = blank(ext, answer_size(code));
        put16(answer->data() + 4, kGetParams);
        // An out-of-range model index gives an empty model name.
        const std::string name = s.params.model_index < s.models.size()
                                     ? s.models[s.params.model_index].name
                                     : std::string();
        encode_params(s.params, name, answer->data());
        break;
    }
    case kSetParams: {
        const Params params = decode_params(p);
        // The whole parameter set is replaced, and only after both checks pass.
        if (params.mux >= kMuxCount || params.model_index >= s.models.size())
            return Verdict::BadValue;
        s.params = params;
        *answer = acknowledgement(ext, kAccepted, answer_size(code));
        break;
    }
    case kGetClass: {
        // Class indexes are 1-based, so index 0 always ends the list or is refused.
        const uint8_t model = p[6], index = p[7];
        ClassInfo info;
        if (model < s.models.size() && index >= 1 && index <= s.models[model].classes.size())
            info = s.models[model].classes[index - 1];
        else if (endless)
            info.name = "class " + std::to_string(index);
        else
            return end_of_list(list_end);
        *answer = blank(ext, answer_size(code));
        uint8_t *a = answer->data();
        put16(a + 4, kGetClass);
        a[6] = index;
        a[7] = info.is_checked;
        a[8] = info.quality;
        a[9] = info.confidence;
        put_text(a + 10, info.name, kClassNameSize);
        break;
    }
    case kSetClass: {
        const uint8_t model = p[6], index = p[7], checked = p[8], quality = p[9],
                      confidence = p[10], mux = p[11];
        if (model >= s.models.size() || index < 1 || index > s.models[model].classes.size() ||
            checked > 1 || quality > 100 || confidence > 10 || mux >= kMuxCount)
            return Verdict::BadValue;
        ClassInfo &c = s.models[model].classes[index - 1];
        c.is_checked = checked;
        c.quality = quality;
        c.confidence = confidence;
        *answer = acknowledgement(ext, kAccepted, answer_size(code));
        break;
    }
    case kSaveStills: {
        // The path field must hold a NUL. `saves` counts accepted saves only.
        if (p[6] > 1 || !memchr(p + 11, 0, kStillsPathSize))
            return Verdict::BadValue;
        s.stills.mode = p[6];
        s.stills.frames = get32(p + 7);
        s.stills.path = get_text(p + 11, kStillsPathSize);
        s.stills.saves++;
        *answer = acknowledgement(ext, kAccepted, answer_size(code));
        break;
    }
    case kSetRegion: {
        Region r;
        r.id = (int32_t)get32(p + 6);
        if (p[10] > 1 || p[11] > 1)
            return Verdict::BadValue;
        r.last = p[10];
        r.first = p[11];
        // size_fits has already made n minus 12 a multiple of 12, so every triple read here is
        // whole.
        for (size_t off = 12; off + 12 <= n; off += 12) {
            r.classes.push_back({(int32_t)get32(p + off), (int32_t)get32(p + off + 4),
                                 (int32_t)get32(p + off + 8)});
        }
        // A region marked first starts a new set, dropping every region and polygon stored before
        // it.
        if (r.first) {
            s.regions.clear();
            s.polygons.clear();
        }
        s.regions.push_back(std::move(r));
        *answer = acknowledgement(ext, kAccepted, answer_size(code));
        break;
    }
    case kSetPolygon: {
        Polygon poly;
        poly.id = (int32_t)get32(p + 6);
        poly.region_id = (int32_t)get32(p + 10);
        // A polygon must name a region that is already stored, so its region has to be sent first.
        const bool known = std::any_of(s.regions.begin(), s.regions.end(),
                                       [&](const Region &r) { return r.id == poly.region_id; });
        if (p[14] > 1 || !known)
            return Verdict::BadValue;
        poly.last = p[14];
        for (size_t off = 15; off + 8 <= n; off += 8)
            poly.points.push_back({(int32_t)get32(p + off), (int32_t)get32(p + off + 4)});
        s.polygons.push_back(std::move(poly));
        *answer = acknowledgement(ext, kAccepted, answer_size(code));
        break;
    }
    case kUpdateRegions:
    case kDebug: {
        const uint8_t mux = p[6], value = p[7];
        if (mux >= kMuxCount || value > 1)
            return Verdict::BadValue;
        if (code == kDebug) {
            s.debug[mux] = value;
        } else {
            s.region_mode[mux] = value;
            s.updates++;
        }
        *answer = acknowledgement(ext, kAccepted, answer_size(code));
        break;
    }
    default:
        return Verdict::Unknown;
    }
    // Every successful case falls through to here, so the length and checksum are set after the
    // payload is written.
    seal(*answer);
    return Verdict::Ok;
}

// Judges one datagram, carries it out and queues what goes back.
void Board::handle(const uint8_t *p, size_t n, const sockaddr_in &from,
                   std::vector<Outgoing> *out) {
    // Builds the record, judges the datagram, draws any fault and builds the genuine answer under
    // the lock. It then queues the answers without the lock and records the datagram last.
    Received r;
    r.bytes.assign(p, p + n);
    r.at = Clock::now();
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    r.peer = text;
    r.peer_port = ntohs(from.sin_port);
    // Number is -1 for datagrams too short to have one.
    r.number = n >= 2 ? p[1] : -1;

    std::vector<uint8_t> genuine;
    Fault f;
    bool faulted = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (n < 4) {
            r.verdict = Verdict::Runt;
        } else {
            int code = -1;
            // Extension messages take their code from the sub-command at bytes 4 and 5; one
            // shorter than 6 bytes keeps code -1.
            if (r.number == kExtensionNumber && n >= 6) {
                r.sub_command = get16(p + 4);
                code = r.sub_command;
            } else if (r.number != kExtensionNumber) {
                code = r.number;
            }
            r.code = command_size(code) > 0 ? code : -1;
            // The checks run in this order and the first failure sets the verdict. For example, a
            // datagram with both a bad sync and a bad checksum is judged BadSync.
            if (p[0] != kSync)
                r.verdict = Verdict::BadSync;
            else if (checksum(p, n) != p[2])
                r.verdict = Verdict::BadChecksum;
            else if (p[3] != (uint8_t)(n - 4))
                r.verdict = Verdict::BadLength;
            else if (r.number == kExtensionNumber && n < 6)
                r.verdict = Verdict::BadSize;
            else if (r.code < 0)
                r.verdict = Verdict::Unknown;
            else if (!size_fits(r.code, n))
                r.verdict = Verdict::BadSize;

            // Malformed datagrams with a known code still draw that code's fault; ones with no
            // known code draw the any-command fault. Runts never draw one.
            faulted = take_fault(r.code >= 0 ? r.code : kAnyCommand, &f);
            bool list_end = false;
            // A Refuse fault skips apply(), so the state is not changed.
            if (r.verdict == Verdict::Ok && !(faulted && f.kind == FaultKind::Refuse)) {
                r.verdict = apply(r.code, p, n, faulted && f.kind == FaultKind::Endless, &genuine,
                                  &list_end);
            }
            // A refusal is an acknowledgement with the refused code under the incoming number. A
            // list end with any ListEnd other than Refuse leaves `genuine` empty, so no genuine
            // answer goes back.
            r.refused = r.verdict != Verdict::Ok || (faulted && f.kind == FaultKind::Refuse) ||
                        (list_end && state_.list_end == ListEnd::Refuse);
            if (r.refused) {
                const size_t size = acknowledged(r.code) ? answer_size(r.code) : 6;
                genuine = acknowledgement((uint8_t)r.number, kRefused, size);
            }
            if (faulted)
                r.fault = f.kind;
        }
    }

    // Every answer goes back to the sender's address; a delay only sets its due time.
    const Clock::time_point now = Clock::now();
    auto send = [&](int fd, std::vector<uint8_t> bytes, int delay_ms = 0) {
        out->push_back({fd, from, std::move(bytes), now + std::chrono::milliseconds(delay_ms)});
    };
    // Runts get no reply of any kind.
    if (r.verdict != Verdict::Runt) {
        std::vector<uint8_t> bad;
        // then_genuine decides whether the correct answer follows the corrupted one. Some cases
        // below force it on or off whatever the fault says.
        bool then_genuine = faulted && f.then_genuine;
        switch (faulted ? f.kind : FaultKind::None) {
        case FaultKind::None:
        case FaultKind::Refuse:
        case FaultKind::Endless:
            then_genuine = true;
            break;
        case FaultKind::Silence:
            then_genuine = false;
            break;
        // Late sends only the genuine answer, f.value milliseconds later, with negative delays
        // treated as 0.
        case FaultKind::Late:
            if (!genuine.empty())
                send(udp_fd_, genuine, std::max(0, f.value));
            then_genuine = false;
            break;
        case FaultKind::Short:
            // Short cuts f.value bytes, at least 1, but keeps at least 3 and leaves the length
            // byte as it was. For example, a 6-byte answer with value 10 loses 3 bytes. The
            // checksum is recomputed, so only the length is wrong.
            if (genuine.size() > 3) {
                bad = genuine;
                bad.resize(genuine.size() -
                           std::min(genuine.size() - 3, (size_t)std::max(1, f.value)));
                bad[2] = checksum(bad.data(), bad.size());
            }
            break;
        case FaultKind::Long:
            // Long appends noise bytes and keeps the old length byte and checksum.
            if (!genuine.empty()) {
                bad = genuine;
                bad.insert(bad.end(), (size_t)std::max(1, f.value), kNoise);
            }
            break;
        case FaultKind::BadChecksum:
            if (!genuine.empty()) {
                // The checksum byte is bumped, wrapping from 255 to 0.
                bad = genuine;
                bad[2]++;
            }
            break;
        case FaultKind::BadSync:
            if (!genuine.empty()) {
                // The checksum is recomputed, so only the sync byte is wrong.
                bad = genuine;
                bad[0] = kNoise;
                bad[2] = checksum(bad.data(), bad.size());
            }
            break;
        case FaultKind::WrongId: {
            // The answer is built whatever the genuine one is: an accepted acknowledgement under
            // the incoming number with bit 0x40 flipped. For example, number 0x05 is answered as
            // 0x45.
            const size_t size = acknowledged(r.code) ? answer_size(r.code) : 6;
            bad = acknowledgement((uint8_t)(r.number ^ 0x40), kAccepted, size);
            break;
        }
        case FaultKind::Random: {
            // The size is f.value when that is positive, or else the genuine size with a minimum
            // of 8. The first byte is forced away from the sync value, so the bytes never start a
            // valid header.
            const size_t size = f.value > 0 ? (size_t)f.value : std::max<size_t>(genuine.size(), 8);
            bad.resize(size);
            for (uint8_t &b : bad)
                b = (uint8_t)rng_();
            if (bad[0] == kSync)
                bad[0] = (uint8_t)~kSync;
            break;
        }
        case FaultKind::Foreign:
            // The genuine answer goes out from the foreign socket's port; a further copy from the
            // main socket follows only if then_genuine is set.
            if (!genuine.empty())
                send(foreign_fd_, genuine);
            break;
        }
        // The corrupted answer is queued before the genuine one, and both are due at once.
        if (!bad.empty())
            send(udp_fd_, bad);
        if (then_genuine && !genuine.empty())
            send(udp_fd_, genuine);
    }

    // Recording happens after the answers are queued; the notify wakes wait_received().
    std::lock_guard<std::mutex> lock(mu_);
    if (received_.size() < kMaxRecorded)
        received_.push_back(std::move(r));
    cv_.notify_all();
}

// Each pass announces if due, sends pending answers that have come due, then polls until the next
// deadline and serves whatever is readable. It returns only when the wake event fires or poll
// fails.
void Board::run() {
    std::vector<Outgoing> pending; // late answers, in the order they were made
    // ports_ is read without the lock; start() writes it before this thread exists.
    const sockaddr_in disc_to = socket_address(disc_addr_, ports_.discovery);
    const std::string announcement = "board " + config_.address + " udp " +
                                     std::to_string(ports_.udp) + " tcp " +
                                     std::to_string(ports_.tcp);
    // announce_ms is clamped to at least 1 ms, so a zero or negative setting cannot spin the loop.
    const auto announce_every = std::chrono::milliseconds(std::max(1, config_.announce_ms));
    Clock::time_point next_announce = Clock::now();
    std::vector<uint8_t> buffer(65536);
    uint8_t *const datagram = buffer.data();

    for (;;) {
        Clock::time_point now = Clock::now();
        if (disc_fd_ >= 0 && now >= next_announce) {
            bool on;
            {
                std::lock_guard<std::mutex> lock(mu_);
                on = announcing_;
            }
            if (on && sendto(disc_fd_, announcement.data(), announcement.size(), 0,
                             (const sockaddr *)&disc_to, sizeof(disc_to)) >= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                announcements_++;
            }
            next_announce = now + announce_every;
        }
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due <= now) {
                sendto(it->fd, it->bytes.data(), it->bytes.size(), 0, (const sockaddr *)&it->to,
                       sizeof(it->to));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }

        // Polling waits at most one second, or less when an announcement or pending answer is due
        // sooner.
        Clock::time_point wake = now + std::chrono::seconds(1);
        if (disc_fd_ >= 0)
            wake = std::min(wake, next_announce);
        for (const Outgoing &o : pending)
            wake = std::min(wake, o.due);
        // Rounding up keeps poll from returning just before a deadline. For example, 0.3 ms left
        // gives a 1 ms timeout rather than 0.
        const int timeout_ms =
            (int)std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();

        pollfd fds[4] = {{wake_fd_, POLLIN, 0},
                         {udp_fd_, POLLIN, 0},
                         {foreign_fd_, POLLIN, 0},
                         {tcp_fd_, POLLIN, 0}};
        // The TCP entry is last in the array, so polling 3 entries leaves it out when there is no
        // listener.
        const int nfds = tcp_fd_ >= 0 ? 4 : 3;
        // Any poll error except EINTR ends the thread's loop.
        if (poll(fds, nfds, std::max(0, timeout_ms)) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            std::vector<Outgoing> out;
            // Datagrams left after a batch keep the socket readable, so the next poll returns at
            // once, after the announcement and pending checks have run.
            for (int i = 0; i < kMaxBatch; i++) {
                sockaddr_in from;
                socklen_t len = sizeof(from);
                const ssize_t n = recvfrom(udp_fd_, datagram, buffer.size(), MSG_DONTWAIT,
                                           (sockaddr *)&from, &len);
                if (n < 0)
                    break;
                handle(datagram, (size_t)n, from, &out);
            }
            now = Clock::now();
            // Answers due now are sent at once; delayed ones join pending in the order they were
            // made.
            for (Outgoing &o : out) {
                if (o.due <= now)
                    sendto(o.fd, o.bytes.data(), o.bytes.size(), 0, (const sockaddr *)&o.to,
                           sizeof(o.to));
                else
                    pending.push_back(std::move(o));
            }
        }
        if (fds[2].revents) {
            // Reads until the non-blocking socket has nothing left.
            while (recv(foreign_fd_, datagram, buffer.size(), MSG_DONTWAIT) >= 0) {
                // Nobody talks to the foreign socket; whatever comes is dropped.
            }
        }
        if (nfds == 4 && fds[3].revents) {
            for (;;) {
                // Each connection is closed as soon as it is accepted; only the count is kept.
                const int fd = accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                close(fd);
                std::lock_guard<std::mutex> lock(mu_);
                tcp_accepts_++;
            }
        }
    }
}

} // namespace board_sim
