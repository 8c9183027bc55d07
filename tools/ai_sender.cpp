// Sends an AI stream: moving flat-coloured objects (box list + object picture every packet) on a
// smooth background sent as an intra picture every K packets, all H.265 from libx265.
//
//   ai_sender --port P [--group G] [--size WxH] [--fps F] [--objects N] [--edge-objects N]
//             [--seconds S] [--encode-seconds S] [--bg-every K] [--still-every K]
//             [--jitter MS] [--stall-every S --stall MS] [--loss PCT] [--seed N]
//             [--frag-min N] [--frag-max N] [--threads N]
//   ai_sender --write FILE [--size WxH] [--seconds S] ... writes the packets instead
//
// The packets are encoded first (at most --encode-seconds worth, default 10, then cycled) and
// then sent in real time, each cut into datagrams of random sizes. --jitter delays each packet
// by up to MS; --stall-every S --stall MS stops sending for MS every S seconds and then sends
// what fell due in a burst; --loss drops that percentage of datagrams. Prints one line a second
// and at the end "packets_sent N datagrams M bytes B". Runs at most an hour.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "ai_tx.h"

namespace {

std::atomic<int> g_stop{0};

void on_signal(int) {
    g_stop = 1;
}

struct Options {
    int port = 0;
    std::string group;
    int width = 1280, height = 720;
    int fps = 25;
    int objects = 4, edge_objects = 0;
    int seconds = 10, encode_seconds = 10;
    int bg_every = 25, still_every = 0;
    int jitter = 0, stall_every = 0, stall = 0;
    double loss = 0;
    int seed = 1;
    int frag_min = 1, frag_max = 1400;
    int threads = 1;
    std::string write; // the packets to this file instead of the network
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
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
        } else if (a == "--fps")
            o->fps = atoi(v);
        else if (a == "--objects")
            o->objects = atoi(v);
        else if (a == "--edge-objects")
            o->edge_objects = atoi(v);
        else if (a == "--seconds")
            o->seconds = atoi(v);
        else if (a == "--encode-seconds")
            o->encode_seconds = atoi(v);
        else if (a == "--bg-every")
            o->bg_every = atoi(v);
        else if (a == "--still-every")
            o->still_every = atoi(v);
        else if (a == "--jitter")
            o->jitter = atoi(v);
        else if (a == "--stall-every")
            o->stall_every = atoi(v);
        else if (a == "--stall")
            o->stall = atoi(v);
        else if (a == "--loss")
            o->loss = atof(v);
        else if (a == "--seed")
            o->seed = atoi(v);
        else if (a == "--frag-min")
            o->frag_min = atoi(v);
        else if (a == "--frag-max")
            o->frag_max = atoi(v);
        else if (a == "--threads")
            o->threads = atoi(v);
        else if (a == "--write")
            o->write = v;
        else
            return false;
    }
    return ((o->port > 0 && o->port < 65536) || !o->write.empty()) && o->width >= 64 &&
           o->height >= 64 && o->width <= 4096 && o->height <= 2160 && o->width % 2 == 0 &&
           o->height % 2 == 0 && o->fps > 0 && o->fps <= 120 && o->seconds > 0 &&
           o->seconds <= 3600 && o->encode_seconds > 0 && o->encode_seconds <= 120 &&
           o->objects >= 0 && o->objects <= 255 && o->bg_every > 0 && o->still_every >= 0 &&
           o->jitter >= 0 && o->jitter <= 10000 && o->stall_every >= 0 && o->stall >= 0 &&
           o->stall <= 60000 && o->loss >= 0 && o->loss <= 100 && o->frag_min >= 1 &&
           o->frag_max >= o->frag_min && o->frag_max <= 65000 && o->threads >= 0;
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(
            stderr,
            "usage: ai_sender --port P [--group G] [--size WxH] [--fps F] [--objects N] "
            "[--edge-objects N] [--seconds S] [--encode-seconds S] [--bg-every K] "
            "[--still-every K] [--jitter MS] [--stall-every S --stall MS] [--loss PCT] "
            "[--seed N] [--frag-min N] [--frag-max N] [--threads N]\n"
            "       ai_sender --write FILE [--size WxH] [--seconds S] ... (the packets' bytes)\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    ai_tx::StreamConfig c;
    c.scene.width = o.width;
    c.scene.height = o.height;
    c.scene.objects = o.objects;
    c.scene.edge_objects = o.edge_objects;
    c.scene.seed = (uint32_t)o.seed;
    c.fps = o.fps;
    c.threads = o.threads;
    c.keep_frames = false;
    ai_tx::Stream stream(c);
    if (!stream.ok()) {
        fprintf(stderr, "ai_sender: no libx265 encoder for %dx%d\n", o.width, o.height);
        return 1;
    }
    const long total = (long)o.seconds * o.fps;
    const int count = (int)std::min(total, (long)o.encode_seconds * o.fps);
    const double t0 = now_s();
    std::vector<ai_tx::Out> outs;
    for (int i = 0; i < count && !g_stop; i++)
        outs.push_back(stream.next(ai_tx::default_step(i, o.bg_every, o.still_every)));
    if (g_stop)
        return 1;
    size_t bytes = 0;
    for (const ai_tx::Out &out : outs)
        bytes += out.bytes.size();
    printf("encoded %d packets (%zu bytes) in %.1f s\n", count, bytes, now_s() - t0);
    fflush(stdout);
    if (!o.write.empty()) {
        const std::vector<uint8_t> all = ai_tx::concat(outs);
        FILE *f = fopen(o.write.c_str(), "wb");
        bool ok = f && fwrite(all.data(), 1, all.size(), f) == all.size();
        ok = (f && fclose(f) == 0) && ok;
        if (!ok)
            fprintf(stderr, "ai_sender: cannot write %s\n", o.write.c_str());
        return ok ? 0 : 1;
    }

    ai_tx::UdpSender tx(o.port, o.group);
    if (!tx.ok()) {
        fprintf(stderr, "ai_sender: cannot open a socket\n");
        return 1;
    }
    ai_tx::Chopper chopper((uint32_t)o.seed, o.frag_min, o.frag_max);
    ai_tx::Pacing pacing;
    pacing.fps = o.fps;
    pacing.jitter_ms = o.jitter;
    pacing.stall_every_ms = o.stall_every * 1000;
    pacing.stall_ms = o.stall;
    pacing.loss = o.loss / 100.0;
    pacing.packets = total;
    pacing.seed = (uint32_t)o.seed;
    int second = 0;
    const long sent =
        ai_tx::send_timed(tx, outs, pacing, chopper, [&](long packets, long byte_count) {
            printf("t=%ds packets %ld bytes %ld datagrams %ld\n", ++second, packets, byte_count,
                   tx.datagrams());
            fflush(stdout);
            return !g_stop;
        });
    printf("packets_sent %ld datagrams %ld bytes %ld\n", sent, tx.datagrams(), tx.bytes());
    return 0;
}
