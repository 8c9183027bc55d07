// The relay's impairment model with fixed seeds: the loss it is asked for (independent and in
// bursts) within statistical tolerance, burst lengths, duplication, reordering only when asked
// and never deeper than asked, delay with jitter that keeps the order, the bounded queue, the
// loss window, and the parsing of the burst forms.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <set>
#include <vector>

#include "impair.h"

namespace {

// What came out of a run: the sequence numbers in the order they left, and when each left.
struct Outcome {
    std::vector<uint32_t> order;
    std::vector<double> left_at;
    std::vector<double> pushed_at; // by sequence number
    impair::Stats stats;
};

// Pushes `n` datagrams carrying their sequence number, one every `step` seconds, taking out what
// is due after each; then everything still waiting.
Outcome run(const impair::Config &c, uint32_t n, double step = 0.001) {
    impair::Link link(c);
    Outcome r;
    std::vector<uint8_t> out;
    auto drain = [&](double now) {
        while (link.pop(now, &out)) {
            uint32_t seq = 0;
            EXPECT_EQ(out.size(), sizeof(seq));
            memcpy(&seq, out.data(), sizeof(seq));
            r.order.push_back(seq);
            r.left_at.push_back(now);
        }
    };
    double now = 0;
    for (uint32_t i = 0; i < n; i++, now += step) {
        uint8_t d[sizeof(i)];
        memcpy(d, &i, sizeof(i));
        link.push(d, sizeof(d), now);
        r.pushed_at.push_back(now);
        drain(now);
    }
    for (int i = 0; i < 100000 && link.next_due() < 1e299; i++)
        drain(now += step);
    r.stats = link.stats();
    return r;
}

// Tolerance of an observed share over n trials: five standard deviations.
double tolerance(double p, double n) {
    return 5 * sqrt(p * (1 - p) / n) + 1e-9;
}

size_t inversions(const std::vector<uint32_t> &order) {
    size_t n = 0;
    for (size_t i = 1; i < order.size(); i++)
        n += order[i] < order[i - 1] ? 1 : 0;
    return n;
}

TEST(ImpairLoss, IndependentLossRateWithoutDuplicatesOrReordering) {
    for (double p : {0.001, 0.01, 0.05, 0.3}) {
        SCOPED_TRACE(p);
        impair::Config c;
        c.loss = p;
        c.seed = 42;
        const uint32_t n = 200000;
        Outcome r = run(c, n);
        EXPECT_NEAR((double)r.stats.dropped / n, p, tolerance(p, n));
        EXPECT_EQ(r.stats.in, n);
        EXPECT_EQ(r.stats.out + r.stats.dropped, n);
        EXPECT_EQ(r.order.size(), r.stats.out);
        EXPECT_EQ(inversions(r.order), 0u);
        EXPECT_EQ(std::set<uint32_t>(r.order.begin(), r.order.end()).size(), r.order.size());
        // Independent drops: episodes are geometric with mean 1 / (1 - p).
        EXPECT_NEAR(r.stats.mean_episode(), 1 / (1 - p), 0.1 / (1 - p));
    }
}

// Bursts of pure loss at the asked rate and mean length; every episode is a run of the bad state.
TEST(ImpairLoss, BurstsHaveTheirRateAndMeanLength) {
    struct Case {
        double rate, mean_len;
    } cases[] = {{0.10, 8}, {0.05, 3}, {0.01, 20}, {0.20, 1.5}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.rate << ":" << k.mean_len);
        impair::Config c;
        ASSERT_TRUE(impair::set_burst(&c, k.rate, k.mean_len));
        c.seed = 7;
        const uint32_t n = 400000;
        Outcome r = run(c, n);
        const double episodes = (double)r.stats.episodes.size();
        ASSERT_GT(episodes, 100);
        // Lengths are geometric: a standard deviation of about the mean, over `episodes` runs;
        // the rate's spread grows with the burst length.
        EXPECT_NEAR(r.stats.mean_episode(), k.mean_len, 5 * k.mean_len / sqrt(episodes));
        EXPECT_NEAR((double)r.stats.dropped / n, k.rate, 5 * k.rate * sqrt(2.0 / episodes));
        uint64_t sum = 0;
        for (const impair::Episode &e : r.stats.episodes)
            sum += e.count;
        EXPECT_EQ(sum, r.stats.dropped);
        EXPECT_EQ(inversions(r.order), 0u);
    }
}

TEST(ImpairLoss, ChainsThatCannotExistAreRefused) {
    impair::Config c;
    EXPECT_FALSE(impair::set_burst(&c, 0.9, 1)); // bursts of one cannot lose 90 %
    EXPECT_FALSE(impair::set_burst(&c, 1.0, 10));
    EXPECT_FALSE(impair::set_burst(&c, 0.1, 0.5));
    EXPECT_FALSE(c.burst);
}

TEST(ImpairParse, BurstAndGilbertForms) {
    impair::Config c;
    ASSERT_TRUE(impair::parse_burst("10:8", &c));
    EXPECT_TRUE(c.burst);
    EXPECT_DOUBLE_EQ(c.p_bg, 1.0 / 8);
    EXPECT_NEAR(c.p_gb / (c.p_gb + c.p_bg), 0.10, 1e-12); // the bad state's share
    ASSERT_TRUE(impair::parse_gilbert("0.01:0.25:0:0.8", &c));
    EXPECT_DOUBLE_EQ(c.p_gb, 0.01);
    EXPECT_DOUBLE_EQ(c.loss_bad, 0.8);
    for (const char *bad : {"", "10", "10:", ":8", "x:8", "10:8:1", "150:2", "-1:4", "10:0"}) {
        impair::Config d;
        EXPECT_FALSE(impair::parse_burst(bad, &d)) << bad;
    }
    for (const char *bad : {"0.1:0.2:0", "0.1:0.2:0:1.5", "0.1:0.2:0:1:0"}) {
        impair::Config d;
        EXPECT_FALSE(impair::parse_gilbert(bad, &d)) << bad;
    }
}

// A Gilbert-Elliott chain that also loses some in its good state and not all in its bad one: the
// long-run rate is the states' shares times their loss.
TEST(ImpairLoss, GilbertElliottRateFromBothStates) {
    impair::Config c;
    ASSERT_TRUE(impair::parse_gilbert("0.02:0.2:0.005:0.6", &c));
    c.seed = 3;
    const uint32_t n = 400000;
    Outcome r = run(c, n);
    const double bad = 0.02 / (0.02 + 0.2);
    const double want = bad * 0.6 + (1 - bad) * 0.005;
    EXPECT_NEAR((double)r.stats.dropped / n, want, 0.1 * want);
}

TEST(ImpairLoss, SameSeedSameDropsOtherSeedOthers) {
    impair::Config c;
    c.loss = 0.05;
    c.seed = 11;
    Outcome a = run(c, 20000), b = run(c, 20000);
    EXPECT_EQ(a.order, b.order);
    c.seed = 12;
    Outcome d = run(c, 20000);
    EXPECT_NE(a.order, d.order);
}

// With a loss window, nothing is lost after it, whatever the burst state at its end.
TEST(ImpairLoss, NothingLostAfterTheLossWindow) {
    impair::Config c;
    ASSERT_TRUE(impair::set_burst(&c, 0.3, 50));
    c.loss = 0.05;
    c.loss_seconds = 5;
    const uint32_t n = 20000; // 20 s at 1 ms
    Outcome r = run(c, n);
    ASSERT_GT(r.stats.dropped, 0u);
    for (const impair::Episode &e : r.stats.episodes)
        EXPECT_LT(e.end, 5.0);
    std::set<uint32_t> out(r.order.begin(), r.order.end());
    for (uint32_t i = 5000; i < n; i++)
        ASSERT_TRUE(out.count(i)) << i;
}

TEST(ImpairReorder, HeldBackOnlyAsDeepAsAskedAndNothingLost) {
    for (int depth : {1, 3, 10}) {
        SCOPED_TRACE(depth);
        impair::Config c;
        c.reorder = 0.05;
        c.reorder_depth = depth;
        c.seed = 5;
        const uint32_t n = 100000;
        Outcome r = run(c, n);
        ASSERT_EQ(r.order.size(), n);
        EXPECT_EQ(std::set<uint32_t>(r.order.begin(), r.order.end()).size(), (size_t)n);
        EXPECT_NEAR((double)r.stats.reordered / n, 0.05, tolerance(0.05, n));
        EXPECT_GT(inversions(r.order), 0u);
        // A held datagram leaves after at most `depth` later ones, unless another held one sits
        // among them: allow for that with twice the depth.
        for (size_t pos = 0; pos < r.order.size(); pos++)
            ASSERT_LE((long)pos - (long)r.order[pos], 2L * depth) << r.order[pos];
    }
}

// A datagram held back when nothing comes after it leaves once its wait is over.
TEST(ImpairReorder, LastHeldDatagramLeavesAfterItsWait) {
    impair::Config c;
    c.reorder = 1;
    c.reorder_wait = 0.05;
    impair::Link link(c);
    const uint8_t d[1] = {7};
    link.push(d, 1, 1.0);
    std::vector<uint8_t> out;
    EXPECT_FALSE(link.pop(1.01, &out));
    EXPECT_NEAR(link.next_due(), 1.05, 1e-9);
    ASSERT_TRUE(link.pop(1.05, &out));
    EXPECT_EQ(out, std::vector<uint8_t>(d, d + 1));
}

TEST(ImpairDuplicate, CopiesAtTheRateRightAfterTheOriginal) {
    impair::Config c;
    c.duplicate = 0.02;
    c.seed = 9;
    const uint32_t n = 100000;
    Outcome r = run(c, n);
    EXPECT_NEAR((double)r.stats.duplicated / n, 0.02, tolerance(0.02, n));
    EXPECT_EQ(r.order.size(), n + r.stats.duplicated);
    size_t adjacent = 0;
    for (size_t i = 1; i < r.order.size(); i++) {
        ASSERT_LE(r.order[i - 1], r.order[i]);
        adjacent += r.order[i] == r.order[i - 1] ? 1 : 0;
    }
    EXPECT_EQ(adjacent, r.stats.duplicated);
}

// Delay with a jitter larger than the spacing of the datagrams: the mean delay is the asked one
// (a little more, as a datagram waits for the one before it) and the order is kept.
TEST(ImpairDelay, MeanDelayWithJitterKeepsTheOrder) {
    impair::Config c;
    c.delay = 0.050;
    c.jitter = 0.010;
    c.seed = 21;
    const uint32_t n = 20000;
    Outcome r = run(c, n, 0.001);
    ASSERT_EQ(r.order.size(), n);
    EXPECT_EQ(inversions(r.order), 0u);
    double sum = 0, min = 1e9;
    for (size_t i = 0; i < r.order.size(); i++) {
        const double d = r.left_at[i] - r.pushed_at[r.order[i]];
        sum += d;
        min = std::min(min, d);
    }
    EXPECT_GE(min, 0.0);
    EXPECT_GT(sum / n, 0.050);
    EXPECT_LT(sum / n, 0.075);
}

TEST(ImpairDelay, FullQueueDropsAndCountsTheOverflow) {
    impair::Config c;
    c.delay = 1.0;
    c.queue_limit = 100;
    impair::Link link(c);
    const uint8_t d[1] = {1};
    for (int i = 0; i < 150; i++)
        link.push(d, 1, 0.001 * i);
    EXPECT_EQ(link.stats().overflow, 50u);
    EXPECT_EQ(link.stats().dropped, 0u); // not a loss of the link
    std::vector<uint8_t> out;
    EXPECT_FALSE(link.pop(0.5, &out));
    int n = 0;
    while (link.pop(2.0, &out))
        n++;
    EXPECT_EQ(n, 100);
}

} // namespace
