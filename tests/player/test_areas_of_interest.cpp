// The areas-of-interest editor driven offscreen with real clicks on the view and keys: drawing
// polygons (Enter with too few points, one pending completion, a region deleted while drawing),
// the region dialog's checks, saving and loading definitions in a private data directory with
// a fixed clock, and the uploads to a scripted board on loopback UDP.
#include "areas_of_interest.h"
#include "offscreen_app.h"
#include "region_dialog.h"
#include "region_store.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsPathItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTableWidget>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Answers every prompt from the test's script and records what was shown.
struct ScriptedPrompts : region_prompts {
    std::deque<std::optional<QString>> texts; // nullopt: cancelled
    QColor color = QColor("#12ab34");
    bool yes = true;
    QString image;
    QStringList shown; // "title|text" of each message box
    QStringList asked; // "title|label" of each text prompt

    void warning(QWidget *, const QString &t, const QString &s) override { shown << t + "|" + s; }
    void information(QWidget *, const QString &t, const QString &s) override {
        shown << t + "|" + s;
    }
    void critical(QWidget *, const QString &t, const QString &s) override { shown << t + "|" + s; }
    bool question(QWidget *, const QString &t, const QString &s) override {
        shown << t + "|" + s;
        return yes;
    }
    bool get_text(QWidget *, const QString &t, const QString &l, QString *out) override {
        asked << t + "|" + l;
        if (texts.empty())
            throw std::runtime_error("unexpected prompt " + (t + "|" + l).toStdString());
        const std::optional<QString> a = texts.front();
        texts.pop_front();
        *out = a.value_or(QString());
        return a.has_value();
    }
    QString open_image(QWidget *, const QString &, const QString &) override { return image; }
    QColor choose_color(QWidget *, const QColor &) override { return color; }
};

// Clears the edit, then sends one KeyPress per character; the key code is the upper-case code
// point, because Qt's letter key codes are upper case, while the event text carries the character
// as given, so the line edit inserts the original case.
void type_into(QLineEdit &edit, const QString &text) {
    edit.clear();
    for (const QChar c : text) {
        QKeyEvent key(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
        QApplication::sendEvent(&edit, &key);
    }
}

// Polls done() and lets Qt deliver pending events for up to 10 ms per turn, then sleeps 2 ms; it
// returns false once more than timeout_ms has passed, and true as soon as done() holds.
template <typename F> bool spin_until(F done, int timeout_ms) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(timeout_ms))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Three classes with indexes 1 to 3: quality 30 + 10 * i gives 40, 50, 60 and confidence 50 + 10 *
// i gives 60, 70, 80. The tests rely on these values, for example quality 40 for index 1 and a row
// 1 slider at 50.
QList<class_dtat_t> model_classes() {
    QList<class_dtat_t> classes;
    for (uint8_t i = 1; i <= 3; i++) {
        class_dtat_t c;
        c.class_index = i;
        c.qaulity = (uint8_t)(30 + 10 * i);
        c.confidence = (uint8_t)(50 + 10 * i);
        c.class_name = QString("class%1").arg(i);
        classes << c;
    }
    return classes;
}

// The editor with a 200 x 100 image loaded, its data directory private, its clock at 14:05 on
// 7 March 2024.
class EditorTest : public ::testing::Test {
  protected:
    // Pointing XDG_DATA_HOME into the temporary directory keeps everything written under the user
    // data location inside it, and it is all removed with it. The 200 x 100 grey image matches the
    // QSize given to read_region_definitions below.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
        image = home.filePath("view.png");
        QImage img(200, 100, QImage::Format_RGB32);
        img.fill(Qt::gray);
        ASSERT_TRUE(img.save(image));
        prompts = std::make_shared<ScriptedPrompts>();
        make_editor(nullptr);
    }
    // The editor goes first, then deferred deletes are flushed, so objects released with
    // deleteLater die before the next test builds its own.
    void TearDown() override {
        editor.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Any earlier editor is destroyed before the new one is built. The mux lambda captures this,
    // so a later change to mux is read at each call. The fixed clock ends in 14:05:31, yet the
    // saved names carry only 1405. The image is loaded through the scripted open_image answer, so
    // a fresh editor over the same data directory can be made again in mid-test.
    void make_editor(Ai_encoder_api *api) {
        editor.reset();
        editor = std::make_unique<areas_of_interest>(model_classes(), api, [this] { return mux; });
        editor->set_prompts(prompts);
        editor->set_clock([] { return QDateTime(QDate(2024, 3, 7), QTime(14, 5, 31)); });
        editor->resize(1000, 600);
        editor->show();
        prompts->image = image;
        press("Upload Image");
        ASSERT_FALSE(editor->imagePath().isEmpty());
    }

    // Returns the nth button with this text among the editor's children, skipping buttons whose
    // window is a RegionDialog. nth picks a per-region button, so "Add Polygon" with nth 1 belongs
    // to the second region. The counter only advances on a matching button; if none matches, the
    // call throws.
    QPushButton *button(const QString &text, int nth = 0) {
        int seen = 0;
        for (QPushButton *b : editor->findChildren<QPushButton *>())
            if (b->text() == text && !b->window()->inherits("RegionDialog") && seen++ == nth)
                return b;
        throw std::runtime_error("no button " + text.toStdString());
    }
    void press(const QString &text, int nth = 0) { button(text, nth)->click(); }

    // A click on the view at an image pixel.
    void click(QPointF p) {
        QGraphicsView *v = editor->view();
        const QPoint at = v->mapFromScene(p);
        QMouseEvent press(QEvent::MouseButtonPress, at, v->viewport()->mapToGlobal(at),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(v->viewport(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, v->viewport()->mapToGlobal(at),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(v->viewport(), &release);
    }
    // The Return key goes to the view widget itself, not its viewport.
    void enter() {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(editor->view(), &key);
    }

    // Adds a region through its dialog with classes ticked by row.
    RegionDialog *add_region(const QString &name, std::vector<int> rows = {}) {
        // The last visible dialog found is taken as the new one. The colour click is answered with
        // prompts->color, and rows tick the checkbox in column 0. The returned dialog serves the
        // tests as the handle of the region, through polygons() and getId().
        press("Add Region");
        RegionDialog *dlg = nullptr;
        for (RegionDialog *d : editor->findChildren<RegionDialog *>())
            if (d->isVisible())
                dlg = d;
        if (!dlg)
            throw std::runtime_error("no region dialog");
        type_into(*dlg->findChild<QLineEdit *>("nameEdit"), name);
        dlg->findChild<QPushButton *>("colorButton")->click();
        auto *table = dlg->findChild<QTableWidget *>("classTable");
        for (int r : rows)
            static_cast<QCheckBox *>(table->cellWidget(r, 0))->setChecked(true);
        dlg->findChild<QPushButton *>("saveButton")->click();
        return dlg;
    }

    void draw(RegionDialog *, const QString &name, const std::vector<QPointF> &points,
              int region_row = 0) {
        // Queues the polygon name for the prompt that "Add Polygon" raises. region_row chooses
        // whose button is pressed. The points are clicked in order, and Enter then asks for
        // completion.
        prompts->texts.push_back(name);
        press("Add Polygon", region_row);
        for (const QPointF &p : points)
            click(p);
        enter();
    }

    // Counts scene items of one QGraphicsItem type. The tests use it to see that the rectangle
    // dots and the path of an unfinished polygon are gone.
    int items_of(int type) {
        int n = 0;
        for (QGraphicsItem *i : editor->scene()->items())
            n += i->type() == type;
        return n;
    }

    QTemporaryDir home;
    QString image;
    // Value handed to the editor's mux callback; SetAndUnsetToStream changes it to 5 before
    // unsetting.
    int mux = 2;
    std::shared_ptr<ScriptedPrompts> prompts;
    std::unique_ptr<areas_of_interest> editor;
};

// All three points lie inside the 200 x 100 image.
const std::vector<QPointF> kTriangle = {{20, 20}, {150, 30}, {60, 80}};

TEST_F(EditorTest, TriangleSavedWithFourPointsAndLoadedBack) {
    RegionDialog *region = add_region("gate", {0, 2});
    ASSERT_EQ(editor->regions().size(), 1);
    // Setting the id this high lets the last check show that the id counter moved past a loaded
    // id.
    region->setId(100000); // far past the counter
    draw(region, "door", kTriangle);
    EXPECT_FALSE(editor->drawing());
    ASSERT_EQ(region->polygons().size(), 1);
    EXPECT_EQ(items_of(QGraphicsPolygonItem::Type), 1);
    EXPECT_EQ(items_of(QGraphicsRectItem::Type), 0); // the dots are gone
    EXPECT_EQ(items_of(QGraphicsPathItem::Type), 0);
    EXPECT_EQ(region->polygons()[0].graphic_item->brush().color(), prompts->color);

    // The space and the slash of this answer both become underscores, giving front_gate_1 for the
    // JSON, the PNG and the definition name.
    prompts->texts.push_back(QString("front gate/1"));
    press("Save All Definitions");
    const QString dir = regions_directory();
    ASSERT_TRUE(QFileInfo::exists(dir + "/front_gate_1.json"));
    ASSERT_TRUE(QFileInfo::exists(dir + "/front_gate_1.png"));
    EXPECT_EQ(editor->definitionName(), "front_gate_1");

    QFile f(dir + "/front_gate_1.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<region_rec_t> recs;
    QStringList log;
    // Returns false on a parse failure; log gathers its messages.
    ASSERT_TRUE(read_region_definitions(f.readAll(), QSize(200, 100), &recs, &log));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, "gate");
    EXPECT_EQ(recs[0].color, "#12ab34");
    EXPECT_EQ(recs[0].id, region->getId());
    ASSERT_EQ(recs[0].classes.size(), 2u);
    EXPECT_EQ(recs[0].classes[0].index, 1);
    // 40 is 30 + 10 * 1 from model_classes, since the slider was left as built.
    EXPECT_EQ(recs[0].classes[0].quality, 40); // the model's values on the sliders
    EXPECT_EQ(recs[0].classes[1].index, 3);
    // 80 is 50 + 10 * 3 for class index 3.
    EXPECT_EQ(recs[0].classes[1].confidence, 80);
    ASSERT_EQ(recs[0].polygons.size(), 1u);
    const region_polygon_rec_t &p = recs[0].polygons[0];
    EXPECT_EQ(p.name, "door");
    EXPECT_EQ(p.region_id, region->getId());
    // Three clicks are stored as four points, the last repeating the first to close the ring.
    ASSERT_EQ(p.points.size(), 4);
    EXPECT_EQ(p.points.first(), p.points.last());
    for (int i = 0; i < 3; i++) {
        // The tolerance covers the rounding of each click to a whole viewport pixel and back to
        // scene coordinates.
        EXPECT_NEAR(p.points[i].x(), kTriangle[(size_t)i].x(), 1.0);
        EXPECT_NEAR(p.points[i].y(), kTriangle[(size_t)i].y(), 1.0);
    }

    // Loaded again in a fresh editor from the list.
    const int stored_id = recs[0].id;
    // The new editor reads the same private data directory, so the saved pair shows up as the one
    // list entry.
    make_editor(nullptr);
    EXPECT_TRUE(editor->regions().isEmpty());
    auto *list = editor->findChild<QListWidget *>("imageList");
    ASSERT_EQ(list->count(), 1);
    list->setCurrentRow(0);
    press("Load Definition");
    ASSERT_EQ(editor->regions().size(), 1);
    EXPECT_EQ(editor->definitionName(), "front_gate_1");
    const std::vector<region_rec_t> back = editor->region_records();
    EXPECT_EQ(back[0].id, stored_id);
    ASSERT_EQ(back[0].polygons.size(), 1u);
    EXPECT_EQ(back[0].polygons[0].points, p.points);
    EXPECT_EQ(items_of(QGraphicsPolygonItem::Type), 1);
    // The counter moved past the loaded id.
    EXPECT_GT(add_region("second")->getId(), 100000);
}

TEST_F(EditorTest, EnterWithTwoPointsKeepsDrawing) {
    RegionDialog *region = add_region("r");
    // With two points, Enter does not complete the polygon: drawing goes on and both dots stay.
    draw(region, "p", {{10, 10}, {100, 10}});
    EXPECT_TRUE(editor->drawing());
    EXPECT_TRUE(region->polygons().isEmpty());
    EXPECT_EQ(items_of(QGraphicsRectItem::Type), 2);
    // A third point makes Enter complete it, with four stored points counting the closing one.
    click({50, 90});
    enter();
    EXPECT_FALSE(editor->drawing());
    ASSERT_EQ(region->polygons().size(), 1);
    EXPECT_EQ(region->polygons()[0].graphic_item->polygon().size(), 4);

    // Not drawing: a click on the image warns; outside the image it is ignored.
    prompts->shown.clear();
    // (-5, 50) lies left of the image, so the click is ignored without a message.
    click({-5, 50});
    EXPECT_TRUE(prompts->shown.isEmpty());
    click({10, 10});
    EXPECT_EQ(prompts->shown, QStringList{"Drawing in Progress|Finish the current polygon before "
                                          "starting a new one."});
}

TEST_F(EditorTest, OnlyTheLastAddPolygonCompletes) {
    RegionDialog *first = add_region("a");
    RegionDialog *second = add_region("b");
    // The first region starts a polygon and gets one dot. Then the second region's "Add Polygon"
    // starts another, and only that one completes: the first region gets nothing and no dot is
    // left.
    prompts->texts.push_back(QString("old"));
    press("Add Polygon", 0);
    click({10, 10});
    draw(second, "new", kTriangle, 1);
    EXPECT_TRUE(first->polygons().isEmpty());
    ASSERT_EQ(second->polygons().size(), 1);
    EXPECT_EQ(second->polygons()[0].name, "new");
    EXPECT_EQ(items_of(QGraphicsPolygonItem::Type), 1);
    EXPECT_EQ(items_of(QGraphicsRectItem::Type), 0);
    // A second Enter finds nothing pending, so the count stays at one.
    enter(); // nothing pending any more
    EXPECT_EQ(second->polygons().size(), 1);

    // A cancelled or empty name starts nothing.
    for (std::optional<QString> answer : {std::optional<QString>(), std::optional<QString>("")}) {
        prompts->shown.clear();
        prompts->texts.push_back(answer);
        press("Add Polygon", 0);
        EXPECT_EQ(prompts->shown, QStringList{"Polygon Name|Polygon creation canceled."});
        EXPECT_FALSE(editor->drawing());
    }
}

TEST_F(EditorTest, RegionDeletedWhileDrawingCancelsTheDrawing) {
    RegionDialog *keep = add_region("keep");
    draw(keep, "kept", kTriangle);
    add_region("gone");
    // Three points of an unfinished polygon on the second region; Enter is not pressed before the
    // delete.
    prompts->texts.push_back(QString("half"));
    press("Add Polygon", 1);
    click({20, 20});
    click({150, 30});
    click({60, 80});
    press("Delete Region", 1);
    // Objects released with deleteLater by the delete are destroyed before the region and item
    // counts are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(editor->regions().size(), 1);
    EXPECT_FALSE(editor->drawing());
    EXPECT_EQ(items_of(QGraphicsRectItem::Type), 0);
    EXPECT_EQ(items_of(QGraphicsPathItem::Type), 0);
    // Enter after the cancelled drawing adds nothing to the kept region.
    enter();
    EXPECT_EQ(keep->polygons().size(), 1);
    EXPECT_EQ(items_of(QGraphicsPolygonItem::Type), 1);

    // Deleting the region with a polygon takes its item off the scene.
    press("Delete Region", 0);
    EXPECT_TRUE(editor->regions().isEmpty());
    EXPECT_EQ(items_of(QGraphicsPolygonItem::Type), 0);
}

TEST_F(EditorTest, RegionDialogRefusesNoNameAndNoColour) {
    press("Add Region");
    // Only one RegionDialog exists at this point, so findChild returns the one just opened.
    RegionDialog *dlg = editor->findChild<RegionDialog *>();
    ASSERT_TRUE(dlg && dlg->isVisible());
    EXPECT_EQ(dlg->windowTitle(), "Add Region");
    EXPECT_EQ(dlg->size(), QSize(500, 700));
    auto *table = dlg->findChild<QTableWidget *>("classTable");
    ASSERT_EQ(table->rowCount(), 3);
    // Row 1 is class index 2, whose slider starts at the model's quality 50 within 10 to 100.
    auto *quality = static_cast<QSlider *>(table->cellWidget(1, 1));
    EXPECT_EQ(quality->value(), 50);
    EXPECT_EQ(quality->minimum(), 10);
    EXPECT_EQ(quality->maximum(), 100);
    EXPECT_FALSE(static_cast<QCheckBox *>(table->cellWidget(1, 0))->isChecked());

    auto *save = dlg->findChild<QPushButton *>("saveButton");
    // The first save has no name and the second no colour. They give the two warnings in that
    // order, and the dialog stays open with no region added.
    save->click();
    type_into(*dlg->findChild<QLineEdit *>("nameEdit"), "yard");
    save->click();
    EXPECT_EQ(prompts->shown, (QStringList{"Warning|Please enter a name for the region.",
                                           "Warning|Please choose color for the region."}));
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(editor->regions().isEmpty());

    static_cast<QCheckBox *>(table->cellWidget(1, 0))->setChecked(true);
    quality->setValue(70);
    dlg->findChild<QPushButton *>("colorButton")->click();
    save->click();
    EXPECT_FALSE(dlg->isVisible());
    ASSERT_EQ(editor->regions().size(), 1);
    ASSERT_EQ(dlg->selectedClasses().size(), 1);
    // Ticking row 1 selects class index 2, with the slider's new quality 70.
    EXPECT_EQ(dlg->selectedClasses()[0].index, 2);
    EXPECT_EQ(dlg->selectedClasses()[0].quality, 70);

    // Editing gives the region a new id, and its polygons follow it.
    draw(dlg, "p", kTriangle);
    // Only one region exists, so "Edit Region" with nth 0 reopens this dialog. Saving it raises
    // the id, and the polygon's region_id is updated to match.
    const int old_id = dlg->getId();
    press("Edit Region");
    dlg->findChild<QPushButton *>("saveButton")->click();
    EXPECT_GT(dlg->getId(), old_id);
    EXPECT_EQ(editor->region_records()[0].polygons[0].region_id, dlg->getId());
}

TEST_F(EditorTest, SaveNamesAndTheFileExistsLoop) {
    add_region("r");
    // An empty answer takes the time.
    prompts->texts.push_back(QString());
    press("Save All Definitions");
    const QString dir = regions_directory();
    EXPECT_TRUE(QFileInfo::exists(dir + "/D07032024_T1405.json"));
    EXPECT_TRUE(QFileInfo::exists(dir + "/D07032024_T1405.png"));

    // Saving again under the current name asks for a new one until it is free; an empty answer
    // takes the time in its other form.
    prompts->shown.clear();
    prompts->asked.clear();
    // The current name D07032024_T1405 is taken, so the editor warns and asks. The first answer
    // repeats the taken name, giving a second warning and a second prompt. The empty second answer
    // then yields 07032024_1405, which is free. That makes two warnings and two prompts.
    prompts->texts = {QString("D07032024_T1405"), QString("")};
    press("Save All Definitions");
    const QString exists = "File Exists|A file with this name already exists. Please enter a new "
                           "name.";
    EXPECT_EQ(prompts->shown, (QStringList{exists, exists}));
    EXPECT_EQ(prompts->asked,
              (QStringList{"Save File|Enter new file name:", "Save File|Enter new file name:"}));
    EXPECT_TRUE(QFileInfo::exists(dir + "/07032024_1405.json"));
    EXPECT_EQ(editor->definitionName(), "07032024_1405");
    EXPECT_EQ(editor->findChild<QListWidget *>("imageList")->count(), 2);

    // Deleting from the list removes both files.
    auto *list = editor->findChild<QListWidget *>("imageList");
    // Row 0 holds the 07032024_1405 pair, the one whose files the checks below expect removed.
    list->setCurrentRow(0);
    prompts->shown.clear();
    press("Delete File");
    // value(1) skips the message recorded before the success notice, and yields an empty string
    // rather than failing if fewer were recorded.
    EXPECT_EQ(prompts->shown.value(1), "File Deleted|File and JSON successfully deleted.");
    EXPECT_FALSE(QFileInfo::exists(dir + "/07032024_1405.json"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/07032024_1405.png"));
    EXPECT_EQ(list->count(), 1);
}

TEST_F(EditorTest, UserErrorsOfTheFilePanel) {
    editor.reset();
    // This editor is never shown and no image is loaded, so each file action meets its refusal
    // path.
    editor = std::make_unique<areas_of_interest>(model_classes(), nullptr, [] { return 0; });
    editor->set_prompts(prompts);
    press("Save All Definitions"); // no image: refused before any name is asked
    press("Load Definition");
    press("Delete File");
    press("Refresh Files List");
    EXPECT_TRUE(prompts->asked.isEmpty());
    // Passes when the regions directory is missing or has no files, meaning nothing was written.
    EXPECT_FALSE(QDir(regions_directory()).exists() &&
                 !QDir(regions_directory()).entryList(QDir::Files).isEmpty());
    // mid(1) drops the refusal recorded for the save, keeping the messages of load, delete and
    // refresh in order.
    EXPECT_EQ(prompts->shown.mid(1),
              (QStringList{"No Image Selected|Please select an image.",
                           "No File Selected|Please select a file to delete.",
                           "No Files|No saved image files found in the directory."}));

    prompts->shown.clear();
    // open_image now returns a path with no file, so loading fails and imagePath stays empty.
    prompts->image = home.filePath("missing.png");
    press("Upload Image");
    EXPECT_EQ(prompts->shown, QStringList{"Error|Failed to load the image."});
    EXPECT_TRUE(editor->imagePath().isEmpty());
}

TEST_F(EditorTest, LoadFailuresLeaveNoRegions) {
    const QString dir = regions_directory();
    ASSERT_TRUE(QDir().mkpath(dir));
    // alone.png has no JSON beside it, while broken.png is paired with JSON truncated after an
    // open bracket. Only PNG files make list entries, hence two.
    ASSERT_TRUE(QFile::copy(image, dir + "/alone.png"));
    ASSERT_TRUE(QFile::copy(image, dir + "/broken.png"));
    QFile broken(dir + "/broken.json");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{\"regions\": [");
    broken.close();
    press("Refresh Files List");
    auto *list = editor->findChild<QListWidget *>("imageList");
    ASSERT_EQ(list->count(), 2);

    // A region is added before each load, so the checks show that a failed load clears the regions
    // and the definition name.
    add_region("before");
    list->setCurrentRow(0); // alone.png
    press("Load Definition");
    EXPECT_EQ(prompts->shown.last(),
              "Missing JSON|No matching JSON file found for the selected image.");
    EXPECT_TRUE(editor->regions().isEmpty());
    EXPECT_TRUE(editor->definitionName().isEmpty());

    add_region("before");
    list->setCurrentRow(1); // broken.png
    press("Load Definition");
    EXPECT_TRUE(editor->regions().isEmpty());
    EXPECT_TRUE(editor->definitionName().isEmpty());

    prompts->shown.clear();
    // Called directly with a path that does not exist: returns false and shows the open error.
    EXPECT_FALSE(editor->loadDefinition(dir + "/none.json"));
    EXPECT_EQ(prompts->shown, QStringList{"Error|Failed to open JSON file."});
}

// ---------------------------------------------------------------------------------------------
// Uploads

// A board on 127.0.0.1 that acknowledges every command and records them.
class AckingBoard {
  public:
    AckingBoard() {
        // Binding to port 0 on loopback lets the system pick a free port, which getsockname reads
        // back. The thread starts last, after fd_ and port_ are set.
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~AckingBoard() {
        // run sees the flag within poll's 20 ms timeout; joining before close keeps the thread
        // from polling a closed descriptor.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    board_net_t net() const {
        // Only cmd_port is set; the other fields keep their defaults.
        board_net_t n;
        n.cmd_port = port_;
        return n;
    }
    std::vector<Bytes> commands() {
        // Returns a copy taken under the lock, since run appends from its own thread.
        std::lock_guard<std::mutex> g(lock_);
        return commands_;
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            // Each turn waits at most 20 ms, so stop_ is checked regularly even when nothing
            // arrives.
            if (poll(&p, 1, 20) != 1)
                continue;
            Bytes buf(65536);
            sockaddr_in from = {};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, (sockaddr *)&from, &len);
            if (n <= 0)
                continue;
            buf.resize((size_t)n);
            {
                std::lock_guard<std::mutex> g(lock_);
                commands_.push_back(buf);
            }
            // The reply is made of fixed bytes plus byte 1 of the received command, echoed last.
            // Byte 2 holds the low eight bits of the sum of every other byte. For a command whose
            // byte 1 is 3: 0xA5 + 0xFF + 0x02 + 0xBB + 3 = 612, stored as 612 mod 256 = 100.
            Bytes ack = {0xA5, 0xFF, 0, 0x02, 0xBB, buf[1]};
            unsigned sum = 0;
            for (size_t i = 0; i < ack.size(); i++)
                sum += i == 2 ? 0 : ack[i];
            ack[2] = (uint8_t)sum;
            // Replies to the address and port the datagram came from.
            sendto(fd_, ack.data(), ack.size(), 0, (sockaddr *)&from, sizeof(from));
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Bytes> commands_;
    std::thread thread_;
};

int sub_command(const Bytes &cmd) {
    // For datagrams of at least 6 bytes whose byte 1 is 3, returns bytes 4 and 5 as a
    // little-endian 16-bit value (bytes 0x34, 0x12 give 0x1234); any other datagram gives -1. The
    // shift binds tighter than |.
    return cmd.size() >= 6 && cmd[1] == 3 ? cmd[4] | cmd[5] << 8 : -1;
}

TEST_F(EditorTest, SetAndUnsetToStream) {
    AckingBoard board;
    Ai_encoder_api api(board.net());
    ASSERT_TRUE(api.setBoard_ip(0x7F000001));
    make_editor(&api);
    RegionDialog *a = add_region("a", {0});
    RegionDialog *b = add_region("b", {1, 2});
    draw(a, "pa", kTriangle, 0);
    draw(b, "pb", {{10.5, 10.5}, {190.4, 10.9}, {100.5, 90.6}}, 1);
    // update_result starts at -2, so a missing signal cannot pass for success. The editor is the
    // context object of the connection.
    int done = 0, update_result = -2;
    QObject::connect(&api, &Ai_encoder_api::updateRegAndPolDefToStream_done, editor.get(),
                     [&](int, int, int r) {
                         ++done;
                         update_result = r;
                     });
    press("Set To Stream");
    ASSERT_TRUE(spin_until([&] { return done == 1; }, 5000));
    EXPECT_EQ(update_result, 0);

    const std::vector<region_rec_t> recs = editor->region_records();
    // The expected payloads are rebuilt from the editor's own records, with each point cast to
    // int32_t, which truncates toward zero.
    std::vector<ai_enc_region_t> regions(2);
    std::vector<ai_enc_polygon_t> polygons(2);
    for (size_t i = 0; i < 2; i++) {
        regions[i].region_id = recs[i].id;
        for (const region_class_rec_t &c : recs[i].classes)
            regions[i].classes.push_back({c.index, c.quality, c.confidence});
        polygons[i].polygon_id = recs[i].polygons[0].polygon_id;
        polygons[i].region_id = recs[i].id;
        for (const QPointF &p : recs[i].polygons[0].points)
            polygons[i].points.push_back({(int32_t)p.x(), (int32_t)p.y()});
    }
    ASSERT_EQ(regions[1].classes.size(), 2u);
    const std::vector<Bytes> cmds = board.commands();
    // Set sends five datagrams in this order: the two regions flagged first and last, then the two
    // polygons with the second flagged last, then the update with mux 2 and mode 1.
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[0], ai_enc_wire::encode_set_region(regions[0], true, false));
    EXPECT_EQ(cmds[1], ai_enc_wire::encode_set_region(regions[1], false, true));
    EXPECT_EQ(cmds[2], ai_enc_wire::encode_set_polygon(polygons[0], false));
    EXPECT_EQ(cmds[3], ai_enc_wire::encode_set_polygon(polygons[1], true));
    EXPECT_EQ(cmds[4], ai_enc_wire::encode_update_regions(2, 1));
    EXPECT_EQ(polygons[1].points[0].x, 10); // truncated
    EXPECT_EQ(polygons[1].points[0].y, 10);

    mux = 5;
    press("Unset To Stream");
    ASSERT_TRUE(spin_until([&] { return done == 2; }, 5000));
    const std::vector<Bytes> after = board.commands();
    // Unset adds a single datagram, the update with the new mux 5 and mode 0.
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(sub_command(after[5]), RCX_UPDATE_AI_ENCODE_REGION_POLYGON);
    EXPECT_EQ(after[5], ai_enc_wire::encode_update_regions(5, 0));
    // api is a local destroyed when the body ends, while the editor is a fixture member that would
    // outlive it; resetting here makes sure the editor never outlives the client it holds.
    editor.reset(); // before the client it uses
}

} // namespace
