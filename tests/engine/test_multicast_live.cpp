// MPEG-TS over UDP multicast, run inside a private network namespace whose loopback carries the
// group (see tests/netns_run.sh).
#include <gtest/gtest.h>

#include "live_fixture.h"

using namespace livetest;

namespace {

TEST(LiveMulticast, PicturesFromTheGroup) {
    int port = qvtest::free_udp_port();
    qvtest::SenderOptions o;
    o.url = qvtest::multicast_url("239.1.1.7", port);
    Capture cap;
    Handle h(&cap);
    ASSERT_EQ(h.play(udp_input(port, 0xEF010107)), 0);
    qvtest::FfmpegSender sender(o);
    ASSERT_TRUE(wait_pictures(cap, 10, 20000)) << sender.log();
    std::lock_guard<std::mutex> lock(cap.mu);
    // Width and height are read under the capture's lock, which the picture callback also takes.
    EXPECT_EQ(cap.width, 320);
    EXPECT_EQ(cap.height, 240);
}

} // namespace

#include "split_tx.h"

namespace {

// The split transport from a group: the receiver joins it.
TEST(SplitMulticast, FramesFromTheGroup) {
    int port = qvtest::free_udp_port();
    Capture cap;
    Handle h(&cap);
    streaming_setup_t s = {};
    s.protocol = Protocol_Split;
    s.port = port;
    s.multicast_addr = 0xEF010108;
    ASSERT_EQ(h.play(s), 0);
    split_tx::Sender tx(port, "239.1.1.8");
    split_tx::Layout l;
    l.width = 320;
    l.height = 240;
    // Two boxes: the left and the right 160-pixel halves of the 320×240 picture.
    l.boxes = {{0, 0, 160, 240, 0, 0, 160, 240}, {160, 0, 160, 240, 160, 0, 160, 240}};
    ASSERT_TRUE(tx.set_layout(l));
    // Each round sends the configuration and one frame, then waits up to 100 ms for one more
    // picture, stopping once ten have arrived.
    for (int n = 0; n < 100 && cap.count() < 10; n++) {
        tx.send_config();
        ASSERT_TRUE(tx.send_frame(n));
        const int want = cap.count() + 1;
        qvtest::wait_until([&] { return cap.count() >= want; }, 100, 2);
    }
    EXPECT_GE(cap.count(), 10);
    std::lock_guard<std::mutex> lock(cap.mu);
    EXPECT_EQ(cap.width, 320);
    EXPECT_EQ(cap.height, 240);
}

} // namespace
