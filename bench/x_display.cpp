#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "frame_marker.h"

namespace bench {

namespace {

constexpr int kFindEveryMs = 50;
constexpr int kSizeEveryMs = 200;
constexpr int kRefindEveryMs = 250;
constexpr double kAspectTolerance = 0.03;
constexpr int kMaxTreeDepth = 8;

// Reads can race with a window being made, resized or destroyed; such errors only mean "not
// readable now" and must not end the program.
int ignore_x_error(Display *, XErrorEvent *) {
    return 0;
}

bool viewable(Display *d, Window w, XWindowAttributes *a) {
    return XGetWindowAttributes(d, w, a) && a->map_state == IsViewable && a->c_class == InputOutput;
}

long window_pid(Display *d, Window w) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None)
        return -1;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32)
        pid = (long)*reinterpret_cast<unsigned long *>(data);
    if (data)
        XFree(data);
    return pid;
}

// w and its viewable descendants, depth first.
void collect_viewable(Display *d, Window w, int depth, std::vector<Window> *out) {
    XWindowAttributes a;
    if (!viewable(d, w, &a))
        return;
    out->push_back(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (depth >= kMaxTreeDepth || !XQueryTree(d, w, &root, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; i++)
        collect_viewable(d, children[i], depth + 1, out);
    if (children)
        XFree(children);
}

// Wide enough for the marker's cells and of the picture's shape.
bool picture_shaped(int w, int h, int pic_w, int pic_h) {
    if (w < 8 * kMarkerCells || h <= 0 || pic_w <= 0 || pic_h <= 0)
        return false;
    double ratio = ((double)w * pic_h) / ((double)h * pic_w);
    return std::fabs(ratio - 1.0) <= kAspectTolerance;
}

bool window_rect(Display *d, Window w, WindowRect *r) {
    XWindowAttributes a;
    Window child = 0;
    if (!XGetWindowAttributes(d, w, &a) ||
        !XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &r->x, &r->y, &child))
        return false;
    r->window = w;
    r->width = a.width;
    r->height = a.height;
    return true;
}

bool write_png(const std::string &path, const std::vector<uint8_t> &rgb, int w, int h) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext *c = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame *f = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    bool ok = false;
    if (c && f && pkt) {
        c->width = w;
        c->height = h;
        c->pix_fmt = AV_PIX_FMT_RGB24;
        c->time_base = AVRational{1, 1};
        f->format = AV_PIX_FMT_RGB24;
        f->width = w;
        f->height = h;
        f->data[0] = const_cast<uint8_t *>(rgb.data());
        f->linesize[0] = w * 3;
        if (avcodec_open2(c, codec, nullptr) == 0 && avcodec_send_frame(c, f) == 0 &&
            avcodec_receive_packet(c, pkt) == 0) {
            FILE *out = fopen(path.c_str(), "wb");
            ok = out && fwrite(pkt->data, 1, (size_t)pkt->size, out) == (size_t)pkt->size;
            ok = out && fclose(out) == 0 && ok;
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return ok;
}

// A frame two pixels wide around r, clipped to the picture.
void draw_outline(std::vector<uint8_t> *rgb, int w, int h, const WindowRect &r) {
    for (int y = r.y - 2; y < r.y + r.height + 2; y++)
        for (int x = r.x - 2; x < r.x + r.width + 2; x++) {
            bool inside = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
            if (inside || x < 0 || y < 0 || x >= w || y >= h)
                continue;
            uint8_t *p = &(*rgb)[((size_t)y * w + x) * 3];
            p[0] = 255, p[1] = 0, p[2] = 0;
        }
}

void sleep_until_ns(int64_t monotonic_target) {
    struct timespec ts = {(time_t)(monotonic_target / 1000000000),
                          (long)(monotonic_target % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

} // namespace

bool Xvfb::start(int screen_w, int screen_h, const std::string &log_path) {
    std::string screen = std::to_string(screen_w) + "x" + std::to_string(screen_h) + "x24";
    // -displayfd 1: the server writes its display number to our pipe once it accepts clients.
    if (!server_.start(
            {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
            log_path, true))
        return false;
    std::string number;
    if (!server_.read_line(&number, 10000) || number.empty()) {
        stop();
        return false;
    }
    display_ = ":" + number;
    const char *previous = getenv("DISPLAY");
    had_display_ = previous != nullptr;
    saved_display_ = previous ? previous : "";
    setenv("DISPLAY", display_.c_str(), 1);
    return true;
}

// Headless runs after this one must not find a display that is gone.
void Xvfb::stop() {
    server_.stop(3000);
    if (display_.empty())
        return;
    if (had_display_)
        setenv("DISPLAY", saved_display_.c_str(), 1);
    else
        unsetenv("DISPLAY");
    display_.clear();
}

bool GlassPoller::start(Window engine_window, pid_t foreign_pid, int period_ms) {
    XInitThreads();
    d_ = XOpenDisplay(nullptr);
    if (!d_)
        return false;
    XSetErrorHandler(ignore_x_error);
    engine_.window = engine_window;
    foreign_pid_ = foreign_pid;
    period_ms_ = period_ms;
    refresh_size(&engine_);
    engine_.found_ns = realtime_ns();
    thread_ = std::thread([this] { run(); });
    return true;
}

void GlassPoller::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (d_)
        XCloseDisplay(d_);
    d_ = nullptr;
}

void GlassPoller::run() {
    const int64_t period = (int64_t)period_ms_ * 1000000;
    int64_t next = monotonic_ns();
    for (long tick = 0; !stop_; tick++) {
        if (engine_.window)
            read_marker(&engine_);
        if (foreign_.window)
            read_marker(&foreign_);
        else if (foreign_pid_ > 0 && tick % std::max(1, kFindEveryMs / period_ms_) == 0)
            find_foreign();
        if (tick % std::max(1, kSizeEveryMs / period_ms_) == 0) {
            refresh_size(&engine_);
            refresh_size(&foreign_);
        }
        next += period;
        int64_t now = monotonic_ns();
        if (next < now)
            next = now; // fell behind (a busy machine): no burst of reads to catch up
        sleep_until_ns(next);
    }
}

// The picture fills the window, so the marker row is at the same fraction of its height. The
// time stamp is taken before the request: the picture was on the server by then at the latest
// when the read finds it (resolution: one polling period).
void GlassPoller::read_marker(GlassTarget *t) {
    if (t->width <= 0 || t->height <= 0)
        return;
    int64_t t_ns = realtime_ns();
    int frame = read_marker_row(d_, t->window, t->width, marker_row(t->height));
    t->reads++;
    if (frame == -2)
        t->read_errors++;
    if (frame >= 0 && !t->first_seen.count(frame))
        t->first_seen[frame] = t_ns;
}

void GlassPoller::find_foreign() {
    Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, root, &root, &parent, &children, &count))
        return;
    Window any = 0, by_pid = 0;
    for (unsigned int i = 0; i < count; i++) {
        XWindowAttributes a;
        if (children[i] == engine_.window || !viewable(d_, children[i], &a) || a.width < 64)
            continue;
        any = children[i];
        if (window_pid(d_, children[i]) == foreign_pid_)
            by_pid = children[i];
    }
    if (children)
        XFree(children);
    foreign_.window = by_pid ? by_pid : any;
    if (foreign_.window) {
        foreign_.found_ns = realtime_ns();
        refresh_size(&foreign_);
    }
}

void GlassPoller::refresh_size(GlassTarget *t) {
    XWindowAttributes a;
    if (t->window && XGetWindowAttributes(d_, t->window, &a)) {
        t->width = a.width;
        t->height = a.height;
    }
}

void park_pointer() {
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return;
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    if (XGetWindowAttributes(d, root, &a))
        XWarpPointer(d, None, root, 0, 0, 0, 0, a.width - 1, a.height - 1);
    XSync(d, False);
    XCloseDisplay(d);
}

int read_marker_row(Display *d, Window w, int width, int row, bool search) {
    XImage *img = XGetImage(d, w, 0, row, (unsigned)width, 1, AllPlanes, ZPixmap);
    if (!img)
        return -2;
    int frame = -1;
    const uint8_t *pixels = reinterpret_cast<const uint8_t *>(img->data);
    if (img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->blue_mask == 0xFF) {
        frame = marker_decode_row(pixels, width, 4, 2, 1, 0);
        if (frame < 0 && search)
            frame = marker_decode_row_search(pixels, width, 4, 2, 1, 0);
    }
    XDestroyImage(img);
    return frame;
}

bool find_picture_window(Display *d, pid_t pid, int pic_w, int pic_h, WindowRect *out) {
    Window root = DefaultRootWindow(d), parent = 0, *tops = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &root, &parent, &tops, &count))
        return false;
    std::vector<Window> candidates;
    for (unsigned int i = 0; i < count; i++)
        if (window_pid(d, tops[i]) == pid)
            collect_viewable(d, tops[i], 0, &candidates);
    if (tops)
        XFree(tops);
    bool found = false;
    for (Window w : candidates) {
        WindowRect r;
        if (!window_rect(d, w, &r) || !picture_shaped(r.width, r.height, pic_w, pic_h))
            continue;
        if (!found || (long)r.width * r.height > (long)out->width * out->height)
            *out = r;
        found = true;
    }
    return found;
}

bool ViewerPoller::start(int pic_w, int pic_h, int period_ms) {
    XInitThreads();
    d_ = XOpenDisplay(nullptr);
    if (!d_)
        return false;
    XSetErrorHandler(ignore_x_error);
    pic_w_ = pic_w;
    pic_h_ = pic_h;
    period_ms_ = period_ms;
    thread_ = std::thread([this] { run(); });
    return true;
}

void ViewerPoller::add(pid_t pid, bool search) {
    std::lock_guard<std::mutex> lock(mutex_);
    viewers_.emplace_back();
    viewers_.back().pid = pid;
    viewers_.back().search = search;
}

void ViewerPoller::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (d_)
        XCloseDisplay(d_);
    d_ = nullptr;
}

void ViewerPoller::run() {
    const int64_t period = (int64_t)period_ms_ * 1000000;
    const long find_every = std::max(1, kFindEveryMs / period_ms_);
    const long refind_every = std::max(1, kRefindEveryMs / period_ms_);
    int64_t next = monotonic_ns();
    for (long tick = 0; !stop_; tick++) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (ViewerGlass &v : viewers_) {
                if (tick % (v.window.window ? refind_every : find_every) == 0)
                    find(&v);
                read(&v);
            }
        }
        next += period;
        int64_t now = monotonic_ns();
        if (next < now)
            next = now; // fell behind: no burst of reads to catch up
        sleep_until_ns(next);
    }
}

// A viewer may resize its picture window out of the picture's shape (the player lays out its
// video area again when the first picture gives the size); then nothing is read from it until
// it has that shape again.
void ViewerPoller::find(ViewerGlass *v) {
    WindowRect r;
    if (!find_picture_window(d_, v->pid, pic_w_, pic_h_, &r)) {
        v->window = WindowRect();
        return;
    }
    if (r.window != v->last_chosen)
        v->windows_chosen++;
    if (!v->found_ns)
        v->found_ns = realtime_ns();
    v->window = r;
    v->last_chosen = r.window;
}

// As in GlassPoller: the picture fills the window and the time is taken before the request. A
// failed read means the window changed: it is looked for again at once. A stabiliser moves the
// band by up to the shake it removes (about 30 pixels each way) and scales it up by its border
// crop: one of the middle row and the row at a sixth of the band then still crosses it.
void ViewerPoller::read(ViewerGlass *v) {
    if (!v->window.window)
        return;
    int64_t t_ns = realtime_ns();
    const WindowRect &w = v->window;
    int frame = read_marker_row(d_, w.window, w.width, marker_row(w.height), v->search);
    if (frame == -1 && v->search)
        frame = read_marker_row(d_, w.window, w.width, marker_band_height(w.height) / 6, true);
    v->reads++;
    if (frame == -2) {
        v->read_errors++;
        find(v);
    }
    if (frame == -1 && !v->changes.empty())
        v->unreadable++;
    if (frame >= 0 && (v->changes.empty() || v->changes.back().first != frame))
        v->changes.emplace_back(frame, t_ns);
}

bool save_screen_png(const std::string &path, const std::vector<WindowRect> &outlines) {
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XImage *img =
        XGetWindowAttributes(d, root, &a)
            ? XGetImage(d, root, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap)
            : nullptr;
    bool ok = img && img->bits_per_pixel == 32 && img->red_mask == 0xFF0000;
    std::vector<uint8_t> rgb;
    if (ok) {
        rgb.resize((size_t)a.width * a.height * 3);
        for (int y = 0; y < a.height; y++)
            for (int x = 0; x < a.width; x++) {
                const uint8_t *p = reinterpret_cast<const uint8_t *>(img->data) +
                                   (size_t)y * img->bytes_per_line + (size_t)x * 4;
                uint8_t *q = &rgb[((size_t)y * a.width + x) * 3];
                q[0] = p[2], q[1] = p[1], q[2] = p[0];
            }
        for (const WindowRect &r : outlines)
            draw_outline(&rgb, a.width, a.height, r);
    }
    if (img)
        XDestroyImage(img);
    XCloseDisplay(d);
    return ok && write_png(path, rgb, a.width, a.height);
}

} // namespace bench
