/*
 * Runs one live measurement and holds helpers shared with the glass run. run_live starts an
 * optional Xvfb and bench_sender, which also writes a transport stream file. After lead_ms it
 * starts bench_receiver and, when there is a window, ffplay beside it. A GlassPoller watches the
 * receiver's window, found from the id the receiver prints, and ffplay's window. measure_run
 * sleeps through the run taking CPU samples; the processes are then stopped, and only after that
 * are the sender's log and the receiver's report read. analyse, overlay_frames and next_key_ns
 * turn those logs, keyed by frame number, into delivery and latency figures, and ms and fmt format
 * them.
 */
#include "live_run.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace bench {

namespace {

constexpr int kPollPeriodMs = 2;
// Frames sent more than this long after the first frame was seen count toward the steady latency;
// frames missed before then count as early misses.
constexpr int kSteadyAfterMs = 2000;
// How long the receiver gets to stop, which is when it writes its report.
constexpr int kReportWaitMs = 20000;

std::vector<std::string> sender_argv(const LiveConfig &cfg, const std::vector<int> &ports,
                                     const std::string &ts_path) {
    std::vector<std::string> argv =
        bench_sender_argv(cfg.width, cfg.height, cfg.fps, cfg.gop, cfg.preset,
                          cfg.seconds + cfg.lead_ms / 1000 + 60, cfg.dir, ports);
    argv.push_back("--ts");
    argv.push_back(ts_path);
    if (cfg.pes_length)
        argv.push_back("--pes-length");
    // --crf is passed only when positive, so 0 leaves the sender's own rate setting.
    if (cfg.crf > 0) {
        argv.push_back("--crf");
        argv.push_back(std::to_string(cfg.crf));
    }
    return argv;
}

std::vector<std::string> receiver_argv(const LiveConfig &cfg, int port) {
    std::vector<std::string> argv = {program_dir() + "/bench_receiver",
                                     "--port",
                                     std::to_string(port),
                                     "--report",
                                     cfg.dir + "/receiver.report",
                                     "--seconds",
                                     std::to_string(cfg.seconds + 60),
                                     "--stab",
                                     std::to_string(cfg.stab)};
    if (!cfg.lib.empty()) {
        argv.push_back("--lib");
        argv.push_back(cfg.lib);
    }
    if (!cfg.record_dir.empty()) {
        argv.push_back("--record");
        argv.push_back(cfg.record_dir);
    }
    // The window and draw flags are passed only when the run has a window; full_draw selects
    // "full", otherwise "fit".
    if (cfg.window) {
        argv.push_back("--window");
        argv.push_back(size_text(cfg.width, cfg.height));
        argv.push_back("--draw");
        argv.push_back(cfg.full_draw ? "full" : "fit");
    }
    return argv;
}

// The receiver prints "window 0x<id>" before it starts the engine.
Window read_window_id(Child *receiver) {
    std::string line;
    // Lines not starting with "window " are skipped. strtoul with base 16 accepts the 0x prefix,
    // so "window 0x400007" gives 0x400007. Returns 0 when read_line fails before such a line
    // arrives.
    while (receiver->read_line(&line, 10000))
        if (line.rfind("window ", 0) == 0)
            return (Window)strtoul(line.c_str() + 7, nullptr, 16);
    return 0;
}

void load_sender(LiveResult *r, const std::string &path) {
    if (!r->sender.load(path))
        return;
    for (const std::vector<int64_t> &row : r->sender.rows("frame")) {
        if (row.size() < 4)
            continue;
        // Unlike the glass run, frames are keyed by field 0, the frame number, so a number logged
        // twice keeps its last row.
        r->sent_ns[(int)row[0]] = row[1];
        r->key[(int)row[0]] = row[2] != 0;
    }
    int64_t wall = r->sender.num("wall_ns", 0);
    if (wall > 0)
        r->sender_cpu_pct = 100.0 * (double)r->sender.num("cpu_ns", 0) / (double)wall;
}

// Samples both receivers from their start to the end of the run; sleeps until the end.
struct RunClock {
    CpuSample start, steady, end;
};

void sample_run(const LiveConfig &cfg, pid_t engine, pid_t ffplay, RunClock *e, RunClock *f) {
    int64_t t0 = monotonic_ns();
    e->start = sample_cpu(engine);
    if (ffplay > 0)
        f->start = sample_cpu(ffplay);
    // The warmup is capped at a third of the run: a 3 s run gives min(5000, 1000) = 1000 ms.
    int warmup = std::min(cfg.warmup_ms, cfg.seconds * 1000 / 3);
    sleep_ms(warmup);
    e->steady = sample_cpu(engine);
    if (ffplay > 0)
        f->steady = sample_cpu(ffplay);
    // The end is measured from t0, so the whole run lasts seconds however long the samples took;
    // there is no sleep when the end has already passed.
    int64_t left_ms = (t0 + (int64_t)cfg.seconds * 1000000000 - monotonic_ns()) / 1000000;
    if (left_ms > 0)
        sleep_ms((int)left_ms);
    e->end = sample_cpu(engine);
    if (ffplay > 0)
        f->end = sample_cpu(ffplay);
}

ProcessFigures figures(const RunClock &c, pid_t pid) {
    ProcessFigures p;
    p.cpu_pct = cpu_percent(c.start, c.end);
    // cpu_ns is set only when both samples are valid (not negative).
    if (c.start.cpu_ns >= 0 && c.end.cpu_ns >= 0)
        p.cpu_ns = c.end.cpu_ns - c.start.cpu_ns;
    p.cpu_steady_pct = cpu_percent(c.steady, c.end);
    // The peak memory is read while the process still runs, since measure_run comes before the
    // stops in run_live.
    p.vmhwm_kb = proc_vmhwm_kb(pid);
    return p;
}

// Sleeps through the run while sampling the receivers' and the X server's CPU.
void measure_run(const LiveConfig &cfg, pid_t engine, pid_t ffplay, pid_t xvfb, LiveResult *r) {
    RunClock engine_clock, ffplay_clock;
    CpuSample xvfb_start = sample_cpu(xvfb);
    sample_run(cfg, engine, ffplay, &engine_clock, &ffplay_clock);
    // Xvfb's CPU is measured only when an Xvfb was started.
    if (cfg.window)
        r->xvfb_cpu_pct = cpu_percent(xvfb_start, sample_cpu(xvfb));
    r->engine = figures(engine_clock, engine);
    if (ffplay > 0)
        r->ffplay = figures(ffplay_clock, ffplay);
}

// The sender's log and the receiver's report, written when they stopped.
void read_reports(const LiveConfig &cfg, LiveResult *r) {
    load_sender(r, cfg.dir + "/send.log");
    // The first error wins: a missing report is named only if nothing failed earlier, and the
    // sender-log check comes after it.
    if (!r->receiver.load(cfg.dir + "/receiver.report") && r->error.empty())
        r->error = "the receiver wrote no report (see receiver.log)";
    if (r->sent_ns.empty() && r->error.empty())
        r->error = "the sender wrote no log (see sender.log)";
    // 0 when the report has no start_ns.
    r->engine_start_ns = r->receiver.num("start_ns", 0);
    r->ok = r->error.empty();
}

} // namespace

std::string size_text(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

std::vector<std::string> bench_sender_argv(int width, int height, int fps, int gop,
                                           const std::string &preset, int seconds,
                                           const std::string &dir, const std::vector<int> &ports) {
    std::vector<std::string> argv = {program_dir() + "/bench_sender",
                                     "--size",
                                     size_text(width, height),
                                     "--fps",
                                     std::to_string(fps),
                                     "--gop",
                                     std::to_string(gop),
                                     "--preset",
                                     preset,
                                     "--seconds",
                                     std::to_string(seconds),
                                     "--log",
                                     dir + "/send.log"};
    for (int port : ports) {
        argv.push_back("--port");
        argv.push_back(std::to_string(port));
    }
    return argv;
}

LiveResult run_live(const LiveConfig &cfg) {
    LiveResult r;
    r.ts_path = cfg.dir + "/stream.ts";
    r.ffplay_sync = cfg.ffplay_sync;
    // ffplay runs only with a window. The Xvfb is then twice as wide, and ffplay's left edge is at
    // x = width.
    bool with_ffplay = cfg.window && cfg.ffplay;
    int engine_port = free_udp_port();
    int ffplay_port = with_ffplay ? free_udp_port() : -1;
    std::vector<int> ports = {engine_port};
    if (with_ffplay)
        ports.push_back(ffplay_port);

    Xvfb xvfb;
    if (cfg.window &&
        !xvfb.start(cfg.width * (with_ffplay ? 2 : 1), cfg.height, cfg.dir + "/xvfb.log")) {
        r.error = "Xvfb did not start";
        return r;
    }
    Child sender, receiver, ffplay;
    if (!sender.start(sender_argv(cfg, ports, r.ts_path), cfg.dir + "/sender.log")) {
        r.error = "bench_sender did not start";
        return r;
    }
    sleep_ms(cfg.lead_ms);
    receiver.start(receiver_argv(cfg, engine_port), cfg.dir + "/receiver.log", true);
    // Taken whether or not ffplay is started.
    r.ffplay_start_ns = realtime_ns();
    if (with_ffplay)
        ffplay.start(ffplay_argv(cfg.ffplay_sync, ffplay_port, cfg.width), cfg.dir + "/ffplay.log");

    GlassPoller glass;
    if (cfg.window) {
        Window w = read_window_id(&receiver);
        // 0 stands in place of ffplay's pid when it is not running. A missing window id or a
        // poller that fails to start sets the error, but the run is still measured.
        if (!w || !glass.start(w, with_ffplay ? ffplay.pid() : 0, kPollPeriodMs))
            r.error = "no engine window to watch";
    }
    measure_run(cfg, receiver.pid(), with_ffplay ? ffplay.pid() : -1, xvfb.pid(), &r);
    // The poller is stopped before its readings are copied.
    glass.stop();
    r.engine_glass = glass.engine();
    r.ffplay_glass = glass.foreign();

    // Stopped in order ffplay, receiver (given kReportWaitMs), sender and Xvfb, so every report is
    // complete before read_reports.
    ffplay.stop(3000);
    receiver.stop(kReportWaitMs);
    sender.stop(5000);
    xvfb.stop();
    read_reports(cfg, &r);
    return r;
}

std::vector<std::string> ffplay_argv(const std::string &sync, int port, int left) {
    // nobuffer, low_delay, -framedrop, a 32-byte probe and zero analyze duration make ffplay start
    // showing at once and drop late frames.
    return {"ffplay",
            "-hide_banner",
            "-loglevel",
            "error",
            "-an",
            "-fflags",
            "nobuffer",
            "-flags",
            "low_delay",
            "-framedrop",
            "-probesize",
            "32",
            "-analyzeduration",
            "0",
            "-sync",
            sync,
            "-left",
            std::to_string(left),
            "-top",
            "0",
            "-window_title",
            "ffplay",
            "-i",
            "udp://127.0.0.1:" + std::to_string(port)};
}

Delivery analyse(const std::map<int, int64_t> &seen, const std::map<int, int64_t> &sent_ns) {
    Delivery d;
    std::vector<double> all, steady;
    int first = -1, last = -1;
    // Only frame numbers present in both maps count. first_ns becomes the earliest time any of
    // them was seen, and first and last the lowest and highest such numbers.
    for (const auto &s : seen) {
        auto sent = sent_ns.find(s.first);
        if (sent == sent_ns.end())
            continue;
        if (d.first_ns == 0 || s.second < d.first_ns)
            d.first_ns = s.second;
        first = first < 0 ? s.first : std::min(first, s.first);
        last = std::max(last, s.first);
        d.seen++;
        all.push_back(ms(s.second - sent->second));
    }
    for (const auto &s : seen) {
        auto sent = sent_ns.find(s.first);
        // Compares a send time with first_ns, the time the first frame was seen.
        if (sent != sent_ns.end() && sent->second > d.first_ns + kSteadyAfterMs * 1000000LL)
            steady.push_back(ms(s.second - sent->second));
    }
    const int64_t early_until = d.first_ns + kSteadyAfterMs * 1000000LL;
    // Misses are counted only between the first and last frames seen. Example: with 5, 6 and 8
    // seen and 0 to 10 sent, missed is 1 (frame 7).
    for (int n = first; first >= 0 && n <= last; n++) {
        auto sent = sent_ns.find(n);
        if (sent == sent_ns.end() || seen.count(n))
            continue;
        d.missed++;
        if (sent->second <= early_until)
            d.missed_early++;
    }
    d.latency_ms = summarize(all);
    d.steady_latency_ms = summarize(steady);
    return d;
}

std::map<int, int64_t> overlay_frames(const Report &receiver) {
    std::map<int, int64_t> seen;
    // Field 0 is the frame number and field 1 the time. Negative numbers are skipped, and the
    // first row for each number is kept.
    for (const std::vector<int64_t> &row : receiver.rows("pic"))
        if (row.size() >= 2 && row[0] >= 0 && !seen.count((int)row[0]))
            seen[(int)row[0]] = row[1];
    return seen;
}

int64_t next_key_ns(const LiveResult &r, int64_t t_ns) {
    int64_t best = 0;
    // A linear scan for the earliest key frame sent at or after t_ns; returns 0 when there is
    // none.
    for (const auto &k : r.key) {
        if (!k.second)
            continue;
        auto sent = r.sent_ns.find(k.first);
        if (sent != r.sent_ns.end() && sent->second >= t_ns && (best == 0 || sent->second < best))
            best = sent->second;
    }
    return best;
}

double ms(int64_t ns) {
    return (double)ns / 1e6;
}

std::string fmt(double v, int decimals) {
    // Negative values print "n/a", matching the -1 used for missing figures.
    if (v < 0)
        return "n/a";
    char buf[32];
    snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

} // namespace bench
