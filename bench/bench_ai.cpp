// The AI stream: packets from tools/ai_tx (libx265, pre-encoded) through the engine's AI
// decoder, in this process.
//
//   bench_ai [--sizes 720p,1080p] [--objects 0,8,32] [--packets 75] [--seconds 20]
//            [--jitter-seconds 30]
//
// 1. Rebuilding: per size and object count, the time from a complete packet to its output block
//    (both H.265 decodes, scaling to RGB, pasting), on the decode thread's code without network.
// 2. Latency, jitter buffer off: a packet's last datagram leaving the sender to its frame at the
//    overlay callback of a play handle without a window (frame grab, RGBA), at 25 fps with 8
//    objects; CPU of this process while streaming, idle before any packet, and idle after the
//    stream stopped (the last frame repeated at 20 a second). The sender shares the process: it
//    only writes pre-encoded datagrams.
// 3. Jitter buffer: send times late by 0-40 ms at random (+-20 ms around their mean) and a 300 ms
//    stall every 10 s, 720p; the spread of the intervals between frames leaving the pacing stage
//    (deviation from their mean, p50 / p99), buffer off and on, the pacing queue's depth and the
//    latency from a packet's last datagram to its frame leaving pacing.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "ai_decode.h"
#include "ai_tx.h"
#include "bench_support.h"
#include "oslite.h"
#include "quorvexapi.h"

namespace {

struct Options {
    std::vector<std::string> sizes = {"720p", "1080p"};
    std::vector<int> objects = {0, 8, 32};
    int packets = 75;
    int seconds = 20;
    int jitter_seconds = 30;
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--sizes")
            o->sizes = bench::split_list(v);
        else if (a == "--objects") {
            o->objects.clear();
            for (const std::string &s : bench::split_list(v))
                o->objects.push_back(atoi(s.c_str()));
        } else if (a == "--packets")
            o->packets = atoi(v.c_str());
        else if (a == "--seconds")
            o->seconds = atoi(v.c_str());
        else if (a == "--jitter-seconds")
            o->jitter_seconds = atoi(v.c_str());
        else
            return false;
    }
    return (argc % 2) == 1 && o->packets > 0 && o->seconds > 0 && o->jitter_seconds > 0;
}

std::string ms(double ns) {
    char b[32];
    snprintf(b, sizeof(b), "%.1f", ns / 1e6);
    return b;
}

std::string num(double v, const char *fmt = "%.1f") {
    char b[32];
    snprintf(b, sizeof(b), fmt, v);
    return b;
}

std::vector<ai_tx::Out> encode(int w, int h, int objects, int packets) {
    ai_tx::StreamConfig c;
    c.scene.width = w;
    c.scene.height = h;
    c.scene.objects = objects;
    c.scene.max_size = std::max(80, h / 6);
    c.keep_frames = false;
    c.threads = 2;
    ai_tx::Stream st(c);
    if (!st.ok())
        return {};
    return st.encode(packets, [](int n) { return ai_tx::default_step(n, 25); });
}

// --- 1. rebuilding ---

void bench_rebuild(const Options &o) {
    std::vector<std::vector<std::string>> rows = {
        {"size", "objects", "packets", "rebuild p50 ms", "p99 ms", "max ms", "frame period ms"}};
    for (const std::string &size : o.sizes) {
        int w, h;
        if (!bench::parse_size(size, &w, &h))
            continue;
        for (int objects : o.objects) {
            std::vector<ai_tx::Out> outs = encode(w, h, objects, o.packets);
            ai_packet_builder_t builder;
            ai_rebuilder_t rebuilder;
            ai_sections_t s;
            std::vector<double> t;
            for (const ai_tx::Out &out : outs) {
                memcpy(builder.tail(), out.bytes.data(), out.bytes.size() - 1);
                if (!builder.added((int)out.bytes.size() - 1))
                    continue;
                if (ai_parse_sections(builder.packet(), &s)) {
                    int64_t t0 = bench::monotonic_ns();
                    block_t *b = rebuilder.rebuild(s);
                    int64_t t1 = bench::monotonic_ns();
                    if (b)
                        t.push_back((double)(t1 - t0));
                    block_Release(b);
                }
                builder.next_packet();
            }
            bench::Summary r = bench::summarize(t);
            rows.push_back({size, std::to_string(objects), std::to_string(r.count), ms(r.p50),
                            ms(r.p99), ms(r.max), "40"});
        }
    }
    printf("\n## Rebuilding: complete packet to output block (decode thread's work)\n\n");
    bench::print_table(rows);
}

// --- 2. latency through a play handle ---

struct Shown {
    std::mutex mu;
    std::vector<int64_t> t_ns;
};

void on_overlay(void *param, int, unsigned int, int, int, int, void *, void *) {
    Shown *s = static_cast<Shown *>(param);
    int64_t now = bench::monotonic_ns();
    std::lock_guard<std::mutex> lock(s->mu);
    s->t_ns.push_back(now);
}

// Sends outs cycled at fps for `seconds`; the time each packet's last datagram left.
std::vector<int64_t> send_paced(int port, const std::vector<ai_tx::Out> &outs, double fps,
                                int seconds, int jitter_ms = 0, int stall_every_ms = 0,
                                int stall_ms = 0) {
    ai_tx::UdpSender tx(port);
    ai_tx::Chopper chop(5);
    std::vector<int64_t> sent;
    const long total = (long)(seconds * fps);
    const int64_t start = bench::monotonic_ns() + 20000000;
    std::mt19937 rng(77);
    std::uniform_int_distribution<int64_t> late(0, std::max(0, jitter_ms) * 1000000LL);
    int64_t stall_until = 0, next_stall = start + (int64_t)stall_every_ms * 1000000;
    for (long i = 0; i < total; i++) {
        int64_t due = start + (int64_t)(i * 1e9 / fps);
        if (jitter_ms > 0)
            due += late(rng);
        if (stall_every_ms > 0 && due >= next_stall) {
            stall_until = next_stall + (int64_t)stall_ms * 1000000;
            next_stall += (int64_t)stall_every_ms * 1000000;
        }
        due = std::max(due, stall_until);
        int64_t now = bench::monotonic_ns();
        if (due > now)
            OS_SleepUs((unsigned)((due - now) / 1000));
        tx.send_all(chop.chop(outs[(size_t)i % outs.size()].bytes));
        sent.push_back(bench::monotonic_ns());
    }
    return sent;
}

double cpu_over(int ms_) {
    int64_t c0 = bench::process_cpu_ns(), w0 = bench::monotonic_ns();
    bench::sleep_ms(ms_);
    return 100.0 * (double)(bench::process_cpu_ns() - c0) / (double)(bench::monotonic_ns() - w0);
}

void bench_latency(const Options &o) {
    std::vector<std::vector<std::string>> rows = {{"size", "frames sent", "shown", "latency p50 ms",
                                                   "p99 ms", "CPU % streaming",
                                                   "CPU % idle, no stream", "CPU % repeating"}};
    quorvex_t *q = quorvex_get_handle();
    for (const std::string &size : o.sizes) {
        int w, h;
        if (!bench::parse_size(size, &w, &h))
            continue;
        std::vector<ai_tx::Out> outs = encode(w, h, 8, 50);
        Shown shown;
        quorvex_setup_t setup = {};
        quorvex_handle_t hd = 0;
        q->Quorvex_open(setup, &hd);
        q->Quorvex_register_user_overlay(hd, on_overlay, &shown);
        q->Quorvex_set_fps_to_quorvex_ai_enc(hd, 1); // nothing repeated while packets flow
        q->Quorvex_set_jitterFlag_to_quorvex_ai_enc(hd, 0);
        streaming_setup_t s = {};
        s.protocol = Protocol_RAW_H265;
        s.port = bench::free_udp_port();
        q->Quorvex_set_streaming_param(hd, s);
        q->Quorvex_start(hd, 4);
        bench::sleep_ms(300);
        double idle = cpu_over(3000);
        int64_t c0 = bench::process_cpu_ns(), w0 = bench::monotonic_ns();
        std::vector<int64_t> sent = send_paced(s.port, outs, 25, o.seconds);
        bench::sleep_ms(200);
        double streaming =
            100.0 * (double)(bench::process_cpu_ns() - c0) / (double)(bench::monotonic_ns() - w0);
        q->Quorvex_set_fps_to_quorvex_ai_enc(hd, 20);
        bench::sleep_ms(1100);
        double repeating = cpu_over(3000);
        q->Quorvex_stop(hd, 4);
        std::vector<double> lat;
        size_t n;
        {
            std::lock_guard<std::mutex> lock(shown.mu);
            n = shown.t_ns.size();
            // Every packet shows one frame while nothing is lost: the k-th frame is the k-th
            // packet's. The frames repeated after the stream are past the end.
            for (size_t k = 0; k < sent.size() && k < n; k++)
                lat.push_back((double)(shown.t_ns[k] - sent[k]));
        }
        q->Quorvex_close(hd);
        bench::Summary r = bench::summarize(lat);
        rows.push_back({size, std::to_string(sent.size()), std::to_string(std::min(n, sent.size())),
                        ms(r.p50), ms(r.p99), num(streaming), num(idle), num(repeating)});
    }
    set_ai_enc_fps(20);
    printf("\n## Latency, jitter buffer off: last datagram to the overlay callback (25 fps, 8 "
           "objects)\n\n");
    bench::print_table(rows);
}

// --- 3. the jitter buffer ---

struct Drain {
    std::atomic<bool> run{true};
    std::vector<int64_t> t_ns;
    uint64_t last_hash = 0;
};

uint64_t frame_hash(const block_t *b) {
    const AVFrame *f = reinterpret_cast<const AVFrame *>(b->p_buffer);
    const uint8_t *p = f->data[0];
    uint64_t h = 1469598103934665603ull;
    size_t bytes = (size_t)f->linesize[0] * f->height;
    for (size_t i = 0; i < bytes; i += 97)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::vector<double> spread(const std::vector<int64_t> &t) {
    std::vector<double> d;
    if (t.size() < 3)
        return d;
    double mean = (double)(t.back() - t.front()) / (double)(t.size() - 1);
    for (size_t i = 1; i < t.size(); i++)
        d.push_back(fabs((double)(t[i] - t[i - 1]) - mean));
    return d;
}

void bench_jitter(const Options &o) {
    std::vector<std::vector<std::string>> rows = {
        {"buffer", "frames in", "out", "input spread p50 / p99 ms", "output spread p50 / p99 ms",
         "queue p50 / max", "latency p50 / p99 ms"}};
    int w = 1280, h = 720;
    std::vector<ai_tx::Out> outs = encode(w, h, 8, 50);
    for (int on = 0; on <= 1; on++) {
        block_fifo_t *display = block_FifoNew();
        ai_decode_params_t prm = {};
        prm.rx_port = bench::free_udp_port();
        prm.m_display_q = display;
        prm.display_depth = 1000;
        set_ai_enc_fps(1);
        set_aiEnc_jitter_buffer_flag(on);
        ai_decode_t *d = ai_decode_open(&prm);
        start(d);
        bench::sleep_ms(300);
        Drain drain;
        std::vector<int> depth;
        std::thread taker([&] {
            int64_t last_sample = 0;
            while (drain.run) {
                block_t *b = block_FifoGetTimeout(display, 20);
                int64_t now = bench::monotonic_ns();
                if (now - last_sample > 100000000) {
                    depth.push_back(ai_decode_queued(d));
                    last_sample = now;
                }
                if (!b)
                    continue;
                uint64_t hash = frame_hash(b);
                if (hash != drain.last_hash) // a repeated frame is not a new one
                    drain.t_ns.push_back(now);
                drain.last_hash = hash;
                block_Release(b);
            }
        });
        std::vector<int64_t> sent =
            send_paced(prm.rx_port, outs, 25, o.jitter_seconds, 40, 10000, 300);
        // What is queued leaves at the controller's pace: wait for it, within bounds.
        for (int i = 0; i < 300 && drain.t_ns.size() < sent.size(); i++)
            bench::sleep_ms(50);
        drain.run = false;
        taker.join();
        stop(d);
        block_FifoRelease(display);
        std::vector<double> lat;
        for (size_t k = 0; k < sent.size() && k < drain.t_ns.size(); k++)
            lat.push_back((double)(drain.t_ns[k] - sent[k]));
        // The spread while packets flow: after the last one the queue drains at the controller's
        // slowing pace, which says nothing about smoothing.
        std::vector<int64_t> flowing;
        for (int64_t t : drain.t_ns)
            if (t <= sent.back())
                flowing.push_back(t);
        bench::Summary in = bench::summarize(spread(sent)), out = bench::summarize(spread(flowing)),
                       l = bench::summarize(lat);
        std::vector<double> dq(depth.begin(), depth.end());
        bench::Summary q = bench::summarize(dq);
        rows.push_back(
            {on ? "on" : "off", std::to_string(sent.size()), std::to_string(drain.t_ns.size()),
             ms(in.p50) + " / " + ms(in.p99), ms(out.p50) + " / " + ms(out.p99),
             num(q.p50, "%.0f") + " / " + num(q.max, "%.0f"), ms(l.p50) + " / " + ms(l.p99)});
    }
    set_aiEnc_jitter_buffer_flag(0);
    set_ai_enc_fps(20);
    printf("\n## Jitter buffer: 720p, 25 fps sent late by 0-40 ms, a 300 ms stall every 10 s\n\n");
    bench::print_table(rows);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: bench_ai [--sizes 720p,1080p] [--objects 0,8,32] [--packets N] "
                        "[--seconds S] [--jitter-seconds S]\n");
        return 2;
    }
    printf("# bench_ai, load %s\n", bench::load_average().c_str());
    bench_rebuild(o);
    bench_latency(o);
    bench_jitter(o);
    printf("\nload %s\n", bench::load_average().c_str());
    return 0;
}
