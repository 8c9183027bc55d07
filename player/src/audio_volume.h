// The player's output volume: the level of this process's own playback streams on the sound
// server, set through the PulseAudio client protocol (also spoken by PipeWire's pulse server).
//
// The engine plays sound through SDL in this process, so its streams carry our process id; only
// those are touched, never the sink's volume or another program's stream. Streams that appear
// after a level was set get it too. The server connection lives on a mainloop thread of its own;
// the calls below never wait longer than the connect timeout. Without a sound server nothing is
// applied and the player runs as before.
#pragma once

#include <atomic>
#include <chrono>

struct pa_context;
struct pa_threaded_mainloop;

class OutputVolume {
  public:
    // How long get() waits for a connection.
    static constexpr std::chrono::milliseconds kConnectTimeout{500};

    // The one the player uses. Two controls with different levels in one process would keep
    // setting the same streams back and forth, so everything in the player goes through this.
    static OutputVolume &instance();

    // Connects to the server the client library finds on its own (PULSE_SERVER, then its
    // configuration); it never starts a server.
    OutputVolume();
    ~OutputVolume();
    OutputVolume(const OutputVolume &) = delete;
    OutputVolume &operator=(const OutputVolume &) = delete;

    // Whether a sound server is reachable: connects (or reconnects after the server went away)
    // and waits up to kConnectTimeout for it.
    bool get();

    // Sets this process's streams, present and future, to `percent` (clamped to 0..100) of the
    // server's normal volume. Never waits for the server. True when a connection was up to take
    // the level; otherwise a connection is attempted in the background and the level applied
    // when it comes up.
    bool set(int percent);

    // The last level set, -1 before the first set().
    int level() const { return level_.load(); }

  private:
    // All below run with the mainloop lock held.
    bool ready() const;
    void ensure_context();
    void drop_context();
    void apply_to_all();

    friend struct OutputVolumeCallbacks;

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    std::atomic<int> level_{-1};
    std::chrono::steady_clock::time_point last_failure_{};
};
