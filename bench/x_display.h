// A private X server for the window benchmarks, and pollers that read the marker row of windows
// back from the server to see when each picture is actually there.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace bench {

// Xvfb on a display number it picks itself (-displayfd); DISPLAY points at it while it runs.
class Xvfb {
  public:
    ~Xvfb() { stop(); }
    bool start(int screen_w, int screen_h, const std::string &log_path);
    void stop();
    const std::string &display() const { return display_; }
    pid_t pid() const { return server_.pid(); }

  private:
    Child server_;
    std::string display_;
    std::string saved_display_; // DISPLAY before start, restored by stop
    bool had_display_ = false;
};

// One window under observation: where its picture's marker row is and what was seen on it.
struct GlassTarget {
    Window window = 0;
    int width = 0, height = 0;
    int64_t found_ns = 0;               // when the window was first seen (0: not yet)
    std::map<int, int64_t> first_seen;  // frame number -> first time it was read back
    int64_t reads = 0, read_errors = 0; // XGetImage calls and failures
};

// Polls the marker rows of the engine's window (known id) and of one foreign window (found by
// XQueryTree: a viewable top-level window that is not the engine's, preferring the one whose
// _NET_WM_PID is `foreign_pid`) every `period_ms` on its own X connection and thread.
class GlassPoller {
  public:
    ~GlassPoller() { stop(); }
    bool start(Window engine_window, pid_t foreign_pid, int period_ms);
    void stop();
    // Valid after stop().
    const GlassTarget &engine() const { return engine_; }
    const GlassTarget &foreign() const { return foreign_; }

  private:
    void run();
    void read_marker(GlassTarget *t);
    void find_foreign();
    void refresh_size(GlassTarget *t);

    Display *d_ = nullptr;
    pid_t foreign_pid_ = 0;
    int period_ms_ = 2;
    GlassTarget engine_, foreign_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Moves the pointer to the bottom-right corner of the screen, away from the windows watched.
void park_pointer();

// The frame number in row `row` of window w (w x 1 pixels read with XGetImage): -1 when the row
// holds no marker, -2 when the read failed. `search`: when the cells are not where they belong,
// look for a band moved and scaled by a stabiliser (marker_decode_row_search).
int read_marker_row(Display *d, Window w, int width, int row, bool search = false);

// A window and where it is on the screen.
struct WindowRect {
    Window window = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// The window that shows a viewer's picture: of the viewable top-level windows whose _NET_WM_PID
// is `pid` and all their viewable descendants, the largest with the picture's aspect ratio
// (within 3 %). A player's top-level window also holds its menus and controls; its video area
// is a child window of the picture's shape. False when there is none (yet).
bool find_picture_window(Display *d, pid_t pid, int pic_w, int pic_h, WindowRect *out);

// What was read back from one viewer's window. The frame number only counts up to 2^14 and then
// starts again, so the reads are kept in order rather than by frame number.
struct ViewerGlass {
    pid_t pid = 0;
    bool search = false;    // the picture may be moved by a stabiliser
    WindowRect window;      // the one read now (window 0: none)
    Window last_chosen = 0; // the last one read, kept while there is none
    int64_t found_ns = 0;   // when a window was first chosen (0: never)
    int windows_chosen = 0; // 1 unless the viewer replaced its window
    // Each frame number read that differs from the read before it, with the time of that read.
    std::vector<std::pair<int, int64_t>> changes;
    int64_t reads = 0, read_errors = 0; // XGetImage calls and failures
    int64_t unreadable = 0;             // reads after the first marker that found none
};

// Polls the marker row of the picture window of each viewer process every `period_ms` on its
// own X connection and thread. Each viewer's window is looked for again every 250 ms (viewers
// make their windows late and may change them), so a read always goes to the current one.
class ViewerPoller {
  public:
    ~ViewerPoller() { stop(); }
    bool start(int pic_w, int pic_h, int period_ms);
    // A viewer to watch from now on; its index follows the earlier ones. `search`: its picture is
    // stabilised, so the band moves; two rows are read and the band is looked for in them.
    void add(pid_t pid, bool search = false);
    void stop();
    // Valid after stop(), in the order the viewers were given.
    const std::vector<ViewerGlass> &viewers() const { return viewers_; }

  private:
    void run();
    void find(ViewerGlass *v);
    void read(ViewerGlass *v);

    Display *d_ = nullptr;
    int pic_w_ = 0, pic_h_ = 0, period_ms_ = 2;
    std::mutex mutex_; // guards viewers_ while the poller runs (add() from the driver)
    std::vector<ViewerGlass> viewers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Saves the whole screen as a PNG, with a red frame drawn around each of `outlines`.
bool save_screen_png(const std::string &path, const std::vector<WindowRect> &outlines);

} // namespace bench
