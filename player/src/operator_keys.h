// The operator's keys: one table that the main window binds and the Help window lists, so the
// two never disagree; and the time texts of the position slider.
#pragma once

#include <stddef.h>

#include <QString>

// What a key does.
enum operator_key_action_t {
    OPKEY_PAUSE_RESUME,      // playback: pause, or resume when paused
    OPKEY_BACK,              // 10 s back; in a live recording: timeshift to 10 s behind live
    OPKEY_FORWARD,           // 10 s on; at the live end of a timeshift: live
    OPKEY_VOLUME_UP,         // +10 %
    OPKEY_VOLUME_DOWN,       // -10 %
    OPKEY_MUTE,              // mute, or unmute when muted
    OPKEY_FULL_SCREEN,       // full screen on and off
    OPKEY_LEAVE_FULL_SCREEN, // full screen off
    OPKEY_TAG,               // a tag at the current moment (playback or the running recording)
    OPKEY_SNAPSHOT,          // the picture as a PNG file
    OPKEY_LIVE,              // back to the live picture
};

struct operator_key_t {
    operator_key_action_t action;
    const char *key;  // a QKeySequence text: "Space", "Left", "S", ...
    const char *what; // for the Help window
};

// The table, in the order the Help window lists it; *count gets its length.
const operator_key_t *operator_keys(size_t *count);

// The Help window's text: one "key: what" line per row.
QString operator_keys_text();

// A position for the slider's tool tip: "mm:ss", or "h:mm:ss" from an hour on.
QString position_text(int secs);
