// The interface a multicast group is joined on and the sender it is taken from, run inside a
// private network namespace (see tests/netns_run.sh) with two interfaces of its own: one sender
// of a solid colour on the first interface, two on the second (each from its own address) and
// one on the loopback interface, the namespace's route for groups, all to the same group and
// port. What the handle shows is the colour of the sender chosen. RTP takes the same settings
// for its unicast input: the address it is bound to and the sender it takes.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "live_fixture.h"
#include "oslite.h"

using namespace livetest;

namespace {

constexpr unsigned kGroup = 0xEF4D0509; // 239.77.5.9
const char kGroupText[] = "239.77.5.9";
// The interfaces' addresses: qva has 10.77.1.1, qvb has 10.77.2.1 and 10.77.2.2.
constexpr unsigned kIfA = 0x0A4D0101, kIfB = 0x0A4D0201, kIfB2 = 0x0A4D0202;
constexpr unsigned kLoopback = 0x7F000001;

constexpr unsigned long kRed = 0xFF0000, kBlue = 0x0000FF, kLime = 0x00FF00, kYellow = 0xFFFF00;
constexpr unsigned long kNothing = 0xFFFFFFFF; // no picture at all

struct Sender {
    const char *from;
    const char *colour;
};
const Sender kSenders[] = {
    {"10.77.1.1", "red"}, {"10.77.2.1", "blue"}, {"10.77.2.2", "lime"}, {"127.0.0.1", "yellow"}};

bool run(const std::vector<std::string> &argv) {
    return qvtest::Process::run(argv, 10000) == 0;
}

// Two interfaces that loop their own groups' datagrams back (ifb: nothing leaves them), made
// once for the process.
bool make_interfaces() {
    static const bool made = [] {
        bool ok = true;
        const char *const ifs[][2] = {{"qva", "10.77.1.1/24"}, {"qvb", "10.77.2.1/24"}};
        for (const auto &i : ifs)
            ok = ok && run({"ip", "link", "add", i[0], "type", "ifb"}) &&
                 run({"ip", "link", "set", i[0], "multicast", "on"}) &&
                 run({"ip", "addr", "add", i[1], "dev", i[0]}) &&
                 run({"ip", "link", "set", i[0], "up"});
        return ok && run({"ip", "addr", "add", "10.77.2.2/24", "dev", "qvb"});
    }();
    return made;
}

using Case = std::tuple<unsigned, unsigned, unsigned long>; // interface, source, colour

std::string addr_name(unsigned a) {
    if (a == 0)
        return "Default";
    return std::to_string(a >> 24) + "_" + std::to_string((a >> 16) & 0xFF) + "_" +
           std::to_string((a >> 8) & 0xFF) + "_" + std::to_string(a & 0xFF);
}

std::string case_name(const ::testing::TestParamInfo<Case> &i) {
    return "If" + addr_name(std::get<0>(i.param)) + "Source" + addr_name(std::get<1>(i.param));
}

// Every picture sampled over a second has the expected colour: a second sender let through
// would mix its packets in, and the picture would break up or change colour.
void expect_colour(Capture &cap, int w, int h, unsigned long colour) {
    for (int i = 0; i < 10; i++) {
        {
            std::lock_guard<std::mutex> lock(cap.mu);
            EXPECT_EQ(cap.width, w);
            EXPECT_EQ(cap.height, h);
        }
        const unsigned long seen = cap.rgb_at(w / 2, h / 2);
        ASSERT_LT(colour_distance(seen, colour), 60)
            << std::hex << "seen 0x" << seen << ", expected 0x" << colour;
        OS_MSleep(100);
    }
}

// MPEG-TS over UDP: the four senders, started once for every case.
class MulticastSource : public ::testing::TestWithParam<Case> {
  public:
    static void SetUpTestSuite() {
        port_ = qvtest::free_udp_port();
        ready_ = make_interfaces();
        if (!ready_)
            return;
        dir_ = new qvtest::TempDir("qv_mcast_src");
        for (const Sender &s : kSenders) {
            const std::string url = "udp://" + std::string(kGroupText) + ":" +
                                    std::to_string(port_) + "?pkt_size=1316&localaddr=" + s.from;
            const std::string source = std::string("color=c=") + s.colour + ":s=160x120:r=10";
            senders_.emplace_back(lavfi_udp_argv(source, url),
                                  dir_->file(std::string(s.colour) + ".log"));
        }
    }
    static void TearDownTestSuite() {
        for (qvtest::Process &p : senders_)
            p.stop();
        senders_.clear();
        delete dir_;
        dir_ = nullptr;
    }

  protected:
    static std::string logs() {
        std::string text;
        for (const Sender &s : kSenders)
            text += qvtest::read_text(dir_->file(std::string(s.colour) + ".log"));
        return text;
    }

    static int port_;
    static bool ready_;
    static qvtest::TempDir *dir_;
    static std::vector<qvtest::Process> senders_;
};

int MulticastSource::port_ = 0;
bool MulticastSource::ready_ = false;
qvtest::TempDir *MulticastSource::dir_ = nullptr;
std::vector<qvtest::Process> MulticastSource::senders_;

TEST_P(MulticastSource, ShowsTheChosenSendersPicture) {
    ASSERT_TRUE(ready_) << "the namespace's interfaces cannot be made";
    const unsigned local_if = std::get<0>(GetParam());
    const unsigned source = std::get<1>(GetParam());
    const unsigned long colour = std::get<2>(GetParam());
    Capture cap;
    Handle h(&cap);
    ASSERT_EQ(quorvex_set_multicast_source_cs(h.h(), local_if, source), 0);
    ASSERT_EQ(h.play(udp_input(port_, kGroup)), 0);
    ASSERT_TRUE(wait_pictures(cap, 15, 20000)) << logs();
    expect_colour(cap, 160, 120, colour);
}

INSTANTIATE_TEST_SUITE_P(
    InterfaceAndSource, MulticastSource,
    ::testing::Values(std::make_tuple(0u, 0u, kYellow),    // as before: the group's route (lo)
                      std::make_tuple(kIfA, 0u, kRed),     // the only sender on qva
                      std::make_tuple(kIfB, kIfB2, kLime), // one of the two senders on qvb
                      std::make_tuple(kIfB, kIfB, kBlue),  // the other one
                      std::make_tuple(0u, kLoopback, kYellow)),
    case_name);

// RTP (H.264 with payload type 96, the engine's template): two senders from the two interfaces'
// addresses to the same port of the second one. The source picks one; the interface's address
// is the one the input is bound to.
class RtpSource : public ::testing::TestWithParam<Case> {
  public:
    static void SetUpTestSuite() {
        port_ = qvtest::free_udp_port() & ~1; // RTCP goes to the next port
        ready_ = make_interfaces();
        if (!ready_)
            return;
        dir_ = new qvtest::TempDir("qv_rtp_src");
        const Sender rtp_senders[] = {{"10.77.1.1", "red"}, {"10.77.2.1", "blue"}};
        for (const Sender &s : rtp_senders) {
            std::vector<std::string> a =
                lavfi_udp_argv(std::string("color=c=") + s.colour + ":s=160x120:r=10",
                               "rtp://10.77.2.1:" + std::to_string(port_) + "?localaddr=" + s.from);
            a.insert(a.end() - 3, {"-payload_type", "96"});
            a[a.size() - 2] = "rtp";
            senders_.emplace_back(a, dir_->file(std::string(s.colour) + ".log"));
        }
    }
    static void TearDownTestSuite() {
        for (qvtest::Process &p : senders_)
            p.stop();
        senders_.clear();
        delete dir_;
        dir_ = nullptr;
    }

  protected:
    static int port_;
    static bool ready_;
    static qvtest::TempDir *dir_;
    static std::vector<qvtest::Process> senders_;
};

int RtpSource::port_ = 0;
bool RtpSource::ready_ = false;
qvtest::TempDir *RtpSource::dir_ = nullptr;
std::vector<qvtest::Process> RtpSource::senders_;

TEST_P(RtpSource, ShowsTheChosenSendersPicture) {
    ASSERT_TRUE(ready_) << "the namespace's interfaces cannot be made";
    Capture cap;
    Handle h(&cap);
    ASSERT_EQ(
        quorvex_set_multicast_source_cs(h.h(), std::get<0>(GetParam()), std::get<1>(GetParam())),
        0);
    streaming_setup_t s = {};
    s.protocol = Protocol_RTPUDP;
    s.port = port_;
    s.rtp_payload_type = RTP_P_TYPE_H264;
    ASSERT_EQ(h.play(s), 0);
    if (std::get<2>(GetParam()) == kNothing) {
        OS_MSleep(4000);
        EXPECT_EQ(cap.count(), 0);
        return;
    }
    ASSERT_TRUE(wait_pictures(cap, 15, 20000))
        << qvtest::read_text(dir_->file("red.log")) << qvtest::read_text(dir_->file("blue.log"));
    expect_colour(cap, 160, 120, std::get<2>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(InterfaceAndSource, RtpSource,
                         ::testing::Values(std::make_tuple(0u, kIfA, kRed),
                                           std::make_tuple(0u, kIfB, kBlue),
                                           std::make_tuple(kIfB, kIfA, kRed),
                                           // bound to an address nobody sends to
                                           std::make_tuple(kIfA, 0u, kNothing)),
                         case_name);

} // namespace
