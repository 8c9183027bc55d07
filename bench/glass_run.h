// One glass run: bench_sender streams to every viewer on a UDP port of its own, the viewers (the
// player started from its command line as a user starts it, ffplay, mpv) show the stream side by
// side on a private Xvfb, and a poller reads the frame number back from each viewer's picture
// window. bench_glass turns the result into figures.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "x_display.h"

namespace bench {

// The player's window is this much taller than its video area: the menu bar (22 px) above and
// the control bar (100 px) below it, measured under Xvfb with Qt's default style and fonts.
constexpr int kPlayerChromeHeight = 122;

// The viewers a run can start, in their default order.
const std::vector<std::string> &known_viewers();

struct GlassConfig {
    int width = 1280, height = 720, fps = 30, gop = 30;
    int seconds = 20;                 // the run goes on this long after the last viewer started
    int lead_ms = 1500;               // the sender runs alone this long first
    int stagger_ms = 2000;            // between the starts of two viewers
    int warmup_ms = 5000;             // "after 5 s" figures start this long after a start
    int sample_every_s = 60;          // process samples for the per-minute figures
    std::vector<std::string> viewers; // names from known_viewers(), in start order
    int stabilizer = 0;               // the player's "stabilizer_state" (0: none)
    int player_chrome = kPlayerChromeHeight;
    std::string player;               // tavelo_player64
    std::string mpv_vo = "x11";       // mpv's video output
    std::string ffplay_sync = "ext";  // ffplay's -sync
    std::string preset = "ultrafast"; // the sender's x264 preset
    std::string screenshot;           // a PNG of the screen in the middle of the run; "" none
    std::string dir;                  // logs, the sender's log and the viewers' homes
};

// A viewer's process, sampled every sample_every_s from its start.
struct ProcessSample {
    int64_t wall_ns = 0; // CLOCK_MONOTONIC
    int64_t cpu_ns = -1; // utime + stime
    long rss_kb = -1;    // VmRSS
};

struct ViewerRun {
    std::string name;
    int port = 0;
    pid_t pid = -1;
    int64_t start_ns = 0;  // CLOCK_REALTIME just before the process was started
    int64_t bound_ns = 0;  // CLOCK_REALTIME when its UDP port was first seen bound (0: never)
    CpuSample start;       // wall time of the start, no CPU yet
    CpuSample steady, end; // warmup_ms after the start, and the end of the run
    long vmhwm_kb = -1;
    std::vector<ProcessSample> samples;
    int early_exit = -1; // exit status when it ended before the run did
    ViewerGlass glass;
};

struct GlassResult {
    bool ok = false;
    std::string error;
    // The stream in the order sent: the time each picture's last datagram left (CLOCK_REALTIME)
    // and whether it was a key frame. The marker holds the index modulo 2^14.
    std::vector<int64_t> sent_ns;
    std::vector<char> key;
    double sender_cpu_pct = -1;
    double xvfb_cpu_pct = -1;
    double driver_cpu_pct = -1; // this process: the X reads and the samples
    int64_t end_ns = 0; // CLOCK_REALTIME at the end of the run, before the viewers were stopped
    std::vector<ViewerRun> viewers;
};

GlassResult run_glass(const GlassConfig &cfg);

// The frames a viewer showed: index in the stream -> first time on its glass. A frame number
// read back is taken for the latest frame sent with that number; when that was more than 10 s
// before, the reading is dropped as a misread.
std::map<int, int64_t> shown_frames(const ViewerGlass &glass, const std::vector<int64_t> &sent_ns);

// Indices of the frames sent in [from_ns, to_ns): first and one past the last.
std::pair<int, int> frames_sent_between(const std::vector<int64_t> &sent_ns, int64_t from_ns,
                                        int64_t to_ns);

// What a viewer showed of the frames with index in [from, to).
struct GlassDelivery {
    Summary latency_ms; // frame's last datagram sent -> first on the glass
    size_t frames = 0;  // frames in the range
    size_t shown = 0;
    size_t never = 0; // never on the glass
    double never_pct() const { return frames ? 100.0 * (double)never / (double)frames : -1; }
};
GlassDelivery deliver(const std::map<int, int64_t> &shown, const std::vector<int64_t> &sent_ns,
                      int from, int to);

} // namespace bench
