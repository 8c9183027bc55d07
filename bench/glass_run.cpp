/*
 * Drives a glass run: a free UDP port per viewer, a private Xvfb wide enough for all viewer
 * windows side by side, and bench_sender running alone for lead_ms before the viewers start one by
 * one. A ViewerPoller reads markers from each window while a PortWatch thread notes when each port
 * gets bound. sample_until sleeps through the run, taking CPU and memory samples and one
 * screenshot. finish_viewers samples again before anything is stopped, and the poller and watch
 * are stopped before their results are copied into the viewers. The sender's log is read last;
 * shown_frames, frames_sent_between and deliver turn the readings into per-viewer figures against
 * it.
 */
#include "glass_run.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "frame_marker.h"
#include "live_run.h"

namespace bench {

namespace {

constexpr int kPollPeriodMs = 2;
constexpr int kPortPollMs = 2;
// Caps the sampler's sleep, so a sample or the screenshot is taken at most about 100 ms after it
// falls due.
constexpr int kSampleSleepMs = 100;
constexpr int kViewerStopMs = 5000;
constexpr int kScreenMargin = 16; // right of the last window: where the pointer waits
constexpr int64_t kMaxLatencyNs = 10000000000LL;

// Local ports of the UDP sockets on this machine, IPv4 and IPv6.
std::set<int> bound_udp_ports() {
    std::set<int> ports;
    // Each line's second field is the local address in hex as "address:port"; the part after the
    // last colon is parsed as base 16. A file that cannot be opened gives no lines and adds
    // nothing.
    for (const char *path : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            size_t colon = local.rfind(':');
            if (colon != std::string::npos)
                ports.insert((int)strtol(local.c_str() + colon + 1, nullptr, 16));
        }
    }
    return ports;
}

// Notes when each port is first bound: from then on the datagrams sent to it are queued for
// the viewer, which the first key frame after it is counted from.
class PortWatch {
  public:
    // Joins the polling thread, so it never outlives ports_ and bound_ns_.
    ~PortWatch() { stop(); }
    void start(const std::vector<int> &ports) {
        ports_ = ports;
        bound_ns_.assign(ports.size(), 0);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is atomic because run() reads it on the other thread. The join is what makes bound_ns_
    // readable here. A second call only sets the flag again, since the thread is no longer
    // joinable.
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Valid after stop().
    int64_t bound_ns(size_t i) const { return bound_ns_[i]; }

  private:
    void run() {
        // left counts the ports still unseen, so the thread also ends by itself once every port
        // has a time.
        for (size_t left = ports_.size(); !stop_ && left > 0; sleep_ms(kPortPollMs)) {
            int64_t now = realtime_ns();
            std::set<int> bound = bound_udp_ports();
            // One time stamps every port found in this pass. Zero marks a port not seen yet, so
            // each port is stamped only once.
            for (size_t i = 0; i < ports_.size(); i++)
                if (!bound_ns_[i] && bound.count(ports_[i])) {
                    bound_ns_[i] = now;
                    left--;
                }
        }
    }

    std::vector<int> ports_;
    std::vector<int64_t> bound_ns_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool make_dirs(const std::string &path, mode_t mode = 0755) {
    // The search starts at 1 so that an absolute path's leading slash does not yield an empty
    // name. Each prefix up to a slash is created, then the whole path once find returns npos:
    // "a/b/c" makes "a", "a/b", then "a/b/c". A directory that already exists counts as success.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string dir = path.substr(0, at);
        if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            return true;
    }
}

// A home of its own for a viewer: nothing of the user's configuration is read or written.
std::vector<std::string> private_env(const std::string &home) {
    // Only the runtime directory is created here, with mode 0700; its result is not checked.
    make_dirs(home + "/runtime", 0700);
    // QT_QPA_PLATFORM=xcb makes Qt draw through X, on the Xvfb display. SDL_AUDIODRIVER=dummy
    // selects SDL's driver that plays no sound.
    return {"HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_CACHE_HOME=" + home + "/.cache",
            "XDG_RUNTIME_DIR=" + home + "/runtime",
            "QT_QPA_PLATFORM=xcb",
            "SDL_AUDIODRIVER=dummy"};
}

// The player's settings file with only the stabiliser chosen; every other setting keeps the
// default a first start has.
bool write_player_config(const std::string &home, int stabilizer) {
    std::string dir = home + "/.local/share/tavelo_player64";
    // fopen is tried only once the directory exists; "w" replaces any earlier file.
    FILE *f = make_dirs(dir) ? fopen((dir + "/lumaro_player.cfg").c_str(), "w") : nullptr;
    if (!f)
        return false;
    fprintf(f, "{\n    \"video\": {\n        \"stabilizer_state\": %d\n    }\n}\n", stabilizer);
    // fclose's result is returned because a write error may only surface when the buffer is
    // flushed.
    return fclose(f) == 0;
}

std::vector<std::string> player_argv(const GlassConfig &cfg, int port, int left) {
    // The -size height adds player_chrome, so the video area inside the window is width by height.
    // -pos puts the window's top at y 0.
    return {cfg.player,
            "-url",
            "ts://@:" + std::to_string(port),
            "-size",
            size_text(cfg.width, cfg.height + cfg.player_chrome),
            "-pos",
            std::to_string(left) + ",0"};
}

std::vector<std::string> mpv_argv(const GlassConfig &cfg, const std::string &name, int port,
                                  int left) {
    std::vector<std::string> argv = {"mpv", "--no-config"};
    // mpv-lowlat differs from mpv only by the low-latency profile and --untimed.
    if (name == "mpv-lowlat") {
        argv.push_back("--profile=low-latency");
        argv.push_back("--untimed");
    }
    for (const std::string &a :
         {std::string("--no-audio"), std::string("--ao=null"), "--vo=" + cfg.mpv_vo,
          "--geometry=" + size_text(cfg.width, cfg.height) + "+" + std::to_string(left) + "+0",
          "--title=" + name, std::string("--msg-level=all=warn"),
          "udp://127.0.0.1:" + std::to_string(port)})
        argv.push_back(a);
    // The GPU outputs refuse a software OpenGL (llvmpipe under Xvfb) unless told to use it.
    if (cfg.mpv_vo.rfind("gpu", 0) == 0)
        argv.insert(argv.end() - 1, "--gpu-sw=yes");
    return argv;
}

std::vector<std::string> sender_argv(const GlassConfig &cfg, const std::vector<int> &ports) {
    // Adds the lead, one stagger per port and 60 s, so the sender's limit lies past the run.
    // Example: 20 s, a 1500 ms lead, a 2000 ms stagger and 4 ports give 20 + 9500/1000 (9) + 60 =
    // 89 s.
    int seconds = cfg.seconds + (cfg.lead_ms + cfg.stagger_ms * (int)ports.size()) / 1000 + 60;
    return bench_sender_argv(cfg.width, cfg.height, cfg.fps, cfg.gop, cfg.preset, seconds, cfg.dir,
                             ports);
}

// Starts viewer v with its window's left edge at x = left; false when it could not be started.
bool start_viewer(const GlassConfig &cfg, ViewerRun *v, int left, Child *child) {
    std::string log = cfg.dir + "/" + v->name + ".log";
    std::string home = cfg.dir + "/home-" + v->name;
    // The start times are taken before the process starts. A cpu_ns of 0 is the baseline for later
    // CPU figures.
    v->start.wall_ns = monotonic_ns();
    v->start.cpu_ns = 0;
    v->start_ns = realtime_ns();
    bool ok = false;
    if (v->name == "player")
        ok = write_player_config(home, cfg.stabilizer) &&
             child->start(player_argv(cfg, v->port, left), log, false, private_env(home));
    else if (v->name == "ffplay")
        ok = child->start(ffplay_argv(cfg.ffplay_sync, v->port, left), log);
    else
        ok = child->start(mpv_argv(cfg, v->name, v->port, left), log, false, private_env(home));
    // The pid is stored even when the start failed.
    v->pid = child->pid();
    return ok;
}

int screen_height(const GlassConfig &cfg) {
    // Only a run that includes the player needs a screen made taller by its chrome.
    bool player = std::count(cfg.viewers.begin(), cfg.viewers.end(), "player") > 0;
    return cfg.height + (player ? cfg.player_chrome : 0);
}

// Each viewer's picture window outlined on a PNG of the whole screen.
void save_screenshot(const GlassConfig &cfg, const std::vector<ViewerRun> &viewers) {
    // Uses a display connection of its own, closed before the PNG is written. If it cannot be
    // opened, the screen is saved without outlines.
    Display *d = XOpenDisplay(nullptr);
    std::vector<WindowRect> outlines;
    for (const ViewerRun &v : viewers) {
        WindowRect r;
        if (d && find_picture_window(d, v.pid, cfg.width, cfg.height, &r))
            outlines.push_back(r);
    }
    if (d)
        XCloseDisplay(d);
    if (!save_screen_png(cfg.screenshot, outlines))
        fprintf(stderr, "bench_glass: could not save %s\n", cfg.screenshot.c_str());
}

// Takes the "after 5 s" CPU sample and the periodic samples of every viewer until end_ns
// (CLOCK_MONOTONIC), and the screenshot at shot_ns.
void sample_until(const GlassConfig &cfg, std::vector<ViewerRun> *viewers, int64_t shot_ns,
                  int64_t end_ns) {
    const int64_t warmup = (int64_t)cfg.warmup_ms * 1000000;
    const int64_t every = (int64_t)cfg.sample_every_s * 1000000000;
    // shot starts true when no screenshot path is set, so no screenshot is taken.
    bool shot = cfg.screenshot.empty();
    for (int64_t now = monotonic_ns(); now < end_ns; now = monotonic_ns()) {
        for (ViewerRun &v : *viewers) {
            // steady is taken once: on the first pass at or after warmup_ms from the viewer's
            // start, while its cpu_ns is still negative.
            if (v.steady.cpu_ns < 0 && now >= v.start.wall_ns + warmup)
                v.steady = sample_cpu(v.pid);
            // Sample k (counting from 1) is due every*k after the start; with the default 60 s,
            // the third is due 180 s in. A late pass takes only one sample, and any further due
            // samples follow on later passes.
            if (now >= v.start.wall_ns + every * (int64_t)(v.samples.size() + 1)) {
                CpuSample c = sample_cpu(v.pid);
                v.samples.push_back({c.wall_ns, c.cpu_ns, proc_vmrss_kb(v.pid)});
            }
        }
        if (!shot && now >= shot_ns) {
            save_screenshot(cfg, *viewers);
            shot = true;
        }
        // Sleeps at most 100 ms and at most about one ms past end_ns, so the loop ends soon after
        // end_ns.
        sleep_ms((int)std::min<int64_t>(kSampleSleepMs, (end_ns - now) / 1000000 + 1));
    }
}

void load_sender(const std::string &path, GlassResult *r) {
    Report log;
    if (!log.load(path))
        return;
    // Field 1 is the send time and field 2 the key flag. Rows are appended in log order, so a
    // frame's index is its position in the log, not field 0.
    for (const std::vector<int64_t> &row : log.rows("frame")) {
        if (row.size() < 4)
            continue;
        r->sent_ns.push_back(row[1]);
        r->key.push_back(row[2] != 0);
    }
    // CPU percent over the sender's own wall time; stays -1 when wall_ns is missing or zero.
    int64_t wall = log.num("wall_ns", 0);
    if (wall > 0)
        r->sender_cpu_pct = 100.0 * (double)log.num("cpu_ns", 0) / (double)wall;
}

// The viewers one after another, left to right, each watched from its start.
void start_viewers(const GlassConfig &cfg, GlassResult *r, ViewerPoller *poller,
                   std::vector<std::unique_ptr<Child>> *children) {
    for (size_t i = 0; i < r->viewers.size(); i++) {
        ViewerRun &v = r->viewers[i];
        if (i > 0)
            sleep_ms(cfg.stagger_ms);
        children->push_back(std::make_unique<Child>());
        // A left edge of width*i puts the windows side by side from x 0. Only the last failing
        // viewer's name stays in the error.
        if (!start_viewer(cfg, &v, cfg.width * (int)i, children->back().get()))
            r->error = v.name + " did not start";
        // Added even when the start failed, so the poller's i-th entry stays the i-th viewer, as
        // run_glass assumes when it copies results. The flag is true only for the player with a
        // stabiliser.
        poller->add(v.pid, v.name == "player" && cfg.stabilizer > 0);
    }
}

// The end of the run: last samples while every viewer still runs, then the stops.
void finish_viewers(std::vector<ViewerRun> *viewers,
                    std::vector<std::unique_ptr<Child>> *children) {
    for (size_t i = 0; i < viewers->size(); i++) {
        ViewerRun &v = (*viewers)[i];
        // Every viewer is sampled before any of them is stopped, so the end samples come from the
        // run itself.
        v.end = sample_cpu(v.pid);
        v.vmhwm_kb = proc_vmhwm_kb(v.pid);
        // early_exit is set only for a viewer that is no longer running.
        if (!(*children)[i]->running())
            v.early_exit = (*children)[i]->wait_exit(0);
    }
}

} // namespace

const std::vector<std::string> &known_viewers() {
    static const std::vector<std::string> names = {"player", "ffplay", "mpv-lowlat", "mpv"};
    return names;
}

GlassResult run_glass(const GlassConfig &cfg) {
    GlassResult r;
    std::vector<int> ports;
    for (const std::string &name : cfg.viewers) {
        ViewerRun v;
        v.name = name;
        // Ports are chosen before anything starts, because the sender needs the full list on its
        // command line.
        v.port = free_udp_port();
        ports.push_back(v.port);
        r.viewers.push_back(v);
    }
    Xvfb xvfb;
    // For example, three viewers 1280 wide give 3 × 1280 + 16 = 3856 px.
    int screen_w = cfg.width * (int)cfg.viewers.size() + kScreenMargin;
    if (!xvfb.start(screen_w, screen_height(cfg), cfg.dir + "/xvfb.log")) {
        r.error = "Xvfb did not start";
        return r;
    }
    park_pointer();
    Child sender;
    if (!sender.start(sender_argv(cfg, ports), cfg.dir + "/sender.log")) {
        r.error = "bench_sender did not start";
        return r;
    }
    sleep_ms(cfg.lead_ms);
    ViewerPoller poller;
    // Started before any viewer, so each viewer is watched from its start.
    if (!poller.start(cfg.width, cfg.height, kPollPeriodMs)) {
        r.error = "cannot open the X display";
        return r;
    }
    PortWatch watch;
    // Started before the first viewer, so every bind it records comes after the watch began.
    watch.start(ports);
    CpuSample xvfb_start = sample_cpu(xvfb.pid()), self_start = sample_cpu(getpid());
    std::vector<std::unique_ptr<Child>> children;
    start_viewers(cfg, &r, &poller, &children);
    // t0 is taken after the last viewer started, so the run lasts seconds after it, and the
    // screenshot falls halfway.
    int64_t t0 = monotonic_ns(), run_ns = (int64_t)cfg.seconds * 1000000000;
    sample_until(cfg, &r.viewers, t0 + run_ns / 2, t0 + run_ns);
    r.end_ns = realtime_ns();
    finish_viewers(&r.viewers, &children);
    r.xvfb_cpu_pct = cpu_percent(xvfb_start, sample_cpu(xvfb.pid()));
    r.driver_cpu_pct = cpu_percent(self_start, sample_cpu(getpid()));
    // Both are stopped before their results are read; bound_ns is valid only after stop.
    poller.stop();
    watch.stop();
    for (size_t i = 0; i < r.viewers.size(); i++) {
        r.viewers[i].glass = poller.viewers()[i];
        r.viewers[i].bound_ns = watch.bound_ns(i);
    }
    // The viewers are stopped in reverse start order, each given up to kViewerStopMs. The sender
    // and Xvfb follow, and the sender's log is read after that.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        (*it)->stop(kViewerStopMs);
    sender.stop(5000);
    xvfb.stop();
    load_sender(cfg.dir + "/send.log", &r);
    // An earlier error is kept in preference to this one.
    if (r.sent_ns.empty() && r.error.empty())
        r.error = "the sender wrote no log (see sender.log)";
    r.ok = r.error.empty();
    return r;
}

std::map<int, int64_t> shown_frames(const ViewerGlass &glass, const std::vector<int64_t> &sent_ns) {
    std::map<int, int64_t> shown;
    for (const std::pair<int, int64_t> &c : glass.changes) {
        // Needs sent_ns in ascending order. upper_bound finds the first frame sent after the
        // reading; the one before it is the latest frame sent at or before it.
        auto after = std::upper_bound(sent_ns.begin(), sent_ns.end(), c.second);
        long latest = (long)(after - sent_ns.begin()) - 1; // the last frame sent before the read
        // The largest index not above latest whose value modulo 2^14 equals the number read.
        // Example: latest 20000 and number 3600 give (20000-3600) & 16383 = 16, so index 19984,
        // and 19984 mod 16384 = 3600. A number above latest (with latest below 2^14) gives a
        // negative index and is dropped.
        long index = latest - ((latest - c.first) & (long)kMarkerFrameMask);
        if (latest < 0 || index < 0 || c.second - sent_ns[(size_t)index] > kMaxLatencyNs)
            continue;                        // a misread: no frame with that number was sent lately
        shown.emplace((int)index, c.second); // keeps the first time
    }
    return shown;
}

std::pair<int, int> frames_sent_between(const std::vector<int64_t> &sent_ns, int64_t from_ns,
                                        int64_t to_ns) {
    // from is inclusive and to exclusive. to is searched from from onward, so to_ns <= from_ns
    // gives an empty range. Frames sent at 10, 20 and 30 with [15, 30) give {1, 2}.
    auto from = std::lower_bound(sent_ns.begin(), sent_ns.end(), from_ns);
    auto to = std::lower_bound(from, sent_ns.end(), to_ns);
    return {(int)(from - sent_ns.begin()), (int)(to - sent_ns.begin())};
}

GlassDelivery deliver(const std::map<int, int64_t> &shown, const std::vector<int64_t> &sent_ns,
                      int from, int to) {
    GlassDelivery d;
    std::vector<double> latency;
    // The range is clamped to 0 and to the size of sent_ns; frames counts each index examined.
    for (int k = std::max(0, from); k < to && k < (int)sent_ns.size(); k++) {
        d.frames++;
        auto it = shown.find(k);
        if (it == shown.end()) {
            d.never++;
            continue;
        }
        d.shown++;
        // Latency runs from the frame's send time to its first time on the glass, in ms.
        latency.push_back(ms(it->second - sent_ns[(size_t)k]));
    }
    d.latency_ms = summarize(latency);
    return d;
}

} // namespace bench
