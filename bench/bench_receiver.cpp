// The engine side of the benchmarks: loads libquorvex64.so at run time, receives MPEG-TS over
// UDP through the function table only, and stamps every picture that reaches the overlay
// callback with its frame number (read from the picture's marker band), the wall-clock time,
// and the CPU time of the calling (display) thread and of the whole process.
//
//   bench_receiver --port N --report FILE [--lib PATH] [--window WxH] [--stab 0|1|2]
//                  [--draw fit|full] [--seconds N] [--record DIR]
//   bench_receiver --play FILE.ts --fps N --report FILE [--seeks N [--seed S]] [--reverse]
//                  [--lib PATH] [--seconds N]
//
// With --window it makes an X window of that size at (0, 0), prints "window 0x<id>" on stdout
// once the window is mapped, and the engine draws into it; without, it opens the engine
// headless. It stops at SIGTERM/SIGINT or after --seconds, then writes the report.
//
// --record DIR also records the live input into DIR/record.ts with its .sdx index (start mask
// 12); the engine reports the recording's figures on stderr when it closes it.
//
// --play plays a recording (trick mode on, the .sdx beside it) instead of a live input. With
// --seeks it seeks to N random seconds of the file, one after another: each seek waits for the
// first picture within 5 s of its target (at most 3 s) that does not merely continue what was
// playing before, then the file plays on for half a second.
// Report rows "seek TARGET T_SEEK T_PICTURE FRAME" (T_PICTURE and FRAME -1 when none came).
// --reverse plays backwards at normal speed from the end until second 0 or --seconds.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "frame_marker.h"
#include "quorvexapi.h"

namespace {

constexpr unsigned kFormatRgba = 26; // frame-grab display, bytes R, G, B, A
constexpr unsigned kFormatAbgr = 27; // window display, bytes A, B, G, R
constexpr size_t kMaxPictures = 30 * 3600;
// A seek counts as shown at the first picture this close to its target, if one comes in time.
constexpr int kSeekWindowSec = 5;
constexpr int kSeekWaitMs = 3000;
// Between seeks the file plays on, as when someone looks at what a seek found.
constexpr int kSeekGapMs = 500;
constexpr int kStatusWaitMs = 5000;
constexpr int kPollMs = 2;

std::atomic<int> g_stop{0};

void on_signal(int) {
    g_stop = 1;
}

struct Options {
    std::string lib;
    int port = 0;
    std::string report;
    int window_w = 0, window_h = 0;
    int stab = 0;
    int draw_mode = e_win_mode_fit;
    int seconds = 600;
    std::string record_dir;
    std::string play; // a recording to play instead of the live input
    int fps = 0;      // the recording's frame rate: frame numbers to seconds
    int seeks = 0;
    unsigned seed = 1;
    bool reverse = false;
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--reverse") {
            o->reverse = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char *v = argv[++i];
        if (a == "--lib")
            o->lib = v;
        else if (a == "--port")
            o->port = atoi(v);
        else if (a == "--report")
            o->report = v;
        else if (a == "--window")
            sscanf(v, "%dx%d", &o->window_w, &o->window_h);
        else if (a == "--stab")
            o->stab = atoi(v);
        else if (a == "--draw")
            o->draw_mode = strcmp(v, "full") == 0 ? e_win_mode_full : e_win_mode_fit;
        else if (a == "--seconds")
            o->seconds = atoi(v);
        else if (a == "--record")
            o->record_dir = v;
        else if (a == "--play")
            o->play = v;
        else if (a == "--fps")
            o->fps = atoi(v);
        else if (a == "--seeks")
            o->seeks = atoi(v);
        else if (a == "--seed")
            o->seed = (unsigned)strtoul(v, nullptr, 10);
        else
            return false;
    }
    bool source = o->play.empty() ? o->port > 0 : o->fps > 0;
    return source && !o->report.empty();
}

struct Picture {
    int frame; // -1: no marker found
    int64_t t_ns, thread_cpu_ns, process_cpu_ns;
    int width, height;
};

// Filled on the engine's display task only; read after the engine has stopped (its tasks are
// joined by then). The storage is reserved up front so the callback never allocates.
struct Recorder {
    std::vector<Picture> pictures;
    std::atomic<size_t> count{0};
};

void on_overlay(void *param, int, unsigned int format, int w, int h, int pitch, void *bitmap,
                void *) {
    Picture pic = {-1, bench::realtime_ns(), bench::thread_cpu_ns(), bench::process_cpu_ns(), w, h};
    Recorder *rec = static_cast<Recorder *>(param);
    size_t i = rec->count.load(std::memory_order_relaxed);
    if (i >= rec->pictures.size() || !bitmap || h <= 0)
        return;
    const uint8_t *row =
        static_cast<const uint8_t *>(bitmap) + (size_t)bench::marker_row(h) * pitch;
    if (format == kFormatRgba)
        pic.frame = bench::marker_decode_row(row, w, 4, 0, 1, 2);
    else if (format == kFormatAbgr)
        pic.frame = bench::marker_decode_row(row, w, 4, 3, 2, 1);
    rec->pictures[i] = pic;
    rec->count.store(i + 1, std::memory_order_release);
}

void *load_engine(const std::string &path) {
    if (!path.empty())
        return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string dir = bench::program_dir();
    for (const char *rel : {"/libquorvex64.so", "/../engine/libquorvex64.so"})
        if (void *h = dlopen((dir + rel).c_str(), RTLD_NOW | RTLD_LOCAL))
            return h;
    return dlopen("libquorvex64.so", RTLD_NOW | RTLD_LOCAL);
}

// A plain top-level window at (0, 0), waited for until mapped (bounded).
struct Window11 {
    Display *display = nullptr;
    Window window = 0;

    bool open(int w, int h) {
        display = XOpenDisplay(nullptr);
        if (!display)
            return false;
        int screen = DefaultScreen(display);
        window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, (unsigned)w,
                                     (unsigned)h, 0, BlackPixel(display, screen),
                                     BlackPixel(display, screen));
        XStoreName(display, window, "bench_receiver");
        XSelectInput(display, window, StructureNotifyMask);
        XMapWindow(display, window);
        XSync(display, False);
        for (int i = 0; i < 200; i++) {
            XEvent e;
            if (XCheckTypedWindowEvent(display, window, MapNotify, &e))
                break;
            bench::sleep_ms(10);
        }
        return true;
    }
    void drain() {
        while (display && XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
        }
    }
    void close() {
        if (!display)
            return;
        XDestroyWindow(display, window);
        XCloseDisplay(display);
        display = nullptr;
    }
};

void set_udp_input(quorvex_t *q, quorvex_handle_t h, int port) {
    streaming_setup_t s = {};
    s.port = port;
    s.protocol = Protocol_UDPTS;
    s.src_app = STREAMING_APP;
    q->Quorvex_set_streaming_param(h, s);
    encryption_setup_t e = {};
    q->Quorvex_set_encryption_param(h, e);
}

// Live input, recorded with its index when --record names a directory. Quorvex_start's result.
int start_live(quorvex_t *q, quorvex_handle_t h, const Options &o) {
    set_udp_input(q, h, o.port);
    int actions = 1 << STREAMING_BIT;
    if (!o.record_dir.empty()) {
        static char name[] = "record"; // the engine keeps a copy
        record_setup_t r = {};
        snprintf(r.directory_path, sizeof(r.directory_path), "%s", o.record_dir.c_str());
        r.file_name = name;
        r.is_trick_mode = 1;
        q->Quorvex_set_record_param(h, r);
        actions |= 1 << RECORD_BIT;
    }
    return q->Quorvex_start(h, actions);
}

// The recording at normal speed with trick modes, forwards or backwards from its end.
int start_playback(quorvex_t *q, quorvex_handle_t h, const Options &o) {
    playback_setup_t pb = {};
    snprintf(pb.file_name, sizeof(pb.file_name), "%s", o.play.c_str());
    pb.is_trick_mode = 1;
    pb.direction = o.reverse ? PLAYER_DIR_PREVWARD : PLAYER_DIR_FORWARD;
    pb.speed = PLAYER_SPD_NORMAL;
    pb.play_type = DISPLAY;
    q->Quorvex_set_playback_param(h, pb);
    return q->Quorvex_start(h, 1 << PLAYBACK_BIT);
}

struct Seek {
    int target;
    int64_t t_ns;       // just before Quorvex_set_event
    int64_t picture_ns; // callback time of the first picture near the target; -1: none
    int frame;          // that picture's frame number; -1: none
};

// Everything the run saw besides the pictures.
struct RunLog {
    int64_t start_ns = 0, end_ns = 0, cpu_ns = 0;
    player_sdx_status status = {}; // the player's last status
    std::vector<Seek> seeks;
};

bool stopping(int64_t until_ns) {
    return g_stop || bench::monotonic_ns() >= until_ns;
}

// True when picture i starts a new position: its frame does not follow the previous picture's.
// Pictures still coming from before the seek continue the old run and are not its result.
bool jumped(const Recorder &rec, size_t i) {
    return i == 0 || rec.pictures[i].frame != rec.pictures[i - 1].frame + 1;
}

// The first picture from index `from` on that starts a new position within kSeekWindowSec of
// the target, waited for up to kSeekWaitMs; its index, or -1.
long wait_near(const Recorder &rec, size_t from, int fps, int target) {
    const int64_t until = bench::monotonic_ns() + kSeekWaitMs * 1000000LL;
    for (size_t i = from; !stopping(until); bench::sleep_ms(kPollMs)) {
        for (size_t n = rec.count.load(std::memory_order_acquire); i < n; i++) {
            int frame = rec.pictures[i].frame;
            if (frame >= 0 && abs(frame / fps - target) <= kSeekWindowSec && jumped(rec, i))
                return (long)i;
        }
    }
    return -1;
}

// Waits (bounded) until the player reports the recording's length and the first picture is in.
bool wait_for_player(quorvex_t *q, quorvex_handle_t h, const Recorder &rec, player_sdx_status *st) {
    const int64_t until = bench::monotonic_ns() + kStatusWaitMs * 1000000LL;
    for (; !stopping(until); bench::sleep_ms(kPollMs)) {
        q->Quorvex_get_plbck_status(h, st);
        if (st->state != 0 && st->total_second > 0 && rec.count.load() > 0)
            return true;
    }
    return false;
}

// The seeks to random seconds (fixed seed): each waits for its picture, then the file plays on.
void run_seeks(quorvex_t *q, quorvex_handle_t h, const Options &o, const Recorder &rec,
               RunLog *log) {
    if (!wait_for_player(q, h, rec, &log->status))
        return;
    std::mt19937 rng(o.seed);
    std::uniform_int_distribution<int> second(0, log->status.total_second);
    const int64_t until = bench::monotonic_ns() + (int64_t)o.seconds * 1000000000;
    for (int i = 0; i < o.seeks && !stopping(until); i++) {
        Seek s = {second(rng), 0, -1, -1};
        size_t from = rec.count.load(std::memory_order_acquire);
        s.t_ns = bench::realtime_ns();
        q->Quorvex_set_event(h, playback_event_t{SEEK_EVENT, s.target, 0, 0, 0});
        long hit = wait_near(rec, from, o.fps, s.target);
        if (hit >= 0) {
            s.picture_ns = rec.pictures[(size_t)hit].t_ns;
            s.frame = rec.pictures[(size_t)hit].frame;
        }
        log->seeks.push_back(s);
        bench::sleep_ms(kSeekGapMs);
    }
}

// Runs until --seconds or, backwards, until the player parks at second 0; answers the X server.
void run_plain(quorvex_t *q, quorvex_handle_t h, const Options &o, Window11 *win, RunLog *log) {
    const int64_t until = bench::monotonic_ns() + (int64_t)o.seconds * 1000000000;
    while (!stopping(until)) {
        bench::sleep_ms(20);
        win->drain();
        if (o.play.empty())
            continue;
        q->Quorvex_get_plbck_status(h, &log->status);
        if (o.reverse && log->status.state == PLAYRE_STATUS_SOF)
            break;
    }
}

bool write_report(const Options &o, const Recorder &rec, const quorvex_info_t &info,
                  const RunLog &log, unsigned long window) {
    bench::ReportWriter w;
    w.set("start_ns", log.start_ns);
    w.set("end_ns", log.end_ns);
    w.set("cpu_ns", log.cpu_ns);
    w.set("vmhwm_kb", bench::proc_vmhwm_kb(getpid()));
    w.set("decoded", info.get_strm_info.inp_dec_frame);
    w.set("shown", info.get_strm_info.inp_disp_frames);
    w.set("window", (int64_t)window);
    w.set("stab", o.stab);
    w.set("draw_mode", o.draw_mode);
    w.set("player_state", log.status.state);
    w.set("player_second", log.status.second);
    w.set("total_second", log.status.total_second);
    size_t n = rec.count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
        const Picture &p = rec.pictures[i];
        w.add("pic", {p.frame, p.t_ns, p.thread_cpu_ns, p.process_cpu_ns, p.width, p.height});
    }
    for (const Seek &s : log.seeks)
        w.add("seek", {s.target, s.t_ns, s.picture_ns, s.frame});
    return w.write(o.report);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: bench_receiver --port N --report FILE [--lib PATH]"
                        " [--window WxH] [--stab 0|1|2] [--draw fit|full] [--seconds N]"
                        " [--record DIR]\n"
                        "       bench_receiver --play FILE.ts --fps N --report FILE"
                        " [--seeks N [--seed S]] [--reverse] [--lib PATH] [--seconds N]\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    void *lib = load_engine(o.lib);
    auto get =
        lib ? reinterpret_cast<quorvex_get_handle_t>(dlsym(lib, "quorvex_get_handle")) : nullptr;
    quorvex_t *q = get ? get() : nullptr;
    if (!q) {
        fprintf(stderr, "bench_receiver: cannot load the engine: %s\n", dlerror());
        return 1;
    }
    Window11 win;
    if (o.window_w > 0) {
        if (!win.open(o.window_w, o.window_h)) {
            fprintf(stderr, "bench_receiver: no X display\n");
            return 1;
        }
        printf("window 0x%lx\n", (unsigned long)win.window);
        fflush(stdout);
    }
    Recorder rec;
    rec.pictures.resize(kMaxPictures);

    quorvex_setup_t setup = {};
    setup.hwnd = win.window ? reinterpret_cast<HWND>(static_cast<uintptr_t>(win.window)) : nullptr;
    quorvex_handle_t h = 0;
    q->Quorvex_open(setup, &h);
    q->Quorvex_register_user_overlay(h, on_overlay, &rec);
    q->Quorvex_windows_draw_mode(h, o.draw_mode, 0);
    q->Quorvex_set_stabilizer(h, stabilizer_params_t{o.stab});
    q->Quorvex_set_log_bits(h, 0);

    RunLog log;
    log.start_ns = bench::realtime_ns();
    const int64_t cpu0 = bench::process_cpu_ns();
    int started = o.play.empty() ? start_live(q, h, o) : start_playback(q, h, o);
    printf("started %d\n", started);
    fflush(stdout);
    if (started == 0 && o.seeks > 0)
        run_seeks(q, h, o, rec, &log);
    else if (started == 0)
        run_plain(q, h, o, &win, &log);
    log.end_ns = bench::realtime_ns();
    log.cpu_ns = bench::process_cpu_ns() - cpu0;
    quorvex_info_t info = {};
    q->Quorvex_get_info(h, &info, 0);
    q->Quorvex_stop(h, 255);
    q->Quorvex_close(h);
    bool ok = write_report(o, rec, info, log, win.window);
    win.close();
    // The library stays loaded until exit: FFmpeg and SDL keep process-wide state.
    return ok && started == 0 ? 0 : 1;
}
