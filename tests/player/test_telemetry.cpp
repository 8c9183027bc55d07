// The telemetry window offscreen, reading Local Sets made by the tools' encoder from the engine
// table double's data slot, with fixed clocks: the table, status and ages a unit gives, the
// units that are not to be trusted, a unit that stops changing, the log line, and polling on
// and off.
#include "debug_capture.h"
#include "engine_double.h"
#include "klv_encode.h"
#include "offscreen_app.h"
#include "telemetry.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLoggingCategory>
#include <QTableWidget>
#include <QTimer>

#include <string.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

static void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::EngineDouble;

constexpr quorvex_handle_t kHandle = 0x7e;

// --- units ---

constexpr uint64_t kStampUs = 1797163200123456ull; // 2026-12-13 12:00:00.123456 UTC
constexpr double kLat = 12.345678;

// Time stamp, text with a space and '=', a number, an unknown tag, a number at the top of its
// range, an "out of range" marker, a one-byte number; then the checksum.
Bytes sample(double lat = kLat, klv_encode::Options opts = {}) {
    using klv_encode::Item;
    return klv_encode::encode_set({Item::time(kStampUs), Item::str(3, "M 1=A"), Item::num(13, lat),
                                   Item::bytes(99, {0x0a, 0x1b}), Item::num(15, 19000),
                                   Item::out_of_range(23), Item::num(65, 19)},
                                  opts);
}

klv_encode::Options no_checksum() {
    klv_encode::Options o;
    o.checksum = false;
    return o;
}

klv_encode::Options wrong_checksum() {
    klv_encode::Options o;
    o.checksum_xor = 0x5a5a;
    return o;
}

// The checksum item's value as the table shows it.
QString checksum_text(const Bytes &unit) {
    return QString::asprintf("0x%02x%02x", unit[unit.size() - 2], unit.back());
}

// --- the engine's data slot ---

struct Script {
    Bytes unit; // empty: no unit
    uint64_t arrived_ms = 0;
    int reads = 0;
    quorvex_handle_t handle = 0;
};
Script script;

int scripted_read(quorvex_handle_t h, char *p_data, uint64_t *pc_time) {
    script.reads++;
    script.handle = h;
    if (script.unit.empty())
        return 0;
    memcpy(p_data, script.unit.data(), script.unit.size());
    *pc_time = script.arrived_ms;
    return (int)script.unit.size();
}

class TelemetryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        script = Script();
        script.arrived_ms = 5000;
        engine.table.Quorvex_read_data = scripted_read;
        w = std::make_unique<telemetry>();
        w->set_clocks([this] { return utc_now; }, [this] { return arrival_now; });
    }
    // Shows `unit` with the clocks 400 ms after it arrived and 350 ms after its stamp.
    void show(const Bytes &unit) {
        script.unit = unit;
        utc_now = (int64_t)kStampUs + 350000;
        arrival_now = 5400;
        if (w->polling())
            w->poll();
        else
            w->start(&engine.table, kHandle);
    }
    QString label(const char *name) const {
        QLabel *l = w->findChild<QLabel *>(name);
        EXPECT_NE(l, nullptr) << name;
        return l ? l->text() : QString("(no label)");
    }
    bool status_red() const {
        return w->findChild<QLabel *>("status_lbl")->palette().color(QPalette::WindowText) ==
               QColor(Qt::red);
    }
    QTableWidget *table() const { return w->findChild<QTableWidget *>("values"); }
    std::vector<QStringList> rows() const {
        std::vector<QStringList> out;
        for (int r = 0; r < table()->rowCount(); r++) {
            QStringList row;
            for (int c = 0; c < table()->columnCount(); c++)
                row << (table()->item(r, c) ? table()->item(r, c)->text() : "(none)");
            out.push_back(row);
        }
        return out;
    }

    EngineDouble engine;
    std::unique_ptr<telemetry> w;
    int64_t utc_now = 0;
    uint32_t arrival_now = 0;
};

TEST_F(TelemetryTest, AValidUnitFillsTheTableInItsOrderWithStatusAndAges) {
    EXPECT_EQ(w->windowTitle(), "Telemetry");
    EXPECT_EQ(label("status_lbl"), "No telemetry");
    EXPECT_TRUE(label("ages_note")
                    .contains("Video age: now minus the unit's time stamp; latency from the camera "
                              "when both clocks "
                              "agree"));

    const Bytes unit = sample();
    show(unit);
    EXPECT_EQ(script.handle, kHandle);
    const std::vector<QStringList> expected = {
        {"Precision Time Stamp", "2026-12-13 12:00:00.123456", ""},
        {"Mission ID", "M 1=A", ""},
        {"Sensor Latitude", "12.345678", "deg"},
        {"Tag 99", "0a 1b", ""},
        {"Sensor True Altitude", "19000.0", "m"},
        {"Frame Center Latitude", "out of range", ""},
        {"UAS Datalink LS Version", "19", ""},
        {"Checksum", checksum_text(unit), ""},
    };
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(label("status_lbl"), "Valid");
    EXPECT_FALSE(status_red());
    EXPECT_EQ(label("unit_age_lbl"), "0.4 s");
    EXPECT_EQ(label("video_age_lbl"), "0.35 s");

    // Camera clock ahead of ours; the engine's millisecond count wrapped since the arrival.
    script.arrived_ms = 0xFFFFFF00u;
    arrival_now = 0x100;
    utc_now = (int64_t)kStampUs - 1250000;
    w->poll();
    EXPECT_EQ(label("unit_age_lbl"), "0.5 s");
    EXPECT_EQ(label("video_age_lbl"), "-1.25 s");
}

// Each unit comes after a valid one, which it must replace in full.
TEST_F(TelemetryTest, UnitsNotToBeTrustedShowRedWithoutVideoAge) {
    Bytes other_key = sample();
    other_key[4] = 0x03;
    const Bytes valid = sample();
    const struct {
        const char *name;
        Bytes unit;
        const char *status;
        size_t rows;
        const char *unit_age;
    } cases[] = {
        {"wrong checksum", sample(kLat, wrong_checksum()), "Checksum wrong: values not trusted", 8,
         "0.4 s"},
        {"no checksum", sample(kLat, no_checksum()), "No checksum: values not trusted", 7, "0.4 s"},
        {"truncated", Bytes(valid.begin(), valid.end() - 3), "Truncated unit", 7, "0.4 s"},
        {"another key", other_key, "No telemetry", 0, "0.4 s"},
        {"no unit", {}, "No telemetry", 0, "--"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        show(valid);
        ASSERT_EQ(label("status_lbl"), "Valid");
        show(c.unit);
        EXPECT_EQ(label("status_lbl"), c.status);
        EXPECT_TRUE(status_red());
        EXPECT_EQ(rows().size(), c.rows);
        EXPECT_EQ(label("unit_age_lbl"), c.unit_age);
        EXPECT_EQ(label("video_age_lbl"), "--");
        if (c.rows) {
            EXPECT_EQ(rows()[2], QStringList({"Sensor Latitude", "12.345678", "deg"}));
        }
    }
}

TEST_F(TelemetryTest, AnUnchangedUnitOnlyMovesTheAges) {
    show(sample());
    table()->item(2, 1)->setText("kept");
    arrival_now += 1000;
    utc_now += 1000000;
    w->poll();
    EXPECT_EQ(label("unit_age_lbl"), "1.4 s");
    EXPECT_EQ(label("video_age_lbl"), "1.35 s");
    EXPECT_EQ(table()->item(2, 1)->text(), "kept"); // the table was left alone

    show(sample(kLat + 0.041910));
    EXPECT_EQ(table()->item(2, 1)->text(), "12.387588");
    EXPECT_EQ(label("unit_age_lbl"), "0.4 s");
}

// The line's tokens as key and value, in order.
std::vector<std::pair<QString, QString>> tokens(const QString &line) {
    std::vector<std::pair<QString, QString>> out;
    const QStringList words = line.split(' ');
    for (int i = 1; i < words.size(); i++) {
        const int eq = words[i].indexOf('=');
        out.emplace_back(words[i].left(eq), eq < 0 ? "(no =)" : words[i].mid(eq + 1));
    }
    return out;
}

TEST_F(TelemetryTest, EachPollWithAUnitLogsStatusValuesAndAges) {
    QLoggingCategory::setFilterRules("quorvex.telemetry.debug=true");
    DebugCapture capture;
    const Bytes unit = sample();
    show(unit);
    show(Bytes{});
    show(sample(kLat, wrong_checksum()));
    QLoggingCategory::setFilterRules("");

    const QStringList lines = DebugCapture::lines();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString(); // none without a unit
    ASSERT_TRUE(lines[0].startsWith("telemetry ")) << lines[0].toStdString();
    auto t = tokens(lines[0]);
    ASSERT_EQ(t.size(), 11u) << lines[0].toStdString();
    // The latitude with the digits its 32-bit integer holds: the step's nearest multiple.
    const double step = klv_encode::resolution(13);
    EXPECT_EQ(t[3].first, "sensor_lat");
    EXPECT_NEAR(t[3].second.toDouble(), std::round(kLat / step) * step, 1e-9)
        << t[3].second.toStdString();
    t[3].second = "(checked)";
    const std::vector<std::pair<QString, QString>> expected = {
        {"status", "ok"},
        {"precision_time_us", "1797163200123456"},
        {"mission_id", "M%201%3DA"},
        {"sensor_lat", "(checked)"},
        {"tag99", "0x0a1b"},
        {"sensor_alt", "19000"},
        {"frame_center_lat", "out_of_range"},
        {"version", "19"},
        {"checksum", checksum_text(unit)},
        {"unit_age_ms", "400"},
        {"video_age_ms", "350"},
    };
    EXPECT_EQ(t, expected);

    t = tokens(lines[1]);
    ASSERT_EQ(t.size(), 11u) << lines[1].toStdString();
    EXPECT_EQ(t.front(), std::make_pair(QString("status"), QString("bad_checksum")));
    EXPECT_EQ(t.back(), std::make_pair(QString("video_age_ms"), QString("none")));
}

TEST_F(TelemetryTest, PollingRunsFromStartUntilStopCloseOrEscape) {
    script.unit = sample();
    w->poll(); // not started: nothing is read
    EXPECT_EQ(script.reads, 0);
    w->stop(); // stopping before any start is harmless

    w->start(&engine.table, kHandle); // reads at once, then once a second
    EXPECT_EQ(script.reads, 1);
    EXPECT_TRUE(w->polling());
    const QList<QTimer *> timers = w->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(timers.size(), 1);
    EXPECT_EQ(timers[0]->interval(), 1000);
    QElapsedTimer waited;
    waited.start();
    QTimer limit; // wakes the wait below at the latest
    limit.setSingleShot(true);
    limit.start(5000);
    while (script.reads < 2 && limit.isActive())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(script.reads, 2);
    EXPECT_GE(waited.elapsed(), 900);

    w->stop();
    w->stop();
    EXPECT_FALSE(w->polling());
    w->poll();
    EXPECT_EQ(script.reads, 2);
    EXPECT_EQ(label("status_lbl"), "Valid"); // what was shown stays

    // Without a data slot or handle there is nothing to read.
    quorvex_t empty = {};
    w->start(&empty, kHandle);
    EXPECT_EQ(label("status_lbl"), "No telemetry");
    w->start(&engine.table, 0);
    EXPECT_EQ(script.reads, 2);

    w->start(&engine.table, kHandle);
    w->show();
    w->close();
    EXPECT_FALSE(w->polling());
    w->start(&engine.table, kHandle);
    w->show();
    w->reject(); // Escape
    EXPECT_FALSE(w->polling());

    w->start(&engine.table, kHandle);
    w.reset(); // deleted while polling
    QApplication::processEvents();
    EXPECT_EQ(script.reads, 5);
}

} // namespace
