// Glass latency of the player as a user runs it, beside ffplay and mpv on the same stream.
//
//   bench_glass [--sizes 720p,1080p] [--seconds 20] [--viewers player,ffplay,mpv-lowlat,mpv]
//               [--stabilizer 0|1|2] [--soak-minutes N] [--player PATH] [--mpv-vo x11]
//               [--stagger-ms 2000] [--lead-ms 1500] [--preset ultrafast] [--screenshot] [--keep]
//
// For each size, bench_sender sends one stream to every viewer. The viewers are started one
// after another, their windows side by side on a private Xvfb: the player from its command line
// (-url ts://@:PORT -size -pos, a private HOME with a settings file choosing the stabiliser),
// ffplay with the low-delay options bench_latency uses, mpv with the low-latency profile and
// --untimed, and mpv with its defaults. The frame number is read back from each viewer's picture
// window every 2 ms. Prints a Markdown table per size with the player's ratio to the best peer
// (the one with the lowest glass p50).
//
// --soak-minutes N: the player alone for N minutes at the first size; per-minute latency and
// memory, and how they moved from the first minute to the last.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "glass_run.h"
#include "live_run.h"

using namespace bench;

namespace {

constexpr int kTailMs = 2000;         // frames sent this close to the end are not counted
constexpr int kSteadyAfterMs = 2000;  // "after the first 2 s" leaves out start-up backlog
constexpr int kAptTimeoutMs = 600000; // one apt-get command

// realpath fails when the path does not exist, and then the path is returned as given, so the
// access() check in main names the same unresolved path the user sees.
std::string resolved(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Defaults give every known viewer, 20 s per size, stabiliser 0 and no soak; the player path is
// built from the benchmark's own directory, so the default only works when it sits beside the
// player's bin directory.
struct Options {
    std::vector<std::string> sizes = {"720p", "1080p"};
    std::vector<std::string> viewers = known_viewers();
    int seconds = 20;
    int stabilizer = 0;
    int soak_minutes = 0;
    int stagger_ms = 2000;
    int lead_ms = 1500;
    bool keep = false;
    bool screenshot = false;
    std::string player = resolved(program_dir() + "/../bin/tavelo_player64");
    std::string mpv_vo = "x11";
    std::string preset = "ultrafast";
};

// A linear search of known_viewers(); the same list supplies the default viewers, so the default
// Options always pass this check.
bool known_viewer(const std::string &name) {
    const std::vector<std::string> &k = known_viewers();
    return std::find(k.begin(), k.end(), name) != k.end();
}

// Sizes are not checked here: a bad size is only reported when run_size reaches it. Because atoi
// gives 0 for text that is not a number, "--seconds x" fails here, but "--stagger-ms x" passes as
// 0.
bool valid(const Options &o) {
    for (const std::string &v : o.viewers)
        if (!known_viewer(v))
            return false;
    return !o.viewers.empty() && o.seconds >= 10 && o.stabilizer >= 0 && o.stabilizer <= 2 &&
           o.soak_minutes >= 0 && o.stagger_ms >= 0 && o.lead_ms >= 0;
}

// Options may come in any order and a later one overrides an earlier one; only --keep and
// --screenshot take no value, and every other option consumes the next argument.
bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--keep" || a == "--screenshot") {
            (a == "--keep" ? o->keep : o->screenshot) = true;
            continue;
        }
        // A value-taking option in last place has no value and makes the whole command line
        // invalid.
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (a == "--sizes")
            o->sizes = split_list(v);
        else if (a == "--viewers")
            o->viewers = split_list(v);
        else if (a == "--seconds")
            o->seconds = atoi(v.c_str());
        else if (a == "--stabilizer")
            o->stabilizer = atoi(v.c_str());
        else if (a == "--soak-minutes")
            o->soak_minutes = atoi(v.c_str());
        else if (a == "--player")
            o->player = v;
        else if (a == "--mpv-vo")
            o->mpv_vo = v;
        else if (a == "--stagger-ms")
            o->stagger_ms = atoi(v.c_str());
        else if (a == "--lead-ms")
            o->lead_ms = atoi(v.c_str());
        else if (a == "--preset")
            o->preset = v;
        else
            return false;
    }
    // Validation waits until every argument is read, so a value is only judged after all overrides
    // are applied.
    return valid(*o);
}

// ---------------------------------------------------------------------------------------------
// Tools the run needs

// The first line a program prints (its version); "" when it prints none within 5 s.
std::string first_line(const std::vector<std::string> &argv) {
    // The line stays empty when the program cannot be started or prints nothing within 5000 ms;
    // stop(2000) runs in both cases, so the child does not outlive this call.
    Child c;
    std::string line;
    if (c.start(argv, "", true))
        c.read_line(&line, 5000);
    c.stop(2000);
    return line;
}

// Returns -1 when the command cannot be started. Otherwise it returns the exit status, or, when
// wait_exit gives a negative value after its 10 minutes, whatever stop(5000) returns. All output
// goes to the log file and not to the terminal.
int run_apt(const std::vector<std::string> &args, const std::string &log) {
    std::vector<std::string> argv = args;
    if (geteuid() != 0)
        argv.insert(argv.begin(), {"sudo", "-n"}); // no password prompt: it would never end
    Child apt;
    if (!apt.start(argv, log, false, {"DEBIAN_FRONTEND=noninteractive"}))
        return -1;
    int status = apt.wait_exit(kAptTimeoutMs);
    return status >= 0 ? status : apt.stop(5000);
}

// Installs the Debian package mpv when there is no mpv on the PATH; the package lists are
// refreshed only when the first attempt fails (a machine that never ran apt-get update).
bool ensure_mpv() {
    // With mpv already on the PATH nothing is installed and apt-get is never touched.
    if (on_path("mpv"))
        return true;
    const std::string log = "/tmp/bench_glass-apt.log";
    printf("mpv is not on the PATH: apt-get install -y --no-install-recommends mpv (log in %s)\n",
           log.c_str());
    fflush(stdout);
    const std::vector<std::string> install = {"apt-get", "install", "-y", "--no-install-recommends",
                                              "mpv"};
    // Short-circuiting: the lists are refreshed only after a failed install, and the install is
    // retried only when the refresh succeeded. The return codes are then ignored, and only the
    // final PATH check decides.
    if (run_apt(install, log) != 0 && run_apt({"apt-get", "update"}, log) == 0)
        run_apt(install, log);
    return on_path("mpv");
}

// The engine the player loads: the copy beside it, with its modification time.
std::string engine_beside(const std::string &player) {
    // Takes the player's directory, e.g. "/opt/v/bin/p" gives "/opt/v/bin/libquorvex64.so"; a path
    // without a slash makes rfind return npos, so the whole path becomes the directory.
    std::string lib = player.substr(0, player.rfind('/')) + "/libquorvex64.so";
    struct stat st;
    if (stat(lib.c_str(), &st) != 0)
        return lib + " is MISSING (build the target tavelo_player64_engine)";
    char when[64];
    // The modification time is printed in UTC, so the text matches across machines in different
    // time zones.
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", gmtime(&st.st_mtime));
    return lib + ", modified " + when;
}

void print_versions(const Options &o) {
    printf("- player: %s\n- engine: %s\n", o.player.c_str(), engine_beside(o.player).c_str());
    // ffplay is queried only when it is a viewer; mpv is queried when any viewer name starts with
    // "mpv" (both mpv variants), with --no-config so a user's configuration does not change the
    // reported line.
    if (std::count(o.viewers.begin(), o.viewers.end(), "ffplay"))
        printf("- ffplay: %s\n", first_line({"ffplay", "-version"}).c_str());
    if (std::any_of(o.viewers.begin(), o.viewers.end(),
                    [](const std::string &v) { return v.rfind("mpv", 0) == 0; }))
        printf("- mpv: %s, --vo=%s\n", first_line({"mpv", "--no-config", "--version"}).c_str(),
               o.mpv_vo.c_str());
    printf("\n");
}

// ---------------------------------------------------------------------------------------------
// Figures

struct ViewerFigures {
    // A value of -1 means the figure was not measured; ratio() turns a negative player value into
    // "-".
    std::string name;
    // all covers every counted frame from the first one shown; steady starts 2 s after the first
    // picture.
    GlassDelivery all, steady;
    double start_to_glass_ms = -1; // process start -> first picture on the glass
    double bind_ms = -1;           // process start -> its UDP port bound
    double key_to_glass_ms = -1;   // first key frame sent after the bind -> first picture
    int first_after_key = 0;       // frames from that key frame to the first one shown
    double cpu_pct = -1, cpu_steady_pct = -1, cpu_ms_per_picture = -1;
    double rss_mib = -1;
    std::string window; // the picture window and the X reads
};

// The first key frame all of whose datagrams left after t_ns; -1 when none.
int first_key_after(const GlassResult &r, int64_t t_ns) {
    for (size_t k = 1; k < r.sent_ns.size(); k++)
        if (r.key[k] && r.sent_ns[k - 1] >= t_ns)
            return (int)k;
    return -1;
}

// start_to_glass is always set; the bind and key figures need bound_ns. The key figure also needs
// the first shown frame to be the key frame or a later one, because an earlier frame would give a
// negative frame count.
void start_figures(const GlassResult &r, const ViewerRun &v, int first_shown, int64_t first_ns,
                   ViewerFigures *f) {
    f->start_to_glass_ms = ms(first_ns - v.start_ns);
    if (!v.bound_ns)
        return;
    f->bind_ms = ms(v.bound_ns - v.start_ns);
    int key = first_key_after(r, v.bound_ns);
    if (key >= 0 && first_shown >= key) {
        f->key_to_glass_ms = ms(first_ns - r.sent_ns[(size_t)key]);
        f->first_after_key = first_shown - key;
    }
}

void process_figures(const ViewerRun &v, int64_t end_ns, ViewerFigures *f) {
    f->cpu_pct = cpu_percent(v.start, v.end);
    f->cpu_steady_pct = cpu_percent(v.steady, v.end);
    if (v.end.cpu_ns >= 0 && f->all.shown > 0)
        f->cpu_ms_per_picture = ms(v.end.cpu_ns) / (double)f->all.shown;
    f->rss_mib = v.vmhwm_kb < 0 ? -1 : (double)v.vmhwm_kb / 1024.0;
    const ViewerGlass &g = v.glass;
    f->window = g.window.window
                    ? std::to_string(g.window.width) + "x" + std::to_string(g.window.height)
                : g.last_chosen ? std::string("gone at the end")
                                : std::string("not found");
    f->window += ", " + std::to_string(g.reads) + " (" + std::to_string(g.read_errors) + ", " +
                 std::to_string(g.unreadable) + ")";
    if (g.reads > 0 && g.found_ns > 0)
        f->window += ", every " + fmt(ms(end_ns - g.found_ns) / (double)g.reads) + " ms";
    if (g.windows_chosen > 1)
        f->window += ", " + std::to_string(g.windows_chosen) + " windows";
    if (v.early_exit >= 0)
        f->window += ", EXITED " + std::to_string(v.early_exit);
}

// Frames are counted from the first one shown to the last one sent 2 s before the end.
void glass_figures(const GlassResult &r, const ViewerRun &v, ViewerFigures *f) {
    // The map is keyed by frame number, so its first entry is the lowest frame shown, not
    // necessarily the earliest one; the loop searches for the earliest glass time separately.
    std::map<int, int64_t> shown = shown_frames(v.glass, r.sent_ns);
    if (shown.empty())
        return;
    int64_t first_ns = shown.begin()->second;
    for (const auto &s : shown)
        first_ns = std::min(first_ns, s.second);
    int first = shown.begin()->first;
    // end is bounded by the frames sent up to 2 s before the run's end, so frames still in flight
    // at shutdown are not counted as never shown.
    int end = frames_sent_between(r.sent_ns, 0, r.end_ns - kTailMs * 1000000LL).second;
    f->all = deliver(shown, r.sent_ns, first, end);
    // The steady range starts at whichever is later: the first frame shown, or the first frame
    // sent after the first picture plus 2 s.
    int steady_from =
        frames_sent_between(r.sent_ns, 0, first_ns + kSteadyAfterMs * 1000000LL).second;
    f->steady = deliver(shown, r.sent_ns, std::max(first, steady_from), end);
    start_figures(r, v, first, first_ns, f);
}

// The order matters: glass_figures fills all.shown, which process_figures needs for the CPU per
// picture.
ViewerFigures figures(const GlassResult &r, const ViewerRun &v) {
    ViewerFigures f;
    f.name = v.name;
    glass_figures(r, v, &f);
    process_figures(v, r.end_ns, &f);
    return f;
}

std::string pair_text(double a, double b, int decimals = 1) {
    return fmt(a, decimals) + " / " + fmt(b, decimals);
}

// "-" when the player's figure is unmeasured (negative) or the peer's is zero or unmeasured, which
// also avoids dividing by zero; e.g. 45 and 30 give "1.50", and a player value of 0 gives "0.00".
std::string ratio(double player, double peer) {
    return player < 0 || peer <= 0 ? "-" : fmt(player / peer, 2);
}

std::string ratio_pair(double pa, double pb, double qa, double qb) {
    return ratio(pa, qa) + " / " + ratio(pb, qb);
}

// e.g. "580 / 12 (2.0 %)": the frames shown, the frames never shown, and the never-shown share
// from GlassDelivery.
std::string shown_text(const GlassDelivery &d) {
    return std::to_string(d.shown) + " / " + std::to_string(d.never) + " (" +
           fmt(d.never_pct(), 1) + " %)";
}

// Prints e.g. "180 (+2)": milliseconds from the key frame to the first picture, and how many
// frames after the key frame that picture was.
std::string key_text(const ViewerFigures &f) {
    if (f.key_to_glass_ms < 0)
        return "n/a";
    return fmt(f.key_to_glass_ms, 0) + " (+" + std::to_string(f.first_after_key) + ")";
}

// The peer with the lowest glass p50; -1 when no peer showed a picture.
int best_peer(const std::vector<ViewerFigures> &f) {
    int best = -1;
    for (size_t i = 0; i < f.size(); i++)
        if (f[i].name != "player" && f[i].all.shown > 0 &&
            (best < 0 || f[i].all.latency_ms.p50 < f[(size_t)best].all.latency_ms.p50))
            best = (int)i;
    return best;
}

// One row: a figure's text for every viewer, then the player's ratio to the best peer.
struct Row {
    std::string label;
    std::string (*text)(const ViewerFigures &);
    // A null ratio leaves that row's ratio cell empty.
    std::string (*ratio)(const ViewerFigures &player, const ViewerFigures &peer);
};

// A function-local static, built on the first call and shared after that; a row's text shows "-"
// when its delivery has no frames shown.
const std::vector<Row> &rows() {
    static const std::vector<Row> r = {
        {"glass latency p50 / p99 (ms)",
         [](const ViewerFigures &f) {
             return f.all.shown ? pair_text(f.all.latency_ms.p50, f.all.latency_ms.p99) : "-";
         },
         [](const ViewerFigures &p, const ViewerFigures &q) {
             return ratio_pair(p.all.latency_ms.p50, p.all.latency_ms.p99, q.all.latency_ms.p50,
                               q.all.latency_ms.p99);
         }},
        {"glass latency after the first 2 s, p50 / p99 (ms)",
         [](const ViewerFigures &f) {
             return f.steady.shown ? pair_text(f.steady.latency_ms.p50, f.steady.latency_ms.p99)
                                   : "-";
         },
         [](const ViewerFigures &p, const ViewerFigures &q) {
             return ratio_pair(p.steady.latency_ms.p50, p.steady.latency_ms.p99,
                               q.steady.latency_ms.p50, q.steady.latency_ms.p99);
         }},
        {"frames shown / never shown (%)", [](const ViewerFigures &f) { return shown_text(f.all); },
         [](const ViewerFigures &p, const ViewerFigures &q) {
             return ratio(p.all.never_pct(), q.all.never_pct());
         }},
        {"CPU % whole run / after 5 s",
         [](const ViewerFigures &f) { return pair_text(f.cpu_pct, f.cpu_steady_pct); },
         [](const ViewerFigures &p, const ViewerFigures &q) {
             return ratio_pair(p.cpu_pct, p.cpu_steady_pct, q.cpu_pct, q.cpu_steady_pct);
         }},
        {"CPU ms per picture shown",
         [](const ViewerFigures &f) { return fmt(f.cpu_ms_per_picture); },
         [](const ViewerFigures &p, const ViewerFigures &q) {
             return ratio(p.cpu_ms_per_picture, q.cpu_ms_per_picture);
         }},
        {"peak RSS VmHWM (MiB)", [](const ViewerFigures &f) { return fmt(f.rss_mib); },
         [](const ViewerFigures &p, const ViewerFigures &q) {
             return ratio(p.rss_mib, q.rss_mib);
         }},
        {"process start to first picture on glass (ms)",
         [](const ViewerFigures &f) { return fmt(f.start_to_glass_ms, 0); },
         [](const ViewerFigures &p, const ViewerFigures &q) {
             return ratio(p.start_to_glass_ms, q.start_to_glass_ms);
         }},
        {"process start to its UDP port bound (ms)",
         [](const ViewerFigures &f) { return fmt(f.bind_ms, 0); },
         [](const ViewerFigures &p, const ViewerFigures &q) {
             return ratio(p.bind_ms, q.bind_ms);
         }},
        {"first key frame at its socket to first picture (ms) (+frames after it)", key_text,
         [](const ViewerFigures &p, const ViewerFigures &q) {
             return ratio(p.key_to_glass_ms, q.key_to_glass_ms);
         }},
        {"picture window, X reads (errors, no marker after the first), read interval",
         [](const ViewerFigures &f) { return f.window; }, nullptr},
    };
    return r;
}

// The ratio column appears only when there is both a player entry and a peer with pictures;
// otherwise the whole column is left out, not filled with dashes.
void print_figures(const std::vector<ViewerFigures> &f) {
    int best = best_peer(f);
    auto player =
        std::find_if(f.begin(), f.end(), [](const ViewerFigures &v) { return v.name == "player"; });
    bool with_ratio = best >= 0 && player != f.end();
    std::vector<std::vector<std::string>> table = {{"figure"}};
    for (const ViewerFigures &v : f)
        table[0].push_back(v.name);
    if (with_ratio)
        table[0].push_back("player / " + f[(size_t)best].name);
    for (const Row &row : rows()) {
        std::vector<std::string> line = {row.label};
        for (const ViewerFigures &v : f)
            line.push_back(row.text(v));
        if (with_ratio)
            line.push_back(row.ratio ? row.ratio(*player, f[(size_t)best]) : "");
        table.push_back(line);
    }
    print_table(table);
    printf("\n");
}

// ---------------------------------------------------------------------------------------------
// Soak: the player's latency and memory minute by minute

struct Minute {
    GlassDelivery d;
    double cpu_pct = -1;
    long rss_kb = -1;
};

// Makes one entry per process sample. Slice m covers the frames sent from start_ns + m*every to
// start_ns + (m+1)*every (for every = 60 s, slice 2 is 120 s to 180 s), clipped to the first frame
// shown and the tail bound. When nothing was shown, first is set past every frame, so every slice
// is empty.
std::vector<Minute> minutes(const GlassResult &r, const ViewerRun &v, int sample_every_s) {
    std::map<int, int64_t> shown = shown_frames(v.glass, r.sent_ns);
    int first = shown.empty() ? (int)r.sent_ns.size() : shown.begin()->first;
    int end = frames_sent_between(r.sent_ns, 0, r.end_ns - kTailMs * 1000000LL).second;
    const int64_t every = (int64_t)sample_every_s * 1000000000;
    std::vector<Minute> out;
    CpuSample before = v.start;
    for (size_t m = 0; m < v.samples.size(); m++) {
        const ProcessSample &s = v.samples[m];
        int64_t from_ns = v.start_ns + every * (int64_t)m;
        std::pair<int, int> range = frames_sent_between(r.sent_ns, from_ns, from_ns + every);
        Minute minute;
        minute.d =
            deliver(shown, r.sent_ns, std::max(first, range.first), std::min(end, range.second));
        // CPU is taken between consecutive samples, and the first minute runs from the process's
        // start sample, so each figure covers one slice only.
        CpuSample now{s.wall_ns, s.cpu_ns};
        minute.cpu_pct = cpu_percent(before, now);
        minute.rss_kb = s.rss_kb;
        before = now;
        out.push_back(minute);
    }
    return out;
}

std::string mib(long kb) {
    return kb < 0 ? "n/a" : fmt((double)kb / 1024.0);
}

// The drift compares the first minute with the last. With 61 samples at 60 s, hours = 60*60/3600 =
// 1, so the per-hour RSS figure equals the total change. Fewer than two minutes return early,
// before that division.
void print_soak(const GlassResult &r, const ViewerRun &v, int sample_every_s) {
    std::vector<Minute> m = minutes(r, v, sample_every_s);
    std::vector<std::vector<std::string>> table = {
        {"minute", "frames shown / never shown (%)", "p50 / p99 (ms)", "CPU %", "RSS (MiB)"}};
    for (size_t i = 0; i < m.size(); i++)
        table.push_back({std::to_string(i + 1), shown_text(m[i].d),
                         pair_text(m[i].d.latency_ms.p50, m[i].d.latency_ms.p99), fmt(m[i].cpu_pct),
                         mib(m[i].rss_kb)});
    print_table(table);
    if (m.size() < 2) {
        printf("\n(fewer than two minutes: no drift)\n\n");
        return;
    }
    const Minute &a = m.front(), &b = m.back();
    double hours = (double)(m.size() - 1) * sample_every_s / 3600.0;
    printf("\nFrom minute 1 to minute %zu: p50 %+.1f ms (%s -> %s), p99 %+.1f ms; RSS %+.1f MiB "
           "(%s -> %s MiB, %+.1f MiB an hour)\n\n",
           m.size(), b.d.latency_ms.p50 - a.d.latency_ms.p50, fmt(a.d.latency_ms.p50).c_str(),
           fmt(b.d.latency_ms.p50).c_str(), b.d.latency_ms.p99 - a.d.latency_ms.p99,
           (double)(b.rss_kb - a.rss_kb) / 1024.0, mib(a.rss_kb).c_str(), mib(b.rss_kb).c_str(),
           (double)(b.rss_kb - a.rss_kb) / 1024.0 / hours);
}

// ---------------------------------------------------------------------------------------------

GlassConfig config(const Options &o, int w, int h, const std::string &dir) {
    // The duration is the only field that depends on the soak; every other field is copied
    // straight from the options.
    GlassConfig c;
    c.width = w;
    c.height = h;
    // A soak runs a little over its minutes, so that the last minute's sample is taken.
    c.seconds = o.soak_minutes > 0 ? o.soak_minutes * 60 + 2 : o.seconds;
    c.viewers = o.viewers;
    c.stabilizer = o.stabilizer;
    c.stagger_ms = o.stagger_ms;
    c.lead_ms = o.lead_ms;
    c.player = o.player;
    c.mpv_vo = o.mpv_vo;
    c.preset = o.preset;
    c.dir = dir;
    // The screenshot path is set only with --screenshot; otherwise it stays at GlassConfig's
    // default.
    if (o.screenshot)
        c.screenshot = dir + "/screen.png";
    return c;
}

// The player's -size height printed here adds c.player_chrome to the video height, matching the
// window size the player is given rather than the stream size.
void print_header(const Options &o, const GlassConfig &c) {
    std::string what = o.soak_minutes > 0 ? "soak of " + std::to_string(o.soak_minutes) + " min"
                                          : std::to_string(c.seconds) + " s after the last start";
    printf("## %dx%d at 30 fps, GOP 30, preset %s, %s (load average %s)\n\n", c.width, c.height,
           o.preset.c_str(), what.c_str(), load_average().c_str());
    std::string order;
    for (const std::string &v : c.viewers)
        order += (order.empty() ? "" : ", ") + v;
    printf("Viewers started %d ms apart in this order: %s. Player: -size %dx%d, stabiliser %d.\n",
           c.stagger_ms, order.c_str(), c.width, c.height + c.player_chrome, c.stabilizer);
    fflush(stdout);
}

// The temporary directory is kept on failure and with --keep or --screenshot, so the error message
// can point at its files. The soak table uses the first viewer, which main has already limited to
// the player alone.
bool run_size(const Options &o, const std::string &size) {
    int w = 0, h = 0;
    if (!parse_size(size, &w, &h)) {
        fprintf(stderr, "bad size %s\n", size.c_str());
        return false;
    }
    TempDir dir("bench_glass");
    GlassConfig c = config(o, w, h, dir.path());
    print_header(o, c);
    GlassResult r = run_glass(c);
    if (o.keep || o.screenshot || !r.ok)
        dir.keep();
    if (!r.ok) {
        printf("\nrun failed: %s (files in %s)\n\n", r.error.c_str(), dir.path().c_str());
        return false;
    }
    printf("Sender CPU %s %%, Xvfb CPU %s %%, bench_glass CPU %s %%, load average after the run "
           "%s.\n\n",
           fmt(r.sender_cpu_pct).c_str(), fmt(r.xvfb_cpu_pct).c_str(),
           fmt(r.driver_cpu_pct).c_str(), load_average().c_str());
    std::vector<ViewerFigures> f;
    for (const ViewerRun &v : r.viewers)
        f.push_back(figures(r, v));
    print_figures(f);
    if (o.soak_minutes > 0)
        print_soak(r, r.viewers.front(), c.sample_every_s);
    if (o.keep || o.screenshot)
        printf("(files kept in %s)\n\n", dir.path().c_str());
    return true;
}

} // namespace

// The exit status is 2 for a bad command line, 1 for a missing tool or any failed size, and 0
// otherwise.
int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: bench_glass [--sizes 720p,1080p] [--seconds N (>= 10)]"
                        " [--viewers player,ffplay,mpv-lowlat,mpv] [--stabilizer 0|1|2]"
                        " [--soak-minutes N] [--player PATH] [--mpv-vo VO] [--stagger-ms N]"
                        " [--lead-ms N] [--preset P] [--screenshot] [--keep]\n");
        return 2;
    }
    // The soak narrowing happens before the tool checks, so a soak never needs mpv and never runs
    // apt-get.
    if (o.soak_minutes > 0) {
        o.sizes.resize(1);
        o.viewers = {"player"};
    }
    bool wants_mpv = std::any_of(o.viewers.begin(), o.viewers.end(),
                                 [](const std::string &v) { return v.rfind("mpv", 0) == 0; });
    bool wants_player = std::count(o.viewers.begin(), o.viewers.end(), "player") > 0;
    // The player must exist and be executable only when it is among the viewers.
    if (wants_player && access(o.player.c_str(), X_OK) != 0) {
        fprintf(stderr, "bench_glass: no player at %s (build tavelo_player64, or --player)\n",
                o.player.c_str());
        return 1;
    }
    if (wants_mpv && !ensure_mpv()) {
        fprintf(stderr, "bench_glass: mpv could not be installed; leave it out with --viewers\n");
        return 1;
    }
    printf("# bench_glass\n\nGlass latency: a frame's last datagram leaving the sender to the "
           "first read of its number in the viewer's window (read every 2 ms). CPU %%: 100 = one "
           "core busy. Ratios: player / the peer with the lowest glass p50.\n\n");
    print_versions(o);
    bool ok = true;
    for (const std::string &size : o.sizes)
        ok = run_size(o, size) && ok;
    return ok ? 0 : 1;
}
