// The relay program on loopback: its options reach the impairment model, it forwards over real
// UDP, its summary says what it did, and it refuses options it cannot honour.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "qvtest.h"

namespace {

// IPv4 loopback with the port in network byte order.
sockaddr_in loopback(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Takes every datagram waiting on fd, up to `wait_ms` for the first.
void drain(int fd, int wait_ms, std::vector<uint32_t> *got) {
    // Waits up to wait_ms only for the first datagram, then takes the rest without waiting; a
    // datagram shorter than four bytes is read but not counted.
    struct pollfd pfd = {fd, POLLIN, 0};
    while (poll(&pfd, 1, wait_ms) > 0) {
        uint32_t seq = 0;
        if (recv(fd, &seq, sizeof(seq), 0) == (ssize_t)sizeof(seq))
            got->push_back(seq);
        wait_ms = 0;
    }
}

// The numbers after each word of "summary: in N out N dropped N ...".
std::map<std::string, double> summary(const std::string &log) {
    // Reads word-number pairs after the first "summary:" until a pair fails to scan; a repeated
    // word keeps its last value. Example: "summary: in 4000 out 3310" gives in 4000 and out 3310.
    // Without a summary the map is empty.
    std::map<std::string, double> v;
    const size_t at = log.find("summary:");
    if (at == std::string::npos)
        return v;
    char word[32];
    double n;
    // Skips the eight characters of "summary:"; %n then gives how far each pair reached.
    const char *s = log.c_str() + at + 8;
    int used = 0;
    while (sscanf(s, " %31s %lf%n", word, &n, &used) == 2) {
        v[word] = n;
        s += used;
    }
    return v;
}

// Sends 4000 sequence numbers through the relay with bursts, copies and reordering, then checks
// the counts in its summary against each other and against what arrived.
TEST(UdpRelay, ForwardsThroughBurstsDuplicatesAndReorderingAndSummarises) {
    const int to = qvtest::free_udp_port();
    // The relay must listen on a port other than the one it forwards to.
    int listen;
    do
        listen = qvtest::free_udp_port();
    while (listen == to);
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    // Any datagram the kernel drops here would break the equality of out and what arrived, so the
    // receive buffer is enlarged.
    const int buffer = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    const sockaddr_in rx_addr = loopback(to);
    ASSERT_EQ(bind(rx, reinterpret_cast<const sockaddr *>(&rx_addr), sizeof(rx_addr)), 0);
    qvtest::TempDir dir;
    const std::string log = dir.file("relay.log");
    qvtest::Process relay({QV_UDP_RELAY, "--listen", std::to_string(listen), "--to",
                           std::to_string(to), "--burst", "20:4", "--duplicate", "5", "--reorder",
                           "5", "--reorder-depth", "3", "--seconds", "60", "--seed", "3"},
                          log);
    // Sending starts only once the relay's port is bound, or the first datagrams would be lost
    // before it.
    ASSERT_TRUE(qvtest::wait_udp_bound(listen, 5000)) << qvtest::read_text(log);

    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in dest = loopback(listen);
    const uint32_t n = 4000;
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < n; i++) {
        sendto(tx, &i, sizeof(i), 0, reinterpret_cast<const sockaddr *>(&dest), sizeof(dest));
        // A 2 ms pause and a drain after every 25 datagrams.
        if (i % 25 == 24) { // paced, so that no socket buffer overflows
            usleep(2000);
            drain(rx, 0, &got);
        }
    }
    // Up to a second for the relay to deliver what it still holds.
    drain(rx, 1000, &got);
    relay.stop();
    close(tx);
    close(rx);
    const std::string text = qvtest::read_text(log);
    std::map<std::string, double> s = summary(text);
    // operator[] reads a missing word as 0, so this also fails when there is no summary.
    ASSERT_EQ(s["in"], n) << text;
    EXPECT_EQ(s["out"], got.size()) << text;
    // Every datagram in, plus each copy made, either leaves or is dropped.
    EXPECT_EQ(s["out"] + s["dropped"], n + s["duplicated"]) << text;
    // Around the asked 20 %, with room for the spread of bursts of four.
    EXPECT_GT(s["dropped"] / n, 0.12) << text;
    EXPECT_LT(s["dropped"] / n, 0.28) << text;
    EXPECT_GT(s["mean"], 2.5) << text; // bursts of 4 on average, not single drops
    EXPECT_GT(s["duplicated"], 0) << text;
    EXPECT_GT(s["reordered"], 0) << text;
    // What arrived: copies and reordering as the summary says.
    size_t copies = 0, inversions = 0;
    std::map<uint32_t, int> seen;
    for (size_t i = 0; i < got.size(); i++) {
        // Each sighting of a sequence number after the first counts as a copy.
        copies += seen[got[i]]++ > 0 ? 1 : 0;
        inversions += i > 0 && got[i] < got[i - 1] ? 1 : 0;
    }
    EXPECT_EQ(copies, s["duplicated"]);
    EXPECT_GT(inversions, 0u);
}

TEST(UdpRelay, RefusesOptionsItCannotHonour) {
    const std::vector<std::vector<std::string>> bad = {
        {"--burst", "90:1"},  {"--burst", "10"},        {"--gilbert", "0.1:0.2:0"},
        {"--loss", "101"},    {"--reorder-depth", "0"}, {"--jitter", "-5"},
        {"--duplicate", "x"}, {"--queue", "0"},         {"--seed"}};
    for (const std::vector<std::string> &extra : bad) {
        std::vector<std::string> argv = {QV_UDP_RELAY, "--listen", "40000", "--to", "40002"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Each bad option alone, a --seed with no value among them, must make the relay exit with
        // code 2 within 5 s.
        EXPECT_EQ(qvtest::Process::run(argv, 5000), 2) << extra[0];
    }
    // Without --to the relay also refuses with code 2.
    EXPECT_EQ(qvtest::Process::run({QV_UDP_RELAY, "--listen", "40000"}, 5000), 2);
}

} // namespace
