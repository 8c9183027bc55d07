/*
 * Simulates an impaired link for datagrams: push() decides each datagram's fate from one seeded
 * generator (loss, optionally through a two-state burst chain, duplication, delay with jitter,
 * holding back for reordering), and pop() hands them out once due. The queue keeps send order by
 * due time. Held datagrams wait beside it until enough later ones have left or their time limit
 * passes. Losses that follow one another are gathered into episodes in the stats, which summary()
 * reports. Callers must pass non-decreasing times to both push() and pop().
 */
#include "impair.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace impair {

namespace {

// Returned by next_due() when nothing is queued or held, so a caller can take it as no deadline.
constexpr double kNever = 1e300;

// Reads n non-negative numbers, each but the last ended by ':' and the last by the string's end.
// "5:4" gives 5 and 4, while "5:4:" fails. A NaN fails the check because !(NaN >= 0) holds.
bool parse_fields(const std::string &text, double *out, size_t n) {
    const char *s = text.c_str();
    for (size_t i = 0; i < n; i++) {
        char *end = nullptr;
        out[i] = strtod(s, &end);
        if (end == s || !(out[i] >= 0))
            return false;
        const char want = i + 1 < n ? ':' : 0;
        if (*end != want)
            return false;
        s = end + 1;
    }
    return true;
}

} // namespace

// Leaving the bad state with p_bg = 1/mean_len gives bursts that average mean_len. The bad state's
// steady share is p_gb/(p_gb+p_bg), so setting that to rate gives the formula. For rate 0.05 and
// mean 4: p_bg 0.25 and p_gb = 0.0125/0.95 ≈ 0.0132. Every datagram is lost in the bad state and
// none in the good one.
bool set_burst(Config *c, double rate, double mean_len) {
    if (!(rate >= 0 && rate < 1) || !(mean_len >= 1))
        return false;
    const double p_bg = 1.0 / mean_len;
    const double p_gb = rate * p_bg / (1.0 - rate);
    if (p_gb > 1)
        return false; // bursts this short cannot lose that much
    c->burst = true;
    c->p_gb = p_gb;
    c->p_bg = p_bg;
    c->loss_good = 0;
    c->loss_bad = 1;
    return true;
}

// A percentage and a mean burst length: "5:4" means a 5% loss rate in bursts of 4 on average.
bool parse_burst(const std::string &text, Config *c) {
    double v[2];
    return parse_fields(text, v, 2) && v[0] <= 100 && set_burst(c, v[0] / 100.0, v[1]);
}

// Four probabilities, each in [0, 1]: good to bad, bad to good, then loss in the good state and
// loss in the bad one.
bool parse_gilbert(const std::string &text, Config *c) {
    double v[4];
    if (!parse_fields(text, v, 4) || v[0] > 1 || v[1] > 1 || v[2] > 1 || v[3] > 1)
        return false;
    c->burst = true;
    c->p_gb = v[0];
    c->p_bg = v[1];
    c->loss_good = v[2];
    c->loss_bad = v[3];
    return true;
}

double Stats::mean_episode() const {
    if (episodes.empty())
        return 0;
    double sum = 0;
    for (const Episode &e : episodes)
        sum += (double)e.count;
    return sum / (double)episodes.size();
}

uint64_t Stats::longest_episode() const {
    uint64_t m = 0;
    for (const Episode &e : episodes)
        m = std::max(m, e.count);
    return m;
}

// push() takes the generator's output modulo reorder_depth, so a depth below 1 is raised to 1.
Link::Link(const Config &c) : cfg_(c), rng_(c.seed) {
    if (cfg_.reorder_depth < 1)
        cfg_.reorder_depth = 1;
}

// A uniform draw in [0, 1) from the generator's 53 high bits.
double Link::uniform() {
    return (double)(rng_() >> 11) * (1.0 / 9007199254740992.0);
}

// A negative loss_seconds means losses never stop; otherwise they end that many seconds after the
// first push.
bool Link::loss_over(double now) const {
    return cfg_.loss_seconds >= 0 && first_ >= 0 && now - first_ >= cfg_.loss_seconds;
}

// The loss draw comes first for every datagram, in or out of the loss window, and the others
// only for the features asked for: a run depends on the seed and the input alone, and plain
// independent loss drops the same datagrams as the relay always did for the same seed.
bool Link::lose(double now) {
    bool lost = uniform() < cfg_.loss;
    if (cfg_.burst) {
        const double u_loss = uniform(), u_step = uniform();
        lost = lost || u_loss < (bad_ ? cfg_.loss_bad : cfg_.loss_good);
        // The loss is drawn from the state before this step, so the first datagram after a switch
        // to bad is not yet affected by it.
        bad_ = bad_ ? u_step >= cfg_.p_bg : u_step < cfg_.p_gb;
    }
    return lost && !loss_over(now);
}

// Any delivered datagram ends an episode. stats_.in has already been counted, so in - 1 is this
// datagram's 0-based index.
void Link::note_loss(bool lost, double now) {
    if (!lost) {
        in_episode_ = false;
        return;
    }
    stats_.dropped++;
    if (in_episode_) {
        stats_.episodes.back().count++;
        stats_.episodes.back().end = now;
        return;
    }
    in_episode_ = true;
    stats_.episodes.push_back(Episode{stats_.in - 1, 1, now, now});
}

void Link::enqueue(const uint8_t *data, size_t size, double due) {
    // A full queue drops the datagram; it counts as overflow, not as dropped.
    if (queue_.size() >= cfg_.queue_limit) {
        stats_.overflow++;
        return;
    }
    queue_.push_back(Item{std::vector<uint8_t>(data, data + size), due});
}

void Link::push(const uint8_t *data, size_t size, double now) {
    if (first_ < 0)
        first_ = now;
    stats_.in++;
    const bool lost = lose(now);
    // A lost datagram still uses up every draw, so which earlier datagrams were lost does not
    // change the fate of later ones.
    const bool dup = cfg_.duplicate > 0 && uniform() < cfg_.duplicate;
    int hold = 0;
    if (cfg_.reorder > 0) {
        const bool held = uniform() < cfg_.reorder;
        // With depth 3, a held datagram waits for 1 to 3 later departures from the queue.
        const int after = 1 + (int)(rng_() % (uint64_t)cfg_.reorder_depth);
        hold = held ? after : 0;
    }
    double due = now;
    if (cfg_.delay > 0 || cfg_.jitter > 0)
        due += std::max(0.0, cfg_.delay + cfg_.jitter * normal_(rng_));
    note_loss(lost, now);
    if (lost)
        return;
    // Jitter never reorders: a datagram leaves no earlier than the one before it.
    due = std::max(due, last_due_);
    last_due_ = due;
    const int copies = dup ? 2 : 1;
    stats_.duplicated += (uint64_t)(copies - 1);
    // Held copies bypass queue_limit.
    if (hold > 0) {
        stats_.reordered++;
        for (int i = 0; i < copies; i++)
            held_.push_back(
                Held{std::vector<uint8_t>(data, data + size), hold, due + cfg_.reorder_wait});
        return;
    }
    for (int i = 0; i < copies; i++)
        enqueue(data, size, due);
}

bool Link::pop(double now, std::vector<uint8_t> *out) {
    // Released held datagrams come first, then held ones past their limit, then the queue's head
    // once due.
    if (!ready_.empty()) {
        *out = std::move(ready_.front());
        ready_.pop_front();
        stats_.out++;
        return true;
    }
    for (size_t i = 0; i < held_.size(); i++) {
        if (held_[i].limit <= now) { // nothing came after it in time: it leaves anyway
            *out = std::move(held_[i].data);
            held_.erase(held_.begin() + (long)i);
            stats_.out++;
            return true;
        }
    }
    if (queue_.empty() || queue_.front().due > now)
        return false;
    *out = std::move(queue_.front().data);
    queue_.pop_front();
    stats_.out++;
    // The datagrams held back behind this one come next, once their count has passed.
    for (size_t i = 0; i < held_.size();) {
        // Each departure from the queue counts down; a datagram held with after 1 is released by
        // the next departure.
        if (--held_[i].after > 0) {
            i++;
            continue;
        }
        ready_.push_back(std::move(held_[i].data));
        held_.erase(held_.begin() + (long)i);
    }
    return true;
}

double Link::next_due() const {
    // 0 means pop() can return a datagram at once.
    if (!ready_.empty())
        return 0;
    double t = queue_.empty() ? kNever : queue_.front().due;
    for (const Held &h : held_)
        t = std::min(t, h.limit);
    return t;
}

std::string Link::summary() const {
    char buf[256];
    snprintf(buf, sizeof(buf),
             "in %llu out %llu dropped %llu duplicated %llu reordered %llu overflow %llu "
             "episodes %zu mean %.2f max %llu",
             (unsigned long long)stats_.in, (unsigned long long)stats_.out,
             (unsigned long long)stats_.dropped, (unsigned long long)stats_.duplicated,
             (unsigned long long)stats_.reordered, (unsigned long long)stats_.overflow,
             stats_.episodes.size(), stats_.mean_episode(),
             (unsigned long long)stats_.longest_episode());
    return buf;
}

} // namespace impair
