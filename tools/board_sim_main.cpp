// A simulated AI encoder board on loopback, to run beside the player:
//
//   board_sim [--source 127.0.0.X] [--udp-port N] [--tcp-port N] [--discovery-port N]
//             [--discovery-address 127.0.0.X] [--announce-ms N] [--default-ports]
//             [--seconds N] [--fault FAULT]... [--list-end refuse|silence]
//             [--foreign-address 127.0.0.X] [--seed N] [--verbose]
//
// Every socket binds the --source address (default 127.0.0.1). Ports 0 (the default) take free
// ones; --tcp-port -1 listens on no TCP port; --discovery-port 0 (the default) sends no
// announcements. --default-ports takes a real board's ports instead: commands on UDP 3100, TCP
// 80 and announcements to 30003 (needs privileges for port 80; meant for a private network
// namespace). Once the sockets are bound, one line goes to stdout:
//   "board_sim address 127.0.0.1 udp 41234 tcp 41235 discovery 0"
// The board runs for --seconds (default 600) or until SIGTERM / SIGINT, then prints
// "received N" on stdout. With --verbose every datagram received is described on stderr.
//
// --fault CODE:KIND[:VALUE[:COUNT[:AFTER]]] sets a fault for one command. CODE is the command
// number, the sub-command of an extension command (43, 59, 80, 267-285) or a name (stream-state,
// model-name, ..., any); KIND one of silence, late, refuse, short, long, checksum, sync,
// wrong-id, random, foreign, endless, with a trailing "+" to send the genuine answer after the
// damaged one. VALUE is the delay in ms (late) or the byte count (short, long, random); COUNT
// the number of answers affected (default: all); AFTER the answers left alone first.
// Example: --fault 80:endless --fault 59:late:1500:1
#include "board_sim.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

bool parse_int(const std::string &v, long lo, long hi, long *out) {
    char *end = nullptr;
    const long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != 0 || n < lo || n > hi)
        return false;
    *out = n;
    return true;
}

const int kCodes[] = {board_sim::kStartStop,  board_sim::kStreamState,   board_sim::kModelName,
                      board_sim::kGetParams,  board_sim::kSetParams,     board_sim::kGetClass,
                      board_sim::kSetClass,   board_sim::kSaveStills,    board_sim::kSetRegion,
                      board_sim::kSetPolygon, board_sim::kUpdateRegions, board_sim::kDebug,
                      board_sim::kAnyCommand};

bool parse_code(const std::string &v, int *code) {
    for (int c : kCodes) {
        if (v == board_sim::code_name(c) || v == std::to_string(c)) {
            *code = c;
            return true;
        }
    }
    return false;
}

bool parse_fault(const std::string &text, int *code, board_sim::Fault *f) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        parts.push_back(part);
    if (parts.size() < 2 || parts.size() > 5 || !parse_code(parts[0], code))
        return false;
    std::string kind = parts[1];
    if (!kind.empty() && kind.back() == '+') {
        f->then_genuine = true;
        kind.pop_back();
    }
    using board_sim::FaultKind;
    bool known = false;
    for (FaultKind k :
         {FaultKind::Silence, FaultKind::Late, FaultKind::Refuse, FaultKind::Short, FaultKind::Long,
          FaultKind::BadChecksum, FaultKind::BadSync, FaultKind::WrongId, FaultKind::Random,
          FaultKind::Foreign, FaultKind::Endless}) {
        if (kind == board_sim::fault_name(k)) {
            f->kind = k;
            known = true;
        }
    }
    long n = 0;
    if (!known)
        return false;
    if (parts.size() > 2) {
        if (!parse_int(parts[2], 0, 600000, &n))
            return false;
        f->value = (int)n;
    }
    if (parts.size() > 3) {
        if (!parse_int(parts[3], -1, 1000000, &n) || n == 0)
            return false;
        f->count = (int)n;
    }
    if (parts.size() > 4) {
        if (!parse_int(parts[4], 0, 1000000, &n))
            return false;
        f->after = (int)n;
    }
    return true;
}

struct Options {
    board_sim::Config config;
    std::vector<std::pair<int, board_sim::Fault>> faults;
    long seconds = 600;
    bool verbose = false;
};

bool parse(int argc, char **argv, Options *o) {
    board_sim::Config &c = o->config;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--default-ports") {
            c.default_ports = true;
            continue;
        }
        if (a == "--verbose") {
            o->verbose = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string v = argv[++i];
        long n = 0;
        bool ok = true;
        if (a == "--source") {
            c.address = v;
        } else if (a == "--discovery-address") {
            c.discovery_address = v;
        } else if (a == "--foreign-address") {
            c.foreign_address = v;
        } else if (a == "--udp-port") {
            ok = parse_int(v, 0, 65535, &n);
            c.udp_port = (int)n;
        } else if (a == "--tcp-port") {
            ok = parse_int(v, -1, 65535, &n);
            c.tcp_port = (int)n;
        } else if (a == "--discovery-port") {
            ok = parse_int(v, 0, 65535, &n);
            c.discovery_port = (int)n;
        } else if (a == "--announce-ms") {
            ok = parse_int(v, 1, 3600000, &n);
            c.announce_ms = (int)n;
        } else if (a == "--seconds") {
            ok = parse_int(v, 1, 86400, &o->seconds);
        } else if (a == "--seed") {
            ok = parse_int(v, 0, 0xffffffffL, &n);
            c.seed = (uint32_t)n;
        } else if (a == "--list-end") {
            ok = v == "refuse" || v == "silence";
            c.state.list_end =
                v == "silence" ? board_sim::ListEnd::Silence : board_sim::ListEnd::Refuse;
        } else if (a == "--fault") {
            int code = 0;
            board_sim::Fault f;
            ok = parse_fault(v, &code, &f);
            o->faults.emplace_back(code, f);
        } else {
            ok = false;
        }
        if (!ok)
            return false;
    }
    return true;
}

void describe(const board_sim::Received &r) {
    std::string hex;
    char b[4];
    for (size_t i = 0; i < r.bytes.size() && i < 24; i++) {
        snprintf(b, sizeof(b), " %02x", r.bytes[i]);
        hex += b;
    }
    if (r.bytes.size() > 24)
        hex += " ...";
    fprintf(stderr, "from %s:%d: %s %s%s, fault %s, %zu bytes:%s\n", r.peer.c_str(), r.peer_port,
            board_sim::code_name(r.code), board_sim::verdict_name(r.verdict),
            r.refused ? " (refused)" : "", board_sim::fault_name(r.fault), r.bytes.size(),
            hex.c_str());
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: board_sim [--source 127.0.0.X] [--udp-port N] [--tcp-port N|-1]\n"
                "                 [--discovery-port N] [--discovery-address 127.0.0.X]\n"
                "                 [--announce-ms N] [--default-ports] [--seconds N]\n"
                "                 [--fault CODE:KIND[:VALUE[:COUNT[:AFTER]]]]...\n"
                "                 [--list-end refuse|silence] [--foreign-address 127.0.0.X]\n"
                "                 [--seed N] [--verbose]\n");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    board_sim::Board board(o.config);
    for (const auto &f : o.faults)
        board.set_fault(f.first, f.second);
    if (!board.start()) {
        fprintf(stderr, "board_sim: %s\n", board.error().c_str());
        return 1;
    }
    const board_sim::Ports ports = board.ports();
    printf("board_sim address %s udp %d tcp %d discovery %d\n", o.config.address.c_str(), ports.udp,
           ports.tcp, ports.discovery);
    fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    size_t shown = 0;
    while (!g_stop && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (o.verbose && board.received_count() > shown) {
            const std::vector<board_sim::Received> all = board.received();
            for (; shown < all.size(); shown++)
                describe(all[shown]);
        }
    }
    board.stop();
    printf("received %zu\n", board.received_count());
    return 0;
}
