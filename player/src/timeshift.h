// Timeshift on a live recording. While the live stream is recorded with its index, the play
// handle's file player plays the growing recording from a chosen second, and "Live" goes back to
// the live picture at once. The recording goes on throughout: the file player shares the
// recorder's index and follows the end of the file while it grows.
//
// Going back is asynchronous: the file player is started paused on the recording, and once it
// has read the index (its first status) the seek, the resume and the switch of the display
// follow, so that no picture of the recording's start is shown on the way.
//
//     Timeshift ts;
//     ts.set_engine(m_quorvex, m_VidDisp, g_quorvex_get_record_file);
//     ts.start_behind(10);   // "Back 10 s"
//     ...                    // the poll: ts.update(m_info.player_info, m_info.active_app)
//     ts.go_live();          // "Live"
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "quorvexapi.h"

class Timeshift : public QObject {
    Q_OBJECT

  public:
    enum State { OFF, STARTING, ON };

    // Status polls while starting, and how long a start may take before it is given up.
    static constexpr int kStartPollMs = 50;
    static constexpr int kStartTimeoutMs = 4000;

    explicit Timeshift(QObject *parent = nullptr);

    // The engine table, the play handle, and the engine's recording-path query (may be null:
    // then there is no timeshift).
    void set_engine(quorvex_t *q, quorvex_handle_t h, quorvex_get_record_file_t record_file);

    State state() const { return state_; }
    bool active() const { return state_ != OFF; }

    // Goes to the recording `behind` seconds before its end. False (and message()) when no
    // recording with an index is being written or the file player cannot start.
    bool start_behind(int behind);
    // Goes to second `second` of the recording (clamped to it).
    bool start_at(int second);
    // While on: moves `delta` seconds from the current one; reaching the end goes live.
    void step(int delta);
    // While on: goes to `second`; at the end goes live.
    void seek(int second);
    // Back to the live picture: the display first, then the file player stops.
    void go_live();
    // Forgets the timeshift without engine calls (everything was stopped by the caller).
    void reset();

    // The poll's view while on: the file player's status and the source shown. A display that
    // was switched back to live by other means ends the timeshift.
    void update(const player_sdx_status &status, int active_app);

    // Seconds of the recording: the current one and its length, as last polled.
    int current() const { return current_; }
    int total() const { return total_; }
    // How far behind the live end of the recording the picture is, in seconds.
    int behind_live() const { return total_ > current_ ? total_ - current_ : 0; }

  signals:
    // A line for the operator (the status line).
    void message(const QString &text);
    // The display switched to the recording (ON) or back to live (OFF).
    void state_changed(int state);

  private slots:
    void check_start();

  private:
    bool begin(int target, bool from_end);
    void finish_start(int total);
    void set_state(State s);

    quorvex_t *q_ = nullptr;
    quorvex_handle_t h_ = 0;
    quorvex_get_record_file_t record_file_ = nullptr;
    State state_ = OFF;
    int target_ = 0;        // the second asked for, or seconds behind the end
    bool from_end_ = false; // target_ counts back from the end
    int waited_ms_ = 0;     // time spent starting
    int current_ = 0, total_ = 0;
    QTimer start_timer_;
};
