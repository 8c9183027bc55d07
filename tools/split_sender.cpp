// Sends a split-transport stream: a frame cut into 1, 2 or 4 slices, each with its own libx264
// encoder, every slice a colour of its own showing the frame number as a bar code.
//
//   split_sender --port 6000 [--group 239.1.1.1] [--size 1920x1080] [--slices 1|2|4]
//                [--fps 30] [--seconds 10] [--frag 1400] [--gop 30]
//                [--lose-every N] [--reverse] [--duplicate] [--garbage N] [--switch-every N]
//
// Two slices stand side by side, coded 16 rows taller than shown; four make a 2 x 2 grid whose
// lower row is coded from 16 rows above its visible top. The configuration goes out about once
// a second. --lose-every N drops fragment 1 of every picture of every Nth frame;
// --switch-every N changes the layout every N frames, between the slices asked for and one.
// At the end it prints "frames_sent N datagrams M".
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "split_tx.h"

namespace {

std::atomic<int> g_stop{0};

void on_signal(int) {
    g_stop = 1;
}

struct Options {
    int port = 0;
    std::string group;
    int width = 1920, height = 1080;
    int slices = 2;
    int fps = 30;
    int seconds = 10;
    int frag = 1400;
    int gop = 30;
    int lose_every = 0;
    bool reverse = false, duplicate = false;
    int garbage = 0;
    int switch_every = 0;
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--reverse") {
            o->reverse = true;
            continue;
        }
        if (a == "--duplicate") {
            o->duplicate = true;
            continue;
        }
        if (!v)
            return false;
        i++;
        if (a == "--port")
            o->port = atoi(v);
        else if (a == "--group")
            o->group = v;
        else if (a == "--size") {
            if (sscanf(v, "%dx%d", &o->width, &o->height) != 2)
                return false;
        } else if (a == "--slices")
            o->slices = atoi(v);
        else if (a == "--fps")
            o->fps = atoi(v);
        else if (a == "--seconds")
            o->seconds = atoi(v);
        else if (a == "--frag")
            o->frag = atoi(v);
        else if (a == "--gop")
            o->gop = atoi(v);
        else if (a == "--lose-every")
            o->lose_every = atoi(v);
        else if (a == "--garbage")
            o->garbage = atoi(v);
        else if (a == "--switch-every")
            o->switch_every = atoi(v);
        else
            return false;
    }
    return o->port > 0 && o->width >= 64 && o->height >= 64 && o->fps > 0 &&
           (o->slices == 1 || o->slices == 2 || o->slices == 4);
}

int up16(int v) {
    return (v + 15) & ~15;
}

split_tx::Layout make_layout(const Options &o, int slices) {
    split_tx::Layout l;
    l.width = o.width;
    l.height = o.height;
    const int w = o.width, h = o.height;
    if (slices == 1) {
        l.boxes.push_back({0, 0, w, h, 0, 0, up16(w), up16(h)});
    } else if (slices == 2) {
        const int half = w / 2;
        l.boxes.push_back({0, 0, half, h, 0, 0, up16(half), up16(h + 16)});
        l.boxes.push_back({half, 0, w - half, h, half, 0, up16(w - half), up16(h + 16)});
    } else {
        const int hw = w / 2, hh = h / 2;
        l.boxes.push_back({0, 0, hw, hh, 0, 0, up16(hw), up16(hh)});
        l.boxes.push_back({hw, 0, w - hw, hh, hw, 0, up16(w - hw), up16(hh)});
        l.boxes.push_back({0, hh, hw, h - hh, 0, hh - 16, up16(hw), up16(h - hh + 16)});
        l.boxes.push_back({hw, hh, w - hw, h - hh, hw, hh - 16, up16(w - hw), up16(h - hh + 16)});
    }
    return l;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void sleep_until(int64_t t) {
    timespec ts = {(time_t)(t / 1000000000), (long)(t % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: split_sender --port N [--group G] [--size WxH] [--slices 1|2|4] "
                        "[--fps N] [--seconds N] [--frag N] [--gop N] [--lose-every N] "
                        "[--reverse] [--duplicate] [--garbage N] [--switch-every N]\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    split_tx::Sender tx(o.port, o.group);
    tx.fragment_size = o.frag;
    tx.gop = o.gop;
    if (!tx.set_layout(make_layout(o, o.slices))) {
        fprintf(stderr, "split_sender: no libx264 encoder\n");
        return 1;
    }
    const int64_t period = 1000000000LL / o.fps, start = now_ns();
    int n = 0;
    for (; !g_stop && n < o.seconds * o.fps; n++) {
        if (o.switch_every > 0 && n > 0 && n % o.switch_every == 0) {
            const bool alone = (n / o.switch_every) % 2 == 1;
            if (!tx.set_layout(make_layout(o, alone ? 1 : o.slices)))
                return 1;
        } else if (n % o.fps == 0) {
            tx.send_config();
        }
        split_tx::Faults f;
        f.lose_fragment = o.lose_every > 0 && n % o.lose_every == o.lose_every - 1 ? 1 : -1;
        f.reverse = o.reverse;
        f.duplicate = o.duplicate;
        f.garbage = o.garbage;
        if (!tx.send_frame(n, f))
            return 1;
        sleep_until(start + (n + 1) * period);
    }
    printf("frames_sent %d datagrams %ld\n", n, tx.datagrams());
    return 0;
}
