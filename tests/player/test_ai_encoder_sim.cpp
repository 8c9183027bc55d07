// The AI encoder dialog and its region editor driving the board simulator through every
// command, as an operator would: connect, read the settings and classes, save, start the
// stream, a still, debug, and regions uploaded from a loaded definition.
#include "board_test_util.h"
#include "ai_encoder.h"
#include "areas_of_interest.h"
#include "board_sim.h"
#include "custom_label.h"
#include "engine_double.h"
#include "jsncfg.h"
#include "offscreen_app.h"
#include "region_store.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>
#include <set>

namespace {

using boardtest::press;

bool wait_until(const std::function<bool()> &pred, int ms = 8000) {
    return boardtest::wait_until(pred, ms);
}

template <class T> T *child(QObject *parent, const char *name) {
    T *w = parent->findChild<T *>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

std::set<int> codes_received(const board_sim::Board &board) {
    std::set<int> codes;
    for (const board_sim::Received &r : board.received())
        if (r.verdict == board_sim::Verdict::Ok && !r.refused)
            codes.insert(r.code);
    return codes;
}

TEST(AiEncoderOnTheSimulator, EveryCommandFromTheDialogAndTheEditor) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    Config cfg;
    m_mpCfg = &cfg;
    qvtest::EngineDouble engine;
    engine.install(7);

    board_sim::Board board;
    ASSERT_TRUE(board.start()) << board.error();
    board_net_t net;
    net.cmd_port = board.ports().udp;
    net.tcp_port = board.ports().tcp;
    net.discovery_port = 0;
    auto dlg = std::make_unique<Ai_Encoder>(nullptr, net);
    dlg->setStatusPollInterval(100);
    child<QLineEdit>(dlg.get(), "selected_ip")->setText("127.0.0.1");
    child<QPushButton>(dlg.get(), "save_ipButton")->click();
    // The board's model has five classes.
    ASSERT_TRUE(wait_until([&] { return dlg->classLabels().size() == 5; }));

    // A class edited, then Save: parameters and the class go to the board.
    Custom_label *car = dlg->classLabels()[1];
    press(car->confidenceLabel());
    child<QSlider>(dlg.get(), "graph_slider")->setValue(90);
    child<QDialogButtonBox>(dlg.get(), "save")->button(QDialogButtonBox::Save)->click();
    ASSERT_TRUE(wait_until([&] { return codes_received(board).count(board_sim::kSetClass); }));
    EXPECT_EQ(board.state().models[0].classes[1].confidence, 9);

    // The stream started, then a still and debug while it runs.
    child<QPushButton>(dlg.get(), "start_stream")->click();
    ASSERT_TRUE(wait_until([&] {
        const board_sim::State s = board.state();
        return std::any_of(s.muxes.begin(), s.muxes.end(), [](uint8_t m) { return m & 1; });
    }));
    auto *stream = child<QPushButton>(dlg.get(), "start_stream");
    ASSERT_TRUE(wait_until([&] { return stream->text() == "stop stream"; }));
    child<QPushButton>(dlg.get(), "save_stills")->click();
    ASSERT_TRUE(wait_until([&] { return board.state().stills.saves == 1; }));
    child<QPushButton>(dlg.get(), "debug")->click();
    ASSERT_TRUE(wait_until([&] { return codes_received(board).count(board_sim::kDebug); }));

    // Regions: a definition loaded into the editor goes to the board.
    child<QPushButton>(dlg.get(), "edit_regions")->click();
    areas_of_interest *editor = dlg->regionEditor();
    ASSERT_NE(editor, nullptr);
    QImage still(320, 240, QImage::Format_RGB32);
    still.fill(Qt::darkGray);
    ASSERT_TRUE(still.save(home.path() + "/still.png"));
    std::vector<region_rec_t> regions(2);
    regions[0].id = 1;
    regions[0].name = "gate";
    regions[0].color = "#ff0000";
    regions[0].classes = {{1, 50, 60}};
    regions[0].polygons = {{1, 1, "left", {{10, 10}, {100, 10}, {50, 80}, {10, 10}}}};
    regions[1].id = 2;
    regions[1].name = "yard";
    regions[1].color = "#00ff00";
    regions[1].classes = {{2, 70, 80}};
    regions[1].polygons = {{2, 2, "right", {{150, 10}, {300, 10}, {200, 200}, {150, 10}}}};
    QFile def(home.path() + "/regions.json");
    ASSERT_TRUE(def.open(QIODevice::WriteOnly));
    def.write(write_region_definitions(regions));
    def.close();
    ASSERT_TRUE(editor->loadImage(home.path() + "/still.png"));
    ASSERT_TRUE(editor->loadDefinition(home.path() + "/regions.json"));
    child<QPushButton>(editor, "setToStreamButton")->click();
    ASSERT_TRUE(wait_until([&] { return board.state().updates == 1; }));
    const board_sim::State s = board.state();
    ASSERT_EQ(s.regions.size(), 2u);
    EXPECT_TRUE(s.regions[0].first);
    EXPECT_TRUE(s.regions[1].last);
    EXPECT_EQ(s.polygons.size(), 2u);

    // Every command of the board, each well formed.
    const std::set<int> want = {
        board_sim::kStreamState, board_sim::kStartStop,     board_sim::kModelName,
        board_sim::kGetParams,   board_sim::kSetParams,     board_sim::kGetClass,
        board_sim::kSetClass,    board_sim::kSaveStills,    board_sim::kSetRegion,
        board_sim::kSetPolygon,  board_sim::kUpdateRegions, board_sim::kDebug};
    EXPECT_EQ(codes_received(board), want);
    for (const board_sim::Received &r : board.received())
        EXPECT_EQ(r.verdict, board_sim::Verdict::Ok) << board_sim::code_name(r.code);
    // The engine was given the stills settings once the board had accepted the still.
    ASSERT_FALSE(engine.stills.empty());
    EXPECT_EQ(engine.stills.back().mode, 1);
    dlg.reset();
    EXPECT_EQ(engine.stills.back().callback, nullptr) << "cleared when the dialog goes";
    m_mpCfg = nullptr;
}

} // namespace
