#include "audio_volume.h"

#include <QLoggingCategory>
#include <algorithm>
#include <pulse/pulseaudio.h>
#include <stdint.h>
#include <string>
#include <unistd.h>

// Off unless asked for, e.g. QT_LOGGING_RULES="quorvex.volume.debug=true": a player without a
// sound server is a normal case, not a fault.
Q_LOGGING_CATEGORY(lcVolume, "quorvex.volume", QtInfoMsg)

namespace {

// A failed connection is not retried sooner than this: without a server, dragging the slider
// would otherwise start a connection (and read the client configuration) on every step.
constexpr std::chrono::milliseconds kRetryPause{1000};

// Linear in the volume value, so that a level reads back as the same percentage in the server's
// own tools, which print value * 100 / PA_VOLUME_NORM.
pa_volume_t to_volume(int percent) {
    return static_cast<pa_volume_t>((static_cast<uint64_t>(percent) * PA_VOLUME_NORM + 50) / 100);
}

// A stream is ours when the client library that opened it stamped it with our process id. The
// id is stored as text, so it is compared as text. The host, when given, keeps out a process
// with the same id on another machine that plays to the same server.
bool ours(const pa_sink_input_info &info) {
    const char *pid = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid || std::to_string(getpid()) != pid)
        return false;
    const char *host = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_HOST);
    char own_host[256];
    return !host || (pa_get_host_name(own_host, sizeof own_host) && std::string(own_host) == host);
}

bool connecting(pa_context *c) {
    const pa_context_state_t s = pa_context_get_state(c);
    return PA_CONTEXT_IS_GOOD(s) && s != PA_CONTEXT_READY;
}

// A bound on get()'s wait, set by a timer on the mainloop thread.
struct Deadline {
    pa_threaded_mainloop *loop;
    bool passed;
};

void unref(pa_operation *op) {
    if (op)
        pa_operation_unref(op);
}

} // namespace

// The client library's callbacks. They run on the mainloop thread with the mainloop lock held.
struct OutputVolumeCallbacks {
    static void state(pa_context *c, void *userdata) {
        auto *self = static_cast<OutputVolume *>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            pa_context_set_subscribe_callback(c, &event, self);
            unref(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
            self->apply_to_all();
            break;
        case PA_CONTEXT_FAILED:
            qCDebug(lcVolume, "no sound server: %s", pa_strerror(pa_context_errno(c)));
            self->last_failure_ = std::chrono::steady_clock::now();
            break;
        default:
            break;
        }
        // get() may be waiting for the outcome.
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // New streams get the level; so do changed ones, since whatever changed them (a volume
    // restored by the server, the stream's own client) would otherwise undo the player's level.
    static void event(pa_context *c, pa_subscription_event_type_t t, uint32_t idx, void *userdata) {
        auto *self = static_cast<OutputVolume *>(userdata);
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
            (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE ||
            self->level_.load() < 0)
            return;
        unref(pa_context_get_sink_input_info(c, idx, &sink_input, self));
    }

    static void sink_input(pa_context *c, const pa_sink_input_info *info, int eol, void *userdata) {
        // eol < 0: the stream went away before the answer, or the connection failed.
        if (eol != 0 || !info)
            return;
        // The level as it is now, not as it was when the query went out: a later set() wins.
        const int level = static_cast<OutputVolume *>(userdata)->level_.load();
        if (level < 0 || !info->has_volume || !info->volume_writable ||
            !pa_cvolume_valid(&info->volume) || !ours(*info))
            return;
        const pa_volume_t v = to_volume(level);
        // Setting a stream to the volume it has would only come back as another change event.
        if (pa_cvolume_channels_equal_to(&info->volume, v))
            return;
        pa_cvolume cv;
        pa_cvolume_set(&cv, info->volume.channels, v);
        unref(pa_context_set_sink_input_volume(c, info->index, &cv, nullptr, nullptr));
    }

    static void deadline(pa_mainloop_api *, pa_time_event *, const struct timeval *,
                         void *userdata) {
        auto *d = static_cast<Deadline *>(userdata);
        d->passed = true;
        pa_threaded_mainloop_signal(d->loop, 0);
    }
};

OutputVolume &OutputVolume::instance() {
    static OutputVolume volume;
    return volume;
}

OutputVolume::OutputVolume() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return;
    pa_threaded_mainloop_set_name(loop_, "output-volume");
    if (pa_threaded_mainloop_start(loop_) < 0) {
        qCDebug(lcVolume, "volume thread did not start");
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

OutputVolume::~OutputVolume() {
    if (!loop_)
        return;
    // Disconnecting first cancels the pending queries, whose callbacks point at this object.
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool OutputVolume::get() {
    if (!loop_)
        return false;
    pa_threaded_mainloop_lock(loop_);
    ensure_context();
    if (context_ && connecting(context_)) {
        // The mainloop only wakes us on a state change, so a timer of its own bounds the wait
        // on a server that accepted the connection but does not answer.
        Deadline deadline{loop_, false};
        const pa_usec_t timeout = std::chrono::microseconds(kConnectTimeout).count();
        pa_time_event *timer = pa_context_rttime_new(context_, pa_rtclock_now() + timeout,
                                                     &OutputVolumeCallbacks::deadline, &deadline);
        while (timer && !deadline.passed && context_ && connecting(context_))
            pa_threaded_mainloop_wait(loop_);
        if (timer)
            pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    }
    const bool up = ready();
    pa_threaded_mainloop_unlock(loop_);
    return up;
}

bool OutputVolume::set(int percent) {
    percent = std::clamp(percent, 0, 100);
    if (!loop_) {
        level_ = percent;
        return false;
    }
    pa_threaded_mainloop_lock(loop_);
    level_ = percent;
    ensure_context();
    const bool up = ready();
    // When still connecting, the level goes out as the connection comes up.
    if (up)
        apply_to_all();
    pa_threaded_mainloop_unlock(loop_);
    return up;
}

bool OutputVolume::ready() const {
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void OutputVolume::ensure_context() {
    if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        drop_context(); // the server went away or refused us: start over
    if (context_ || std::chrono::steady_clock::now() - last_failure_ < kRetryPause)
        return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "player output volume");
    if (!context_)
        return;
    pa_context_set_state_callback(context_, &OutputVolumeCallbacks::state, this);
    // No autospawn: the player must not start a sound server where the user runs none.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        qCDebug(lcVolume, "no sound server: %s", pa_strerror(pa_context_errno(context_)));
        last_failure_ = std::chrono::steady_clock::now();
        drop_context();
    }
}

void OutputVolume::drop_context() {
    if (!context_)
        return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void OutputVolume::apply_to_all() {
    if (level_.load() >= 0)
        unref(pa_context_get_sink_input_info_list(context_, &OutputVolumeCallbacks::sink_input,
                                                  this));
}
