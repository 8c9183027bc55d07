/*
 * Keeps the operator's key table in one private array: operator_keys hands it out with its length,
 * operator_keys_text turns each row into a Help line, and position_text formats seconds for the
 * slider.
 */
#include "operator_keys.h"

namespace {

// The rows' order here, not the enum's, is the order the Help text lists them in.
const operator_key_t kKeys[] = {
    {OPKEY_PAUSE_RESUME, "Space", "pause and resume playback"},
    {OPKEY_BACK, "Left", "back 10 s (while recording live: go back in the recording)"},
    {OPKEY_FORWARD, "Right", "forward 10 s"},
    {OPKEY_LIVE, "End", "back to the live picture"},
    {OPKEY_VOLUME_UP, "Up", "volume up"},
    {OPKEY_VOLUME_DOWN, "Down", "volume down"},
    {OPKEY_MUTE, "M", "mute and unmute"},
    {OPKEY_FULL_SCREEN, "F", "full screen on and off"},
    {OPKEY_LEAVE_FULL_SCREEN, "Esc", "leave full screen"},
    {OPKEY_TAG, "T", "set a tag"},
    {OPKEY_SNAPSHOT, "S", "snapshot of the picture"},
};

} // namespace

const operator_key_t *operator_keys(size_t *count) {
    *count = sizeof(kKeys) / sizeof(kKeys[0]);
    return kKeys;
}

QString operator_keys_text() {
    QString text = "Keys:";
    for (const operator_key_t &k : kKeys)
        text += QString("\n%1: %2").arg(k.key, k.what);
    return text;
}

QString position_text(int secs) {
    // A negative position shows as "00:00".
    if (secs < 0)
        secs = 0;
    // From an hour on the hours are unpadded: 3725 gives "1:02:05"; below, 125 gives "02:05".
    if (secs >= 3600)
        return QString("%1:%2:%3")
            .arg(secs / 3600)
            .arg(secs / 60 % 60, 2, 10, QChar('0'))
            .arg(secs % 60, 2, 10, QChar('0'));
    return QString("%1:%2").arg(secs / 60, 2, 10, QChar('0')).arg(secs % 60, 2, 10, QChar('0'));
}
