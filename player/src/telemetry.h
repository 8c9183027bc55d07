// The telemetry window: once a second it reads the engine's latest data unit
// (Quorvex_read_data), decodes it as a UAS Datalink Local Set (klv.h) and shows its items, whether
// they can be trusted, how long ago the unit arrived and how old the video is by its time stamp.
//
// Usage (the main window, like the statistics window):
//
//     if (!telemetryform)
//         telemetryform = new telemetry(this);
//     if (!telemetryform->isVisible()) {
//         telemetryform->start(m_quorvex, m_VidDisp);
//         telemetryform->show();
//     }
//     telemetryform->raise();
//
// The window reads through the play handle it was given: stop() it (or delete it) before that
// handle is closed. Closing the window stops the polling; deleting it is safe at any time.
//
// What it shows:
//   values         one row per item of the latest unit, in the unit's order: the tag's name (or
//                  "Tag N" for a tag the decoder does not know), its value as the decoder formats
//                  it (unknown tags in hex), the unit ("deg", "m" or empty).
//   status_lbl     "Valid", "Checksum wrong: values not trusted", "No checksum: values not
//                  trusted", "Truncated unit", or "No telemetry" (no unit, or not a Local Set);
//                  red unless "Valid".
//   unit_age_lbl   now minus the time the engine stamped on the unit when it arrived, "0.4 s";
//                  "--" without a unit. The engine stamps units with its copy of the support
//                  runtime's millisecond clock, which counts from the process's start like the
//                  player's own copy does.
//   video_age_lbl  now on the system clock (UTC) minus the unit's Precision Time Stamp,
//                  "0.35 s" (negative when the camera's clock is ahead); "--" when the unit has no
//                  time stamp or is not valid. It is the latency from the camera only when the
//                  camera's and this computer's clocks agree.
// A unit with the same bytes as at the last poll leaves the table alone; only the ages move.
//
// Log: with QT_LOGGING_RULES="quorvex.telemetry.debug=true" every poll that got a unit writes one
// line to the Qt debug output (no line when there is none):
//
//     telemetry status=<status> <key>=<value> ... unit_age_ms=<ms> video_age_ms=<ms|none>
//
//   status   ok, bad_checksum, no_checksum, truncated or not_local_set.
//   items    in the unit's order, as in the table; <key> is klv_tag_info()'s key
//            ("sensor_lat", "precision_time_us", ...), "tag<N>" for an unknown tag. Values:
//              numbers     fixed-point with up to 9 decimals, trailing zeros dropped ("12.3456781",
//                          "1450.0012", "3"): finer than any tag's resolution;
//              out_of_range for the "out of range" marker of a signed tag;
//              text        percent-encoded (RFC 3986: letters, digits and -._~ stay as they are,
//                          so a value never holds a space or '=');
//              time        microseconds since 1970-01-01 00:00 UTC, an integer;
//              raw         "0x" and the value bytes in hex, "0x" alone when empty: unknown tags,
//                          known tags with a value of the wrong length, and the checksum item.
//   unit_age_ms, video_age_ms  the ages shown, in whole milliseconds (rounded toward zero);
//            video_age_ms is "none" where the window shows "--".
#pragma once

#include <QDialog>
#include <QPalette>
#include <QString>

#include <stdint.h>

#include <functional>
#include <vector>

#include "klv.h"
#include "quorvexapi.h"

class QCloseEvent;
class QTimer;

namespace Ui {
class telemetry;
}

class telemetry : public QDialog {
    Q_OBJECT

  public:
    // Time between two polls.
    static constexpr int kPollMs = 1000;
    // Bytes read per unit: the engine never returns more.
    static constexpr int kUnitBufferSize = 10240;

    explicit telemetry(QWidget *parent = nullptr);
    ~telemetry() override;

    // Polls the play handle h through the table q: right away, then every kPollMs. Calling it
    // again moves polling to the new table and handle. A null q, a table without
    // Quorvex_read_data or a null h poll as "no unit".
    void start(quorvex_t *q, quorvex_handle_t h);
    // Ends the polling and forgets the table and handle; what is shown stays. Safe at any time,
    // also when not polling.
    void stop();
    bool polling() const;

    // The clocks the ages are taken from (tests set fixed ones). utc_us: microseconds since
    // 1970-01-01 00:00 UTC, by default the system clock. arrival_ms: now on the engine's
    // millisecond count that stamps the units (modulo 2^32), by default OS_GetKHClock(). An empty
    // function restores the default.
    void set_clocks(std::function<int64_t()> utc_us, std::function<uint32_t()> arrival_ms);

  public slots:
    // One poll: read, decode, show, log. Does nothing unless polling.
    void poll();
    void on_closeBtn_clicked();

  protected:
    void closeEvent(QCloseEvent *event) override;

  private:
    void show_status(klv_status_t status);
    void show_fields();
    void show_ages(uint32_t arrived_ms);
    void show_none();

    Ui::telemetry *ui;
    QTimer *poll_timer;
    QPalette status_palette; // the form's, for "Valid"
    quorvex_t *engine = nullptr;
    quorvex_handle_t handle = 0;
    std::function<int64_t()> utc_clock;
    std::function<uint32_t()> arrival_clock;
    std::vector<char> buffer;
    std::vector<char> last_unit; // the bytes shown; empty when none is
    klv_set_t last_set;          // what they decoded to
};
