/*
 * Runs the play handle's file player over the growing recording. begin() restarts it paused on the
 * path from record_file_, start_timer_ calls check_start() until the player reports paused with an
 * index or kStartTimeoutMs runs out, and finish_start() then seeks, resumes and switches the
 * display to playback. The state goes OFF to STARTING to ON and back to OFF through set_state(),
 * which emits state_changed only on a real change.
 */
#include "timeshift.h"

#include <string.h>

#include <algorithm>

Timeshift::Timeshift(QObject *parent) : QObject(parent) {
    start_timer_.setInterval(kStartPollMs);
    connect(&start_timer_, &QTimer::timeout, this, &Timeshift::check_start);
}

void Timeshift::set_engine(quorvex_t *q, quorvex_handle_t h,
                           quorvex_get_record_file_t record_file) {
    q_ = q;
    h_ = h;
    record_file_ = record_file;
}

bool Timeshift::start_behind(int behind) {
    return begin(std::max(0, behind), true);
}

bool Timeshift::start_at(int second) {
    return begin(std::max(0, second), false);
}

bool Timeshift::begin(int target, bool from_end) {
    if (!q_ || !h_)
        return false;
    // Sized like playback_setup_t::file_name so the memcpy below copies the whole array; the ""
    // initialiser zeroes the bytes after the path.
    char path[sizeof(playback_setup_t::file_name)] = "";
    if (!record_file_ || record_file_(h_, path, (int)sizeof(path)) <= 0) {
        emit message("Timeshift: no recording is being written");
        return false;
    }
    // The file player restarted on the recording: paused, so that nothing shows before the seek.
    start_timer_.stop();
    q_->Quorvex_stop(h_, 1);
    playback_setup_t setup = {};
    memcpy(setup.file_name, path, sizeof(setup.file_name));
    setup.is_trick_mode = 1;
    setup.direction = PLAYER_DIR_FORWARD;
    setup.speed = PLAYER_SPD_PAUSE;
    setup.play_slow_on_end = 1;
    setup.play_type = DISPLAY;
    q_->Quorvex_set_playback_param(h_, setup);
    if (q_->Quorvex_start(h_, 1) != 0) {
        emit message(QString("Timeshift: %1 cannot be played").arg(path));
        return false;
    }
    target_ = target;
    from_end_ = from_end;
    waited_ms_ = 0;
    set_state(STARTING);
    start_timer_.start();
    return true;
}

void Timeshift::check_start() {
    player_sdx_status s = {};
    q_->Quorvex_get_plbck_status(h_, &s);
    // The player's first status comes after it has opened the file and read the index.
    if (s.state == PLAYRE_STATUS_PAUSING && (s.is_recording || s.total_second > 0)) {
        finish_start(s.total_second);
        return;
    }
    // With 50 ms polls and a 4000 ms limit, the player gets 80 polls before it is stopped and the
    // state goes back to OFF.
    waited_ms_ += kStartPollMs;
    if (waited_ms_ >= kStartTimeoutMs) {
        start_timer_.stop();
        q_->Quorvex_stop(h_, 1);
        set_state(OFF);
        emit message("Timeshift: the recording has no index to go back in");
    }
}

void Timeshift::finish_start(int total) {
    start_timer_.stop();
    // The index ends at its last key frame; the live picture is about a second further on.
    int second = from_end_ ? total + 1 - target_ : target_;
    second = std::max(0, std::min(second, total));
    current_ = second;
    total_ = total;
    // The seek is sent before the resume, so play starts at the target second.
    playback_event_t seek = {SEEK_EVENT, second, 0, 0, 0};
    q_->Quorvex_set_event(h_, seek);
    playback_event_t play = {UPDATE_EVENT, 0, PLAYER_DIR_FORWARD, PLAYER_SPD_NORMAL, 0};
    q_->Quorvex_set_event(h_, play);
    q_->Quorvex_switch_dispatch(h_, PLAYBACK_APP);
    set_state(ON);
}

void Timeshift::step(int delta) {
    seek(current_ + delta);
}

void Timeshift::seek(int second) {
    if (state_ != ON)
        return;
    // Example: step(5) at 118 of 120 asks for 123 and goes live.
    if (second >= total_) {
        go_live();
        return;
    }
    current_ = std::max(0, second);
    playback_event_t e = {SEEK_EVENT, current_, 0, 0, 0};
    q_->Quorvex_set_event(h_, e);
}

void Timeshift::go_live() {
    if (state_ == OFF)
        return;
    start_timer_.stop();
    q_->Quorvex_switch_dispatch(h_, STREAMING_APP);
    q_->Quorvex_stop(h_, 1);
    set_state(OFF);
}

void Timeshift::reset() {
    start_timer_.stop();
    set_state(OFF);
}

void Timeshift::update(const player_sdx_status &status, int active_app) {
    if (state_ != ON)
        return;
    // Ends the timeshift when the display was switched away from playback or the file player is
    // off; current_ and total_ are left as they were.
    if (active_app != PLAYBACK_APP || status.state == PLAYRE_STATUS_OFF) {
        set_state(OFF);
        return;
    }
    current_ = status.second;
    total_ = status.total_second;
}

void Timeshift::set_state(State s) {
    if (s == state_)
        return;
    state_ = s;
    emit state_changed(s);
}
