// The player's board client against the board simulator on loopback: every command changes or
// reads the simulated board, answers with faults are taken or refused as they should be, lists
// end where the board ends them, and discovery finds boards and ages them out.
#include "ai_encoder_api.h"
#include "board_sim.h"
#include "offscreen_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned int ip_of(const char *text) {
    // Returns 0 when parsing fails, with the failed text added to the test report.
    unsigned int ip = 0;
    EXPECT_TRUE(parse_board_ip(text, &ip)) << text;
    return ip;
}

// A simulated board and a client pointed at it.
class BoardClient : public ::testing::Test {
  protected:
    void SetUp() override { start(board_sim::Config()); }
    void start(board_sim::Config c) {
        // The old client goes before the board it pointed at. The new client uses the board's UDP
        // and TCP ports and is aimed at the board's configured address.
        client.reset();
        board = std::make_unique<board_sim::Board>(std::move(c));
        ASSERT_TRUE(board->start()) << board->error();
        board_net_t net;
        net.cmd_port = board->ports().udp;
        net.tcp_port = board->ports().tcp;
        net.discovery_port = 0;
        client = std::make_unique<Ai_encoder_api>(net);
        ASSERT_EQ(client->init_sys(), 0);
        ASSERT_TRUE(client->setBoard_ip(ip_of(board->config().address.c_str())));
    }
    std::unique_ptr<board_sim::Board> board;
    std::unique_ptr<Ai_encoder_api> client;
};

TEST_F(BoardClient, CommandsChangeAndReadTheBoard) {
    EXPECT_EQ(client->start_stop_stream(2, 1), 0);
    // Starting mux 2 sets bit 0 of that mux in the board's state; mux 3 stays 0.
    EXPECT_EQ(board->state().muxes[2] & 1, 1);
    EXPECT_EQ(client->get_streaming_state(2), 1);
    EXPECT_EQ(client->get_streaming_state(3), 0);
    EXPECT_EQ(client->start_stop_stream(2, 0), 0);
    EXPECT_EQ(client->get_streaming_state(2), 0);

    const ai_enc_model_list_t models = client->get_model_list();
    // The board answers for two models and then refuses, which ends the list.
    ASSERT_EQ(models.size(), 2) << "the list ends at the board's refusal";
    EXPECT_EQ(models[1].second, "face_detector");

    // Classes: confidence in percent to the board's tenths and back.
    ai_enc_class_list_t classes = client->get_class_list(0);
    ASSERT_EQ(classes.size(), 5);
    EXPECT_EQ(classes[0].class_name, "person");
    EXPECT_EQ(classes[0].confidence, 60);
    classes[2].is_checked = 1;
    classes[2].qaulity = 70;
    classes[2].confidence = 75;
    EXPECT_EQ(client->set_class_list(classes, 0, 1), 0);
    EXPECT_EQ(board->state().models[0].classes[2].confidence, 7);
    EXPECT_EQ(client->get_class_list(0)[2].confidence, 70);
    EXPECT_EQ(client->get_class_list(0)[2].qaulity, 70);

    // Parameters set, then read back.
    ai_enc_class_params cp;
    cp.model_name = "face_detector";
    cp.model_index = 1;
    ai_enc_bg_params bg;
    bg.send_bg_duration_seconds = 120;
    bg.send_bg_each_minute = 3;
    bg.bg_quality = 60;
    bg.bg_mode = 2;
    bg.bg_frame_rate = 5;
    bg.bg_bitrate = 900;
    ai_enc_fg_params fg;
    fg.fg_quality = 45;
    fg.fg_frame_rate = 25;
    fg.fg_bitrate = 2500;
    ai_enc_general_params gen;
    gen.track_fps = 1;
    gen.enable_gutter_buffer = 1;
    gen.gutter_buffer_bitrate = 400;
    gen.gutter_buffer_delay = 700;
    // Mux 4 and every parameter group are sent, then read back field by field.
    EXPECT_EQ(client->set_ai_encode_params(4, cp, bg, fg, gen), 0);
    ai_enc_board_params got;
    ASSERT_TRUE(client->get_ai_encode_params(&got));
    EXPECT_EQ(got.mux, 4);
    EXPECT_EQ(got.class_par.model_name, "face_detector");
    EXPECT_EQ(got.bg_par.send_bg_duration_seconds, 120);
    EXPECT_EQ(got.bg_par.bg_mode, 2);
    EXPECT_EQ(got.bg_par.bg_bitrate, 900u);
    EXPECT_EQ(got.fg_par.fg_frame_rate, 25);
    EXPECT_EQ(got.fg_par.fg_bitrate, 2500u);
    EXPECT_EQ(got.gen_par.track_fps, 1);
    EXPECT_EQ(got.gen_par.gutter_buffer_delay, 700u);

    // Stills: a 511-byte path goes, a 512-byte one is refused unsent.
    const size_t before = board->received_count();
    EXPECT_EQ(client->save_still(1, QString(511, 'p'), 100), 0);
    EXPECT_EQ(board->state().stills.path, std::string(511, 'p'));
    EXPECT_EQ(board->state().stills.frames, 100u);
    EXPECT_NE(client->save_still(1, QString(512, 'p'), 100), 0);
    EXPECT_EQ(board->received_count(), before + 1);

    // Two regions, first and last, their polygons, then the update.
    std::vector<ai_enc_region_t> regions(2);
    regions[0].region_id = 11;
    regions[0].classes = {{1, 50, 60}};
    regions[1].region_id = 12;
    regions[1].classes = {{2, 70, 80}, {3, 20, 30}};
    std::vector<ai_enc_polygon_t> polygons(2);
    polygons[0] = {1, 11, {{0, 0}, {10, 0}, {5, 8}, {0, 0}}};
    polygons[1] = {2, 12, {{20, 20}, {40, 20}, {30, 35}, {20, 20}}};
    EXPECT_EQ(client->setRegDefToStream(regions), 0);
    EXPECT_EQ(client->setPlygonsToStream(polygons), 0);
    EXPECT_EQ(client->updateRegAndPolDefToStream(5, 1), 0);
    const board_sim::State s = board->state();
    ASSERT_EQ(s.regions.size(), 2u);
    EXPECT_TRUE(s.regions[0].first);
    EXPECT_FALSE(s.regions[0].last);
    EXPECT_TRUE(s.regions[1].last);
    ASSERT_EQ(s.polygons.size(), 2u);
    EXPECT_EQ(s.polygons[1].points.size(), 4u);
    EXPECT_EQ(s.region_mode[5], 1);
    EXPECT_EQ(client->start_stop_debug(6, 1), 0);
    EXPECT_EQ(board->state().debug[6], 1);
    // Everything the client sent was well formed.
    for (const board_sim::Received &r : board->received())
        EXPECT_EQ(r.verdict, board_sim::Verdict::Ok) << board_sim::code_name(r.code);

    EXPECT_TRUE(client->board_reachable(ip_of("127.0.0.1")));
}

// Each fault of the board's answer to a start command, and the client's result.
TEST_F(BoardClient, FaultyAnswersAreTakenOrRefused) {
    using board_sim::FaultKind;
    // Each case names a fault of the board's answer to a start command and whether the client is
    // expected to succeed.
    struct Case {
        const char *what;
        board_sim::Fault fault;
        bool acknowledged;
    };
    // The cases read "then the right one" or "then the answer" expect the client to skip the bad
    // datagram and take the answer that follows. A 1.5 s late answer still falls within the
    // client's wait. Refused and bad-checksum answers make the call fail.
    const Case cases[] = {
        {"a wrong acknowledgement, then the right one", {FaultKind::WrongId, 0, 0, 1, true}, true},
        {"random bytes, then the answer", {FaultKind::Random, 0, 0, 1, true}, true},
        {"bad sync, then the answer", {FaultKind::BadSync, 0, 0, 1, true}, true},
        {"late by 1.5 s", {FaultKind::Late, 1500, 0, 1, false}, true},
        {"from another port of the board", {FaultKind::Foreign, 0, 0, 1, false}, true},
        {"refused", {FaultKind::Refuse, 0, 0, 1, false}, false},
        {"bad checksum", {FaultKind::BadChecksum, 0, 0, 1, false}, false},
    };
    for (const Case &c : cases) {
        // Each fault is cleared after its case, so the next case starts from a clean board.
        board->set_fault(board_sim::kStartStop, c.fault);
        const int r = client->start_stop_stream(1, 1);
        EXPECT_EQ(r == 0, c.acknowledged) << c.what << ": " << r;
        board->clear_faults();
    }
    // An answer from another address is not the board's: ignored, the board's own is taken.
    board_sim::Config c;
    c.foreign_address = "127.0.0.9";
    start(c);
    board->set_fault(board_sim::kStartStop, {FaultKind::Foreign, 0, 0, 1, true});
    EXPECT_EQ(client->start_stop_stream(1, 1), 0);
    // A late answer left over is drained before the next command: never taken for it.
    board->set_fault(board_sim::kStreamState, {FaultKind::Late, 6000, 0, 1, false});
    board->edit_state([](board_sim::State &s) { s.muxes[0] = 1; });
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(client->get_streaming_state(0), 4) << "no answer within its wait";
    board->clear_faults();
    // The stale answer reporting mux 0 as streaming arrives during this sleep; the next call must
    // return the board's new 0, not that stale value.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // the late answer arrives
    board->edit_state([](board_sim::State &s) { s.muxes[0] = 0; });
    EXPECT_EQ(client->get_streaming_state(0), 0) << "the stale 'streaming' answer was dropped";
}

TEST_F(BoardClient, ListsEndAtSilenceAndAtTheCap) {
    board_sim::Config c;
    // With Silence the board stays silent after the last model instead of refusing, and the list
    // still ends at two.
    c.state.list_end = board_sim::ListEnd::Silence;
    start(c);
    EXPECT_EQ(client->get_model_list().size(), 2);
    // An endless board keeps answering; the client stops after indexes 0 to 255.
    board->set_fault(board_sim::kModelName, {board_sim::FaultKind::Endless, 0, 0, -1, false});
    EXPECT_EQ(client->get_model_list().size(), 256) << "indexes 0-255: a one-byte field";
}

TEST(BoardClientAlone, NoBoardGivesMinusOneOnce) {
    board_net_t net;
    // Nothing answers on port 9, so the call returns 4 after its full wait, checked to lie between
    // 4.5 and 9 s.
    net.cmd_port = 9; // nothing answers there
    net.discovery_port = 0;
    Ai_encoder_api client(net);
    ASSERT_EQ(client.init_sys(), 0);
    ASSERT_TRUE(client.setBoard_ip(ip_of("127.0.0.1")));
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(client.get_streaming_state(0), 4);
    const qint64 ms = t.elapsed();
    EXPECT_GE(ms, 4500);
    EXPECT_LE(ms, 9000);
}

TEST(BoardDiscovery, FindsTwoBoardsAndAgesOneOut) {
    board_net_t net;
    net.discovery_port = 0;
    // Port 0 lets the system choose the discovery port, which the boards learn from
    // discovery.port(). Each board announces every 100 ms, and one that stays silent past the 600
    // ms maximum age is dropped.
    net.discovery_ageing_start_ms = 200;
    net.discovery_max_age_ms = 600;
    Board_discovery discovery(net);
    ASSERT_TRUE(discovery.start());
    std::vector<std::unique_ptr<board_sim::Board>> boards;
    for (const char *addr : {"127.0.0.2", "127.0.0.3"}) {
        board_sim::Config c;
        c.address = addr;
        c.discovery_port = discovery.port();
        c.announce_ms = 100;
        boards.push_back(std::make_unique<board_sim::Board>(c));
        ASSERT_TRUE(boards.back()->start()) << boards.back()->error();
    }
    // In the order heard: either board may be heard first.
    auto listed = [&] {
        std::vector<unsigned> b = discovery.boards();
        std::sort(b.begin(), b.end());
        return b;
    };
    const unsigned two = ip_of("127.0.0.2"), three = ip_of("127.0.0.3");
    // Polls up to 100 times, 50 ms apart, about 5 s in all, comparing the sorted list with want.
    auto wait_for = [&](const std::vector<unsigned> &want) {
        for (int i = 0; i < 100; i++) {
            if (listed() == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    EXPECT_TRUE(wait_for({two, three}));
    boards[1]->set_announcing(false);
    EXPECT_TRUE(wait_for({two})) << "the silent board ages out";
    discovery.stop();
}

} // namespace

namespace {

// The real ports (3100 commands, 30003 announcements, 80 reachability) and times, which only a
// private network namespace may use: two boards found, driven and reached.
TEST(BoardDefaultPorts, FoundDrivenAndReached) {
    Board_discovery discovery; // 30003, ageing as in the field
    ASSERT_TRUE(discovery.start());
    std::vector<std::unique_ptr<board_sim::Board>> boards;
    for (const char *addr : {"127.0.0.2", "127.0.0.3"}) {
        board_sim::Config c;
        c.address = addr;
        c.default_ports = true;
        c.announce_ms = 100;
        boards.push_back(std::make_unique<board_sim::Board>(c));
        ASSERT_TRUE(boards.back()->start()) << boards.back()->error();
    }
    const unsigned two = ip_of("127.0.0.2"), three = ip_of("127.0.0.3");
    bool found = false;
    // Polls up to 100 times, 50 ms apart, until both boards are heard in any order.
    for (int i = 0; i < 100 && !found; i++) {
        std::vector<unsigned> b = discovery.boards();
        std::sort(b.begin(), b.end());
        found = b == std::vector<unsigned>{two, three};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(found);
    Ai_encoder_api client; // 3100 and 80
    ASSERT_EQ(client.init_sys(), 0);
    ASSERT_TRUE(client.setBoard_ip(three));
    EXPECT_EQ(client.start_stop_stream(7, 1), 0);
    EXPECT_EQ(boards[1]->state().muxes[7] & 1, 1);
    EXPECT_EQ(boards[0]->state().muxes[7] & 1, 0);
    EXPECT_TRUE(client.board_reachable(three));
    discovery.stop();
}

} // namespace
