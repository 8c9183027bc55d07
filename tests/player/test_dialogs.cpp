// Tests of the settings dialogs (playback, stream data, stabiliser, log) and of the help and
// about windows, driven offscreen through their widgets: what opening shows, what the confirm
// buttons store and save, what they refuse, and what Cancel leaves alone. The engine is a
// recording double of its function table. Every test runs against its own empty data
// directory and its own working directory; nothing touches the real home.
#include "aboat.h"
#include "engine_double.h"
#include "help.h"
#include "operator_keys.h"
#include "jsncfg.h"
#include "log_menu.h"
#include "mainwindow.h"
#include "offscreen_app.h"
#include "playback_setting.h"
#include "stabilizer_setting.h"
#include "stream_data.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextDocument>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// Readable failure messages for the Qt values compared below.
static void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}
// gtest finds these printers by argument-dependent lookup, so a failed comparison of Qt values
// shows readable text. A string list prints as its items joined by |.
static void PrintTo(const QStringList &l, std::ostream *os) {
    *os << '[' << l.join("|").toStdString() << ']';
}
// A bare QJsonValue cannot be a document on its own, so it is wrapped in a one-element array,
// written compactly, and stripped of its brackets: 5 gives [5] and prints as 5.
static void PrintTo(const QJsonValue &v, std::ostream *os) {
    const QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    *os << text.mid(1, text.size() - 2).toStdString();
}

namespace {

using qvtest::EngineDouble;

// A widget of the dialog by object name. A missing widget, or one of another kind, fails the
// test.
template <class T> T &child(QWidget &dlg, const char *name) {
    // Searches the whole widget tree below the dialog. The thrown exception ends the test, and
    // gtest reports it as a failure rather than the test dereferencing null.
    T *w = dlg.findChild<T *>(name);
    if (!w)
        throw std::runtime_error(std::string("no ") + T::staticMetaObject.className() + " named " +
                                 name);
    return *w;
}

// Presses a button of the dialog.
void press(QWidget &dlg, const char *button) {
    // click() emits the button's signals at once, so the dialog's slot has run by the time this
    // returns.
    child<QPushButton>(dlg, button).click();
}

// Types text into a field key by key, as the operator does; the field is emptied first. A
// disabled field would take no keys.
void type_into(QLineEdit &edit, const QString &text) {
    // Unlike setText, key events go through the field's own input handling, as an operator's keys
    // would. A disabled field is reported as a failure, but typing still goes on.
    if (!edit.isEnabled())
        ADD_FAILURE() << "typing into the disabled " << edit.objectName().toStdString();
    edit.clear();
    edit.setCursorPosition(0);
    for (const QChar c : text) {
        // The key code is the upper-case character, as a keyboard reports it, and the event text
        // carries the character itself.
        QKeyEvent key(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
        QApplication::sendEvent(&edit, &key);
    }
}

// The lines of a list widget that are ticked.
std::vector<int> ticked_lines(QListWidget &list) {
    // Returns the indexes of the checked items in list order, for comparison with the expected
    // line numbers.
    std::vector<int> lines;
    for (int i = 0; i < list.count(); ++i)
        if (list.item(i)->checkState() == Qt::Checked)
            lines.push_back(i);
    return lines;
}

QStringList combo_items(QComboBox &combo) {
    QStringList items;
    for (int i = 0; i < combo.count(); ++i)
        items << combo.itemText(i);
    return items;
}

// Deletes the dialog the test made with new, unless it deleted itself first.
template <class T> struct Owned {
    // The QPointer turns null when the dialog deletes itself on close, so the destructor then
    // deletes nothing. Copying is forbidden, so one dialog is never deleted twice.
    QPointer<T> dlg;
    explicit Owned(T *d) : dlg(d) {}
    ~Owned() { delete dlg.data(); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    T &operator*() { return *dlg; }
    T *operator->() { return dlg.data(); }
};

// Runs the deletions that closing scheduled.
void run_deferred_deletes() {
    // Closing a dialog with WA_DeleteOnClose posts a deferred delete. Sending those posted events
    // here performs the deletion without an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The file chooser of the two dialogs that have one, answered by the test.
struct Chooser {
    // Stands in for the file dialog: it counts calls, keeps the last caption, directory and
    // filter, and returns answer. An empty answer acts as a cancelled choice.
    QString answer;
    int asked = 0;
    QString caption, directory, filter;

    QString choose(const QString &c, const QString &d, const QString &f) {
        ++asked;
        caption = c;
        directory = d;
        filter = f;
        return answer;
    }
};

// Playback and StreamData override the dialogs' virtual choose_file. Pressing a browse button
// therefore asks the test's Chooser instead of opening a real file window.
struct Playback : playback_setting {
    Chooser chooser;
    QString choose_file(const QString &c, const QString &d, const QString &f) override {
        return chooser.choose(c, d, f);
    }
};

struct StreamData : stream_data {
    Chooser chooser;
    QString choose_file(const QString &c, const QString &d, const QString &f) override {
        return chooser.choose(c, d, f);
    }
};

// Every stored field of the sections the dialogs edit.
QVariantList snapshot(const Config &c) {
    // One flat list of every field the dialogs can store, so a single equality check shows that a
    // refused or cancelled action changed nothing.
    const playbackCfg &p = *c.p_playbackCfg;
    const stream_data_save &d = *c.p_stream_data;
    return {p.path,
            p.is_trick_mode,
            p.direction,
            p.speed,
            p.is_stream,
            p.ip,
            p.port,
            p.is_display_stream,
            p.loop_playback,
            d.ip,
            d.is_save_by_file,
            d.is_send_by_eth,
            d.file_name,
            d.port,
            d.rtp_max_err,
            c.p_videoCfg->stabilizer_state,
            c.p_recordCfg->directory_path};
}

// Each test gets a fresh HOME, data directory, working directory and Config, no engine and no
// log channels.
class DialogTest : public ::testing::Test {
  protected:
    // HOME and XDG_DATA_HOME are set before the Config is built, so the Config sees the temporary
    // directories. The working directory moves into the temporary home as well; the help and about
    // windows read branding files from it. The dialogs reach the configuration, engine and log
    // bits through the globals set here, and resetting them per test keeps state from carrying
    // over.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
        old_cwd = QDir::currentPath();
        ASSERT_TRUE(QDir().mkpath(cwd()));
        ASSERT_TRUE(QDir::setCurrent(cwd()));
        cfg = std::make_unique<Config>();
        m_mpCfg = cfg.get();
        m_quorvex = nullptr;
        m_VidDisp = 0;
        g_log_state = 0;
    }
    // The globals are cleared before the Config they point at is destroyed. The old working
    // directory is restored before the temporary directory goes away with the fixture.
    void TearDown() override {
        m_quorvex = nullptr;
        m_VidDisp = 0;
        m_mpCfg = nullptr;
        cfg.reset();
        QDir::setCurrent(old_cwd);
    }

    playbackCfg &pb() { return *cfg->p_playbackCfg; }
    stream_data_save &data() { return *cfg->p_stream_data; }
    videoCfg &video() { return *cfg->p_videoCfg; }

    QString cwd() const { return home.path() + "/cwd"; }
    // Returns empty text when the file does not exist, so before and after texts compare equal
    // when nothing was saved.
    QByteArray file_text() const {
        QFile file(cfg->file_name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Text that is not a JSON object gives an empty object, so a missing file reads as having no
    // sections.
    QJsonObject file_root() const { return QJsonDocument::fromJson(file_text()).object(); }
    QJsonObject file_section(const char *key) const { return file_root().value(key).toObject(); }

    QTemporaryDir home;
    QString old_cwd;
    std::unique_ptr<Config> cfg;
};

// ---------------------------------------------------------------------------------------------
// The forms

// Every named widget with its kind and text: slots are connected by these names.
TEST_F(DialogTest, FormsHaveEveryWidgetWithItsKindAndText) {
    // Each named widget must exist exactly once, with the given class, because the dialogs connect
    // slots by object name. Text is read from the title property of a group box and from the text
    // property of anything else.
    struct W {
        const char *name;
        const char *kind;
        const char *text; // text, or title of a group box; null: not checked
    };
    struct Form {
        std::function<QDialog *()> make;
        const char *title;
        std::vector<W> widgets;
        QStringList labels; // texts of labels without a name of their own
    };
    const Form forms[] = {
        {[] { return new playback_setting; },
         "Playback",
         {{"file", "QLineEdit", ""},
          {"browes", "QPushButton", "..."},
          {"warning_file", "QLabel", "*Select File"},
          {"trick_mode_enable", "QGroupBox", "Trick Mode"},
          {"speed", "QComboBox", nullptr},
          {"dir", "QComboBox", nullptr},
          {"streaming", "QGroupBox", "Streaming"},
          {"ip", "QLineEdit", nullptr},
          {"port", "QLineEdit", nullptr},
          {"display_streaming", "QCheckBox", "display streaming"},
          {"loop_playback", "QCheckBox", "loop"},
          {"play", "QPushButton", "Play"},
          {"cancel", "QPushButton", "Cancel"}},
         {"File:", "Speed:", "Direction:", "Ip", "Port"}},
        {[] { return new stream_data; },
         "Stream Data",
         {{"data_eth_enable", "QGroupBox", "Send Data by Ethernet:"},
          {"data_eth_ip", "QLineEdit", nullptr},
          {"data_eth_port", "QLineEdit", nullptr},
          {"data_file_enable", "QGroupBox", "Write to File:"},
          {"data_file_name", "QLineEdit", nullptr},
          {"data_btowes", "QPushButton", "..."},
          {"save_data_param", "QPushButton", "Set"},
          {"data_cancel", "QPushButton", "Cancel"}},
         {"IP:", "Port:", "Select File:", "Data:"}},
        {[] { return new stabilizer_setting; },
         "Dialog",
         {{"algCnt", "QComboBox", nullptr},
          {"okBtn", "QPushButton", "OK"},
          {"cancleBtn", "QPushButton", "Cancel"}},
         {"Stabilizer Settings:", "Select algorithms count:"}},
        {[] { return new log_menu; },
         "Log",
         {{"log_list_w", "QListWidget", nullptr},
          {"checkBox", "QCheckBox", "Set all"},
          {"update_log_btn", "QPushButton", "Update"},
          {"cancle_log_btn", "QPushButton", "Cancel"}},
         {}},
        {[] { return new help; },
         "Help",
         {{"symbol", "QLabel", ""},
          {"app_name_lbl", "QLabel", "Tavelo Player"},
          {"label_4", "QLabel", nullptr},
          {"pushButton", "QPushButton", "Close"}},
         {}},
        {[] { return new aboat; },
         "About",
         {{"symbol", "QLabel", ""},
          {"app_name_lbl", "QLabel", "Tavelo Player"},
          {"mp_ver_lbl", "QLabel", nullptr},
          {"dll_ver_lbl", "QLabel", nullptr},
          {"built_on_lbl", "QLabel", nullptr},
          {"closeBtn", "QPushButton", "Close"}},
         {}},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.title);
        Owned<QDialog> dlg(form.make());
        EXPECT_EQ(dlg->windowTitle(), form.title);
        for (const W &w : form.widgets) {
            SCOPED_TRACE(w.name);
            const QList<QWidget *> found = dlg->findChildren<QWidget *>(w.name);
            ASSERT_EQ(found.size(), 1);
            EXPECT_STREQ(found[0]->metaObject()->className(), w.kind);
            if (w.text) {
                const char *property = qobject_cast<QGroupBox *>(found[0]) ? "title" : "text";
                EXPECT_EQ(found[0]->property(property).toString(), w.text);
            }
        }
        // Labels without a name of their own are checked by text alone, anywhere in the dialog.
        QStringList label_texts;
        for (const QLabel *label : dlg->findChildren<QLabel *>())
            label_texts << label->text();
        for (const QString &text : form.labels)
            EXPECT_TRUE(label_texts.contains(text)) << text.toStdString();
    }

    // The rest of each form's make-up that the behaviour rests on.
    Playback p;
    // The speed and direction indexes that later tests set and read map to these item lists.
    EXPECT_EQ(combo_items(child<QComboBox>(p, "speed")), QStringList({"Pause", "Normal", "Fast"}));
    EXPECT_EQ(combo_items(child<QComboBox>(p, "dir")), QStringList({"Forword", "Prevward"}));
    EXPECT_FALSE(child<QGroupBox>(p, "trick_mode_enable").isCheckable());
    EXPECT_TRUE(child<QGroupBox>(p, "streaming").isCheckable());
    QCheckBox &display = child<QCheckBox>(p, "display_streaming");
    EXPECT_EQ(display.parentWidget(), &child<QGroupBox>(p, "streaming"));
    EXPECT_EQ(display.pos(), QPoint(210, 32));
    EXPECT_EQ(display.height(), 20);
    EXPECT_EQ(display.minimumWidth(), 140);
    StreamData d;
    EXPECT_TRUE(child<QGroupBox>(d, "data_eth_enable").isCheckable());
    EXPECT_TRUE(child<QGroupBox>(d, "data_file_enable").isCheckable());
    Owned<log_menu> l(new log_menu);
    Owned<help> h(new help);
    Owned<aboat> a(new aboat);
    // Every dialog except the stabiliser is modal.
    for (QDialog *modal : std::initializer_list<QDialog *>{&p, &d, l.dlg, h.dlg, a.dlg})
        EXPECT_TRUE(modal->isModal()) << modal->windowTitle().toStdString();
    // Help, about and log delete themselves on close. The stabiliser is neither modal nor
    // self-deleting, so one instance is kept and shown again, which the stabiliser tests below
    // rely on.
    for (QDialog *self_deleting : std::initializer_list<QDialog *>{l.dlg, h.dlg, a.dlg})
        EXPECT_TRUE(self_deleting->testAttribute(Qt::WA_DeleteOnClose));
    stabilizer_setting s;
    EXPECT_FALSE(s.isModal());
    EXPECT_FALSE(s.testAttribute(Qt::WA_DeleteOnClose));
}

// ---------------------------------------------------------------------------------------------
// Playback

TEST_F(DialogTest, PlaybackOpensWithTheStoredSettings) {
    struct Case {
        int speed, direction, is_stream, loop;
        int port;
        const char *ip;
        int speed_index, dir_index;
        const char *ip_shown;
    };
    const Case cases[] = {
        {2, 1, 1, 1, 5000, "10.0.0.1", 2, 1, "010.000.000.001"},
        {0, 0, 0, 0, 1234, "192.168.0.8", 0, 0, "192.168.000.008"},
        {1, 0, 7, 3, 0, "255.255.255.255", 1, 0, "255.255.255.255"},
        // Numbers the combo boxes lack open as Normal and Forword.
        {3, 2, 0, 0, 1, "1.22.3.44", 1, 0, "001.022.003.044"},
        {-1, -4, 0, 0, 1, "1.2.3.4", 1, 0, "001.002.003.004"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("speed ") + std::to_string(c.speed) + " ip " + c.ip);
        pb().speed = c.speed;
        pb().direction = c.direction;
        pb().is_stream = c.is_stream;
        pb().loop_playback = c.loop;
        pb().port = c.port;
        pb().ip = c.ip;
        pb().is_display_stream = 0;
        pb().path = "/videos/last.ts";
        Playback p;
        p.show();
        EXPECT_EQ(child<QComboBox>(p, "speed").currentIndex(), c.speed_index);
        EXPECT_EQ(child<QComboBox>(p, "dir").currentIndex(), c.dir_index);
        EXPECT_EQ(child<QGroupBox>(p, "streaming").isChecked(), c.is_stream != 0);
        EXPECT_EQ(child<QCheckBox>(p, "loop_playback").isChecked(), c.loop != 0);
        EXPECT_TRUE(child<QCheckBox>(p, "display_streaming").isChecked());
        EXPECT_EQ(child<QLineEdit>(p, "port").text(), QString::number(c.port));
        EXPECT_EQ(child<QLineEdit>(p, "ip").text(), c.ip_shown);
        EXPECT_EQ(child<QLineEdit>(p, "file").text(), "");
        EXPECT_FALSE(child<QLabel>(p, "warning_file").isVisible());
    }
}

// Play stores the form and saves the section; the address is stored in plain decimal and the
// chosen file goes to memory only, as it was given (no Latin-1 round trip).
TEST_F(DialogTest, PlaybackPlayStoresTheFormAndSavesTheSection) {
    struct Case {
        const char *typed_ip; // null: the stored address as the dialog shows it
        int speed, dir;
        bool streaming, loop, display;
        const char *port;
        const char *stored_ip;
        int stored_port;
    };
    const Case cases[] = {
        {nullptr, 2, 1, true, false, true, "5000", "10.0.0.1", 5000},
        {"10.0.0.1", 0, 0, true, true, false, "1234", "10.0.0.1", 1234},
        {"192.168.1.20", 1, 1, false, true, true, "12ab", "192.168.1.20", 0},
        {"255.0.9.255", 1, 0, true, false, false, "", "255.0.9.255", 0},
        {"0.0.0.0", 1, 0, true, false, false, "65535", "0.0.0.0", 65535},
    };
    const QString file = QString::fromUtf8("/videos/кадр №1 é.ts");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed_ip ? c.typed_ip : "(stored)");
        pb().is_trick_mode = 0;
        pb().ip = "10.0.0.1";
        pb().path = "/videos/earlier.ts";
        // The section is written first, so the file holds the earlier path, which Play must leave
        // in the file.
        pb().write();
        Playback p;
        p.show();
        // Streaming is ticked before typing, since type_into reports a disabled field; the row's
        // own streaming choice is set afterwards.
        child<QGroupBox>(p, "streaming").setChecked(true);
        if (c.typed_ip)
            type_into(child<QLineEdit>(p, "ip"), c.typed_ip);
        child<QComboBox>(p, "speed").setCurrentIndex(c.speed);
        child<QComboBox>(p, "dir").setCurrentIndex(c.dir);
        child<QGroupBox>(p, "streaming").setChecked(c.streaming);
        child<QCheckBox>(p, "loop_playback").setChecked(c.loop);
        child<QCheckBox>(p, "display_streaming").setChecked(c.display);
        child<QLineEdit>(p, "port").setText(c.port);
        child<QLineEdit>(p, "file").setText(file);
        press(p, "play");

        EXPECT_EQ(p.result(), QDialog::Accepted);
        EXPECT_FALSE(p.isVisible());
        EXPECT_EQ(pb().is_trick_mode, 1);
        EXPECT_EQ(pb().speed, c.speed);
        EXPECT_EQ(pb().direction, c.dir);
        EXPECT_EQ(pb().is_stream, c.streaming ? 1 : 0);
        EXPECT_EQ(pb().loop_playback, c.loop ? 1 : 0);
        EXPECT_EQ(pb().is_display_stream, c.display ? 1 : 0);
        EXPECT_EQ(pb().port, c.stored_port);
        EXPECT_EQ(pb().ip, c.stored_ip);
        EXPECT_EQ(pb().path, file);

        // The saved section uses its own key names (Speed, Direction, Port, IP, Path), which
        // differ from the field names in memory.
        const QJsonObject s = file_section("playback");
        EXPECT_EQ(s["is_trick_mode"], 1);
        EXPECT_EQ(s["Speed"], c.speed);
        EXPECT_EQ(s["Direction"], c.dir);
        EXPECT_EQ(s["is_stream"], c.streaming ? 1 : 0);
        EXPECT_EQ(s["loop_playback"], c.loop ? 1 : 0);
        EXPECT_EQ(s["is_display_stream"], c.display ? 1 : 0);
        EXPECT_EQ(s["Port"], c.stored_port);
        EXPECT_EQ(s["IP"], c.stored_ip);
        EXPECT_EQ(s["Path"], "/videos/earlier.ts") << "the file waits for the next save";
    }
}

// An address with a group left empty or above 255 keeps the dialog open with the field marked
// and stores nothing; a corrected address is then taken.
TEST_F(DialogTest, PlaybackPlayRefusesAnIncompleteOrOutOfRangeAddress) {
    // Result 0 means the dialog was neither accepted nor rejected. The snapshot and file checks
    // show that nothing was stored or saved.
    const char *const refused[] = {"",        "10.0.0",    "10",       "10..0.1",
                                   "10.0.0.", "256.0.0.1", "1.2.3.999"};
    for (const char *typed : refused) {
        SCOPED_TRACE(std::string("\"") + typed + "\"");
        Playback p;
        p.show();
        child<QGroupBox>(p, "streaming").setChecked(true);
        QLineEdit &ip = child<QLineEdit>(p, "ip");
        type_into(ip, typed);
        child<QComboBox>(p, "speed").setCurrentIndex(2);
        child<QLineEdit>(p, "file").setText("/videos/a.ts");
        const QVariantList before = snapshot(*cfg);
        press(p, "play");

        EXPECT_TRUE(p.isVisible());
        EXPECT_EQ(p.result(), 0);
        EXPECT_FALSE(ip.styleSheet().isEmpty()) << "the field is marked";
        EXPECT_EQ(snapshot(*cfg), before);
        EXPECT_FALSE(QFile::exists(cfg->file_name));

        // Editing takes the mark away; a whole address goes through.
        type_into(ip, "10.20.30.40");
        EXPECT_TRUE(ip.styleSheet().isEmpty());
        press(p, "play");
        EXPECT_EQ(p.result(), QDialog::Accepted);
        EXPECT_EQ(pb().ip, "10.20.30.40");
        // Removing the file lets the next row check again that a refusal writes none.
        ASSERT_TRUE(cfg->remove_file());
    }
}

// Without a file Play saves the settings but stays open and asks for one; the chooser fills
// the field and the request goes away.
TEST_F(DialogTest, PlaybackWithoutAFileAsksForOne) {
    // The chooser must open in the record directory, so one is set here.
    cfg->p_recordCfg->directory_path = home.path() + "/recordings";
    Playback p;
    p.show();
    QLabel &warning = child<QLabel>(p, "warning_file");
    QLineEdit &file = child<QLineEdit>(p, "file");
    child<QComboBox>(p, "speed").setCurrentIndex(2);
    // Without a file, Play still saves the settings, so Speed 2 reaches the file. It then stays
    // open, shows the warning and leaves the stored path at /.
    press(p, "play");
    EXPECT_TRUE(p.isVisible());
    EXPECT_EQ(p.result(), 0);
    EXPECT_TRUE(warning.isVisible());
    EXPECT_EQ(warning.text(), "*Select File");
    EXPECT_EQ(file_section("playback")["Speed"], 2);
    EXPECT_EQ(pb().path, "/");

    // A cancelled chooser leaves the field, and the request, as they were.
    press(p, "browes");
    EXPECT_EQ(p.chooser.asked, 1);
    EXPECT_EQ(p.chooser.caption, "Open File");
    EXPECT_EQ(p.chooser.directory, home.path() + "/recordings");
    EXPECT_EQ(p.chooser.filter, "TS Files (*.ts);;AI Files (*.ai);;All Files (*.*)");
    EXPECT_TRUE(warning.isVisible());

    p.chooser.answer = QString::fromUtf8("/videos/ночь.ai");
    press(p, "browes");
    EXPECT_EQ(file.text(), p.chooser.answer);
    EXPECT_FALSE(warning.isVisible());

    // A later cancelled chooser keeps the file already chosen.
    p.chooser.answer.clear();
    press(p, "browes");
    EXPECT_EQ(file.text(), QString::fromUtf8("/videos/ночь.ai"));
    EXPECT_FALSE(warning.isVisible());

    // With a file chosen, Play accepts and stores the path exactly as chosen, Cyrillic letters
    // included.
    press(p, "play");
    EXPECT_EQ(p.result(), QDialog::Accepted);
    EXPECT_EQ(pb().path, QString::fromUtf8("/videos/ночь.ai"));
}

// ---------------------------------------------------------------------------------------------
// Stream data

TEST_F(DialogTest, StreamDataOpensWithTheStoredSettings) {
    // Each group box is ticked from its own flag, in all four combinations, while address, port
    // and file name are shown as stored.
    struct Case {
        int by_file, by_eth;
    };
    for (const Case c : {Case{1, 0}, Case{0, 1}, Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE("file " + std::to_string(c.by_file) + " eth " + std::to_string(c.by_eth));
        data().is_save_by_file = c.by_file;
        data().is_send_by_eth = c.by_eth;
        data().ip = "10.1.2.3";
        data().port = 7000;
        data().file_name = QString::fromUtf8("/data/метаданные.bin");
        StreamData d;
        EXPECT_EQ(child<QGroupBox>(d, "data_file_enable").isChecked(), c.by_file != 0);
        EXPECT_EQ(child<QGroupBox>(d, "data_eth_enable").isChecked(), c.by_eth != 0);
        EXPECT_EQ(child<QLineEdit>(d, "data_eth_ip").text(), "10.1.2.3");
        EXPECT_EQ(child<QLineEdit>(d, "data_eth_port").text(), "7000");
        EXPECT_EQ(child<QLineEdit>(d, "data_file_name").text(), data().file_name);
    }
}

// Set stores the form and saves the section. The address is stored in plain decimal (the
// engine's conversion reads a leading zero as octal); with sending unticked an address that
// is not one leaves the stored address alone.
TEST_F(DialogTest, StreamDataSetStoresTheFormAndSavesTheSection) {
    struct Case {
        bool by_eth, by_file;
        const char *ip, *port, *file;
        const char *stored_ip;
        int stored_port;
    };
    const Case cases[] = {
        {true, false, "10.1.2.3", "7000", "/data/klv.bin", "10.1.2.3", 7000},
        {true, true, " 010.001.002.003 ", "x7", "/data/a.bin", "10.1.2.3", 0},
        {false, true, "239.0.0.1", "", "/data/метаданные.bin", "239.0.0.1", 0},
        {false, false, "not an address", "65000", "", "127.0.0.1", 65000},
        {true, false, "255.255.255.255", "1", "/d.bin", "255.255.255.255", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        data().ip = "127.0.0.1";
        data().port = 1234;
        StreamData d;
        d.show();
        child<QGroupBox>(d, "data_eth_enable").setChecked(c.by_eth);
        child<QGroupBox>(d, "data_file_enable").setChecked(c.by_file);
        child<QLineEdit>(d, "data_eth_ip").setText(c.ip);
        child<QLineEdit>(d, "data_eth_port").setText(c.port);
        child<QLineEdit>(d, "data_file_name").setText(QString::fromUtf8(c.file));
        press(d, "save_data_param");

        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(data().is_send_by_eth, c.by_eth ? 1 : 0);
        EXPECT_EQ(data().is_save_by_file, c.by_file ? 1 : 0);
        EXPECT_EQ(data().ip, c.stored_ip);
        EXPECT_EQ(data().port, c.stored_port);
        EXPECT_EQ(data().file_name, QString::fromUtf8(c.file));
        // The section keys in the file are is_eth, is_file, IP, Port and File_name.
        const QJsonObject s = file_section("stream_data_save");
        EXPECT_EQ(s["is_eth"], c.by_eth ? 1 : 0);
        EXPECT_EQ(s["is_file"], c.by_file ? 1 : 0);
        EXPECT_EQ(s["IP"], c.stored_ip);
        EXPECT_EQ(s["Port"], c.stored_port);
        EXPECT_EQ(s["File_name"], QString::fromUtf8(c.file));
    }
}

// With sending ticked, text the engine would read as 255.255.255.255 (or as another address
// than the one shown) keeps the dialog open with the field marked, and nothing is stored.
TEST_F(DialogTest, StreamDataSetRefusesAnAddressThatIsNotDottedIpv4) {
    // The refused texts cover too few or too many groups, a group above 255, letters, a host name,
    // a hex group, a negative group, a prefix length and a four-digit group.
    const char *const refused[] = {"",          "10.0.0",     "1.2.3.4.5",  "256.1.1.1",
                                   "a.b.c.d",   "host.lan",   "0x7f.0.0.1", "1.2.3.-4",
                                   "1.2.3.4/8", "10.0.0.1000"};
    for (const char *ip : refused) {
        SCOPED_TRACE(std::string("\"") + ip + "\"");
        StreamData d;
        d.show();
        child<QGroupBox>(d, "data_eth_enable").setChecked(true);
        QLineEdit &edit = child<QLineEdit>(d, "data_eth_ip");
        edit.setText(ip);
        child<QLineEdit>(d, "data_eth_port").setText("9");
        const QVariantList before = snapshot(*cfg);
        press(d, "save_data_param");

        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(d.result(), 0);
        EXPECT_FALSE(edit.styleSheet().isEmpty()) << "the field is marked";
        EXPECT_EQ(snapshot(*cfg), before);
        EXPECT_FALSE(QFile::exists(cfg->file_name));

        type_into(edit, "10.9.8.7");
        EXPECT_TRUE(edit.styleSheet().isEmpty());
        press(d, "save_data_param");
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(data().ip, "10.9.8.7");
        ASSERT_TRUE(cfg->remove_file());
    }
}

// The chooser's answer replaces the file name, an empty one too.
TEST_F(DialogTest, StreamDataChooserReplacesTheFileName) {
    // Unlike Playback, an empty answer here empties the file name. This chooser opens in
    // /home/data with a binary-file filter and the caption "Open Image".
    StreamData d;
    child<QGroupBox>(d, "data_file_enable").setChecked(true);
    QLineEdit &name = child<QLineEdit>(d, "data_file_name");
    d.chooser.answer = QString::fromUtf8("/home/data/поток.bin");
    press(d, "data_btowes");
    EXPECT_EQ(d.chooser.caption, "Open Image");
    EXPECT_EQ(d.chooser.directory, "/home/data");
    EXPECT_EQ(d.chooser.filter, "Binary File (*.bin)");
    EXPECT_EQ(name.text(), d.chooser.answer);
    d.chooser.answer.clear();
    press(d, "data_btowes");
    EXPECT_EQ(d.chooser.asked, 2);
    EXPECT_EQ(name.text(), "");
}

// ---------------------------------------------------------------------------------------------
// Stabiliser

// The list has "Off" and one line per algorithm; the engine is asked for the count only when
// it has a play handle. The stored choice is current, cut to the last algorithm.
TEST_F(DialogTest, StabilizerListFollowsTheEngineAndTheStoredChoice) {
    enum Engine { NONE, NO_HANDLE, HANDLE };
    struct Case {
        Engine engine;
        int alg_cnt, stored;
        QStringList items;
        int current;
    };
    const Case cases[] = {
        {NONE, 9, 5, {"Off", "1", "2"}, 2},
        {NONE, 9, 1, {"Off", "1", "2"}, 1},
        {NO_HANDLE, 4, 3, {"Off", "1", "2"}, 2},
        {HANDLE, 4, 3, {"Off", "1", "2", "3", "4"}, 3},
        {HANDLE,
         12,
         11,
         {"Off", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"},
         11},
        {HANDLE, 0, 1, {"Off"}, 0},
        {HANDLE, -3, 1, {"Off"}, 0},
        {HANDLE, 2, -2, {"Off", "1", "2"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("engine " + std::to_string(c.engine) + " count " + std::to_string(c.alg_cnt) +
                     " stored " + std::to_string(c.stored));
        // A fresh double for each row, so calls holds only what this dialog asked.
        EngineDouble engine;
        engine.stabilizer_alg_cnt = c.alg_cnt;
        if (c.engine != NONE)
            engine.install(c.engine == HANDLE ? 0x51 : 0);
        video().stabilizer_state = c.stored;
        stabilizer_setting s;
        QComboBox &list = child<QComboBox>(s, "algCnt");
        EXPECT_EQ(combo_items(list), c.items);
        EXPECT_EQ(list.currentIndex(), c.current);
        // Only HANDLE rows may call the engine, and only once, for the count on handle 81.
        EXPECT_EQ(engine.calls, c.engine == HANDLE
                                    ? std::vector<std::string>{"get_stabilizer_alg_cnt on 81"}
                                    : std::vector<std::string>{});
    }
}

// OK stores the current line in the "video" section, saves it, hands it to the play handle
// when there is one, and hides the dialog, which keeps its list for the next showing.
TEST_F(DialogTest, StabilizerOkStoresTheChoiceAndSetsTheEngine) {
    // A pick of -1 keeps the line the dialog opened on, so a stored 5 is stored back as 2, the
    // last line the list offers here. Without a handle, the choice is stored and saved but the
    // engine is not called.
    struct Case {
        bool handle;
        int stored, pick; // pick: line to make current, -1 for none
        int stored_after;
    };
    const Case cases[] = {
        {true, 5, -1, 2},
        {true, 2, 1, 1},
        {true, 1, 0, 0},
        {false, 0, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("handle " + std::to_string(c.handle) + " stored " + std::to_string(c.stored) +
                     " pick " + std::to_string(c.pick));
        // Each row must start without a file, so the saved section is this row's own; the row
        // removes the file at the end.
        ASSERT_FALSE(QFile::exists(cfg->file_name));
        EngineDouble engine;
        engine.install(c.handle ? 0x51 : 0);
        video().stabilizer_state = c.stored;
        stabilizer_setting s;
        s.show();
        QComboBox &list = child<QComboBox>(s, "algCnt");
        if (c.pick >= 0)
            list.setCurrentIndex(c.pick);
        // The constructor has already asked for the count, so only the call made by OK is checked.
        engine.calls.clear();
        press(s, "okBtn");

        EXPECT_FALSE(s.isVisible());
        EXPECT_EQ(video().stabilizer_state, c.stored_after);
        // The saved value goes into the video section under stabilizer_state.
        EXPECT_EQ(file_section("video")["stabilizer_state"], c.stored_after);
        if (c.handle) {
            EXPECT_EQ(engine.calls, std::vector<std::string>{"set_stabilizer on 81"});
            EXPECT_EQ(engine.stabilizer.state, c.stored_after);
        } else {
            EXPECT_TRUE(engine.calls.empty());
        }
        // Shown again, the kept dialog opens on the stored choice.
        s.show();
        EXPECT_EQ(list.currentIndex(), c.stored_after);
        ASSERT_TRUE(cfg->remove_file());
    }
}

// ---------------------------------------------------------------------------------------------
// Log

TEST_F(DialogTest, LogOpensWithTheLinesOfTheChannelBitsTicked) {
    const QStringList channels = {
        "decode_info",     "decode_error",    "parser_info",  "display_info", "rtp_inp_info",
        "rtp_pkt_missing", "rtp_worng_order", "fec_pkt_info", "fec_fixL",     "fec_fixD",
        "fec_missing",     "fec_worng_order", "fec_worng_fec"};
    struct Case {
        unsigned int bits;
        std::vector<int> ticked;
    };
    const Case cases[] = {
        {0u, {}},
        {17u, {0, 4}},
        {0x1FFFu, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {0x1000u | 0x2000u | 0x80000000u, {12}}, // bits without a line
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits));
        g_log_state = c.bits;
        Owned<log_menu> dlg(new log_menu);
        QListWidget &list = child<QListWidget>(*dlg, "log_list_w");
        ASSERT_EQ(list.count(), channels.size());
        for (int i = 0; i < list.count(); ++i) {
            EXPECT_EQ(list.item(i)->text(), channels[i]);
            EXPECT_TRUE(list.item(i)->flags() & Qt::ItemIsUserCheckable) << i;
        }
        EXPECT_EQ(ticked_lines(list), c.ticked);
        EXPECT_FALSE(child<QCheckBox>(*dlg, "checkBox").isChecked());
    }
}

// Update makes the ticked lines the channel bits, hands them to the play handle when there is
// one, and the dialog deletes itself.
TEST_F(DialogTest, LogUpdateMakesTheTickedLinesTheChannelBits) {
    // The bits are rebuilt from the ticked lines alone, so a bit without a line is dropped: 0x4001
    // becomes 0x1. Ticking set all ticks every line, giving 0x1FFF; unticking it again unticks
    // every line, giving 0.
    struct Case {
        bool handle;
        unsigned int before;
        std::function<void(log_menu &)> edit;
        unsigned int after;
    };
    // Unticks every line first, so the result depends only on the lines given.
    auto tick = [](std::vector<int> lines) {
        return [lines](log_menu &m) {
            QListWidget &list = child<QListWidget>(m, "log_list_w");
            for (int i = 0; i < list.count(); ++i)
                list.item(i)->setCheckState(Qt::Unchecked);
            for (int i : lines)
                list.item(i)->setCheckState(Qt::Checked);
        };
    };
    // Sets the box twice, so a row can show the effect of unticking set all after ticking it.
    auto set_all = [](bool first, bool then) {
        return [first, then](log_menu &m) {
            QCheckBox &all = child<QCheckBox>(m, "checkBox");
            all.setChecked(first);
            all.setChecked(then);
        };
    };
    const Case cases[] = {
        {true, 0x2u, tick({0, 4}), 17u},
        {false, 0x2u, tick({0, 4}), 17u},
        {true, 0x1FFFu, tick({}), 0u},
        {true, 0u, tick({12}), 0x1000u},
        {true, 0x4000u | 0x1u, [](log_menu &) {}, 0x1u},
        {true, 0x5u, set_all(true, true), 0x1FFFu},
        {true, 0x5u, set_all(true, false), 0u},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        EngineDouble engine;
        engine.install(c.handle ? 0x51 : 0);
        g_log_state = c.before;
        Owned<log_menu> dlg(new log_menu);
        dlg->show();
        c.edit(*dlg);
        press(*dlg, "update_log_btn");

        EXPECT_EQ(g_log_state, c.after);
        if (c.handle) {
            EXPECT_EQ(engine.calls, std::vector<std::string>{"set_log_bits on 81"});
            EXPECT_EQ(engine.log_bits, c.after);
        } else {
            EXPECT_TRUE(engine.calls.empty());
        }
        // Closing only schedules the deletion, so the dialog still exists until the deferred
        // deletes run.
        ASSERT_TRUE(dlg.dlg);
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(dlg->result(), QDialog::Accepted);
        run_deferred_deletes();
        // A null QPointer shows that the dialog deleted itself.
        EXPECT_TRUE(dlg.dlg.isNull()) << "deleted on close";
    }
}

// ---------------------------------------------------------------------------------------------
// Cancel

// Cancel closes each dialog and leaves the configuration, its file, the channel bits and the
// engine alone, whatever was changed in the form.
TEST_F(DialogTest, CancelChangesNothing) {
    // The file is written before any dialog opens, so both its text and the fields in memory can
    // be compared after each Cancel.
    EngineDouble engine;
    engine.install(0x51);
    pb().ip = "10.0.0.1";
    data().ip = "10.1.1.1";
    video().stabilizer_state = 1;
    g_log_state = 0x11;
    cfg->write_cfg();
    const QByteArray file_before = file_text();
    const QVariantList before = snapshot(*cfg);

    struct Case {
        const char *name;
        std::function<QDialog *()> make;
        std::function<void(QDialog &)> edit;
        const char *cancel;
    };
    const Case cases[] = {
        {"playback", [] { return new Playback; },
         [](QDialog &d) {
             child<QComboBox>(d, "speed").setCurrentIndex(2);
             child<QComboBox>(d, "dir").setCurrentIndex(1);
             child<QGroupBox>(d, "streaming").setChecked(true);
             type_into(child<QLineEdit>(d, "ip"), "1.2.3.4");
             child<QLineEdit>(d, "port").setText("99");
             child<QLineEdit>(d, "file").setText("/videos/x.ts");
         },
         "cancel"},
        {"stream data", [] { return new StreamData; },
         [](QDialog &d) {
             child<QGroupBox>(d, "data_eth_enable").setChecked(true);
             child<QLineEdit>(d, "data_eth_ip").setText("9.9.9.9");
             child<QLineEdit>(d, "data_file_name").setText("/x.bin");
         },
         "data_cancel"},
        {"stabilizer", [] { return new stabilizer_setting; },
         [](QDialog &d) { child<QComboBox>(d, "algCnt").setCurrentIndex(2); }, "cancleBtn"},
        {"log, set all ticked then unticked", [] { return new log_menu; },
         [](QDialog &d) {
             child<QCheckBox>(d, "checkBox").setChecked(true);
             child<QCheckBox>(d, "checkBox").setChecked(false);
         },
         "cancle_log_btn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Owned<QDialog> dlg(c.make());
        engine.calls.clear(); // the stabiliser asks for its count
        dlg->show();
        c.edit(*dlg);
        press(*dlg, c.cancel);
        run_deferred_deletes();

        // The log dialog deletes itself on Cancel, so its visibility and result can be checked
        // only while it still exists.
        if (dlg.dlg) {
            EXPECT_FALSE(dlg->isVisible());
            EXPECT_EQ(dlg->result(), QDialog::Rejected);
        }
        // Whatever the row changed in the form, memory, file, log bits and engine calls must all
        // match their state from before the dialog opened.
        EXPECT_EQ(snapshot(*cfg), before);
        EXPECT_EQ(file_text(), file_before);
        EXPECT_EQ(g_log_state, 0x11u);
        EXPECT_TRUE(engine.calls.empty());
    }
}

// The dialog that stays alive between showings shows the stored choice again after Cancel.
TEST_F(DialogTest, StabilizerCancelPutsTheStoredChoiceBack) {
    video().stabilizer_state = 1;
    stabilizer_setting s;
    s.show();
    QComboBox &list = child<QComboBox>(s, "algCnt");
    list.setCurrentIndex(2);
    press(s, "cancleBtn");
    EXPECT_FALSE(s.isVisible());
    s.show();
    EXPECT_EQ(list.currentIndex(), 1);
    press(s, "okBtn");
    EXPECT_EQ(video().stabilizer_state, 1);
}

// Saving one section keeps the members of the file the player does not know.
TEST_F(DialogTest, SavingKeepsUnknownMembersOfTheFile) {
    // The file holds two top-level members the player does not use and an unknown key in the
    // edited section. After a dialog saves its section, the foreign members must come back equal
    // and the section must still be an object.
    const QJsonObject foreign{{"owner", "site 4"}, {"list", QJsonArray{1, 2, 3}}};
    struct Case {
        const char *name;
        std::function<QDialog *()> make;
        const char *confirm;
        const char *section;
    };
    const Case cases[] = {
        {"playback", [] { return new Playback; }, "play", "playback"},
        {"stream data", [] { return new StreamData; }, "save_data_param", "stream_data_save"},
        {"stabilizer", [] { return new stabilizer_setting; }, "okBtn", "video"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The QFile closes at the end of this block, before load_cfg reads the file.
            QFile file(cfg->file_name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            const QJsonObject root{{"site_notes", foreign},
                                   {"format", 3},
                                   {c.section, QJsonObject{{"future_key", "kept?"}}}};
            file.write(QJsonDocument(root).toJson());
        }
        ASSERT_EQ(cfg->load_cfg(), 0);
        Owned<QDialog> dlg(c.make());
        // Only the playback dialog has a field named file, and its Play does not accept without
        // one.
        if (auto *file = dlg->findChild<QLineEdit *>("file")) // playback wants a file
            file->setText("/v.ts");
        press(*dlg, c.confirm);
        ASSERT_EQ(dlg->result(), QDialog::Accepted);

        const QJsonObject root = file_root();
        EXPECT_EQ(root["site_notes"], foreign);
        EXPECT_EQ(root["format"], 3);
        EXPECT_TRUE(root[c.section].isObject());
    }
}

// ---------------------------------------------------------------------------------------------
// Help and about

TEST_F(DialogTest, VersionTextSeparatesTheDigits) {
    const std::pair<int, const char *> cases[] = {
        {248, "2.4.8"}, {1203, "1.2.0.3"},       {0, ""}, {7, "7"}, {10, "1.0"},
        {-5, ""},       {260368, "2.6.0.3.6.8"},
    };
    for (const auto &[number, text] : cases)
        EXPECT_EQ(version_text(number), text) << number;
    EXPECT_EQ(version, 248);
}

TEST_F(DialogTest, AboutShowsThePlayerAndEngineVersions) {
    // The engine label is "Dll Version: " followed by the dotted number and a space, and shows
    // empty text when no engine is installed. Installing with handle 0 shows that the version
    // needs no play handle.
    struct Case {
        bool engine;
        int dll_version;
        const char *dll_text;
    };
    const Case cases[] = {
        {true, 1203, "Dll Version: 1.2.0.3 "},
        {true, 260368, "Dll Version: 2.6.0.3.6.8 "},
        {false, 1203, "Dll Version:  "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dll_text);
        EngineDouble engine;
        engine.dll_version = c.dll_version;
        if (c.engine)
            engine.install(0); // the version needs no play handle
        Owned<aboat> about(new aboat);
        EXPECT_EQ(child<QLabel>(*about, "dll_ver_lbl").text(), c.dll_text);
        EXPECT_EQ(child<QLabel>(*about, "mp_ver_lbl").text(), "Version: 2.4.8 ");
        // __DATE__ and __TIME__ of the build: "Mmm dd yyyy hh:mm:ss".
        const QRegularExpression built(
            "^Built on: [A-Z][a-z]{2} [ \\d]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d$");
        EXPECT_TRUE(built.match(child<QLabel>(*about, "built_on_lbl").text()).hasMatch())
            << child<QLabel>(*about, "built_on_lbl").text().toStdString();
    }
}

TEST_F(DialogTest, HelpShowsTheGuide) {
    // The guide is rich text, so its plain-text form is compared line by line. The keys label must
    // show the same text that operator_keys_text gives, including the S key for snapshot.
    Owned<help> h(new help);
    QTextDocument doc;
    doc.setHtml(child<QLabel>(*h, "label_4").text());
    EXPECT_EQ(
        doc.toPlainText().split('\n'),
        QStringList({"Getting Started:", "You can open network  streaming. If you want to record",
                     "streaming select a directory and press record. the button",
                     "will flash during the recording.",
                     "If recording failed  check if the directory path is invalid. ",
                     "The file name is time and date."}));
    EXPECT_EQ(child<QLabel>(*h, "label_4").textFormat(), Qt::RichText);
    // Then the operator's keys, from the table the main window binds.
    EXPECT_EQ(child<QLabel>(*h, "keys_lbl").text(), operator_keys_text());
    EXPECT_TRUE(child<QLabel>(*h, "keys_lbl").text().contains("\nS: snapshot"));
}

// Without branding files both windows show the player's own logo and name; "app_logo.png" and
// "app_name.txt" in the working directory replace them.
TEST_F(DialogTest, HelpAndAboutTakeTheBrandingOfTheWorkingDirectory) {
    // The plain pass runs first, because files written in the branded pass stay in the working
    // directory. Without the files, the logo comes from a resource through a style sheet with no
    // pixmap, and the name is bold at 12 points. With them, the logo is a pixmap at the image's
    // own 24x16 size, and app_name.txt is shown exactly as written, newline and trailing space
    // included.
    const char logo_resource[] = ":/new/menuebar/bitmap/tavelo_player_loggo.png";
    const QByteArray name = QString::fromUtf8("Ōkami Viewer\nsecond line ").toUtf8();
    for (const bool branded : {false, true}) {
        SCOPED_TRACE(branded ? "branded" : "plain");
        if (branded) {
            ASSERT_TRUE(QImage(24, 16, QImage::Format_RGB32).save("app_logo.png"));
            QFile file("app_name.txt");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(name);
        }
        const std::function<QDialog *()> makers[] = {[] { return new help; },
                                                     [] { return new aboat; }};
        for (const auto &make : makers) {
            Owned<QDialog> dlg(make());
            SCOPED_TRACE(dlg->windowTitle().toStdString());
            QLabel &symbol = child<QLabel>(*dlg, "symbol");
            QLabel &app_name = child<QLabel>(*dlg, "app_name_lbl");
            if (branded) {
                EXPECT_EQ(symbol.styleSheet(), "");
                EXPECT_EQ(symbol.pixmap(Qt::ReturnByValue).size(), QSize(24, 16));
                EXPECT_EQ(app_name.text(), QString::fromUtf8(name));
            } else {
                EXPECT_TRUE(QFile::exists(logo_resource));
                EXPECT_EQ(symbol.styleSheet(), QString("image: url(%1);").arg(logo_resource));
                EXPECT_TRUE(symbol.pixmap(Qt::ReturnByValue).isNull());
                EXPECT_EQ(app_name.text(), "Tavelo Player");
                EXPECT_TRUE(app_name.font().bold());
                EXPECT_EQ(app_name.font().pointSize(), 12);
            }
        }
    }
}

// Help, about and log delete themselves when closed, by their buttons or otherwise.
TEST_F(DialogTest, SelfDeletingWindowsGoAwayWhenClosed) {
    // Each window must be gone once the deferred deletes run, whether its own button closed it or
    // close() was called from outside.
    struct Case {
        std::function<QDialog *()> make;
        const char *button; // null: closed from outside
    };
    const Case cases[] = {
        {[] { return new help; }, "pushButton"},         {[] { return new aboat; }, "closeBtn"},
        {[] { return new log_menu; }, nullptr},          {[] { return new help; }, nullptr},
        {[] { return new log_menu; }, "cancle_log_btn"},
    };
    for (const Case &c : cases) {
        Owned<QDialog> dlg(c.make());
        SCOPED_TRACE(dlg->windowTitle().toStdString() + " " + (c.button ? c.button : "close"));
        dlg->show();
        if (c.button)
            press(*dlg, c.button);
        else
            dlg->close();
        run_deferred_deletes();
        EXPECT_TRUE(dlg.dlg.isNull());
    }
}

// ---------------------------------------------------------------------------------------------
// Screenshots of every window, kept with the test output for a look by eye.

TEST_F(DialogTest, ScreenshotsOfEveryWindow) {
    // Screenshots go next to the test binary. An old file is removed first, so a failed save
    // cannot leave a stale picture. The size checks catch a window that rendered nearly empty.
    const QString dir = QCoreApplication::applicationDirPath() + "/screenshots";
    ASSERT_TRUE(QDir().mkpath(dir));
    EngineDouble engine;
    engine.dll_version = 260368;
    engine.install(0);
    g_log_state = 0x15;
    pb().is_stream = 1;
    data().is_send_by_eth = 1;
    const std::pair<const char *, std::function<QDialog *()>> windows[] = {
        {"playback_setting", [] { return new Playback; }},
        {"stream_data", [] { return new StreamData; }},
        {"stabilizer_setting", [] { return new stabilizer_setting; }},
        {"log_menu", [] { return new log_menu; }},
        {"help", [] { return new help; }},
        {"aboat", [] { return new aboat; }},
    };
    for (const auto &[name, make] : windows) {
        SCOPED_TRACE(name);
        Owned<QDialog> dlg(make());
        dlg->show();
        const QString path = dir + "/" + name + ".png";
        QFile::remove(path);
        const QPixmap shot = dlg->grab();
        EXPECT_GT(shot.width(), 100);
        EXPECT_GT(shot.height(), 50);
        EXPECT_TRUE(shot.save(path, "PNG")) << path.toStdString();
    }
}

} // namespace
