// Tests of the network stream dialog, driven offscreen through its widgets: what opening shows
// for each input kind, what Play stores and saves, and what Cancel leaves alone. Every test runs
// against its own empty data directory; nothing touches the real home.
#include "network_stream.h"
#include "debug_capture.h"
#include "offscreen_app.h"
#include "jsncfg.h"
#include "quorvexapi.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

// Readable failure messages for the Qt values compared below.
static void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}
// gtest uses these overloads for failure messages. QJsonDocument only holds arrays or objects, so
// the value is wrapped in a one-element array and the brackets are cut from the compact text. The
// number 5 becomes "[5]" and prints as 5; a string prints with its quotes.
static void PrintTo(const QJsonValue &v, std::ostream *os) {
    const QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    *os << text.mid(1, text.size() - 2).toStdString();
}

namespace {

// The dialog with typed access to its widgets by object name. A missing widget, or one of
// another kind, fails the test.
struct Form {
    // Built when the Form is, so every field a test wants the dialog to open with must be set in
    // the Config before the Form is declared. A new Form is the only way to see the opening state
    // again.
    network_stream dlg;

    // findChild searches all descendants and matches both object name and type, so a widget with
    // the right name but another class also counts as missing. The exception ends the test, and
    // gtest reports it with this message.
    template <class T> T &get(const char *name) {
        T *w = dlg.findChild<T *>(name);
        if (!w)
            throw std::runtime_error(std::string("no ") + T::staticMetaObject.className() +
                                     " named " + name);
        return *w;
    }
    QRadioButton &radio(const char *name) { return get<QRadioButton>(name); }
    QLineEdit &edit(const char *name) { return get<QLineEdit>(name); }
    QCheckBox &check(const char *name) { return get<QCheckBox>(name); }
    QSpinBox &spin(const char *name) { return get<QSpinBox>(name); }
    // isVisibleTo asks whether the widget would show if the dialog were shown. This works even
    // though the offscreen dialog itself is never shown, and a widget inside a hidden group counts
    // as hidden.
    bool visible(const char *name) { return get<QWidget>(name).isVisibleTo(&dlg); }

    // Presses a button and gives the dialog's result.
    int press(const char *button) {
        // click() runs the connected slots before returning, so whatever accept() or reject() the
        // button triggers has already set the result. A press that triggers neither leaves the
        // result unchanged.
        get<QPushButton>(button).click();
        return dlg.result();
    }
    int play() { return press("playNetwork"); }
    int cancel() { return press("cancelNetwork"); }
};

// Seven kind radios. ROW_H264 has none of its own, so a dialog opened with it ticks none of these.
const char *const kKindRadios[] = {"transportRD", "rtpRD",  "splitRD", "rtspRD",
                                   "rowRD",       "rtmpRD", "srtRD"};
// The widgets of each group that opening and the kind radios show or hide together.
const char *const kReception[] = {"unicasRd",        "multicastRD",   "portLbl",     "portLE",
                                  "ipLbl",           "ipLE",          "mcast_ifLbl", "mcast_ifLE",
                                  "mcast_sourceLbl", "mcast_sourceLE"};
// Shown only while SRT is the chosen kind.
const char *const kSrt[] = {"srt_grp",       "srt_hostLE",       "srt_portLE",       "srt_modeCB",
                            "srt_latencySB", "srt_passphraseLE", "srt_passphraseLbl"};
// Server fields shared by RTSP and RTMP: the same edits show the rtsp_* or the rtmp_* values
// depending on the chosen kind.
const char *const kServer[] = {"rtsp_urlLbl",        "rtsp_urlLE",      "rtsp_serial_portLbl",
                               "rtsp_serial_portLE", "rtsp_sdpLbl",     "rtsp_sdpLE",
                               "rtspUserName_lbl",   "rtspUserName_le", "rtspPassword_lbl",
                               "rtspPassword_le",    "showPassword_cb"};
// The RTSP transport radios, shown for RTSP but not for RTMP.
const char *const kRtspMode[] = {"rtsp_udpRD", "rtsp_tcpRD"};
// Shown only with RTP chosen; includes the reorder depth, error handling and the payload radios.
const char *const kRtp[] = {"rtp_reorder_lbl", "rtp_reorder_le", "handle_err_lbl", "handle_err_cb",
                            "rtp_groupBox",    "h265_rd",        "h264_rd",        "stan82_rd"};
// The sync delay and its label; among the tested kinds, only RTMP hides them.
const char *const kDelay[] = {"label", "sync_delay"};
// Never hidden, whatever kind is stored or clicked.
const char *const kAlwaysShown[] = {
    "transportRD",   "rtpRD",           "splitRD",        "rtspRD",      "rowRD",
    "rtmpRD",        "srtRD",           "record_grp",     "rec_path",    "record_browes",
    "is_encryption", "key_encryptionn", "deinterlace_cb", "playNetwork", "cancelNetwork"};

// Every field of the two sections the dialog edits, encryption included.
QVariantList snapshot(const Config &c) {
    // Both sections are reached through the Config's pointers. Two snapshots are compared as whole
    // lists, so only their shared order matters. enc_key is copied over its full size, so stale
    // bytes past key_len also count as a change.
    const networkCfg &n = *c.p_networkCfg;
    const recordCfg &r = *c.p_recordCfg;
    return {n.ts,
            n.port,
            n.mode,
            n.rtsp_serial_port,
            n.rtsp_mode,
            n.is_recording,
            n.rtmp_port,
            n.rtmp_sdp,
            n.rtmp_url,
            n.ip,
            n.rtsp_url,
            n.rtsp_sdp,
            n.rtsp_userName,
            n.rtsp_password,
            n.hw_acc,
            n.sync_delay,
            n.reorder_frames,
            n.is_encryp,
            n.key_len,
            n.rtp_codec,
            n.handle_errors,
            n.rtp_payload_type,
            QByteArray(reinterpret_cast<const char *>(n.enc_key), sizeof n.enc_key),
            n.is_deinterlace,
            n.srt_host,
            n.srt_port,
            n.srt_mode,
            n.srt_latency_ms,
            n.srt_passphrase,
            n.mcast_if,
            n.mcast_source,
            r.directory_path,
            r.trick_mode};
}

// Each test gets a fresh HOME, data directory and Config.
class NetworkStreamTest : public ::testing::Test {
  protected:
    // ASSERT in SetUp stops the test before its body when the temporary directory could not be
    // made. HOME and XDG_DATA_HOME point into it before the Config is built, so the Config's file
    // lands there. m_mpCfg is pointed at the new Config; dialogs built in the test then read and
    // store through it, which the SRT test relies on when it repoints it.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
        cfg = std::make_unique<Config>();
        m_mpCfg = cfg.get();
    }
    // Drops the Config while the temporary home, declared before it, still exists.
    void TearDown() override { cfg.reset(); }

    networkCfg &net() { return *cfg->p_networkCfg; }
    recordCfg &rec() { return *cfg->p_recordCfg; }

    // An absent file reads as empty bytes rather than failing, so "nothing saved" can be checked
    // by comparing text.
    QByteArray file_text() const {
        QFile file(cfg->file_name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Empty or invalid text gives a null document whose object() is empty, so lookups in an
    // unsaved file yield undefined values instead of failing.
    QJsonObject file_root() const { return QJsonDocument::fromJson(file_text()).object(); }

    // Zeroes the whole buffer first so no byte of an earlier, longer key survives past the new
    // length. Keys given here are at most sizeof enc_key bytes; the longest, 255, fills it with no
    // terminating zero.
    void set_key(const QByteArray &key) {
        std::memset(net().enc_key, 0, sizeof net().enc_key);
        std::memcpy(net().enc_key, key.constData(), key.size());
        net().key_len = key.size();
    }
    // The whole buffer, zero padding included, so a test can check that bytes past key_len were
    // cleared.
    QByteArray key_bytes() {
        return QByteArray(reinterpret_cast<const char *>(net().enc_key), sizeof net().enc_key);
    }

    // Removed with its content when the fixture is destroyed, so no test sees another test's saved
    // file.
    QTemporaryDir home;
    std::unique_ptr<Config> cfg;
};

TEST_F(NetworkStreamTest, FormHasEveryWidgetWithItsKindAndText) {
    // One row per widget: its exact class name, plus its label or, for inputs, no text check.
    struct W {
        const char *name;
        const char *kind;
        const char *text; // null: not checked
    };
    const W widgets[] = {
        {"transportRD", "QRadioButton", "Transport"},
        {"rtpRD", "QRadioButton", "RTP"},
        {"splitRD", "QRadioButton", "Split"},
        {"rtspRD", "QRadioButton", "RTSP"},
        {"rowRD", "QRadioButton", "AI Encode"},
        {"rtmpRD", "QRadioButton", "RTMP"},
        {"srtRD", "QRadioButton", "SRT"},
        {"label_5", "QLabel", "Network:"},
        {"label_6", "QLabel", "Stream mode:"},
        {"unicasRd", "QRadioButton", "Unicast"},
        {"multicastRD", "QRadioButton", "Multicast"},
        {"portLbl", "QLabel", "Port"},
        {"portLE", "QLineEdit", nullptr},
        {"ipLbl", "QLabel", "IP"},
        {"ipLE", "QLineEdit", nullptr},
        {"mcast_ifLbl", "QLabel", "Interface"},
        {"mcast_ifLE", "QLineEdit", nullptr},
        {"mcast_sourceLbl", "QLabel", "Source"},
        {"mcast_sourceLE", "QLineEdit", nullptr},
        {"srt_grp", "QGroupBox", "SRT"},
        {"srt_hostLbl", "QLabel", "Host"},
        {"srt_hostLE", "QLineEdit", nullptr},
        {"srt_portLbl", "QLabel", "Port"},
        {"srt_portLE", "QLineEdit", nullptr},
        {"srt_modeLbl", "QLabel", "Mode"},
        {"srt_modeCB", "QComboBox", nullptr},
        {"srt_latencyLbl", "QLabel", "Latency (ms)"},
        {"srt_latencySB", "QSpinBox", nullptr},
        {"srt_passphraseLbl", "QLabel", "Passphrase"},
        {"srt_passphraseLE", "QLineEdit", nullptr},
        {"rtsp_urlLbl", "QLabel", "URL(IP)"},
        {"rtsp_urlLE", "QLineEdit", nullptr},
        {"rtsp_serial_portLbl", "QLabel", "Port"},
        {"rtsp_serial_portLE", "QLineEdit", nullptr},
        {"rtsp_sdpLbl", "QLabel", "SDP"},
        {"rtsp_sdpLE", "QLineEdit", nullptr},
        {"rtsp_udpRD", "QRadioButton", "UDP"},
        {"rtsp_tcpRD", "QRadioButton", "TCP"},
        {"rtspUserName_lbl", "QLabel", "User Name"},
        {"rtspUserName_le", "QLineEdit", nullptr},
        {"rtspPassword_lbl", "QLabel", "Password"},
        {"rtspPassword_le", "QLineEdit", nullptr},
        {"showPassword_cb", "QCheckBox", ""},
        {"label", "QLabel", "delay (ms):"},
        {"sync_delay", "QSpinBox", nullptr},
        {"rtp_reorder_lbl", "QLabel", "Reorder"},
        {"rtp_reorder_le", "QSpinBox", nullptr},
        {"handle_err_lbl", "QLabel", "Handle Errors"},
        {"handle_err_cb", "QComboBox", nullptr},
        {"rtp_groupBox", "QGroupBox", nullptr},
        {"h265_rd", "QRadioButton", "H265"},
        {"h264_rd", "QRadioButton", "H264"},
        {"stan82_rd", "QRadioButton", "Stan 82"},
        {"record_grp", "QGroupBox", "Record"},
        {"rec_path", "QLineEdit", nullptr},
        {"record_browes", "QPushButton", "Directory"},
        {"record_index_mode", "QCheckBox", "Trick  Mode"},
        {"is_encryption", "QCheckBox", "Encryption"},
        {"key_encryptionn", "QLineEdit", nullptr},
        {"deinterlace_cb", "QCheckBox", "Deinterlace"},
        {"playNetwork", "QPushButton", "Play"},
        {"cancelNetwork", "QPushButton", "Cancel"},
    };
    // Opens with the fresh Config from SetUp.
    Form f;
    EXPECT_EQ(f.dlg.windowTitle(), "Network streaming");
    for (const W &w : widgets) {
        SCOPED_TRACE(w.name);
        // findChildren rather than get, so a duplicated object name fails as a count other than
        // one instead of silently matching the first.
        const QList<QWidget *> found = f.dlg.findChildren<QWidget *>(w.name);
        ASSERT_EQ(found.size(), 1);
        // Compares the most derived class name, so even a subclass of the expected widget fails.
        EXPECT_STREQ(found[0]->metaObject()->className(), w.kind);
        if (w.text) {
            // Group boxes carry their label in the title property, all other widgets in text. An
            // empty expected text, as for showPassword_cb, asserts the text really is empty.
            const char *property = qobject_cast<QGroupBox *>(found[0]) ? "title" : "text";
            EXPECT_EQ(found[0]->property(property).toString(), w.text);
        }
    }

    // All three secret fields start masked.
    EXPECT_EQ(f.edit("rtspPassword_le").echoMode(), QLineEdit::Password);
    EXPECT_EQ(f.edit("key_encryptionn").echoMode(), QLineEdit::Password);
    EXPECT_EQ(f.edit("srt_passphraseLE").echoMode(), QLineEdit::Password);
    QComboBox &srt_mode = f.get<QComboBox>("srt_modeCB");
    ASSERT_EQ(srt_mode.count(), 2);
    // The combo index equals the networkCfg mode value, so the selected index is stored directly
    // as srt_mode, as the SRT test checks.
    EXPECT_EQ(srt_mode.itemText(networkCfg::SRT_CALLER), "Caller");
    EXPECT_EQ(srt_mode.itemText(networkCfg::SRT_LISTENER), "Listener");
    // Spin box bounds: latency 0 to 60000 ms, sync delay 0 to 10000, reorder depth 0 to 1000.
    EXPECT_EQ(f.spin("srt_latencySB").minimum(), 0);
    EXPECT_EQ(f.spin("srt_latencySB").maximum(), 60000);
    EXPECT_EQ(f.spin("sync_delay").minimum(), 0);
    EXPECT_EQ(f.spin("sync_delay").maximum(), 10000);
    EXPECT_EQ(f.spin("rtp_reorder_le").minimum(), 0);
    EXPECT_EQ(f.spin("rtp_reorder_le").maximum(), 1000);
    // Indexes 0 and 1 of this combo are the values handle_errors stores, as the options test
    // shows.
    QComboBox &errors = f.get<QComboBox>("handle_err_cb");
    ASSERT_EQ(errors.count(), 2);
    EXPECT_EQ(errors.itemText(0), "None");
    EXPECT_EQ(errors.itemText(1), "Drop I");
    // Recording is switched by the group's own check box rather than a separate widget.
    EXPECT_TRUE(f.get<QGroupBox>("record_grp").isCheckable());
}

// Which kind radio is ticked and which groups are shown, for every stored input kind. The
// radio groups are independent: the kind, the cast mode, the RTSP transport and the payload
// are ticked at the same time.
TEST_F(NetworkStreamTest, OpeningShowsTheWidgetsOfTheStoredInputKind) {
    // Expected opening state per stored ts value: the ticked kind radio and whether each widget
    // group from the tables above is visible.
    struct Case {
        int ts;
        const char *radio; // null: no kind radio ticked
        bool reception, server, rtsp_mode, rtp, delay, srt;
    };
    // PRIVATE and the unknown value 42 fall back to the transport radio and its layout. ROW_H264
    // shows the same layout with no radio ticked. RTMP alone hides the delay.
    const Case cases[] = {
        {networkCfg::TRANSPORT, "transportRD", true, false, false, false, true, false},
        {networkCfg::RTP, "rtpRD", true, false, false, true, true, false},
        {networkCfg::SPLIT, "splitRD", true, false, false, false, true, false},
        {networkCfg::RTSP, "rtspRD", false, true, true, false, true, false},
        {networkCfg::ROW_H265, "rowRD", true, false, false, false, true, false},
        {networkCfg::ROW_H264, nullptr, true, false, false, false, true, false},
        {networkCfg::RTMP, "rtmpRD", false, true, false, false, false, false},
        {networkCfg::SRT, "srtRD", false, false, false, false, true, true},
        {networkCfg::PRIVATE, "transportRD", true, false, false, false, true, false},
        {42, "transportRD", true, false, false, false, true, false},
    };
    // Fixed once for every case, so each opening must tick multicastRD, rtsp_tcpRD and h264_rd
    // from these stored values.
    net().mode = networkCfg::MULTICAST;
    net().rtsp_mode = networkCfg::RTSP_TCP;
    net().rtp_payload_type = RTP_P_TYPE_H264;
    for (const Case &c : cases) {
        SCOPED_TRACE("ts " + std::to_string(c.ts));
        net().ts = c.ts;
        // A fresh dialog per case, since the stored kind is read when the dialog is built.
        Form f;
        for (const char *radio : kKindRadios)
            EXPECT_EQ(f.radio(radio).isChecked(), c.radio && !std::strcmp(radio, c.radio)) << radio;
        EXPECT_TRUE(f.radio("multicastRD").isChecked());
        // The transport and payload radios are checked only for kinds that show them.
        if (c.rtsp_mode) {
            EXPECT_TRUE(f.radio("rtsp_tcpRD").isChecked());
        }
        if (c.rtp) {
            EXPECT_TRUE(f.radio("h264_rd").isChecked());
        }

        for (const char *w : kReception)
            EXPECT_EQ(f.visible(w), c.reception) << w;
        for (const char *w : kServer)
            EXPECT_EQ(f.visible(w), c.server) << w;
        for (const char *w : kRtspMode)
            EXPECT_EQ(f.visible(w), c.rtsp_mode) << w;
        for (const char *w : kRtp)
            EXPECT_EQ(f.visible(w), c.rtp) << w;
        for (const char *w : kDelay)
            EXPECT_EQ(f.visible(w), c.delay) << w;
        for (const char *w : kSrt)
            EXPECT_EQ(f.visible(w), c.srt) << w;
        for (const char *w : kAlwaysShown)
            EXPECT_TRUE(f.visible(w)) << w;
    }
}

TEST_F(NetworkStreamTest, OpeningFillsTheFormFromTheConfiguration) {
    // Values for both protocols are set so each block can tell which protocol's fields the shared
    // server edits show.
    net().port = 5000;
    net().ip = "239.1.1.1";
    net().rtsp_url = "10.0.0.5";
    net().rtsp_sdp = "cam.sdp";
    net().rtsp_serial_port = 8554;
    net().rtmp_url = "10.1.1.1";
    net().rtmp_sdp = "live";
    net().rtmp_port = 1935;
    net().rtsp_userName = "operator";
    net().rtsp_password = "s3cret";
    net().sync_delay = 250;
    net().reorder_frames = 6;
    net().handle_errors = 1;
    rec().directory_path = "/srv/recordings";

    {
        SCOPED_TRACE("RTSP, everything ticked");
        net().ts = networkCfg::RTSP;
        net().mode = networkCfg::MULTICAST;
        net().rtsp_mode = networkCfg::RTSP_TCP;
        net().is_recording = 1;
        rec().trick_mode = 1;
        net().is_encryp = 1;
        set_key(QByteArray(255, 'k')); // fills enc_key, no terminating zero
        net().is_deinterlace = 1;
        Form f;
        EXPECT_EQ(f.edit("rtsp_urlLE").text(), "10.0.0.5");
        EXPECT_EQ(f.edit("rtsp_sdpLE").text(), "cam.sdp");
        // The port number appears as decimal text in a line edit.
        EXPECT_EQ(f.edit("rtsp_serial_portLE").text(), "8554");
        EXPECT_TRUE(f.radio("rtsp_tcpRD").isChecked());
        EXPECT_FALSE(f.radio("rtsp_udpRD").isChecked());
        EXPECT_TRUE(f.radio("multicastRD").isChecked());
        EXPECT_FALSE(f.radio("unicasRd").isChecked());
        // With multicast ticked, the group address and its label are enabled; unicast disables
        // both, as the RTMP block checks.
        EXPECT_TRUE(f.edit("ipLE").isEnabled());
        EXPECT_TRUE(f.get<QLabel>("ipLbl").isEnabled());
        EXPECT_EQ(f.edit("portLE").text(), "5000");
        EXPECT_EQ(f.edit("ipLE").text(), "239.1.1.1");
        EXPECT_EQ(f.edit("rtspUserName_le").text(), "operator");
        EXPECT_EQ(f.edit("rtspPassword_le").text(), "s3cret");
        EXPECT_EQ(f.spin("sync_delay").value(), 250);
        EXPECT_EQ(f.spin("rtp_reorder_le").value(), 6);
        EXPECT_EQ(f.get<QComboBox>("handle_err_cb").currentIndex(), 1);
        EXPECT_EQ(f.edit("rec_path").text(), "/srv/recordings");
        EXPECT_TRUE(f.get<QGroupBox>("record_grp").isChecked());
        EXPECT_TRUE(f.check("record_index_mode").isChecked());
        EXPECT_TRUE(f.check("is_encryption").isChecked());
        // All 255 bytes appear even though enc_key holds no terminating zero.
        EXPECT_EQ(f.edit("key_encryptionn").text(), QString(255, 'k'));
        EXPECT_TRUE(f.check("deinterlace_cb").isChecked());
    }
    {
        SCOPED_TRACE("RTMP, nothing ticked");
        net().ts = networkCfg::RTMP;
        net().mode = networkCfg::UNICAST;
        net().rtsp_mode = networkCfg::RTSP_UDP;
        net().is_recording = 0;
        rec().trick_mode = 0;
        net().is_encryp = 0;
        set_key("");
        net().is_deinterlace = 0;
        Form f;
        // Under RTMP the same three server edits show rtmp_url, rtmp_sdp and rtmp_port instead of
        // the RTSP values.
        EXPECT_EQ(f.edit("rtsp_urlLE").text(), "10.1.1.1");
        EXPECT_EQ(f.edit("rtsp_sdpLE").text(), "live");
        EXPECT_EQ(f.edit("rtsp_serial_portLE").text(), "1935");
        EXPECT_TRUE(f.radio("unicasRd").isChecked());
        EXPECT_FALSE(f.edit("ipLE").isEnabled());
        EXPECT_FALSE(f.get<QLabel>("ipLbl").isEnabled());
        // The user name is shared: RTMP shows the value stored as rtsp_userName.
        EXPECT_EQ(f.edit("rtspUserName_le").text(), "operator");
        EXPECT_FALSE(f.get<QGroupBox>("record_grp").isChecked());
        EXPECT_FALSE(f.check("record_index_mode").isChecked());
        EXPECT_FALSE(f.check("is_encryption").isChecked());
        // An empty key, with key_len 0, shows an empty field.
        EXPECT_EQ(f.edit("key_encryptionn").text(), "");
        EXPECT_FALSE(f.check("deinterlace_cb").isChecked());
    }
}

// The operator moves between kinds: the groups follow, the server fields are refilled from the
// chosen protocol's fields, and going back to UDP reception restores the stored cast mode.
TEST_F(NetworkStreamTest, KindRadiosShowTheirWidgetsAsTheOperatorSwitches) {
    // The stored kind is transport and the stored cast mode multicast; every later check follows
    // clicks in this one dialog.
    net().ts = networkCfg::TRANSPORT;
    net().mode = networkCfg::MULTICAST;
    net().rtsp_url = "10.0.0.5";
    net().rtsp_serial_port = 8554;
    net().rtsp_sdp = "cam.sdp";
    net().rtmp_url = "10.1.1.1";
    net().rtmp_port = 1935;
    net().rtmp_sdp = "live";
    // Set so that returning to RTP must tick stan82_rd from the stored type.
    net().rtp_payload_type = RTP_P_TYPE_STAN82;
    Form f;
    // A unicast click disables the group address at once, before any kind change.
    f.radio("unicasRd").click();
    EXPECT_FALSE(f.edit("ipLE").isEnabled());

    f.radio("rtspRD").click();
    EXPECT_FALSE(f.visible("portLE"));
    EXPECT_FALSE(f.visible("multicastRD"));
    EXPECT_TRUE(f.visible("rtsp_urlLE"));
    EXPECT_TRUE(f.visible("rtsp_tcpRD"));
    // The fresh Config's rtsp_mode ticks UDP.
    EXPECT_TRUE(f.radio("rtsp_udpRD").isChecked());
    EXPECT_EQ(f.edit("rtsp_urlLE").text(), "10.0.0.5");
    EXPECT_EQ(f.edit("rtsp_serial_portLE").text(), "8554");
    EXPECT_EQ(f.edit("rtsp_sdpLE").text(), "cam.sdp");

    // Switching to RTMP refills the shared edits with the RTMP values and hides the transport
    // radios and the delay.
    f.radio("rtmpRD").click();
    EXPECT_TRUE(f.visible("rtsp_urlLE"));
    EXPECT_FALSE(f.visible("rtsp_udpRD"));
    EXPECT_FALSE(f.visible("rtsp_tcpRD"));
    EXPECT_FALSE(f.visible("sync_delay"));
    EXPECT_FALSE(f.visible("label"));
    EXPECT_FALSE(f.visible("portLE"));
    EXPECT_EQ(f.edit("rtsp_urlLE").text(), "10.1.1.1");
    EXPECT_EQ(f.edit("rtsp_serial_portLE").text(), "1935");
    EXPECT_EQ(f.edit("rtsp_sdpLE").text(), "live");

    // Back on RTSP, the RTSP values return: the edits are refilled from the stored fields on each
    // switch.
    f.radio("rtspRD").click();
    EXPECT_TRUE(f.visible("rtsp_udpRD"));
    EXPECT_TRUE(f.visible("sync_delay"));
    EXPECT_EQ(f.edit("rtsp_urlLE").text(), "10.0.0.5");

    // Reception reappears with multicast ticked although unicast was clicked earlier, because the
    // kind switch restores the stored cast mode.
    f.radio("rtpRD").click();
    EXPECT_FALSE(f.visible("rtsp_urlLE"));
    for (const char *w : kReception)
        EXPECT_TRUE(f.visible(w)) << w;
    EXPECT_TRUE(f.radio("multicastRD").isChecked()) << "the stored mode, not the last click";
    EXPECT_TRUE(f.edit("ipLE").isEnabled());
    for (const char *w : kRtp)
        EXPECT_TRUE(f.visible(w)) << w;
    EXPECT_TRUE(f.radio("stan82_rd").isChecked());

    // Split hides the RTP-only group again.
    f.radio("splitRD").click();
    for (const char *w : kRtp)
        EXPECT_FALSE(f.visible(w)) << w;

    // The cast radios toggle the address edit and its label in both directions.
    f.radio("unicasRd").click();
    EXPECT_FALSE(f.edit("ipLE").isEnabled());
    EXPECT_FALSE(f.get<QLabel>("ipLbl").isEnabled());
    f.radio("multicastRD").click();
    EXPECT_TRUE(f.edit("ipLE").isEnabled());
    EXPECT_TRUE(f.get<QLabel>("ipLbl").isEnabled());

    // Each click flips the password echo between plain and masked.
    f.check("showPassword_cb").click();
    EXPECT_EQ(f.edit("rtspPassword_le").echoMode(), QLineEdit::Normal);
    f.check("showPassword_cb").click();
    EXPECT_EQ(f.edit("rtspPassword_le").echoMode(), QLineEdit::Password);
}

TEST_F(NetworkStreamTest, PlayStoresAndSavesRtsp) {
    // Runs once per transport, with a fresh dialog each time.
    for (const auto &[mode_radio, mode] : {std::pair{"rtsp_udpRD", networkCfg::RTSP_UDP},
                                           std::pair{"rtsp_tcpRD", networkCfg::RTSP_TCP}}) {
        SCOPED_TRACE(mode_radio);
        // 1 - mode never equals mode, so the stored transport starts out different and only the
        // click can produce the expected value.
        net().rtsp_mode = 1 - mode;
        Form f;
        // RTSP is chosen first so the transport radios are shown before one is clicked.
        f.radio("rtspRD").click();
        f.radio(mode_radio).click();
        f.edit("rtsp_urlLE").setText("10.0.0.5");
        f.edit("rtsp_serial_portLE").setText("8554");
        f.edit("rtsp_sdpLE").setText("cam.sdp");
        f.edit("rtspUserName_le").setText("operator");
        f.edit("rtspPassword_le").setText("s3cret");
        // Play with valid fields accepts the dialog, stores into the Config and writes the file,
        // all in the same press.
        EXPECT_EQ(f.play(), QDialog::Accepted);

        EXPECT_EQ(net().ts, networkCfg::RTSP);
        EXPECT_EQ(net().rtsp_mode, mode);
        EXPECT_EQ(net().rtsp_serial_port, 8554);
        EXPECT_EQ(net().rtsp_url, "10.0.0.5");
        EXPECT_EQ(net().rtsp_sdp, "cam.sdp");
        EXPECT_EQ(net().rtsp_userName, "operator");
        EXPECT_EQ(net().rtsp_password, "s3cret");
        // An RTSP play leaves the RTMP fields alone; they keep what the fresh Config started with.
        EXPECT_EQ(net().rtmp_port, 556);
        EXPECT_EQ(net().rtmp_url, "0.0.0.0");

        const QJsonObject root = file_root();
        // QJsonObject keys come sorted; the saved file holds exactly these two sections.
        EXPECT_EQ(root.keys(), QStringList({"network", "record"}));
        const QJsonObject network = root["network"].toObject();
        // ts is saved under the key "Transport".
        EXPECT_EQ(network["Transport"], networkCfg::RTSP);
        EXPECT_EQ(network["rtsp_mode"], mode);
        EXPECT_EQ(network["rtsp_serial_port"], 8554);
        EXPECT_EQ(network["rtsp_url"], "10.0.0.5");
        EXPECT_EQ(network["rtsp_sdp"], "cam.sdp");
        EXPECT_EQ(network["rtsp_userName"], "operator");
        EXPECT_EQ(network["rtsp_password"], "s3cret");
        // The record section is saved too, with its path unchanged.
        EXPECT_EQ(root["record"].toObject().value("Path"), rec().directory_path);
    }
}

// For RTMP the server port edits rtmp_port; the hidden cast mode, port and address are not
// taken even when changed.
TEST_F(NetworkStreamTest, PlayStoresRtmpAndKeepsTheUdpReception) {
    net().mode = networkCfg::MULTICAST;
    net().port = 5000;
    net().ip = "239.1.1.1";
    Form f;
    f.radio("rtmpRD").click();
    f.edit("rtsp_urlLE").setText("10.1.1.1");
    f.edit("rtsp_serial_portLE").setText("1935");
    f.edit("rtsp_sdpLE").setText("live");
    f.edit("rtspUserName_le").setText("publisher");
    f.edit("rtspPassword_le").setText("pw");
    // These widgets are hidden under RTMP and changed directly; Play must not read them for this
    // kind.
    f.radio("unicasRd").setChecked(true);
    f.edit("portLE").setText("9999");
    f.edit("ipLE").setText("1.2.3.4");
    EXPECT_EQ(f.play(), QDialog::Accepted);

    EXPECT_EQ(net().ts, networkCfg::RTMP);
    // For RTMP, the server port edit goes to rtmp_port.
    EXPECT_EQ(net().rtmp_port, 1935);
    EXPECT_EQ(net().rtmp_url, "10.1.1.1");
    EXPECT_EQ(net().rtmp_sdp, "live");
    EXPECT_EQ(net().rtsp_userName, "publisher");
    EXPECT_EQ(net().rtsp_password, "pw");
    // The stored reception is unchanged.
    EXPECT_EQ(net().mode, networkCfg::MULTICAST);
    EXPECT_EQ(net().port, 5000);
    EXPECT_EQ(net().ip, "239.1.1.1");
    // The RTSP fields keep the fresh Config's values; the server edits wrote only the RTMP ones.
    EXPECT_EQ(net().rtsp_serial_port, 554);
    EXPECT_EQ(net().rtsp_url, "0.0.0.0");
    EXPECT_EQ(net().rtsp_sdp, "mux1.sdp");

    const QJsonObject network = file_root().value("network").toObject();
    EXPECT_EQ(network["Transport"], networkCfg::RTMP);
    EXPECT_EQ(network["rtmp_port"], 1935);
    EXPECT_EQ(network["rtmp_url"], "10.1.1.1");
    EXPECT_EQ(network["rtmp_sdp"], "live");
    // The file also carries the untouched reception.
    EXPECT_EQ(network["Mode"], networkCfg::MULTICAST);
    EXPECT_EQ(network["Port"], 5000);
}

// The UDP kinds store the ticked kind, cast mode, port and group address.
TEST_F(NetworkStreamTest, PlayStoresTheKindAndUdpReception) {
    struct Case {
        const char *kind_radio;
        int ts;
        const char *cast_radio;
        int mode;
        const char *port_text;
        int port;
    };
    // The last two rows show that non-numeric and empty port text are stored as 0 rather than
    // refused.
    const Case cases[] = {
        {"transportRD", networkCfg::TRANSPORT, "unicasRd", networkCfg::UNICAST, "5000", 5000},
        {"transportRD", networkCfg::TRANSPORT, "multicastRD", networkCfg::MULTICAST, "1234", 1234},
        {"rtpRD", networkCfg::RTP, "multicastRD", networkCfg::MULTICAST, "6000", 6000},
        {"splitRD", networkCfg::SPLIT, "multicastRD", networkCfg::MULTICAST, "7000", 7000},
        {"rowRD", networkCfg::ROW_H265, "unicasRd", networkCfg::UNICAST, "8000", 8000},
        {"transportRD", networkCfg::TRANSPORT, "unicasRd", networkCfg::UNICAST, "12ab", 0},
        {"transportRD", networkCfg::TRANSPORT, "unicasRd", networkCfg::UNICAST, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind_radio) + " " + c.cast_radio + " " + c.port_text);
        // Each case starts from RTMP, the other cast mode and port 1, so every value after Play
        // must come from the clicks and the typed text.
        net().ts = networkCfg::RTMP;
        net().mode = 1 - c.mode;
        net().port = 1;
        Form f;
        f.radio(c.kind_radio).click();
        f.radio(c.cast_radio).click();
        f.edit("portLE").setText(c.port_text);
        // Typed in every case, including unicast where the field is disabled; it is still stored.
        f.edit("ipLE").setText("239.7.7.7");
        EXPECT_EQ(f.play(), QDialog::Accepted);

        // Checked in memory and in the file, under the keys Transport, Mode, Port and IP.
        EXPECT_EQ(net().ts, c.ts);
        EXPECT_EQ(net().mode, c.mode);
        EXPECT_EQ(net().port, c.port);
        EXPECT_EQ(net().ip, "239.7.7.7");
        const QJsonObject network = file_root().value("network").toObject();
        EXPECT_EQ(network["Transport"], c.ts);
        EXPECT_EQ(network["Mode"], c.mode);
        EXPECT_EQ(network["Port"], c.port);
        EXPECT_EQ(network["IP"], "239.7.7.7");
    }

    // Raw H.264 has no radio: Play keeps the kind.
    net().ts = networkCfg::ROW_H264;
    Form f;
    EXPECT_EQ(f.play(), QDialog::Accepted);
    EXPECT_EQ(net().ts, networkCfg::ROW_H264);
}

// Delay, recording, index mode, error handling and deinterlacing are stored for every kind;
// the reorder depth only with RTP ticked.
TEST_F(NetworkStreamTest, PlayStoresTheOptions) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "ticked" : "cleared");
        // Stored values start opposite to what the form will set, so each value checked afterwards
        // must have come from Play.
        net().is_recording = on ? 0 : 1;
        rec().trick_mode = on ? 0 : 1;
        net().is_deinterlace = on ? 0 : 1;
        net().handle_errors = on ? 0 : 1;
        // With reorder stored as 3 and the spin set to 9, only the RTP pass takes the 9; the
        // transport pass keeps and saves 3.
        net().reorder_frames = 3;
        Form f;
        // RTP in the ticked pass, transport in the cleared pass.
        f.radio(on ? "rtpRD" : "transportRD").click();
        // A delay of 0 in the cleared pass checks that zero is stored, not skipped.
        f.spin("sync_delay").setValue(on ? 250 : 0);
        f.spin("rtp_reorder_le").setValue(9);
        f.get<QGroupBox>("record_grp").setChecked(on);
        f.check("record_index_mode").setChecked(on);
        f.check("deinterlace_cb").setChecked(on);
        f.get<QComboBox>("handle_err_cb").setCurrentIndex(on ? 1 : 0);
        EXPECT_EQ(f.play(), QDialog::Accepted);

        EXPECT_EQ(net().sync_delay, on ? 250 : 0);
        EXPECT_EQ(net().reorder_frames, on ? 9 : 3);
        // The record group's checked state is stored as is_recording 1 or 0.
        EXPECT_EQ(net().is_recording, on ? 1 : 0);
        EXPECT_EQ(rec().trick_mode, on ? 1 : 0);
        EXPECT_EQ(net().is_deinterlace, on ? 1 : 0);
        EXPECT_EQ(net().handle_errors, on ? 1 : 0);

        const QJsonObject root = file_root();
        const QJsonObject network = root["network"].toObject();
        EXPECT_EQ(network["sync_delay"], on ? 250 : 0);
        // In the file these appear as Reorder and do_record, with Trick_mode under record.
        EXPECT_EQ(network["Reorder"], on ? 9 : 3);
        EXPECT_EQ(network["do_record"], on ? 1 : 0);
        EXPECT_EQ(network["is_deinterlace"], on ? 1 : 0);
        EXPECT_EQ(network["handle_errors"], on ? 1 : 0);
        EXPECT_EQ(root["record"].toObject().value("Trick_mode"), on ? 1 : 0);
    }
}

TEST_F(NetworkStreamTest, PayloadRadiosMapToTheirTypes) {
    const std::pair<const char *, int> radios[] = {{"h265_rd", RTP_P_TYPE_H265},
                                                   {"h264_rd", RTP_P_TYPE_H264},
                                                   {"stan82_rd", RTP_P_TYPE_STAN82}};
    for (const auto &[radio, type] : radios) {
        SCOPED_TRACE(radio);
        net().ts = networkCfg::RTP;
        // The stored type alone decides which payload radio opening ticks: exactly one of the
        // three.
        net().rtp_payload_type = type;
        {
            // Closed at the end of the block, before the second dialog reads the Config.
            Form f;
            for (const auto &[other, other_type] : radios)
                EXPECT_EQ(f.radio(other).isChecked(), other == radio) << other;
        }
        // Replaced before the second dialog, so the type stored after Play can only come from the
        // clicked radio.
        net().rtp_payload_type = 7;
        Form f;
        f.radio(radio).click();
        // Collects debug output from here on, so only lines written during Play are filtered.
        DebugCapture debug;
        EXPECT_EQ(f.play(), QDialog::Accepted);
        EXPECT_EQ(net().rtp_payload_type, type);
        EXPECT_EQ(file_root().value("network").toObject().value("rtp_payload_type"), type);
        // Exactly one line of the form "on_playNetwork_clicked.<digits> rtp_payload_type =
        // <type>", anchored at both ends.
        const QRegularExpression line(
            QString("^on_playNetwork_clicked\\.\\d+ rtp_payload_type = %1$").arg(type));
        EXPECT_EQ(debug.lines().filter(line).size(), 1) << debug.lines().join('\n').toStdString();
    }

    // Outside RTP no payload radio is ticked, and the type stays.
    net().ts = networkCfg::TRANSPORT;
    net().rtp_payload_type = RTP_P_TYPE_STAN82;
    Form f;
    EXPECT_EQ(f.play(), QDialog::Accepted);
    EXPECT_EQ(net().rtp_payload_type, RTP_P_TYPE_STAN82);
}

// User names and passwords that would break the stream URL are dropped silently: the earlier
// pair stays and the stream still starts with the other fields taken.
TEST_F(NetworkStreamTest, UnsafeCredentialsKeepTheEarlierOnes) {
    for (const char *kind : {"rtspRD", "rtmpRD"}) {
        // Space, plus, ampersand and hash are each tried in the user name and, separately, in the
        // password, under both RTSP and RTMP: 16 cases.
        for (const char *bad : {" ", "+", "&", "#"}) {
            for (const bool in_user : {true, false}) {
                SCOPED_TRACE(std::string(kind) + " \"" + bad + "\" in " +
                             (in_user ? "user" : "password"));
                // Reset each pass. Both URLs share one earlier value, so the typed URL's arrival
                // can be seen.
                net().rtsp_userName = "alice";
                net().rtsp_password = "pw1";
                net().rtsp_url = net().rtmp_url = "0.0.0.0";
                Form f;
                f.radio(kind).click();
                f.edit("rtsp_urlLE").setText("10.0.0.9");
                // Only one half of the pair is bad in each case, yet both halves keep their
                // earlier values.
                f.edit("rtspUserName_le").setText(in_user ? QString("bo") + bad + "b" : "bob");
                f.edit("rtspPassword_le").setText(in_user ? "pw2" : QString("p") + bad + "w2");
                // Still accepted: the refused pair does not stop Play.
                EXPECT_EQ(f.play(), QDialog::Accepted);

                EXPECT_EQ(net().rtsp_userName, "alice");
                EXPECT_EQ(net().rtsp_password, "pw1");
                // The URL goes to the field of the chosen protocol.
                EXPECT_EQ(kind == std::string("rtspRD") ? net().rtsp_url : net().rtmp_url,
                          "10.0.0.9");
                const QJsonObject network = file_root().value("network").toObject();
                EXPECT_EQ(network["rtsp_userName"], "alice");
                EXPECT_EQ(network["rtsp_password"], "pw1");
            }
        }
    }

    // Other punctuation is allowed.
    Form f;
    f.radio("rtspRD").click();
    // Dots, hyphens, underscores, at, colon and exclamation mark all pass.
    f.edit("rtspUserName_le").setText("bob.smith-1_x");
    f.edit("rtspPassword_le").setText("p@ss:w0rd!");
    EXPECT_EQ(f.play(), QDialog::Accepted);
    EXPECT_EQ(net().rtsp_userName, "bob.smith-1_x");
    EXPECT_EQ(net().rtsp_password, "p@ss:w0rd!");
}

TEST_F(NetworkStreamTest, CredentialCheckRejectsUrlBreakingCharacters) {
    struct Case {
        const char *user, *password;
        int result;
    };
    // 0 accepts and -1 refuses. Null pointers are accepted, as are empty strings, tab, newline,
    // colon, at and percent. A bad character in either argument refuses, even when the other is
    // null.
    const Case cases[] = {
        {"operator", "s3cret", 0}, {"", "", 0},          {nullptr, nullptr, 0},
        {"op erator", "x", -1},    {"x", "s3c ret", -1}, {"op+", "x", -1},
        {"x", "a&b", -1},          {"#", "x", -1},       {"x", "pass#", -1},
        {"a:b@c", "%20!$", 0},     {"x\t", "\ny", 0},    {nullptr, "#", -1},
    };
    // Called without a dialog, as a static member.
    for (const Case &c : cases)
        EXPECT_EQ(network_stream::rtspUserPassword_validity_check(c.user, c.password), c.result)
            << (c.user ? c.user : "(null)") << " / " << (c.password ? c.password : "(null)");
}

// The key and the encryption switch are taken only together with a non-empty key, live in
// memory only, and read back when the dialog opens again.
TEST_F(NetworkStreamTest, EncryptionKeyIsTakenOnlyWhenGivenAndNeverSaved) {
    {
        // Ticking without a key takes neither: the switch stays 0 and the buffer stays all zeros.
        SCOPED_TRACE("ticked with an empty key");
        Form f;
        f.check("is_encryption").setChecked(true);
        EXPECT_EQ(f.play(), QDialog::Accepted);
        EXPECT_EQ(net().is_encryp, 0);
        EXPECT_EQ(net().key_len, 0);
        EXPECT_EQ(key_bytes(), QByteArray(255, '\0'));
    }
    {
        SCOPED_TRACE("a key replacing a longer one");
        // A 21-byte key is stored first, so the check below also proves bytes 10 to 20 were
        // zeroed.
        set_key("an-earlier-longer-key");
        Form f;
        f.check("is_encryption").setChecked(true);
        f.edit("key_encryptionn").setText("secret-key");
        EXPECT_EQ(f.play(), QDialog::Accepted);
        EXPECT_EQ(net().is_encryp, 1);
        EXPECT_EQ(net().key_len, 10);
        // leftJustified pads "secret-key" with zeros to the full 255 bytes.
        EXPECT_EQ(key_bytes(), QByteArray("secret-key").leftJustified(255, '\0'));

        const QJsonObject network = file_root().value("network").toObject();
        // Neither the switch, the length nor the key appears in the saved network section, and the
        // key text appears nowhere in the file.
        for (const char *key : {"is_encryp", "key_len", "enc_key"})
            EXPECT_FALSE(network.contains(key)) << key;
        EXPECT_FALSE(file_text().contains("secret-key"));

        // A dialog opened after Play shows the switch and key from memory.
        Form again;
        EXPECT_TRUE(again.check("is_encryption").isChecked());
        EXPECT_EQ(again.edit("key_encryptionn").text(), "secret-key");
    }
    {
        SCOPED_TRACE("unticked with a key");
        // Unticked with a key: the key and its length 5 are taken, but the switch stays 0.
        Form f;
        f.check("is_encryption").setChecked(false);
        f.edit("key_encryptionn").setText("other");
        EXPECT_EQ(f.play(), QDialog::Accepted);
        EXPECT_EQ(net().is_encryp, 0);
        EXPECT_EQ(net().key_len, 5);
        EXPECT_EQ(key_bytes(), QByteArray("other").leftJustified(255, '\0'));
    }
    {
        SCOPED_TRACE("a key longer than enc_key");
        QString key;
        // 300 characters cycling from a to z, 45 more than enc_key holds.
        for (int i = 0; i < 300; ++i)
            key += QChar('a' + i % 26);
        Form f;
        f.check("is_encryption").setChecked(true);
        f.edit("key_encryptionn").setText(key);
        EXPECT_EQ(f.play(), QDialog::Accepted);
        EXPECT_EQ(net().is_encryp, 1);
        // Cut to the 255 bytes the buffer holds. Compared as Latin-1, since every character is an
        // ASCII letter.
        EXPECT_EQ(net().key_len, 255);
        EXPECT_EQ(key_bytes(), key.left(255).toLatin1());
    }
}

TEST_F(NetworkStreamTest, CancelChangesNothing) {
    net().ts = networkCfg::TRANSPORT;
    net().rtsp_userName = "alice";
    set_key("k");
    // Saved first so the file exists and its exact bytes can be compared after Cancel.
    cfg->write_cfg();
    const QByteArray file_before = file_text();
    // Memory state before the dialog, encryption key bytes included.
    const QVariantList before = snapshot(*cfg);

    Form f;
    // These edits reach the kind, transport, server fields, credentials, delay, recording, index
    // mode, encryption and deinterlacing; all are discarded.
    f.radio("rtspRD").click();
    f.radio("rtsp_tcpRD").click();
    f.edit("rtsp_urlLE").setText("10.0.0.5");
    f.edit("rtsp_serial_portLE").setText("8554");
    f.edit("rtspUserName_le").setText("bob");
    f.edit("rtspPassword_le").setText("pw");
    f.spin("sync_delay").setValue(300);
    f.get<QGroupBox>("record_grp").setChecked(true);
    f.check("record_index_mode").setChecked(false);
    f.check("is_encryption").setChecked(true);
    f.edit("key_encryptionn").setText("new-key");
    f.check("deinterlace_cb").setChecked(true);
    EXPECT_EQ(f.cancel(), QDialog::Rejected);

    // Neither memory nor the file changed.
    EXPECT_EQ(snapshot(*cfg), before);
    EXPECT_EQ(file_text(), file_before);
}

// "Directory" sets the record directory in memory at once (empty when the chooser is
// cancelled); only Play saves it.
TEST_F(NetworkStreamTest, ChosenDirectoryStaysInMemoryUntilPlay) {
    // Two real directories, so the chooser can open at one and return the other.
    const QString start = home.path() + "/start";
    const QString target = home.path() + "/recordings";
    ASSERT_TRUE(QDir().mkpath(start));
    ASSERT_TRUE(QDir().mkpath(target));
    rec().directory_path = start;

    // Answers the directory chooser once it runs: picks `pick`, or cancels when it is empty.
    struct Chooser {
        // What the chooser showed: its caption, its starting directory made absolute, and whether
        // it lists directories only.
        QString caption, directory;
        bool dirs_only = false;
    } seen;
    // Arms a timer before the button is pressed. The chooser runs its own modal loop inside
    // click(), and the timer fires within that loop.
    auto answer = [&seen](const QString &pick) {
        // Kept in a shared_ptr so the function can reschedule itself by copying from the pointer
        // it captures.
        auto poll = std::make_shared<std::function<void()>>();
        *poll = [&seen, pick, poll] {
            // Until the chooser is the active modal widget, the check is retried every 10 ms.
            auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!chooser) {
                QTimer::singleShot(10, *poll);
                return;
            }
            seen = {chooser->windowTitle(), QDir(chooser->directory()).absolutePath(),
                    chooser->testOption(QFileDialog::ShowDirsOnly)};
            if (pick.isEmpty()) {
                chooser->reject();
            } else {
                // Selecting and then accepting makes the chooser return that path.
                chooser->selectFile(pick);
                static_cast<QDialog *>(chooser)->accept(); // QFileDialog's own is protected
            }
            *poll = nullptr; // breaks the cycle through the captured pointer
        };
        // A zero delay fires on the first pass of an event loop, which is the chooser's own once
        // click() opens it.
        QTimer::singleShot(0, *poll);
    };

    {
        Form f;
        f.get<QGroupBox>("record_grp").setChecked(true);
        answer(target);
        f.get<QPushButton>("record_browes").click();
        // Caption Open_file, opening at the stored directory, directories only.
        EXPECT_EQ(seen.caption, "Open_file");
        EXPECT_EQ(seen.directory, start);
        EXPECT_TRUE(seen.dirs_only);
        EXPECT_EQ(f.edit("rec_path").text(), target);
        // Set in memory as soon as the chooser returns, before Play or Cancel.
        EXPECT_EQ(rec().directory_path, target);
        EXPECT_EQ(f.cancel(), QDialog::Rejected);
        // Cancel leaves the chosen directory in memory and writes no file.
        EXPECT_EQ(rec().directory_path, target);
        EXPECT_FALSE(QFile::exists(cfg->file_name));
    }
    {
        Form f;
        // A new dialog shows the in-memory path; Play then saves it.
        EXPECT_EQ(f.edit("rec_path").text(), target);
        EXPECT_EQ(f.play(), QDialog::Accepted);
        EXPECT_EQ(file_root().value("record").toObject().value("Path"), target);
    }
    {
        Form f;
        f.get<QGroupBox>("record_grp").setChecked(true);
        // Cancelling the chooser: it opens at the path chosen before, then both the stored
        // directory and the field become empty.
        answer(QString());
        f.get<QPushButton>("record_browes").click();
        EXPECT_EQ(seen.directory, target);
        EXPECT_EQ(rec().directory_path, "");
        EXPECT_EQ(f.edit("rec_path").text(), "");
    }
}

// The SRT choice stores host, port, mode, latency and passphrase, saves all but the passphrase,
// and a dialog opened afterwards shows them again; leaving SRT brings the UDP reception back.
TEST_F(NetworkStreamTest, SrtChoiceIsStoredSavedAndShownAgain) {
    struct Case {
        int mode_index;
        const char *host, *port;
        int latency;
        const char *passphrase;
    };
    // A caller with a ten-character passphrase at the lower bound, and a listener with zero
    // latency and no passphrase.
    const Case cases[] = {
        {networkCfg::SRT_CALLER, "10.0.0.7", "9001", 250, "ten chars!"},
        {networkCfg::SRT_LISTENER, "0.0.0.0", "9100", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        // Starts from transport so the SRT radio must be clicked.
        net().ts = networkCfg::TRANSPORT;
        {
            Form f;
            f.radio("srtRD").click();
            // Before any edit, the host field shows the stored srt_host.
            EXPECT_EQ(f.edit("srt_hostLE").text(), net().srt_host);
            f.edit("srt_hostLE").setText(c.host);
            f.edit("srt_portLE").setText(c.port);
            f.get<QComboBox>("srt_modeCB").setCurrentIndex(c.mode_index);
            f.spin("srt_latencySB").setValue(c.latency);
            f.edit("srt_passphraseLE").setText(c.passphrase);
            EXPECT_EQ(f.play(), QDialog::Accepted);
        }
        EXPECT_EQ(net().ts, networkCfg::SRT);
        EXPECT_EQ(net().srt_host, c.host);
        // The port is stored and saved as a number parsed from the text.
        EXPECT_EQ(net().srt_port, QString(c.port).toInt());
        EXPECT_EQ(net().srt_mode, c.mode_index);
        EXPECT_EQ(net().srt_latency_ms, c.latency);
        EXPECT_EQ(net().srt_passphrase, c.passphrase);
        const QJsonObject network = file_root().value("network").toObject();
        EXPECT_EQ(network["Transport"], networkCfg::SRT);
        EXPECT_EQ(network["srt_host"], c.host);
        EXPECT_EQ(network["srt_port"], QString(c.port).toInt());
        EXPECT_EQ(network["srt_mode"], c.mode_index);
        EXPECT_EQ(network["srt_latency_ms"], c.latency);
        EXPECT_FALSE(network.contains("srt_passphrase"));
        // Skipped for an empty passphrase, which every byte array contains.
        if (*c.passphrase) {
            EXPECT_FALSE(file_text().contains(c.passphrase));
        }

        // Read back from the file (the passphrase stays in memory only) and shown again.
        Config again;
        // Repointed so the Form below reads this Config.
        m_mpCfg = &again;
        ASSERT_EQ(again.load_cfg(), 0);
        // Copied by hand, since the file holds no passphrase.
        again.p_networkCfg->srt_passphrase = net().srt_passphrase;
        {
            Form f;
            // The saved Transport makes the new dialog open on SRT.
            EXPECT_TRUE(f.radio("srtRD").isChecked());
            EXPECT_EQ(f.edit("srt_hostLE").text(), c.host);
            EXPECT_EQ(f.edit("srt_portLE").text(), c.port);
            EXPECT_EQ(f.get<QComboBox>("srt_modeCB").currentIndex(), c.mode_index);
            EXPECT_EQ(f.spin("srt_latencySB").value(), c.latency);
            EXPECT_EQ(f.edit("srt_passphraseLE").text(), c.passphrase);
            // Switching to transport hides the SRT group and shows the reception group again.
            f.radio("transportRD").click();
            for (const char *w : kSrt)
                EXPECT_FALSE(f.visible(w)) << w;
            for (const char *w : kReception)
                EXPECT_TRUE(f.visible(w)) << w;
        }
        // Pointed back before `again` is destroyed at the end of the iteration, so the next pass's
        // dialog uses the fixture's Config.
        m_mpCfg = cfg.get();
    }
}

// The multicast interface and source are stored and saved with the reception, shown again, and
// can be edited only with multicast ticked.
TEST_F(NetworkStreamTest, MulticastInterfaceAndSourceAreStoredAndShownAgain) {
    net().ts = networkCfg::TRANSPORT;
    // Starting on unicast keeps the interface and source edits disabled until multicast is
    // clicked.
    net().mode = networkCfg::UNICAST;
    {
        Form f;
        EXPECT_FALSE(f.edit("mcast_ifLE").isEnabled());
        EXPECT_FALSE(f.edit("mcast_sourceLE").isEnabled());
        f.radio("multicastRD").click();
        EXPECT_TRUE(f.edit("mcast_ifLE").isEnabled());
        EXPECT_TRUE(f.edit("mcast_sourceLE").isEnabled());
        // The spaces around the interface are trimmed before storing.
        f.edit("mcast_ifLE").setText(" 10.0.0.2 ");
        f.edit("mcast_sourceLE").setText("192.168.1.10");
        EXPECT_EQ(f.play(), QDialog::Accepted);
    }
    EXPECT_EQ(net().mcast_if, "10.0.0.2");
    EXPECT_EQ(net().mcast_source, "192.168.1.10");
    const QJsonObject network = file_root().value("network").toObject();
    EXPECT_EQ(network["mcast_if"], "10.0.0.2");
    EXPECT_EQ(network["mcast_source"], "192.168.1.10");
    {
        // A new dialog shows both from memory. Clearing them stores empty strings, which the
        // address check accepts.
        Form f;
        EXPECT_EQ(f.edit("mcast_ifLE").text(), "10.0.0.2");
        EXPECT_EQ(f.edit("mcast_sourceLE").text(), "192.168.1.10");
        f.edit("mcast_ifLE").clear();
        f.edit("mcast_sourceLE").clear();
        EXPECT_EQ(f.play(), QDialog::Accepted);
    }
    EXPECT_EQ(net().mcast_if, "");
    EXPECT_EQ(net().mcast_source, "");
}

// Play refuses a passphrase SRT would not take and interface or source fields that are not
// addresses: a message names the fault, nothing is stored or saved, the form stays as it is.
// Passphrases at the bounds and empty address fields are taken.
TEST_F(NetworkStreamTest, BadPassphraseAndAddressesAreRefused) {
    struct Case {
        const char *kind;
        QString passphrase, local_if, source;
        bool taken;
        const char *message; // part of the refusal's text
    };
    // Passphrases of 9 and 80 characters are refused; 10, 79 and empty are taken. A three-part or
    // named interface is refused, as is a source with an octet over 255 or five parts.
    const Case cases[] = {
        {"srtRD", "nine char", "", "", false, "10 to 79"},
        {"srtRD", QString(80, 'p'), "", "", false, "10 to 79"},
        {"srtRD", QString(10, 'p'), "", "", true, nullptr},
        {"srtRD", QString(79, 'p'), "", "", true, nullptr},
        {"srtRD", "", "", "", true, nullptr},
        {"transportRD", "", "10.0.0", "", false, "Interface"},
        {"transportRD", "", "eth0", "", false, "Interface"},
        {"transportRD", "", "", "300.1.1.1", false, "Source"},
        {"rtpRD", "", "10.0.0.2", "10.0.0.1.5", false, "Source"},
        {"transportRD", "", "10.0.0.2", "10.0.0.9", true, nullptr},
        // Hidden with SRT chosen: not looked at, and kept as they were.
        {"srtRD", "", "bad", "bad", true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " [" + c.passphrase.toStdString() + "] [" +
                     c.local_if.toStdString() + "] [" + c.source.toStdString() + "]");
        // Each case starts from RTSP, multicast, an earlier passphrase and empty addresses, with
        // no file. A refused Play must leave this snapshot as it is and the file absent.
        net().ts = networkCfg::RTSP;
        net().mode = networkCfg::MULTICAST;
        net().srt_passphrase = "earlier passphrase";
        net().mcast_if = "";
        net().mcast_source = "";
        QFile::remove(cfg->file_name);
        const QVariantList before = snapshot(*cfg);
        Form f;
        f.radio(c.kind).click();
        // All three fields are filled whatever the kind; only the ones shown for the chosen kind
        // are checked.
        f.edit("srt_passphraseLE").setText(c.passphrase);
        f.edit("mcast_ifLE").setText(c.local_if);
        f.edit("mcast_sourceLE").setText(c.source);
        // The result is read from the dialog afterwards, since a refusal leaves it open.
        f.play();
        // The refusal is looked up by object name as a child of the dialog, so it must still exist
        // after Play returns; none exists when Play is taken.
        QMessageBox *box = f.dlg.findChild<QMessageBox *>("network_refused");
        if (c.taken) {
            EXPECT_EQ(f.dlg.result(), QDialog::Accepted);
            EXPECT_EQ(box, nullptr);
            EXPECT_TRUE(QFile::exists(cfg->file_name));
            if (!std::strcmp(c.kind, "srtRD")) {
                EXPECT_EQ(net().srt_passphrase, c.passphrase);
                // With SRT chosen the interface field is not taken, so "bad" never reaches
                // mcast_if.
                EXPECT_EQ(net().mcast_if, "");
            } else {
                EXPECT_EQ(net().mcast_if, c.local_if);
                EXPECT_EQ(net().mcast_source, c.source);
            }
            continue;
        }
        EXPECT_NE(f.dlg.result(), QDialog::Accepted);
        ASSERT_NE(box, nullptr);
        // The box text names the fault: the passphrase bounds, Interface or Source.
        EXPECT_TRUE(box->text().contains(c.message)) << box->text().toStdString();
        EXPECT_EQ(snapshot(*cfg), before);
        EXPECT_FALSE(QFile::exists(cfg->file_name));
        // The typed text stays in the form.
        EXPECT_EQ(f.edit("srt_passphraseLE").text(), c.passphrase);
    }
}

TEST(BuildSrtUrl, ModesLatencyAndPassphrase) {
    struct Case {
        const char *host;
        int port, mode, latency_ms;
        QString passphrase;
        const char *url;
    };
    // The latency in ms is written multiplied by 1000: 120 becomes 120000 and 60000 becomes
    // 60000000. An empty passphrase leaves the parameter out. Reserved passphrase characters are
    // percent-encoded in uppercase hex, unreserved ones such as - _ . ~ are kept, and non-ASCII
    // characters are encoded as their UTF-8 bytes.
    const Case cases[] = {
        {"127.0.0.1", 9000, networkCfg::SRT_CALLER, 120, "",
         "srt://127.0.0.1:9000?mode=caller&latency=120000"},
        {"0.0.0.0", 9100, networkCfg::SRT_LISTENER, 0, "",
         "srt://0.0.0.0:9100?mode=listener&latency=0"},
        {"10.0.0.7", 1, networkCfg::SRT_CALLER, 60000, "plain-pass_1.~",
         "srt://10.0.0.7:1?mode=caller&latency=60000000&passphrase=plain-pass_1.~"},
        {"cam.local", 9000, networkCfg::SRT_CALLER, 120, "a b&c+d%e#f=g/h?",
         "srt://cam.local:9000?mode=caller&latency=120000"
         "&passphrase=a%20b%26c%2Bd%25e%23f%3Dg%2Fh%3F"},
        {"10.0.0.7", 9000, networkCfg::SRT_LISTENER, 120, QString::fromUtf8("p\xc3\xa4ssphrase"),
         "srt://10.0.0.7:9000?mode=listener&latency=120000&passphrase=p%C3%A4ssphrase"},
    };
    // A free function taking host, port, mode, latency and passphrase.
    for (const Case &c : cases)
        EXPECT_EQ(build_srt_url(c.host, c.port, c.mode, c.latency_ms, c.passphrase), c.url);
}

TEST(Ipv4Text, ValidityAndHostByteOrder) {
    struct Case {
        const char *text;
        bool valid;
        unsigned int host_order;
    };
    const Case cases[] = {
        {"", true, 0},
        {"192.168.1.10", true, 0xC0A8010A},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"0.0.0.0", true, 0},
        {"10.0.0", false, 0},
        {"10.0.0.256", false, 0},
        {"1.2.3.4.5", false, 0},
        {" 1.2.3.4", false, 0},
        {"a.b.c.d", false, 0},
        {"1234.1.1.1", false, 0},
    };
    for (const Case &c : cases) {
        // Invalid text also converts to 0, the same as empty text and 0.0.0.0.
        EXPECT_EQ(ipv4_or_empty(c.text), c.valid) << c.text;
        EXPECT_EQ(ipv4_host_order(c.text), c.host_order) << c.text;
    }
}

TEST(SrtPassphrase, EmptyOrTenToSeventyNineBytes) {
    // 'x' is one byte, so character counts equal byte counts: 0 and 10 through 79 pass.
    for (int n : {0, 10, 11, 78, 79})
        EXPECT_TRUE(srt_passphrase_valid(QString(n, 'x'))) << n;
    // 1, 9, 80 and 200 bytes fail.
    for (int n : {1, 9, 80, 200})
        EXPECT_FALSE(srt_passphrase_valid(QString(n, 'x'))) << n;
}

} // namespace
