// Region definition files: what is written and read back, names and the directory, and what a
// damaged or hostile file gives.
#include "region_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <ostream>

// gtest finds this overload when it prints a QString, so a failing comparison shows the text in
// quotes instead of the object's raw bytes.
static void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A region with two classes and one closed triangle. The round trip test relies on its ids and its
// closing point.
region_rec_t triangle_region() {
    region_rec_t r;
    r.id = 7;
    r.name = "gate";
    r.color = "#ff8000";
    // The second number of each entry is the quality; the round trip checks the 100 of the second
    // class.
    r.classes = {{2, 55, 70}, {5, 100, 10}};
    region_polygon_rec_t p;
    p.polygon_id = 3;
    // The polygon's region_id of 1 differs from the region's id of 7. Written and read back, it
    // must come out as 7.
    p.region_id = 1; // stale: the region's id changed on its last edit
    p.name = "left";
    // The last point repeats the first, so the triangle is closed. The x of 10.5 checks that
    // fractional coordinates survive the text form.
    p.points = {QPointF(10.5, 20), QPointF(100, 20), QPointF(50, 80), QPointF(10.5, 20)};
    r.polygons = {p};
    return r;
}

TEST(RegionStore, RoundTripKeepsRegionsClassesAndClosedPolygons) {
    const QByteArray text = write_region_definitions({triangle_region()});
    const QJsonObject root = QJsonDocument::fromJson(text).object();
    const QJsonObject region = root.value("regions").toArray()[0].toObject();
    EXPECT_EQ(region.value("color").toString(), "#ff8000");
    const QJsonObject polygon = region.value("polygons").toArray()[0].toObject();
    EXPECT_EQ(polygon.value("region_id").toInt(), 7) << "the holding region's id";
    // All four points are written, the repeated closing point included. None is dropped as a
    // duplicate.
    EXPECT_EQ(polygon.value("points").toArray().size(), 4) << "the triangle, closed";
    EXPECT_TRUE(text.contains("\n    ")) << "indented";

    std::vector<region_rec_t> back;
    QStringList log;
    // Every point lies inside the 200x100 frame, so none is rejected as outside.
    ASSERT_TRUE(read_region_definitions(text, QSize(200, 100), &back, &log))
        << log.join("\n").toStdString();
    // A sound file leaves nothing in the log.
    EXPECT_TRUE(log.isEmpty()) << log.join("\n").toStdString();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, 7);
    EXPECT_EQ(back[0].name, "gate");
    ASSERT_EQ(back[0].classes.size(), 2u);
    EXPECT_EQ(back[0].classes[1].quality, 100);
    ASSERT_EQ(back[0].polygons.size(), 1u);
    EXPECT_EQ(back[0].polygons[0].points, triangle_region().polygons[0].points);
    EXPECT_EQ(back[0].polygons[0].region_id, 7);
    EXPECT_EQ(back[0].polygons[0].name, "left");
}

TEST(RegionStore, NamesAndTheirCleaning) {
    const QDateTime t(QDate(2024, 3, 7), QTime(14, 5, 9));
    // Day, month and year, then hours and minutes: 7 March 2024 at 14:05:09 gives
    // "D07032024_T1405", and the seconds are dropped.
    EXPECT_EQ(default_definition_name(t), "D07032024_T1405");
    EXPECT_EQ(retry_definition_name(t), "07032024_1405");
    // Each character other than a letter, digit, '-' or '_' becomes '_'. So "../x" turns into
    // "___x", which cannot reach a parent directory.
    EXPECT_EQ(clean_definition_name("front gate/1"), "front_gate_1");
    EXPECT_EQ(clean_definition_name("a-b_C9"), "a-b_C9");
    EXPECT_EQ(clean_definition_name("../x"), "___x");
    EXPECT_TRUE(regions_directory().endsWith("/AiEnc_regions"));
}

// Each damaged file: what is kept of it.
TEST(RegionStore, DamagedFilesKeepWhatIsSound) {
    struct Case {
        const char *what;
        const char *json;
        bool ok;
        // regions counts every region kept. classes and polygons count those of the first region,
        // and points counts those of its first polygon.
        int regions, classes, polygons, points; // of the first region and its first polygon
    };
    // ok is false only when the whole document is unusable. Faults inside a region drop just that
    // part: a region with a bad id, a repeated class index, a point that is not two numbers, an
    // empty polygon, or a point outside the frame. For example, 1e300, x of -1 and y of 101 leave
    // 3 of 6 points.
    const Case cases[] = {
        {"not JSON", "regions: none", false, 0, 0, 0, 0},
        {"not an object", "[1, 2]", false, 0, 0, 0, 0},
        {"regions not an array", R"({"regions": 5})", false, 0, 0, 0, 0},
        {"a region of the wrong type, one sound",
         R"({"regions": ["x", {"id": 1, "name": "a", "color": "#000000"}]})", true, 1, 0, 0, 0},
        {"id not a number", R"({"regions": [{"id": "1"}]})", true, 0, 0, 0, 0},
        {"id not whole", R"({"regions": [{"id": 1.5}]})", true, 0, 0, 0, 0},
        {"duplicate class dropped, bad class skipped",
         R"({"regions": [{"id": 1, "classes": [{"index": 2, "quality": 50, "confidence": 50},
            {"index": 2, "quality": 90, "confidence": 90}, {"index": "3"}]}]})",
         true, 1, 1, 0, 0},
        {"three-number points and empty polygons",
         R"({"regions": [{"id": 1, "polygons": [{"polygon_id": 1, "name": "p",
            "points": [[1, 2, 3], [1, 1], [2, 2], [3, 1], [1, 1]]},
            {"polygon_id": 2, "name": "q", "points": []}]}]})",
         true, 1, 0, 1, 4},
        {"huge and outside points",
         R"({"regions": [{"id": 1, "polygons": [{"polygon_id": 1, "name": "p",
            "points": [[1e300, 2], [-1, 5], [5, 101], [1, 1], [2, 2], [3, 1]]}]}]})",
         true, 1, 0, 1, 3},
        {"points not numbers",
         R"({"regions": [{"id": 1, "polygons": [{"polygon_id": 1, "name": "p",
            "points": [["1", "2"], null, {"x": 1}]}]}]})",
         true, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<region_rec_t> out;
        QStringList log;
        EXPECT_EQ(read_region_definitions(c.json, QSize(200, 100), &out, &log), c.ok) << c.what;
        ASSERT_EQ((int)out.size(), c.regions) << c.what;
        // With no region left, there are no classes or polygons to count.
        if (out.empty()) {
            continue;
        }
        EXPECT_EQ((int)out[0].classes.size(), c.classes) << c.what;
        ASSERT_EQ((int)out[0].polygons.size(), c.polygons) << c.what;
        if (c.polygons) {
            EXPECT_EQ((int)out[0].polygons[0].points.size(), c.points) << c.what;
        }
    }
    // Quality and confidence out of range are clamped.
    std::vector<region_rec_t> out;
    QStringList log;
    ASSERT_TRUE(read_region_definitions(
        R"({"regions": [{"id": 1, "classes": [{"index": 0, "quality": 500, "confidence": -3}]}]})",
        QSize(), &out, &log));
    ASSERT_EQ(out[0].classes.size(), 1u);
    // The clamp range is 10 to 100: 500 becomes 100 and -3 becomes 10.
    EXPECT_EQ(out[0].classes[0].quality, 100);
    EXPECT_EQ(out[0].classes[0].confidence, 10);
}

TEST(RegionStore, SavingWritesTheFileAndTheImageButNeedsAnImage) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.path() + "/AiEnc_regions";
    QString error;
    // An empty image path fails before anything is written. Not even the directory is created.
    EXPECT_FALSE(save_region_definitions(dir, "none", "", {triangle_region()}, &error));
    EXPECT_FALSE(QDir(dir).exists()) << "nothing written without an image";
    QImage img(200, 100, QImage::Format_RGB32);
    img.fill(Qt::blue);
    const QString image = tmp.path() + "/still.png";
    ASSERT_TRUE(img.save(image));
    ASSERT_TRUE(save_region_definitions(dir, "front_gate_1", image, {triangle_region()}, &error))
        << error.toStdString();
    EXPECT_TRUE(definition_exists(dir, "front_gate_1"));
    EXPECT_FALSE(definition_exists(dir, "other"));
    // The still is stored as <name>.png beside the JSON file, at its own size.
    EXPECT_EQ(QImage(dir + "/front_gate_1.png").size(), QSize(200, 100));
    QFile f(dir + "/front_gate_1.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<region_rec_t> back;
    QStringList log;
    EXPECT_TRUE(read_region_definitions(f.readAll(), QSize(200, 100), &back, &log));
    EXPECT_EQ(back.size(), 1u);
    // An unwritable directory fails with a reason.
    EXPECT_FALSE(save_region_definitions(image + "/sub", "x", image, {}, &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
