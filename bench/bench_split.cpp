// Split transport latency: a frame cut into N slices (one libx264 encoder each, tools/split_tx)
// sent over loopback at its frame rate, received by the engine in a child process through the
// function table (libquorvex64.so loaded at run time), headless: from the moment a frame's last
// datagram left to its composed picture at the overlay callback. Per N: p50 / p99, frames lost,
// the receiver's CPU and peak memory.
//
//   bench_split [--size 1080p] [--slices 1,2,4] [--seconds 15] [--fps 30] [--lib PATH]
//
// The receiver identifies a frame by its metadata ("frame N"), which the callback receives with
// the picture.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench_support.h"
#include "quorvexapi.h"
#include "split_tx.h"

namespace {

// Frames 0 to 29 still go out and lengthen the receiver's window; run_one only leaves them out of
// the figures.
constexpr int kLeadFrames = 30; // sent before the frames counted: the receiver starts up
// Capacity of the receiver's arrays; on_frame ignores pictures beyond it. The defaults send 30 +
// 15 * 30 = 480 frames.
constexpr size_t kMaxFrames = 30 * 600;

struct Options {
    int width = 1920, height = 1080;
    std::vector<int> slices = {1, 2, 4};
    int seconds = 15;
    int fps = 30;
    std::string lib;
};

// --- the receiver (child process) ---

struct Received {
    // Slots below count are complete: on_frame fills both arrays before storing i + 1.
    std::atomic<size_t> count{0};
    int frame[kMaxFrames];
    int64_t t_ns[kMaxFrames];
};

Received *g_received = nullptr;

// Only the metadata argument is used. The time is read first and from the wall clock, because the
// sender stamps frames with realtime_ns in the other process and run_one subtracts the two.
void on_frame(void *, int, unsigned int, int, int, int, void *, void *ext) {
    const int64_t now = bench::realtime_ns();
    const char *md = static_cast<const char *>(ext);
    if (!md || strncmp(md, "frame ", 6) != 0)
        return;
    const size_t i = g_received->count.load();
    if (i >= kMaxFrames)
        return;
    // "frame 42" gives 42; a non-number gives 0, which run_one discards as a start-up frame.
    g_received->frame[i] = atoi(md + 6);
    g_received->t_ns[i] = now;
    g_received->count.store(i + 1);
}

void *load_engine(const std::string &lib, const char *argv0) {
    if (!lib.empty())
        return dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string dir = argv0;
    // "build/bench_split" gives "build"; with no '/' in argv0 the directory is empty and both
    // candidates become absolute paths.
    dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    for (const char *rel : {"/../bin/libquorvex64.so", "/../engine/libquorvex64.so"})
        if (void *h = dlopen((dir + rel).c_str(), RTLD_NOW | RTLD_LOCAL))
            return h;
    return dlopen("libquorvex64.so", RTLD_NOW | RTLD_LOCAL);
}

// Receives for `ms` and writes "pic FRAME T" lines and "vmhwm_kb N" to `report`.
int receive(const Options &o, int port, int ms, const std::string &report, const char *argv0) {
    void *lib = load_engine(o.lib, argv0);
    auto get = lib ? reinterpret_cast<quorvex_t *(*)()>(dlsym(lib, "quorvex_get_handle")) : nullptr;
    quorvex_t *q = get ? get() : nullptr;
    // Every early return exits the child with 1 and no report, which run_one reads as zero frames
    // shown and a peak of -1.
    if (!q) {
        fprintf(stderr, "bench_split: no engine (%s)\n", dlerror());
        return 1;
    }
    g_received = new Received;
    quorvex_setup_t setup = {};
    quorvex_handle_t h = 0;
    if (q->Quorvex_open(setup, &h) != 0)
        return 1;
    q->Quorvex_register_user_overlay(h, on_frame, nullptr);
    streaming_setup_t s = {};
    s.protocol = Protocol_Split;
    s.port = port;
    q->Quorvex_set_streaming_param(h, s);
    q->Quorvex_start(h, 4);
    bench::sleep_ms(ms);
    q->Quorvex_stop(h, 4);
    q->Quorvex_close(h);
    FILE *f = fopen(report.c_str(), "w");
    if (!f)
        return 1;
    for (size_t i = 0; i < g_received->count.load(); i++)
        fprintf(f, "pic %d %lld\n", g_received->frame[i], (long long)g_received->t_ns[i]);
    fprintf(f, "vmhwm_kb %ld\n", bench::proc_vmhwm_kb(getpid()));
    fclose(f);
    return 0;
}

// --- the sender (this process) and the figures ---

int up16(int v) {
    // Rounds up to a multiple of 16: 540 gives 544, 1080 gives 1088.
    return (v + 15) & ~15;
}

// Any count but 1 or 2 gets the 2 x 2 grid. Right and bottom boxes take w - hw and h - hh, so an
// odd size is covered: 1279 wide splits into 639 and 640.
split_tx::Layout layout(const Options &o, int n) {
    split_tx::Layout l;
    l.width = o.width;
    l.height = o.height;
    const int w = o.width, h = o.height, hw = w / 2, hh = h / 2;
    if (n == 1) {
        l.boxes.push_back({0, 0, w, h, 0, 0, up16(w), up16(h)});
    } else if (n == 2) {
        l.boxes.push_back({0, 0, hw, h, 0, 0, up16(hw), up16(h)});
        l.boxes.push_back({hw, 0, w - hw, h, hw, 0, up16(w - hw), up16(h)});
    } else {
        l.boxes.push_back({0, 0, hw, hh, 0, 0, up16(hw), up16(hh)});
        l.boxes.push_back({hw, 0, w - hw, hh, hw, 0, up16(w - hw), up16(hh)});
        l.boxes.push_back({0, hh, hw, h - hh, 0, hh, up16(hw), up16(h - hh)});
        l.boxes.push_back({hw, hh, w - hw, h - hh, hw, hh, up16(w - hw), up16(h - hh)});
    }
    return l;
}

// A UDP port that was free a moment ago, on loopback.
int free_port() {
    // Port 0 lets the kernel choose, and getsockname reads the choice back; the socket is closed
    // so the receiver can bind it. Returns 0 on failure.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

struct Run {
    int slices;
    bench::Summary latency;
    size_t sent = 0, shown = 0;
    double cpu = 0;
    long vmhwm_kb = -1;
    double sender_cpu = 0;
};

// False only when the sender rejects the layout, which main reports as a missing encoder.
bool run_one(const Options &o, int n, int port, const char *argv0, Run *out) {
    const std::string report = "/tmp/bench_split-" + std::to_string(getpid()) + ".txt";
    const int frames = kLeadFrames + o.seconds * o.fps;
    // Defaults: 480 frames at 30 fps take 16000 ms, plus 1500 ms for late pictures, so 17500 ms.
    const int receive_ms = (frames * 1000) / o.fps + 1500;
    const pid_t child = fork();
    // _exit skips stdio flushing, so the child does not write a second copy of the header main
    // printed that may still be buffered.
    if (child == 0)
        _exit(receive(o, port, receive_ms, report, argv0));
    bench::sleep_ms(300); // the receiver opens its port
    // The two samples bracket the sending loop, so the tail of the receiver's window is not in its
    // CPU figure.
    const bench::CpuSample cpu0 = bench::sample_cpu(child);
    const int64_t send_cpu0 = bench::process_cpu_ns();
    split_tx::Sender tx(port);
    if (!tx.set_layout(layout(o, n)))
        return false;
    std::vector<int64_t> sent_ns((size_t)frames, 0);
    // At 30 fps the period is 33333333 ns; deadlines are measured from start, so one late frame
    // does not push back the rest.
    const int64_t period = 1000000000LL / o.fps, start = bench::monotonic_ns();
    for (int f = 0; f < frames; f++) {
        if (f % o.fps == 0)
            tx.send_config();
        tx.send_frame(f);
        sent_ns[(size_t)f] = bench::realtime_ns();
        const int64_t next = start + (f + 1) * period, now = bench::monotonic_ns();
        // Sleeps whole milliseconds: 33.9 ms left gives 33, and the absolute deadlines absorb the
        // remainder.
        if (next > now)
            bench::sleep_ms((int)((next - now) / 1000000));
    }
    const bench::CpuSample cpu1 = bench::sample_cpu(child);
    out->sender_cpu = (double)(bench::process_cpu_ns() - send_cpu0) * 100.0 /
                      (double)(bench::monotonic_ns() - start);
    int status = 0;
    // Returns once the child's window ends and its report is written; the exit status is not
    // examined.
    waitpid(child, &status, 0);
    out->slices = n;
    out->cpu = bench::cpu_percent(cpu0, cpu1);
    std::vector<double> lat;
    std::vector<bool> seen((size_t)frames, false);
    FILE *f = fopen(report.c_str(), "r");
    char word[32];
    long long a = 0, b = 0;
    // "pic 42 T" reads pic and 42 here and T below; "vmhwm_kb 51200" is complete after this scan.
    while (f && fscanf(f, "%31s %lld", word, &a) == 2) {
        if (strcmp(word, "vmhwm_kb") == 0) {
            out->vmhwm_kb = (long)a;
            continue;
        }
        if (fscanf(f, "%lld", &b) != 1)
            break;
        // Skips start-up frames, numbers outside this run and repeated pictures of a frame; the
        // range check also keeps the indices valid.
        if (a < kLeadFrames || a >= frames || seen[(size_t)a])
            continue;
        seen[(size_t)a] = true;
        lat.push_back((double)(b - sent_ns[(size_t)a]) / 1e6);
    }
    if (f)
        fclose(f);
    unlink(report.c_str());
    // Only measured frames count as sent, so sent minus shown is the frames lost.
    out->sent = (size_t)(frames - kLeadFrames);
    out->shown = lat.size();
    out->latency = bench::summarize(lat);
    return true;
}

// Flags come in pairs: "bench_split --fps" has argc 2 and fails. atoi makes a non-number 0, which
// fails the fps and seconds checks; slice counts are checked in main.
bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--size") {
            if (!bench::parse_size(v, &o->width, &o->height))
                return false;
        } else if (a == "--slices") {
            o->slices.clear();
            for (const std::string &s : bench::split_list(v))
                o->slices.push_back(atoi(s.c_str()));
        } else if (a == "--seconds") {
            o->seconds = atoi(v.c_str());
        } else if (a == "--fps") {
            o->fps = atoi(v.c_str());
        } else if (a == "--lib") {
            o->lib = v;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o->fps > 0 && o->seconds > 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: bench_split [--size 1080p] [--slices 1,2,4] [--seconds N] "
                        "[--fps N] [--lib PATH]\n");
        return 2;
    }
    printf("# bench_split\n\n%dx%d at %d fps, %d s a run (after %d frames of start-up), load "
           "average %s\n\n",
           o.width, o.height, o.fps, o.seconds, kLeadFrames, bench::load_average().c_str());
    std::vector<std::vector<std::string>> rows = {{"slices", "latency p50 / p99 / max (ms)",
                                                   "frames shown / sent", "receiver CPU %",
                                                   "receiver peak RSS (MiB)", "sender CPU %"}};
    for (int n : o.slices) {
        Run r;
        // Checked per run, so a bad entry after good ones ends the program after those runs and
        // prints no table.
        if (n != 1 && n != 2 && n != 4) {
            fprintf(stderr, "bench_split: 1, 2 or 4 slices\n");
            return 2;
        }
        if (!run_one(o, n, free_port(), argv[0], &r)) {
            fprintf(stderr, "bench_split: no libx264 encoder\n");
            return 1;
        }
        char lat[96], shown[48], cpu[16], rss[16], scpu[16];
        snprintf(lat, sizeof(lat), "%.1f / %.1f / %.1f", r.latency.p50, r.latency.p99,
                 r.latency.max);
        snprintf(shown, sizeof(shown), "%zu / %zu", r.shown, r.sent);
        snprintf(cpu, sizeof(cpu), "%.1f", r.cpu);
        snprintf(rss, sizeof(rss), "%.1f", r.vmhwm_kb / 1024.0);
        snprintf(scpu, sizeof(scpu), "%.1f", r.sender_cpu);
        rows.push_back({std::to_string(n), lat, shown, cpu, rss, scpu});
    }
    bench::print_table(rows);
    printf("\n(load average after: %s)\n", bench::load_average().c_str());
    return 0;
}
