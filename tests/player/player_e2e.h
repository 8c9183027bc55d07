// Shared pieces of the player's end-to-end tests: the player program under a private X server
// with the real engine beside it, its window found by title, real input through the X server, and
// what the player's log categories tell (layout, status, other lines).
#pragma once

#include <gtest/gtest.h>

#include "../engine/x11_fixture.h"
#include "qvtest.h"

#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace e2e {

using qvtest::FfmpegSender;
using qvtest::Process;
using qvtest::SenderOptions;
using qvtest::TempDir;

// The player's top-level window on the test display, found by its title.
class PlayerWindow {
  public:
    PlayerWindow() : d_(XOpenDisplay(nullptr)) {}
    ~PlayerWindow() {
        if (d_)
            XCloseDisplay(d_);
    }
    bool find(int timeout_ms) {
        return d_ && qvtest::wait_until([&] { return (win_ = search()) != 0; }, timeout_ms, 50);
    }
    XWindowAttributes attributes() {
        XWindowAttributes a = {};
        XGetWindowAttributes(d_, win_, &a);
        return a;
    }
    // Gives the window the input focus and sends it a key press and release, as typed.
    void type_key(KeySym sym, unsigned int modifiers) {
        XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
        XSync(d_, False);
        usleep(200000); // let the player take the focus in
        XEvent e = {};
        e.xkey.display = d_;
        e.xkey.window = win_;
        e.xkey.root = DefaultRootWindow(d_);
        e.xkey.subwindow = None;
        e.xkey.time = CurrentTime;
        e.xkey.same_screen = True;
        e.xkey.state = modifiers;
        e.xkey.keycode = XKeysymToKeycode(d_, sym);
        for (int type : {KeyPress, KeyRelease}) {
            e.type = type;
            XSendEvent(d_, win_, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
        }
        XSync(d_, False);
    }
    // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
    void request_close() {
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = win_;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(d_, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, win_, False, NoEventMask, &e);
        XSync(d_, False);
    }
    // The window's pixels in the rectangle (x, y, w, h) of its own area, as 0xRRGGBB.
    std::vector<unsigned long> pixels(int x, int y, int w, int h) {
        std::vector<unsigned long> out;
        XImage *img = XGetImage(d_, win_, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
        if (!img)
            return out;
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                out.push_back(XGetPixel(img, i, j) & 0xFFFFFF);
        XDestroyImage(img);
        return out;
    }

  private:
    Window search() {
        Window root_ret, parent, *children = nullptr;
        unsigned int n = 0;
        Window found = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n))
            return 0;
        for (unsigned int i = 0; i < n && !found; i++) {
            char *name = nullptr;
            XWindowAttributes a;
            if (XFetchName(d_, children[i], &name) && name) {
                if (std::string(name) == "Tavelo Player" &&
                    XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable)
                    found = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
        return found;
    }

    Display *d_;
    Window win_ = 0;
};

// Share of pixels whose brightest channel exceeds 100.
inline double lit_share(const std::vector<unsigned long> &px) {
    if (px.empty())
        return 0;
    size_t lit = 0;
    for (unsigned long p : px)
        if (((p >> 16) & 0xFF) > 100 || ((p >> 8) & 0xFF) > 100 || (p & 0xFF) > 100)
            lit++;
    return (double)lit / (double)px.size();
}

inline size_t differing(const std::vector<unsigned long> &a, const std::vector<unsigned long> &b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        n += a[i] != b[i];
    return n;
}

// The inherited sanitizer options without strict string checks: Qt's X11 platform plugin has
// libxkbcommon copy keymap names with strndup from buffers that are not zero-terminated, which
// is valid (at most n bytes are read) but what the strict check reports.
inline std::string asan_options() {
    std::string opts = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    const std::string strict = "strict_string_checks=1";
    const size_t at = opts.find(strict);
    if (at != std::string::npos)
        opts.replace(at, strict.size(), "strict_string_checks=0");
    return "ASAN_OPTIONS=" + opts;
}

class PlayerE2E : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(xvfb_.start()); }
    Process start_player(const std::string &exe, const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> full_env{"XDG_DATA_HOME=" + home_.path(), asan_options()};
        full_env.insert(full_env.end(), env.begin(), env.end());
        return Process(argv, log_, full_env);
    }
    std::string log() const { return qvtest::read_text(log_); }

    qvtest::Xvfb xvfb_;
    TempDir home_{"player_e2e"};
    std::string log_ = home_.file("player.log");
};

// The directory of this test program: screenshots are kept beside it.
inline std::string program_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string path(buf, n > 0 ? (size_t)n : 0);
    return path.substr(0, path.rfind('/'));
}

// The last line of the player's log that starts with `tag`, after it.
inline std::string last_line(const std::string &log, const std::string &tag) {
    const size_t at = log.rfind(tag);
    if (at == std::string::npos)
        return "";
    const size_t end = log.find('\n', at);
    return log.substr(at + tag.size(),
                      end == std::string::npos ? std::string::npos : end - at - tag.size());
}

struct Place {
    int x = 0, y = 0, w = 0, h = 0;
    bool shown = false;
};

// Where a control was at the last poll (the player's "quorvex.layout" lines).
inline Place place_of(const std::string &log, const std::string &name) {
    std::istringstream in(last_line(log, "layout: " + name + " "));
    Place p;
    std::string shown;
    in >> p.x >> p.y >> p.w >> p.h >> shown;
    p.shown = shown == "shown";
    return p;
}

struct PlayerStatus {
    int action_bit = -1, display = -1, state = -1, second = -1, total = -1;
};

// The last status line of the poll.
inline PlayerStatus status_of(const std::string &log) {
    PlayerStatus s;
    const std::string line = last_line(log, "status: ");
    sscanf(line.c_str(), "action_bit %d", &s.action_bit);
    const size_t at = line.find("display ");
    if (at != std::string::npos)
        sscanf(line.c_str() + at, "display %d playback state %d second %d/%d", &s.display, &s.state,
               &s.second, &s.total);
    return s;
}

// Real input through the X server (XTest), as a mouse and a keyboard would give it.
inline int xdo(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::run(argv, 10000);
}

inline void click_at(int x, int y) {
    xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    xdo({"click", "1"});
}

inline void click_on(const Place &p) {
    click_at(p.x + p.w / 2, p.y + p.h / 2);
}

// What follows the last `tag` in every line of the log that has it (Qt's category prefix may
// repeat the tag's first word).
inline std::vector<std::string> lines_of(const std::string &log, const std::string &tag) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.rfind(tag);
        if (at != std::string::npos)
            out.push_back(line.substr(at + tag.size()));
    }
    return out;
}

inline void screenshot(const std::string &name) {
    const std::string shots = program_dir() + "/screenshots";
    Process::run({"mkdir", "-p", shots}, 5000);
    Process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-i",
                  getenv("DISPLAY"), "-frames:v", "1", shots + "/" + name},
                 15000);
}

// Opens an entry of the Tools menu with the keyboard: `downs` presses of Down from the top.
inline void open_tools_entry(const std::string &log, int downs) {
    click_on(place_of(log, "menu Tools"));
    qvtest::wait_until([] { return false; }, 500, 500); // the menu opens
    std::vector<std::string> keys{"key"};
    for (int i = 0; i < downs; i++)
        keys.push_back("Down");
    keys.push_back("Return");
    xdo(keys);
}

} // namespace e2e
