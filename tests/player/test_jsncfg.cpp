// Tests of the player's configuration file: defaults, per-section reads and writes, what the
// file holds, and damaged or unwritable files. Every test runs against its own empty data
// directory; nothing touches the real home.
#include "quorvexapi.h"
#include "debug_capture.h"
#include "jsncfg.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <ostream>
#include <string>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

// Readable failure messages for the Qt values compared below.
static std::string json_text(const QJsonValue &v) {
    // QJsonDocument serializes only an array or an object, so the value is wrapped in a
    // one-element array and the brackets are cut off again; for example the value 5 gives "[5]"
    // and then "5".
    const QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2).toStdString();
}
// When an EXPECT_EQ fails, gtest prints each operand through a PrintTo overload for its type.
// These overloads show strings quoted and JSON values as compact JSON text instead of raw bytes.
static void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}
static void PrintTo(const QJsonValue &v, std::ostream *os) {
    *os << json_text(v);
}
static void PrintTo(const QJsonObject &o, std::ostream *os) {
    *os << json_text(o);
}

namespace {

// The named values are what the file stores; they sit beside the engine's own names.
static_assert(networkCfg::PRIVATE == 0 && networkCfg::TRANSPORT == 1 && networkCfg::RTP == 2 &&
              networkCfg::SPLIT == 3 && networkCfg::RTSP == 4 && networkCfg::ROW_H265 == 5 &&
              networkCfg::ROW_H264 == 6 && networkCfg::RTMP == 7);
// The file stores these modes as plain numbers. If an enumerator were renumbered, existing files
// would read as different settings, so these asserts turn that case into a build error.
static_assert(networkCfg::MULTICAST == 0 && networkCfg::UNICAST == 1);
static_assert(networkCfg::RTSP_UDP == 0 && networkCfg::RTSP_TCP == 1);
static_assert(volumeCfg::VOLUME_OFF == 0 && volumeCfg::VOLUME_ON == 1);
static_assert(AIEncodeCfg::BG_FPS == 0 && AIEncodeCfg::FG_FPS == 1);

// QStandardPaths takes the application name from the application object.
class QtApp : public ::testing::Environment {
  public:
    // Qt requires argc and argv to stay valid for as long as the QCoreApplication exists. They are
    // therefore members of this environment, and TearDown destroys the application before they go
    // away.
    void SetUp() override { app = std::make_unique<QCoreApplication>(argc, argv); }
    void TearDown() override { app.reset(); }

  private:
    int argc = 1;
    // An argv element must be a writable char*, which a string literal cannot provide, so the
    // program name lives in its own array.
    char name[32] = "player_config_tests";
    char *argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
};
// gtest takes ownership of the environment. The variable exists only so that the registration runs
// during static initialization, before the tests start.
[[maybe_unused]] ::testing::Environment *const qt_app =
    ::testing::AddGlobalTestEnvironment(new QtApp);

// One stored field: its section and key in the file, its default, and a value that differs
// from the default and from the other fields of its section.
struct Field {
    QString section;
    QString key;
    QJsonValue def;
    QJsonValue other;
    // The getter returns the member as a QJsonValue, so int and QString fields compare the same
    // way against def and other.
    std::function<QJsonValue(const Config &)> get;
    std::function<void(Config &, const QJsonValue &)> set;
};

// Wrapping T in same<T>::type makes those parameters non-deduced. T then comes only from the
// member pointer, and a string literal or an enumerator converts to it instead of causing a
// deduction conflict.
template <class T> struct same { using type = T; };

template <class S, class T>
Field field(const char *section, S *Config::*sect, T S::*member, const char *key,
            typename same<T>::type def, typename same<T>::type other) {
    // get and set are filled in below, because they capture the two member pointers.
    Field f{section, key, QJsonValue(def), QJsonValue(other), nullptr, nullptr};
    // c.*sect yields the section pointer stored in Config, and ->* then selects the member inside
    // that section.
    f.get = [sect, member](const Config &c) { return QJsonValue((c.*sect)->*member); };
    f.set = [sect, member](Config &c, const QJsonValue &v) {
        // Only int members take toInt. Every other T is assigned through toString, so the table
        // may hold only int and QString members.
        if constexpr (std::is_same_v<T, int>)
            (c.*sect)->*member = v.toInt();
        else
            (c.*sect)->*member = v.toString();
    };
    return f;
}

// Every field that the file stores. Called after the fixture has set HOME, since the record
// directory's default depends on it.
std::vector<Field> stored_fields() {
    // Both locations are derived from HOME, which the fixture sets first. The record and snapshot
    // defaults in the table therefore point into the test's temporary home.
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    using C = Config;
    // The keys "Path", "IP" and "Port" each appear in more than one section, so a field is
    // identified only by its section and key together.
    return {
        field("network", &C::p_networkCfg, &networkCfg::ts, "Transport", 1, networkCfg::RTSP),
        field("network", &C::p_networkCfg, &networkCfg::port, "Port", 1234, 5000),
        field("network", &C::p_networkCfg, &networkCfg::mode, "Mode", 1, networkCfg::MULTICAST),
        field("network", &C::p_networkCfg, &networkCfg::rtsp_serial_port, "rtsp_serial_port", 554,
              8554),
        field("network", &C::p_networkCfg, &networkCfg::rtsp_mode, "rtsp_mode", 0,
              networkCfg::RTSP_TCP),
        field("network", &C::p_networkCfg, &networkCfg::is_recording, "do_record", 0, 3),
        field("network", &C::p_networkCfg, &networkCfg::rtmp_port, "rtmp_port", 556, 1935),
        field("network", &C::p_networkCfg, &networkCfg::rtmp_sdp, "rtmp_sdp", "mux1", "live"),
        field("network", &C::p_networkCfg, &networkCfg::rtmp_url, "rtmp_url", "0.0.0.0",
              "10.1.1.1"),
        field("network", &C::p_networkCfg, &networkCfg::ip, "IP", "225.0.0.1", "239.1.1.1"),
        field("network", &C::p_networkCfg, &networkCfg::rtsp_url, "rtsp_url", "0.0.0.0",
              "10.0.0.5"),
        field("network", &C::p_networkCfg, &networkCfg::rtsp_sdp, "rtsp_sdp", "mux1.sdp",
              "cam.sdp"),
        field("network", &C::p_networkCfg, &networkCfg::rtsp_userName, "rtsp_userName", "",
              "operator"),
        field("network", &C::p_networkCfg, &networkCfg::rtsp_password, "rtsp_password", "",
              "s3cret"),
        field("network", &C::p_networkCfg, &networkCfg::hw_acc, "hw_acc", 1, 11),
        field("network", &C::p_networkCfg, &networkCfg::sync_delay, "sync_delay", 0, 250),
        field("network", &C::p_networkCfg, &networkCfg::reorder_frames, "Reorder", 0, 6),
        field("network", &C::p_networkCfg, &networkCfg::rtp_codec, "rtp_codec", 0, 7),
        field("network", &C::p_networkCfg, &networkCfg::handle_errors, "handle_errors", 0, 8),
        field("network", &C::p_networkCfg, &networkCfg::rtp_payload_type, "rtp_payload_type", 0,
              RTP_P_TYPE_STAN82),
        field("network", &C::p_networkCfg, &networkCfg::is_deinterlace, "is_deinterlace", 0, 9),
        field("network", &C::p_networkCfg, &networkCfg::srt_host, "srt_host", "127.0.0.1",
              "0.0.0.0"),
        field("network", &C::p_networkCfg, &networkCfg::srt_port, "srt_port", 9000, 9100),
        field("network", &C::p_networkCfg, &networkCfg::srt_mode, "srt_mode",
              networkCfg::SRT_CALLER, networkCfg::SRT_LISTENER),
        field("network", &C::p_networkCfg, &networkCfg::srt_latency_ms, "srt_latency_ms", 120, 400),
        field("network", &C::p_networkCfg, &networkCfg::mcast_if, "mcast_if", "", "10.0.0.2"),
        field("network", &C::p_networkCfg, &networkCfg::mcast_source, "mcast_source", "",
              "10.0.0.9"),
        field("record", &C::p_recordCfg, &recordCfg::directory_path, "Path", videos,
              "/srv/recordings"),
        field("record", &C::p_recordCfg, &recordCfg::trick_mode, "Trick_mode", 1, 0),
        field("video", &C::p_videoCfg, &videoCfg::stabilizer_state, "stabilizer_state", 0, 2),
        field("volume", &C::p_volume, &volumeCfg::volume_val, "Volume_val", 30, 75),
        field("volume", &C::p_volume, &volumeCfg::volume_on, "Volume_On", 1, volumeCfg::VOLUME_OFF),
        field("playback", &C::p_playbackCfg, &playbackCfg::path, "Path", "/", "/media/clip.ts"),
        field("playback", &C::p_playbackCfg, &playbackCfg::is_trick_mode, "is_trick_mode", 0, 3),
        field("playback", &C::p_playbackCfg, &playbackCfg::direction, "Direction",
              PLAYER_DIR_FORWARD, PLAYER_DIR_PREVWARD),
        field("playback", &C::p_playbackCfg, &playbackCfg::speed, "Speed", PLAYER_SPD_NORMAL,
              PLAYER_SPD_X4),
        field("playback", &C::p_playbackCfg, &playbackCfg::is_stream, "is_stream", 0, 5),
        field("playback", &C::p_playbackCfg, &playbackCfg::ip, "IP", "192.168.0.8", "192.168.1.20"),
        field("playback", &C::p_playbackCfg, &playbackCfg::port, "Port", 1234, 6000),
        field("playback", &C::p_playbackCfg, &playbackCfg::is_display_stream, "is_display_stream",
              0, 7),
        field("playback", &C::p_playbackCfg, &playbackCfg::loop_playback, "loop_playback", 1, 0),
        field("board_ip", &C::p_board_ip, &board_ip::ip, "IP", "0", "192.168.0.50"),
        field("stream_data_save", &C::p_stream_data, &stream_data_save::ip, "IP", "127.0.0.1",
              "10.9.9.9"),
        field("stream_data_save", &C::p_stream_data, &stream_data_save::is_save_by_file, "is_file",
              0, 1),
        field("stream_data_save", &C::p_stream_data, &stream_data_save::is_send_by_eth, "is_eth", 0,
              2),
        field("stream_data_save", &C::p_stream_data, &stream_data_save::file_name, "File_name",
              "/data.bin", "/tmp/klv.bin"),
        field("stream_data_save", &C::p_stream_data, &stream_data_save::port, "Port", 1234, 7000),
        field("stream_data_save", &C::p_stream_data, &stream_data_save::rtp_max_err, "rtp_max_err",
              10, 40),
        field("AI_Encode", &C::p_AIEncodeCfg, &AIEncodeCfg::track_fps, "Track_fps", 0,
              AIEncodeCfg::FG_FPS),
        field("snapshot", &C::p_snapshotCfg, &snapshotCfg::path, "Path", pictures, "/srv/shots"),
    };
}

// Both the order of the section pointers in p_cfg_list and the set of root keys after write_cfg
// are checked against this list.
const QStringList kSections = {"network",  "record",           "video",     "volume",  "playback",
                               "board_ip", "stream_data_save", "AI_Encode", "snapshot"};

// The keys the table gives a section.
QSet<QString> keys_of(const std::vector<Field> &fields, const QString &section) {
    // This set is the exact key set the file should hold for a section, so a section that writes
    // an extra member fails the comparison.
    QSet<QString> keys;
    for (const Field &f : fields)
        if (f.section == section)
            keys.insert(f.key);
    return keys;
}

// Converting to a QSet lets key comparisons ignore order.
QSet<QString> keys_of(const QJsonObject &obj) {
    const QStringList keys = obj.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

// Each test gets a fresh HOME and data directory.
class ConfigTest : public ::testing::Test {
  protected:
    // Both variables are set before any Config is built. That puts the data directory, and the
    // Movies and Pictures locations, under this test's own temporary home.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    }

    // The test builds the path independently of Config, so comparing it with c.file_name checks
    // where Config puts the file.
    QString cfg_path() const {
        return home.path() + "/data/" + QCoreApplication::applicationName() + "/lumaro_player.cfg";
    }

    void put_file(const QByteArray &text) const {
        // A fresh home has no data directory yet, so it is created before the write.
        QDir().mkpath(QFileInfo(cfg_path()).path());
        QFile file(cfg_path());
        // A failed ASSERT_* here returns only from this helper; the calling test carries on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(text), text.size());
    }
    // QJsonDocument::toJson writes indented text by default, which matches the format Config
    // itself saves.
    void put_file(const QJsonObject &root) const { put_file(QJsonDocument(root).toJson()); }

    QByteArray file_text() const {
        QFile file(cfg_path());
        // EXPECT rather than ASSERT is used because this helper returns a value. A missing file
        // yields an empty byte array.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    QJsonObject file_root() const {
        // Empty or malformed text gives a null document, so the result is an empty object and the
        // EXPECT records the failure.
        const QJsonDocument doc = QJsonDocument::fromJson(file_text());
        EXPECT_TRUE(doc.isObject());
        return doc.object();
    }

    // The temporary directory is removed when the fixture is destroyed, so no test sees another
    // test's file.
    QTemporaryDir home;
};

// Throws from both operations, to show that a failing section stops a pass without escaping.
class ThrowingSection : public cfg_list {
  public:
    using cfg_list::cfg_list;
    // Both overrides throw on every call. When this section is inserted into p_cfg_list, it shows
    // how a pass behaves when one section fails.
    void read() override { throw std::runtime_error("read"); }
    void write() const override { throw std::runtime_error("write"); }
};

TEST_F(ConfigTest, FreshStartHasDefaultsAndWritesNoFile) {
    // The table is built after the fixture's SetUp, so the path defaults use the temporary home.
    const std::vector<Field> fields = stored_fields();
    // The capture starts before the Config is constructed, so it sees what the constructor logs.
    DebugCapture debug;
    Config c;

    EXPECT_EQ(m_mpCfg, nullptr);
    EXPECT_EQ(c.file_name, cfg_path());
    // The constructor creates the data directory even though no file is written.
    EXPECT_TRUE(QFileInfo(QFileInfo(cfg_path()).path()).isDir());
    // The pattern is anchored at both ends, and the path is escaped because its dots and slashes
    // are literal. The test expects exactly one such log line.
    const QRegularExpression path_line("^Config\\.\\d+ " + QRegularExpression::escape(c.file_name) +
                                       "$");
    EXPECT_EQ(debug.lines().filter(path_line).size(), 1) << debug.lines().join('\n').toStdString();

    // Sections are expected in this fixed order, matching kSections.
    const QList<cfg_list *> expected = {c.p_networkCfg,  c.p_recordCfg,   c.p_videoCfg,
                                        c.p_volume,      c.p_playbackCfg, c.p_board_ip,
                                        c.p_stream_data, c.p_AIEncodeCfg, c.p_snapshotCfg};
    EXPECT_EQ(c.p_cfg_list, expected);
    ASSERT_EQ(c.p_cfg_list.size(), kSections.size());
    for (int i = 0; i < kSections.size(); ++i) {
        EXPECT_EQ(c.p_cfg_list[i]->key, kSections[i]);
        // Each section holds a pointer back to the Config that owns it.
        EXPECT_EQ(c.p_cfg_list[i]->p_cfg, &c);
    }

    for (const Field &f : fields)
        EXPECT_EQ(f.get(c), f.def) << f.section.toStdString() << "/" << f.key.toStdString();
    // The encryption members have no entry in the table because they are never stored. Their zero
    // defaults are checked here instead.
    EXPECT_EQ(c.p_networkCfg->is_encryp, 0);
    EXPECT_EQ(c.p_networkCfg->key_len, 0);
    for (unsigned char byte : c.p_networkCfg->enc_key)
        ASSERT_EQ(byte, 0);

    // Without a file, loading changes nothing, not even fields changed in memory.
    c.p_volume->volume_val = 80;
    // Without a file, load_cfg returns -1 and read_cfg returns false.
    EXPECT_EQ(c.load_cfg(), -1);
    EXPECT_FALSE(c.read_cfg());
    EXPECT_EQ(c.p_volume->volume_val, 80);
    // Loading does not create the file.
    EXPECT_FALSE(QFile::exists(cfg_path()));
}

TEST_F(ConfigTest, FirstWriteOnFreshStartStoresOnlyThatSection) {
    Config c;
    c.load_cfg();
    c.p_volume->write();

    // After a write on a fresh start, the root holds only the section written, with its default
    // values 30 and 1.
    const QJsonObject expected{{"volume", QJsonObject{{"Volume_val", 30}, {"Volume_On", 1}}}};
    EXPECT_EQ(file_root(), expected);
    // The bytes on disk must equal Qt's indented serialization exactly, not just parse to the same
    // object.
    EXPECT_EQ(file_text(), QJsonDocument(expected).toJson(QJsonDocument::Indented));
    // json_doc in memory mirrors what was saved.
    EXPECT_EQ(c.json_doc.object(), expected);
}

// The file holds a password: whatever mode an older file had, a save leaves it to its owner.
TEST_F(ConfigTest, SavedFileIsReadableByItsOwnerOnly) {
    Config c;
    c.load_cfg();
    c.p_volume->write();
    // On Unix, Qt reports ReadUser and WriteUser as the owner's rights, so they appear next to the
    // owner bits in the expected value.
    const QFileDevice::Permissions owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // This mask leaves out the write and execute bits of group and others, so the comparison
    // checks that group and others cannot read.
    const QFileDevice::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                         QFileDevice::ReadUser | QFileDevice::WriteUser;
    EXPECT_EQ(QFileInfo(c.file_name).permissions() & all,
              owner_only | QFileDevice::ReadUser | QFileDevice::WriteUser);
    // The mode is widened first, so the second save has to narrow it again, as it would for an
    // older file.
    ASSERT_TRUE(QFile::setPermissions(c.file_name, all));
    c.p_volume->volume_val = 55;
    c.p_volume->write();
    EXPECT_EQ(QFileInfo(c.file_name).permissions() & all,
              owner_only | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(file_root().value("volume")["Volume_val"], 55);
}

TEST_F(ConfigTest, EveryStoredFieldSurvivesARoundTrip) {
    const std::vector<Field> fields = stored_fields();
    {
        Config c;
        // Every field is set to a value that differs from its default, so a field that is never
        // written or read back shows up as its default.
        for (const Field &f : fields)
            f.set(c, f.other);
        c.write_cfg();
    }

    const QJsonObject root = file_root();
    // The root and each section must have exactly the expected keys; an extra member in the file
    // fails here.
    EXPECT_EQ(keys_of(root), QSet<QString>(kSections.begin(), kSections.end()));
    for (const QString &section : kSections)
        EXPECT_EQ(keys_of(root[section].toObject()), keys_of(fields, section))
            << section.toStdString();
    for (const Field &f : fields)
        EXPECT_EQ(root[f.section][f.key], f.other)
            << f.section.toStdString() << "/" << f.key.toStdString();

    // A new Config reads the file back into every field.
    Config again;
    ASSERT_EQ(again.load_cfg(), 0);
    for (const Field &f : fields)
        EXPECT_EQ(f.get(again), f.other) << f.section.toStdString() << "/" << f.key.toStdString();
}

TEST_F(ConfigTest, EncryptionSettingsNeverReachTheFile) {
    {
        Config c;
        c.p_networkCfg->is_encryp = 1;
        c.p_networkCfg->key_len = 16;
        // Filling the key with a non-zero byte makes any leak into the file or back into memory
        // visible.
        for (unsigned char &byte : c.p_networkCfg->enc_key)
            byte = 0xA5;
        c.p_networkCfg->srt_passphrase = "srt-secret-passphrase";
        c.p_networkCfg->write();
    }
    // The network section on disk holds only the table's keys, none of the encryption members.
    EXPECT_EQ(keys_of(file_root()["network"].toObject()), keys_of(stored_fields(), "network"));
    QFile saved(cfg_path());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The raw text is searched too, in case the passphrase was stored under some other name.
    EXPECT_FALSE(saved.readAll().contains("srt-secret-passphrase"));

    // Members of those names added by hand are not read either.
    QJsonObject root = file_root();
    QJsonObject network = root["network"].toObject();
    network["is_encryp"] = 1;
    network["key_len"] = 16;
    network["enc_key"] = "a5a5a5a5";
    network["srt_passphrase"] = "srt-secret-passphrase";
    root["network"] = network;
    put_file(root);

    Config c;
    ASSERT_EQ(c.load_cfg(), 0);
    // All four hand-added members are ignored on load, and the fields keep their zero or empty
    // defaults.
    EXPECT_EQ(c.p_networkCfg->is_encryp, 0);
    EXPECT_EQ(c.p_networkCfg->key_len, 0);
    for (unsigned char byte : c.p_networkCfg->enc_key)
        ASSERT_EQ(byte, 0);
    EXPECT_TRUE(c.p_networkCfg->srt_passphrase.isEmpty());
}

// A file holding one key sets that field alone; every other field, in every section, keeps its
// default (e.g. "network": {"Port": 5000} gives port 5000 and the defaults elsewhere).
TEST_F(ConfigTest, EachKeyAloneSetsOnlyItsField) {
    const std::vector<Field> fields = stored_fields();
    for (const Field &f : fields) {
        SCOPED_TRACE(f.section.toStdString() + "/" + f.key.toStdString());
        // Each pass overwrites the file with a single key and loads it into a new Config.
        put_file(QJsonObject{{f.section, QJsonObject{{f.key, f.other}}}});
        Config c;
        ASSERT_EQ(c.load_cfg(), 0);
        for (const Field &g : fields)
            EXPECT_EQ(g.get(c), &g == &f ? f.other : g.def)
                << g.section.toStdString() << "/" << g.key.toStdString();
    }
}

// A value of the wrong type reads as 0 or empty (not "unchanged"), whatever the field held.
TEST_F(ConfigTest, WronglyTypedValueReadsAsZeroOrEmpty) {
    const std::vector<Field> fields = stored_fields();
    // The numeric text "5000" is included to show that a string is not converted into a number
    // field.
    const QJsonValue for_numbers[] = {"5000", true, QJsonValue::Null, QJsonArray{5000}};
    const QJsonValue for_text[] = {5000, true, QJsonValue::Null, QJsonObject{{"IP", "1.2.3.4"}}};
    for (const Field &f : fields) {
        // Whether a field is text or a number is taken from the JSON type of its default.
        const bool text = f.def.isString();
        for (const QJsonValue &wrong : text ? for_text : for_numbers) {
            SCOPED_TRACE(f.section.toStdString() + "/" + f.key.toStdString() + " = " +
                         json_text(wrong));
            put_file(QJsonObject{{f.section, QJsonObject{{f.key, wrong}}}});
            Config c;
            // The field is set to a non-default value first, so a loader that skipped a wrongly
            // typed value would leave that value instead of 0 or "".
            f.set(c, f.other);
            ASSERT_EQ(c.load_cfg(), 0);
            EXPECT_EQ(f.get(c), text ? QJsonValue("") : QJsonValue(0));
        }
    }
}

TEST_F(ConfigTest, SectionThatIsNotAnObjectLeavesItsFields) {
    const std::vector<Field> fields = stored_fields();
    // Three sections are not JSON objects and keep all their defaults, while the one object
    // section changes only its Port.
    put_file(QJsonObject{{"network", 5000},
                         {"volume", "loud"},
                         {"video", QJsonArray{2}},
                         {"playback", QJsonObject{{"Port", 6000}}}});
    Config c;
    ASSERT_EQ(c.load_cfg(), 0);
    for (const Field &f : fields) {
        const bool playback_port = f.section == "playback" && f.key == "Port";
        EXPECT_EQ(f.get(c), playback_port ? f.other : f.def)
            << f.section.toStdString() << "/" << f.key.toStdString();
    }
}

// A write replaces only its own section; the rest of the root stays as it was last loaded,
// including members the player does not know and sections changed only in memory.
TEST_F(ConfigTest, WriteKeepsTheRestOfTheRootAsLoaded) {
    const QJsonObject custom{{"layout", QJsonArray{1, 2, 3}}, {"name", "wall"}};
    const QJsonObject network{{"Port", 5000}};
    const QJsonObject volume{{"Volume_val", 10}, {"Volume_On", 0}};
    put_file(QJsonObject{{"custom", custom},
                         {"note", "edited by hand"},
                         {"network", network},
                         {"volume", volume},
                         {"playback", QJsonObject{{"Speed", 3}}}});

    Config c;
    ASSERT_EQ(c.load_cfg(), 0);
    // This change stays in memory only; the network section is never written.
    c.p_networkCfg->port = 6000;
    c.p_playbackCfg->is_display_stream = 1;
    // Only the playback section is written. The rest of the root comes from what was loaded, not
    // from memory.
    c.p_playbackCfg->write();

    const QJsonObject root = file_root();
    EXPECT_EQ(keys_of(root), (QSet<QString>{"custom", "note", "network", "volume", "playback"}));
    EXPECT_EQ(root["custom"], custom);
    EXPECT_EQ(root["note"], "edited by hand");
    // The network section still holds 5000 because only the playback section was replaced. The
    // 6000 set in memory is lost when the next Config loads.
    EXPECT_EQ(root["network"], network);
    EXPECT_EQ(root["volume"], volume);
    // Speed 3 was loaded into memory and is written back together with the changed
    // is_display_stream.
    EXPECT_EQ(root["playback"]["Speed"], 3);
    EXPECT_EQ(root["playback"]["is_display_stream"], 1);

    Config again;
    ASSERT_EQ(again.load_cfg(), 0);
    EXPECT_EQ(again.p_playbackCfg->is_display_stream, 1);
    EXPECT_EQ(again.p_networkCfg->port, 5000);
}

TEST_F(ConfigTest, RemoveDropsOneSectionAndRemoveFileTheFile) {
    put_file(QJsonObject{{"custom", 1},
                         {"network", QJsonObject{{"Port", 5000}}},
                         {"volume", QJsonObject{{"Volume_val", 10}}}});
    Config c;
    ASSERT_EQ(c.load_cfg(), 0);
    // remove() rewrites the file without this section. The unknown "custom" member and the network
    // section stay.
    c.p_volume->remove();
    // A section that is absent from the file can still be removed without error.
    c.p_board_ip->remove(); // not in the file: nothing else changes
    EXPECT_EQ(keys_of(file_root()), (QSet<QString>{"custom", "network"}));

    {
        Config again;
        ASSERT_EQ(again.load_cfg(), 0);
        // With its section gone, Volume_val falls back to the default of 30.
        EXPECT_EQ(again.p_volume->volume_val, 30);
        EXPECT_EQ(again.p_networkCfg->port, 5000);
    }

    EXPECT_TRUE(c.remove_file());
    EXPECT_FALSE(QFile::exists(cfg_path()));
    // After remove_file, loading fails the same way it does on a fresh start.
    EXPECT_EQ(c.load_cfg(), -1);
}

// Text that is not a JSON object reads as an empty document: defaults everywhere, and the first
// write replaces the file with a root holding only the sections written since.
TEST_F(ConfigTest, MalformedFileReadsAsEmptyAndIsReplacedByTheFirstWrite) {
    const std::vector<Field> fields = stored_fields();
    // The list holds empty text, text that is not JSON, an unclosed object, an object followed by
    // trailing text, and roots that are an array, a string and a number. The last entry is a short
    // run of non-text bytes.
    const QByteArray texts[] = {
        "",
        "not json",
        "{\"network\": {\"Port\": 5000",
        "{\"network\": {\"Port\": 5000}} trailing",
        "[{\"network\": {\"Port\": 5000}}]",
        "\"network\"",
        "42",
        QByteArray("\xef\xbb\xbf\xff\xfe{", 6),
    };
    for (const QByteArray &text : texts) {
        SCOPED_TRACE(text.toStdString());
        put_file(text);
        Config c;
        // load_cfg returns 0 here because the file exists, even though nothing in it is used.
        ASSERT_EQ(c.load_cfg(), 0);
        for (const Field &f : fields)
            EXPECT_EQ(f.get(c), f.def) << f.section.toStdString() << "/" << f.key.toStdString();

        c.p_volume->volume_val = 55;
        c.p_volume->write();
        c.p_videoCfg->write();
        // Only the two sections written since the load remain, and the video section holds its
        // default of 0.
        EXPECT_EQ(file_root(),
                  (QJsonObject{{"volume", QJsonObject{{"Volume_val", 55}, {"Volume_On", 1}}},
                               {"video", QJsonObject{{"stabilizer_state", 0}}}}));
    }
}

// When the file cannot be written the change stays in memory and in json_doc; nothing crashes.
TEST_F(ConfigTest, UnwritableFileKeepsTheChangeInMemory) {
    for (const bool data_dir_blocked : {false, true}) {
        SCOPED_TRACE(data_dir_blocked ? "data directory cannot be created"
                                      : "a directory in the file's place");
        if (data_dir_blocked) {
            // A regular file where the data directory's parent belongs.
            QFile blocker(home.path() + "/blocker");
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
            // The variable is changed before the Config is built, so its data directory lies under
            // the blocking file.
            qputenv("XDG_DATA_HOME", (home.path() + "/blocker/data").toUtf8());
        }
        Config c;
        if (!data_dir_blocked) {
            // Putting a directory at the file's own path makes opening the file for writing fail.
            ASSERT_TRUE(QDir().mkpath(c.file_name));
        }

        c.p_volume->volume_val = 70;
        c.p_volume->write();
        // json_doc is updated before the save is attempted, so the change survives a failed write.
        EXPECT_EQ(c.json_doc.object().value("volume")["Volume_val"], 70);
        EXPECT_EQ(c.save_cfg(), -1);
        // Neither case leaves a regular file, so loading fails and the value set in memory is
        // kept.
        EXPECT_EQ(c.load_cfg(), -1);
        EXPECT_EQ(c.p_volume->volume_val, 70);
        EXPECT_FALSE(QFileInfo(c.file_name).isFile());
    }
}

// A section whose read() or write() throws ends that pass; the sections after it are skipped
// and the exception does not escape.
TEST_F(ConfigTest, ThrowingSectionStopsThePass) {
    put_file(QJsonObject{{"network", QJsonObject{{"Port", 5000}}},
                         {"volume", QJsonObject{{"Volume_val", 10}}}});
    DebugCapture debug;
    Config c;
    // The throwing section goes in at index 1, after network and before record.
    c.p_cfg_list.insert(1, new ThrowingSection(&c, "broken"));

    EXPECT_EQ(c.load_cfg(), 0);
    // Network is read before the throw and gets 5000 from the file. Volume comes after the throw
    // and keeps its default of 30.
    EXPECT_EQ(c.p_networkCfg->port, 5000);
    EXPECT_EQ(c.p_volume->volume_val, 30);
    // read_cfg still returns true; the failure shows only in the debug output.
    EXPECT_TRUE(c.read_cfg());
    EXPECT_TRUE(debug.lines().contains("*************Read fail *************"));

    c.p_networkCfg->port = 6000;
    c.p_volume->volume_val = 90;
    // The write pass stops at the same place. Network is saved with 6000, but the volume section
    // stays exactly as loaded: a Volume_val of 10 and no Volume_On.
    EXPECT_NO_THROW(c.write_cfg());
    const QJsonObject root = file_root();
    EXPECT_EQ(root["network"]["Port"], 6000);
    EXPECT_EQ(root["volume"], (QJsonObject{{"Volume_val", 10}}));
}

} // namespace
