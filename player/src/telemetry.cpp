/*
 * Polls the engine through the handle given to start(), decodes each new unit with klv_decode,
 * fills the status label and the table, then sets the two age labels and, with debug logging on,
 * writes one log line. poll_timer drives poll(); stop() stops it and forgets engine and handle,
 * and is reached from the close button, closeEvent, the finished signal and the destructor.
 * last_unit keeps the bytes last decoded and last_set their decoding, so an unchanged unit skips
 * decoding and the table while the ages still move on each poll. show_none() empties both and
 * shows "No telemetry".
 */
#include "telemetry.h"

#include <string.h>

#include <QByteArray>
#include <QCloseEvent>
#include <QLoggingCategory>
#include <QTableWidgetItem>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <string>

#include "oslite.h"
#include "ui_telemetry.h"

// One line per poll with a unit ("quorvex.telemetry.debug=true" in QT_LOGGING_RULES); the format
// is described in telemetry.h.
Q_LOGGING_CATEGORY(lcTelemetry, "quorvex.telemetry", QtInfoMsg)

namespace {

enum Column { kNameColumn, kValueColumn, kUnitColumn };

int64_t system_utc_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The default arrival clock: OS_GetKHClock() cut to 32 bits, matching how poll() cuts the engine's
// stamp.
uint32_t engine_arrival_ms() {
    return OS_GetKHClock();
}

// KLV_NOT_LOCAL_SET falls through to the shared text, as does any value outside the enum.
const char *status_text(klv_status_t status) {
    switch (status) {
    case KLV_OK:
        return "Valid";
    case KLV_BAD_CHECKSUM:
        return "Checksum wrong: values not trusted";
    case KLV_NO_CHECKSUM:
        return "No checksum: values not trusted";
    case KLV_TRUNCATED:
        return "Truncated unit";
    case KLV_NOT_LOCAL_SET:
        break;
    }
    return "No telemetry";
}

// The unit the table shows beside a field's value: none for raw bytes and "out of range".
const char *field_unit(const klv_field_t &f, const klv_tag_info_t *info) {
    if (!info || f.kind == KLV_KIND_RAW || f.out_of_range)
        return "";
    return info->unit;
}

// The decoder's text for the value, without the unit it appends ("12.345678 deg").
QString value_text(const klv_field_t &f, const char *unit) {
    // Example: "12.345678 deg" with unit "deg" ends in " deg" and becomes "12.345678". The length
    // test keeps a value that is only the suffix, and an empty unit leaves the text as it is.
    std::string v = klv_format_value(f);
    const std::string suffix = std::string(" ") + unit;
    if (*unit && v.size() > suffix.size() &&
        v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0)
        v.resize(v.size() - suffix.size());
    return QString::fromStdString(v);
}

// Lowercase hex; an empty vector gives "0x" alone.
QByteArray hex_value(const std::vector<uint8_t> &raw) {
    return "0x" + QByteArray(reinterpret_cast<const char *>(raw.data()), (int)raw.size()).toHex();
}

// A field's value in the log line: a single token, see telemetry.h.
QByteArray log_value(const klv_field_t &f) {
    // The checksum item logs as hex whatever kind it decoded to.
    if (f.tag == KLV_TAG_CHECKSUM)
        return hex_value(f.raw);
    switch (f.kind) {
    case KLV_KIND_NUMBER: {
        if (f.out_of_range)
            return "out_of_range";
        // Example: 3.0 gives "3.000000000", trailing zeros go to "3." and then "3"; a tiny
        // negative value prints "-0.000000000", ends as "-0" and is logged as "0".
        QByteArray s = QByteArray::number(f.number, 'f', 9);
        if (s.contains('.')) {
            while (s.endsWith('0'))
                s.chop(1);
            if (s.endsWith('.'))
                s.chop(1);
        }
        return s == "-0" ? QByteArray("0") : s;
    }
    case KLV_KIND_TEXT:
        return QByteArray::fromStdString(f.text).toPercentEncoding();
    case KLV_KIND_TIME:
        return QByteArray::number((qulonglong)f.time_us);
    case KLV_KIND_RAW:
        break;
    }
    return hex_value(f.raw);
}

// Example: 400000 us with 1 decimal gives "0.4 s".
QString seconds(int64_t us, int decimals) {
    return QString::number((double)us / 1e6, 'f', decimals) + " s";
}

} // namespace

telemetry::telemetry(QWidget *parent)
    : QDialog(parent), ui(new Ui::telemetry), poll_timer(new QTimer(this)),
      utc_clock(system_utc_us), arrival_clock(engine_arrival_ms), buffer(kUnitBufferSize) {
    ui->setupUi(this);
    // Saved before show_status() recolours the label, so "Valid" can go back to the form's own
    // colours.
    status_palette = ui->status_lbl->palette();
    connect(poll_timer, &QTimer::timeout, this, &telemetry::poll);
    // Escape and the window's own close end in done(), which hides without a close event.
    connect(this, &QDialog::finished, this, &telemetry::stop);
    show_none();
}

telemetry::~telemetry() {
    stop();
    delete ui;
}

// The timer starts before the first poll() because poll() returns at once unless the timer is
// active.
void telemetry::start(quorvex_t *q, quorvex_handle_t h) {
    engine = q;
    handle = h;
    last_unit.clear(); // the first poll on the new handle shows its unit in full
    poll_timer->start(kPollMs);
    poll();
}

// The labels and table keep their last contents.
void telemetry::stop() {
    poll_timer->stop();
    engine = nullptr;
    handle = 0;
}

bool telemetry::polling() const {
    return poll_timer->isActive();
}

void telemetry::set_clocks(std::function<int64_t()> utc_us, std::function<uint32_t()> arrival_ms) {
    utc_clock = utc_us ? std::move(utc_us) : system_utc_us;
    arrival_clock = arrival_ms ? std::move(arrival_ms) : engine_arrival_ms;
}

void telemetry::on_closeBtn_clicked() {
    close();
}

void telemetry::closeEvent(QCloseEvent *event) {
    stop();
    QDialog::closeEvent(event);
}

void telemetry::show_status(klv_status_t status) {
    ui->status_lbl->setText(status_text(status));
    // Starts from the saved palette each time, so red from an earlier status does not stay on
    // "Valid".
    QPalette p = status_palette;
    if (status != KLV_OK)
        p.setColor(QPalette::WindowText, Qt::red);
    ui->status_lbl->setPalette(p);
}

void telemetry::show_fields() {
    QTableWidget *table = ui->values;
    // QTableWidget::setItem deletes the item it replaces, so rewriting every row on each new unit
    // does not pile up items.
    table->setRowCount((int)last_set.fields.size());
    int row = 0;
    for (const klv_field_t &f : last_set.fields) {
        const klv_tag_info_t *info = klv_tag_info(f.tag);
        const char *unit = field_unit(f, info);
        table->setItem(
            row, kNameColumn,
            new QTableWidgetItem(info ? QString(info->name) : QString("Tag %1").arg(f.tag)));
        table->setItem(row, kValueColumn, new QTableWidgetItem(value_text(f, unit)));
        table->setItem(row, kUnitColumn, new QTableWidgetItem(unit));
        ++row;
    }
}

void telemetry::show_none() {
    // With last_unit empty, the next unit is decoded and shown even if its bytes match the one
    // before.
    last_unit.clear();
    last_set = klv_set_t();
    last_set.status = KLV_NOT_LOCAL_SET;
    show_status(KLV_NOT_LOCAL_SET);
    ui->values->setRowCount(0);
    ui->unit_age_lbl->setText("--");
    ui->video_age_lbl->setText("--");
}

void telemetry::show_ages(uint32_t arrived_ms) {
    // The engine's count wraps at 2^32 ms: the difference is taken modulo 2^32.
    const int64_t unit_age_ms = (int32_t)(uint32_t)(arrival_clock() - arrived_ms);
    ui->unit_age_lbl->setText(seconds(unit_age_ms * 1000, 1));

    // The time stamp is only used from a unit whose status is KLV_OK.
    const klv_field_t *stamp =
        last_set.status == KLV_OK ? klv_find(last_set, KLV_TAG_PRECISION_TIME) : nullptr;
    const bool video_age_known = stamp && stamp->kind == KLV_KIND_TIME;
    // Modulo 2^64 then signed: a stamp far off gives a far-off age, never an overflow.
    const int64_t video_age_us =
        video_age_known ? (int64_t)((uint64_t)utc_clock() - stamp->time_us) : 0;
    ui->video_age_lbl->setText(video_age_known ? seconds(video_age_us, 2) : QString("--"));

    // Building the log line is skipped unless the category's debug output is on.
    if (!lcTelemetry().isDebugEnabled())
        return;
    QByteArray line = "telemetry status=";
    line += klv_status_name(last_set.status);
    for (const klv_field_t &f : last_set.fields) {
        const klv_tag_info_t *info = klv_tag_info(f.tag);
        line += ' ';
        line += info ? QByteArray(info->key) : "tag" + QByteArray::number(f.tag);
        line += '=';
        line += log_value(f);
    }
    line += " unit_age_ms=" + QByteArray::number((qlonglong)unit_age_ms);
    line += " video_age_ms=";
    // Integer division rounds toward zero, so -1500 us logs as -1.
    line += video_age_known ? QByteArray::number((qlonglong)(video_age_us / 1000)) : "none";
    qCDebug(lcTelemetry, "%s", line.constData());
}

void telemetry::poll() {
    // Called directly after stop(), it reads nothing and leaves the display as it is.
    if (!polling())
        return;
    int size = 0;
    uint64_t arrived_ms = 0;
    if (engine && engine->Quorvex_read_data && handle)
        size = engine->Quorvex_read_data(handle, buffer.data(), &arrived_ms);
    // A failed read or an empty unit clears the display on every such poll.
    if (size <= 0) {
        show_none();
        return;
    }
    // Limits the bytes used to the buffer's size, whatever count the engine returned.
    size = std::min(size, kUnitBufferSize);
    // memcmp runs only when the sizes match, because || stops at a size mismatch.
    if (last_unit.size() != (size_t)size || memcmp(last_unit.data(), buffer.data(), size) != 0) {
        last_unit.assign(buffer.begin(), buffer.begin() + size);
        klv_decode(reinterpret_cast<const uint8_t *>(last_unit.data()), last_unit.size(),
                   &last_set);
        show_status(last_set.status);
        show_fields();
    }
    // The stamp is cut to 32 bits, matching the arrival clock's wrap.
    show_ages((uint32_t)arrived_ms);
}
