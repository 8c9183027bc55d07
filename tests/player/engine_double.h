// A recording double of the engine's function table for tests of the player's windows. It
// fills the slots a window may call with functions that log the call and keep its arguments;
// installing it points m_quorvex at the table and sets the play handle. One double at a time:
// the functions reach it through `current`.
#pragma once

#include "mainwindow.h"
#include "quorvexapi.h"

#include <string>
#include <vector>

namespace qvtest {

class EngineDouble {
  public:
    EngineDouble() {
        current = this;
        table.Quorvex_get_dll_ver = [](int *v) {
            current->calls.push_back("get_dll_ver");
            *v = current->dll_version;
        };
        table.Quorvex_get_stabilizer_alg_cnt = [](quorvex_handle_t h) {
            current->log("get_stabilizer_alg_cnt", h);
            return current->stabilizer_alg_cnt;
        };
        table.Quorvex_set_stabilizer = [](quorvex_handle_t h, stabilizer_params_t p) {
            current->log("set_stabilizer", h);
            current->stabilizer = p;
        };
        table.Quorvex_set_log_bits = [](quorvex_handle_t h, unsigned int bits) {
            current->log("set_log_bits", h);
            current->log_bits = bits;
        };
        table.Quorvex_get_info = [](quorvex_handle_t h, quorvex_info_t *info, int reset) {
            current->log("get_info", h);
            current->info_resets.push_back(reset);
            *info = current->info;
        };
        table.Quorvex_get_active_audio_ch = [](quorvex_handle_t h) {
            current->log("get_active_audio_ch", h);
            return current->active_audio_ch;
        };
        table.Quorvex_get_rtp_err = [](quorvex_handle_t h) {
            current->log("get_rtp_err", h);
            if (current->rtp_errors.empty())
                return 0;
            int e = current->rtp_errors.front();
            current->rtp_errors.erase(current->rtp_errors.begin());
            return e;
        };
        table.Quorvex_reset_rtp_err = [](quorvex_handle_t h) { current->log("reset_rtp_err", h); };
        table.Quorvex_set_ai_enc_stills_param = [](quorvex_handle_t h,
                                                   save_stills_callback_t callback, void *param,
                                                   ai_enc_stills_info_t info) {
            current->log("set_ai_enc_stills_param", h);
            current->stills.push_back(
                {callback, param, info.stills_mode, info.stills_path ? info.stills_path : ""});
            return 0;
        };
        table.Quorvex_set_fps_to_quorvex_ai_enc = [](quorvex_handle_t h, int fps) {
            current->log("set_fps_to_quorvex_ai_enc", h);
            current->ai_fps.push_back(fps);
            return 0;
        };
        table.Quorvex_set_jitterFlag_to_quorvex_ai_enc = [](quorvex_handle_t h, int flag) {
            current->log("set_jitterFlag_to_quorvex_ai_enc", h);
            current->jitter_flags.push_back(flag);
            return 0;
        };
    }
    ~EngineDouble() {
        if (m_quorvex == &table) {
            m_quorvex = nullptr;
            m_VidDisp = 0;
        }
        current = nullptr;
    }
    EngineDouble(const EngineDouble &) = delete;
    EngineDouble &operator=(const EngineDouble &) = delete;

    // Makes the table the engine's, with `handle` as the play handle (0 for none).
    void install(quorvex_handle_t handle) {
        m_quorvex = &table;
        m_VidDisp = handle;
    }

    // What the functions answer.
    int dll_version = 0;
    int stabilizer_alg_cnt = 2;
    quorvex_info_t info = {};    // what get_info fills in
    int active_audio_ch = 0;     // what get_active_audio_ch answers
    std::vector<int> rtp_errors; // what get_rtp_err answers, in turn; 0 once they run out

    // What they saw: each call by name, those on a handle with " on <handle>" added.
    std::vector<std::string> calls;
    stabilizer_params_t stabilizer = {-1};
    std::vector<int> info_resets; // the reset argument of each get_info
    unsigned int log_bits = 0;
    // The AI encoder's stills settings, rates and jitter flags, in call order.
    struct stills_call_t {
        save_stills_callback_t callback;
        void *param;
        int mode;
        std::string path;
    };
    std::vector<stills_call_t> stills;
    std::vector<int> ai_fps;
    std::vector<int> jitter_flags;

    quorvex_t table = {};
    static inline EngineDouble *current = nullptr;

  private:
    void log(const char *name, quorvex_handle_t h) {
        calls.push_back(std::string(name) + " on " + std::to_string(h));
    }
};

} // namespace qvtest
