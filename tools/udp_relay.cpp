// A lossy UDP relay on loopback: receives datagrams on 127.0.0.1:LISTEN and forwards each to
// 127.0.0.1:TO through the impairment model of impair.h (loss, bursts, duplication, reordering,
// delay with jitter).
//
//   udp_relay --listen PORT --to PORT [--loss PCT] [--burst RATE:MEANLEN]
//             [--gilbert PGB:PBG:LOSSGOOD:LOSSBAD] [--loss-seconds S] [--duplicate PCT]
//             [--reorder PCT] [--reorder-depth N] [--delay MS] [--jitter MS] [--queue N]
//             [--seconds N] [--seed N]
//
// --loss PCT drops that percentage of the datagrams independently (a fraction is fine: 0.5).
// --burst RATE:MEANLEN loses RATE percent in bursts of MEANLEN datagrams on average (a
// Gilbert-Elliott chain that loses everything in its bad state and nothing in its good one);
// --gilbert sets the chain itself: the probabilities of going good -> bad and bad -> good at each
// datagram and the loss in each state (all 0..1). With --loss-seconds S the loss (of both kinds)
// lasts only the first S seconds of forwarding (counted from the first datagram received), then
// every datagram passes. --duplicate PCT sends that share of the datagrams twice. --reorder PCT
// holds that share back behind the next 1..N datagrams (--reorder-depth N, default 3). --delay MS
// and --jitter MS delay every datagram by MS plus a normal jitter of that standard deviation;
// without --reorder the order is kept. At most --queue N datagrams (default 4096) wait for their
// time; more are dropped ("overflow"). One generator seeded with --seed (default 1) draws
// everything, so the same seed does the same to the same input; plain --loss drops the same
// datagrams as earlier versions of the relay.
//
// The relay ends after --seconds (default 600) or on SIGTERM / SIGINT. Once a second it prints
// the totals so far, and at the end the final ones and a summary of what the model did:
//   "second 3: in 570 out 564 dropped 6 failed 0"   ...   "total: in 1900 out 1881 ..."
//   "summary: in 1900 out 1881 dropped 19 duplicated 0 reordered 0 overflow 0 episodes 17
//    mean 1.12 max 2"   (loss episodes: runs of consecutive lost datagrams, lengths in datagrams)
// ("failed": datagrams the send did not take). With --loss-seconds, the first datagram after the
// loss window prints "loss over after S s" (the seconds since the first datagram).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "impair.h"

namespace {

constexpr int kBatch = 256;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

struct Options {
    int listen_port = 0;
    int to_port = 0;
    int seconds = 600;
    impair::Config model;
};

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

bool parse_port(const char *v, int *port) {
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*v == 0 || *end != 0 || n < 1 || n > 65535)
        return false;
    *port = (int)n;
    return true;
}

bool parse_number(const char *v, double lo, double hi, double *out) {
    char *end = nullptr;
    double d = strtod(v, &end);
    if (*v == 0 || *end != 0 || !(d >= lo && d <= hi))
        return false;
    *out = d;
    return true;
}

// A percentage into a probability.
bool parse_share(const char *v, double *out) {
    if (!parse_number(v, 0, 100, out))
        return false;
    *out /= 100.0;
    return true;
}

bool parse_option(const std::string &a, const char *v, Options *o) {
    impair::Config &m = o->model;
    double d = 0;
    if (a == "--listen")
        return parse_port(v, &o->listen_port);
    if (a == "--to")
        return parse_port(v, &o->to_port);
    if (a == "--loss")
        return parse_share(v, &m.loss);
    if (a == "--burst")
        return impair::parse_burst(v, &m);
    if (a == "--gilbert")
        return impair::parse_gilbert(v, &m);
    if (a == "--loss-seconds")
        return parse_number(v, 0, 1e9, &m.loss_seconds);
    if (a == "--duplicate")
        return parse_share(v, &m.duplicate);
    if (a == "--reorder")
        return parse_share(v, &m.reorder);
    if (a == "--reorder-depth") {
        bool ok = parse_number(v, 1, 1000, &d);
        m.reorder_depth = (int)d;
        return ok;
    }
    if (a == "--delay" || a == "--jitter") {
        bool ok = parse_number(v, 0, 60000, &d);
        (a == "--delay" ? m.delay : m.jitter) = d / 1000.0;
        return ok;
    }
    if (a == "--queue") {
        bool ok = parse_number(v, 1, 1e7, &d);
        m.queue_limit = (size_t)d;
        return ok;
    }
    if (a == "--seconds") {
        bool ok = parse_number(v, 1, 1e9, &d);
        o->seconds = (int)d;
        return ok;
    }
    if (a == "--seed") {
        char *end = nullptr;
        m.seed = strtoull(v, &end, 10);
        return *v != 0 && *end == 0;
    }
    return false;
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i += 2) {
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v || !parse_option(argv[i], v, o))
            return false;
    }
    return o->listen_port > 0 && o->to_port > 0;
}

sockaddr_in loopback(int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

struct Totals {
    long failed = 0;
};

void report(const char *label, const impair::Link &link, const Totals &t) {
    const impair::Stats &s = link.stats();
    printf("%s: in %llu out %llu dropped %llu failed %ld\n", label, (unsigned long long)s.in,
           (unsigned long long)s.out, (unsigned long long)s.dropped, t.failed);
    fflush(stdout);
}

// Sends everything the model has due by now.
void forward_due(int fd, const sockaddr_in &dest, impair::Link *link, Totals *t,
                 std::vector<uint8_t> *buf) {
    const double now = now_s();
    while (link->pop(now, buf)) {
        if (sendto(fd, buf->data(), buf->size(), 0, reinterpret_cast<const sockaddr *>(&dest),
                   sizeof(dest)) != (ssize_t)buf->size())
            t->failed++;
    }
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: udp_relay --listen PORT --to PORT [--loss PCT] "
                        "[--burst RATE:MEANLEN] [--gilbert PGB:PBG:LOSSGOOD:LOSSBAD] "
                        "[--loss-seconds S] [--duplicate PCT] [--reorder PCT] "
                        "[--reorder-depth N] [--delay MS] [--jitter MS] [--queue N] "
                        "[--seconds N] [--seed N]\n");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int buffer = 4 << 20; // a burst of the sender waits here rather than being lost
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    const sockaddr_in local = loopback(o.listen_port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0) {
        fprintf(stderr, "udp_relay: cannot bind 127.0.0.1:%d: %s\n", o.listen_port,
                strerror(errno));
        return 1;
    }
    const sockaddr_in dest = loopback(o.to_port);
    impair::Link link(o.model);
    Totals t;
    std::vector<uint8_t> out;
    static unsigned char datagram[65536];
    const double start = now_s();
    double first = -1; // arrival of the first datagram
    bool loss_over = false;
    int second = 0;
    while (!g_stop) {
        const double now = now_s();
        if (now - start >= o.seconds)
            break;
        if (now - start >= second + 1)
            report(("second " + std::to_string(++second)).c_str(), link, t);
        // Up to the next report or the next datagram due, whichever comes first.
        double until = start + second + 1;
        if (link.next_due() < until)
            until = link.next_due();
        int wait_ms = (int)((until - now) * 1000) + 1;
        if (wait_ms < 0)
            wait_ms = 0; // behind: go on at once (a negative wait would block for good)
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, wait_ms);
        // Up to a batch of what waits, so that a flood still sees the clock and the stop.
        ssize_t n;
        for (int i = 0; ready > 0 && i < kBatch &&
                        (n = recv(fd, datagram, sizeof(datagram), MSG_DONTWAIT)) >= 0;
             i++) {
            const double at = now_s();
            if (first < 0)
                first = at;
            if (!loss_over && o.model.loss_seconds >= 0 && at - first >= o.model.loss_seconds) {
                loss_over = true;
                printf("loss over after %.1f s\n", at - first);
                fflush(stdout);
            }
            link.push(datagram, (size_t)n, at);
            forward_due(fd, dest, &link, &t, &out);
        }
        forward_due(fd, dest, &link, &t, &out);
    }
    report("total", link, t);
    printf("summary: %s\n", link.summary().c_str());
    fflush(stdout);
    close(fd);
    return 0;
}
