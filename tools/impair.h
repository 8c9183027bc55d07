// The impairment model of the lossy relay: what a radio link does to a stream of datagrams.
// Loss (independent drops at a rate, or Gilbert-Elliott bursts), duplication, reordering and
// delay with jitter, all drawn from one generator seeded by the caller, so the same seed and the
// same input give the same output. Sockets and clocks stay with the caller: a datagram goes in
// with its arrival time and comes out when it is due, which lets tests and the benchmark run the
// model in their own process.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace impair {

struct Config {
    // Independent loss: each datagram is dropped with this probability (0..1).
    double loss = 0;
    // Gilbert-Elliott loss, used when `burst` is set: a two-state chain stepped once a datagram
    // (good -> bad with p_gb, bad -> good with p_bg), dropping with loss_good in the good state
    // and loss_bad in the bad one. Independent loss applies on top of it.
    bool burst = false;
    double p_gb = 0, p_bg = 1, loss_good = 0, loss_bad = 1;
    // Loss of both kinds only during the first loss_seconds after the first datagram (< 0: the
    // whole run).
    double loss_seconds = -1;
    // A second copy of a datagram, sent right after it, with this probability.
    double duplicate = 0;
    // With probability `reorder` a datagram is held back and sent after the next 1..reorder_depth
    // datagrams (uniform); at most reorder_wait seconds when no later datagram comes.
    double reorder = 0;
    int reorder_depth = 3;
    double reorder_wait = 0.1;
    // Delay of every datagram: `delay` seconds plus a normal jitter of standard deviation
    // `jitter`, never below zero. Without reordering the order is kept (a datagram never leaves
    // before one that came earlier). At most `queue_limit` datagrams wait; one more is dropped.
    double delay = 0, jitter = 0;
    size_t queue_limit = 4096;
    uint64_t seed = 1;
};

// The Gilbert-Elliott chain for bursts of pure loss (nothing lost in the good state, everything
// in the bad one) that lose `rate` of the datagrams (0..1, below 1) in bursts of `mean_len`
// datagrams on average (>= 1): p_bg = 1 / mean_len, p_gb = rate * p_bg / (1 - rate). False
// (and *c unchanged) when no such chain exists: bursts too short for that rate.
bool set_burst(Config *c, double rate, double mean_len);

// Parses "RATE:MEANLEN" (RATE in percent, MEANLEN in datagrams) into a burst configuration.
bool parse_burst(const std::string &text, Config *c);
// Parses "PGB:PBG:LOSSGOOD:LOSSBAD" (probabilities 0..1) into a Gilbert-Elliott configuration.
bool parse_gilbert(const std::string &text, Config *c);

// One run of consecutive datagrams lost by the loss model.
struct Episode {
    uint64_t first;    // index of its first datagram among those pushed
    uint64_t count;    // datagrams lost
    double start, end; // arrival times of its first and last datagram
};

struct Stats {
    uint64_t in = 0;         // datagrams pushed
    uint64_t out = 0;        // datagrams handed out (copies included)
    uint64_t dropped = 0;    // lost by the loss model
    uint64_t overflow = 0;   // dropped because the delay queue was full
    uint64_t duplicated = 0; // extra copies made
    uint64_t reordered = 0;  // datagrams held back behind later ones
    std::vector<Episode> episodes;
    // Mean and longest loss episode, in datagrams; 0 when there was none.
    double mean_episode() const;
    uint64_t longest_episode() const;
};

class Link {
  public:
    explicit Link(const Config &c);

    // One datagram arriving at `now` (seconds, any fixed origin, never decreasing). It is lost,
    // or queued (with a copy when duplicated) to leave when due.
    void push(const uint8_t *data, size_t size, double now);
    // The next datagram due at `now`, into *out; false when none is due yet.
    bool pop(double now, std::vector<uint8_t> *out);
    // When the next datagram will be due (a large number when nothing waits): how long a caller
    // may sleep.
    double next_due() const;
    // Whether the loss window is over at `now` (always false without a window).
    bool loss_over(double now) const;
    const Stats &stats() const { return stats_; }
    // "in N out N dropped N duplicated N reordered N overflow N episodes N mean L max L".
    std::string summary() const;

  private:
    struct Item {
        std::vector<uint8_t> data;
        double due;
    };
    struct Held {
        std::vector<uint8_t> data;
        int after;    // later datagrams still to leave before it
        double limit; // leaves at this time at the latest
    };
    double uniform();
    bool lose(double now);
    void note_loss(bool lost, double now);
    void enqueue(const uint8_t *data, size_t size, double due);

    Config cfg_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_{0.0, 1.0};
    bool bad_ = false;
    double first_ = -1;
    double last_due_ = 0;
    bool in_episode_ = false;
    std::deque<Item> queue_;
    std::vector<Held> held_;
    std::deque<std::vector<uint8_t>> ready_; // held ones released, ahead of the queue
    Stats stats_;
};

} // namespace impair
