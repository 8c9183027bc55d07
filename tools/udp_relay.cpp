// A lossy UDP relay on loopback: receives datagrams on 127.0.0.1:LISTEN and forwards each to
// 127.0.0.1:TO, dropping some of them at random.
//
//   udp_relay --listen PORT --to PORT [--loss PCT] [--loss-seconds S] [--seconds N] [--seed N]
//
// --loss PCT drops that percentage of the datagrams (a fraction is fine: 0.5), chosen by a
// generator seeded with --seed (default 1), so the same seed drops the same datagrams of the same
// input. With --loss-seconds S the loss lasts only the first S seconds of forwarding (counted
// from the first datagram received), then every datagram passes. The relay ends after --seconds
// (default 600) or on SIGTERM / SIGINT. Once a second it prints the totals so far, and at the end
// the final ones:
//   "second 3: in 570 out 564 dropped 6 failed 0"   ...   "total: in 1900 out 1881 ..."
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

#include <random>
#include <string>

namespace {

constexpr int kBatch = 256;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

struct Options {
    int listen_port = 0;
    int to_port = 0;
    double loss_pct = 0;
    double loss_seconds = -1; // < 0: the whole run
    int seconds = 600;
    unsigned long long seed = 1;
};

// What decides the fate of each datagram. One generator draws for every datagram, so a run is
// reproducible from its seed whatever the timing.
struct Impairment {
    double loss_pct;
    double loss_seconds;
    std::mt19937_64 rng;
};

// A uniform draw in [0, 1) from the generator's 53 high bits.
double draw(std::mt19937_64 &rng) {
    return (double)(rng() >> 11) * (1.0 / 9007199254740992.0);
}

// True when the datagram that arrives `since_first` seconds after the first one is dropped.
bool should_drop(Impairment &imp, double since_first) {
    const double u = draw(imp.rng); // drawn for every datagram, in or out of the loss window
    if (imp.loss_seconds >= 0 && since_first >= imp.loss_seconds)
        return false;
    return u * 100.0 < imp.loss_pct;
}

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

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v)
            return false;
        double d = 0;
        bool ok = true;
        if (a == "--listen") {
            ok = parse_port(v, &o->listen_port);
        } else if (a == "--to") {
            ok = parse_port(v, &o->to_port);
        } else if (a == "--loss") {
            ok = parse_number(v, 0, 100, &o->loss_pct);
        } else if (a == "--loss-seconds") {
            ok = parse_number(v, 0, 1e9, &o->loss_seconds);
        } else if (a == "--seconds") {
            ok = parse_number(v, 1, 1e9, &d);
            o->seconds = (int)d;
        } else if (a == "--seed") {
            char *end = nullptr;
            o->seed = strtoull(v, &end, 10);
            ok = *v != 0 && *end == 0;
        } else {
            ok = false;
        }
        if (!ok)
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
    long in = 0, out = 0, dropped = 0, failed = 0;
};

void report(const char *label, const Totals &t) {
    printf("%s: in %ld out %ld dropped %ld failed %ld\n", label, t.in, t.out, t.dropped, t.failed);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: udp_relay --listen PORT --to PORT [--loss PCT] "
                        "[--loss-seconds S] [--seconds N] [--seed N]\n");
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
    Impairment imp = {o.loss_pct, o.loss_seconds, std::mt19937_64(o.seed)};
    Totals t;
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
            report(("second " + std::to_string(++second)).c_str(), t);
        int wait_ms = (int)((start + second + 1 - now) * 1000) + 1; // to the next report
        if (wait_ms < 0)
            wait_ms = 0; // behind: report at once (a negative wait would block for good)
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) <= 0)
            continue; // timeout, or a signal
        // Up to a batch of what waits, so that a flood still sees the clock and the stop.
        ssize_t n;
        for (int i = 0; i < kBatch && (n = recv(fd, datagram, sizeof(datagram), MSG_DONTWAIT)) >= 0;
             i++) {
            const double at = now_s();
            if (first < 0)
                first = at;
            t.in++;
            if (!loss_over && o.loss_seconds >= 0 && at - first >= o.loss_seconds) {
                loss_over = true;
                printf("loss over after %.1f s\n", at - first);
                fflush(stdout);
            }
            if (should_drop(imp, at - first)) {
                t.dropped++;
                continue;
            }
            if (sendto(fd, datagram, (size_t)n, 0, reinterpret_cast<const sockaddr *>(&dest),
                       sizeof(dest)) == n)
                t.out++;
            else
                t.failed++;
        }
    }
    report("total", t);
    close(fd);
    return 0;
}
