// Arbitrary bytes as answers of the AI encoder board: the transport's acceptance test and every
// answer decoder of the client. The first byte steers the rest towards the deeper paths: bit 0
// puts the sync byte in place, bit 1 the number the answer is awaited with, bit 2 an
// acknowledgement's number, bit 3 a correct checksum, bit 4 zeros up to the size read (so that
// short random inputs reach the long records), bit 5 the acceptance code. Each answer sits in a
// buffer of exactly the bytes the client would keep of it, so a read past them is caught by the
// sanitizer; what a caller relies on after a decoder said "ok" is checked.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ai_encoder_api.h"
#include "control_remote.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool in(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}

enum Kind { ack6, ack7, stream_state, model, params, klass, kinds };
const int kRead[kinds] = {6, 7, 12, 35, 65, 60};
const uint8_t kId[kinds] = {3, 43, 59, 80, 3, 3};

board_answer decode(int kind, const uint8_t *b, size_t len) {
    uint8_t muxes[AI_ENC_MUXES];
    uint8_t index = 0;
    std::string name;
    ai_enc_params p;
    class_dtat_t c;
    switch (kind) {
    case ack6:
    case ack7:
        return ai_enc_wire::decode_ack(b, len, (size_t)kRead[kind]);
    case stream_state:
        return ai_enc_wire::decode_stream_state(b, len, muxes);
    case model:
        return ai_enc_wire::decode_model_name(b, len, &index, &name);
    case params:
        return ai_enc_wire::decode_params(b, len, &p);
    default:
        return ai_enc_wire::decode_class(b, len, &c);
    }
}

void checks_after_ok(int kind, const std::vector<uint8_t> &a) {
    const uint8_t *b = a.data();
    const size_t len = a.size();
    check(len >= (size_t)(kind <= ack7 ? AI_ENC_ACK_SIZE : kRead[kind]));
    check(b[0] == CMDMSG_SYNC && cmdmsg_checksum(b, len) == b[2]);
    switch (kind) {
    case ack6:
    case ack7:
        check(b[4] == AI_ENC_ACK);
        break;
    case stream_state: {
        uint8_t muxes[AI_ENC_MUXES];
        ai_enc_wire::decode_stream_state(b, len, muxes);
        check(memcmp(muxes, b + 4, AI_ENC_MUXES) == 0);
        break;
    }
    case model: {
        uint8_t index = 0;
        std::string name;
        ai_enc_wire::decode_model_name(b, len, &index, &name);
        check(index == b[4] && name.size() <= (size_t)AI_ENC_MODEL_NAME_SIZE);
        check(name.find('\0') == std::string::npos);
        break;
    }
    case params: {
        ai_enc_params p;
        ai_enc_wire::decode_params(b, len, &p);
        check(p.model_name.size() <= (size_t)AI_ENC_MODEL_NAME_SIZE);
        // The set command lays the fields out where the answer had them.
        const std::vector<uint8_t> again = ai_enc_wire::encode_set_params(p);
        ai_enc_params q;
        check(ai_enc_wire::decode_params(again.data(), again.size(), &q) == board_answer::ok);
        check(memcmp(again.data() + 6, b + 6, 29) == 0 && q.model_name == p.model_name);
        const ai_enc_board_params c = ai_enc_wire::params_to_caller(p);
        namespace r = ai_enc_range;
        check(in(c.mux, -1, 7) && in(c.bg_par.bg_mode, 0, r::bg_mode_max));
        check(in(c.bg_par.bg_quality, r::percent_min, r::percent_max) &&
              in(c.fg_par.fg_quality, r::percent_min, r::percent_max));
        check(in(c.bg_par.bg_frame_rate, 1, r::bg_frame_rate_max) &&
              in(c.fg_par.fg_frame_rate, 1, r::fg_frame_rate_max));
        check(in((int)c.bg_par.bg_bitrate, 1, r::bg_bitrate_max) &&
              in((int)c.fg_par.fg_bitrate, 1, r::fg_bitrate_max));
        check(in(c.bg_par.send_bg_duration_seconds, 1, r::send_bg_duration_max) &&
              c.bg_par.send_bg_each_minute >= 1);
        check(in((int)c.gen_par.gutter_buffer_bitrate, 1, r::gutter_bitrate_max) &&
              in((int)c.gen_par.gutter_buffer_delay, 1, r::gutter_delay_max));
        check(c.gen_par.track_fps <= 1 && c.gen_par.record <= 1 &&
              c.gen_par.enable_gutter_buffer <= 1);
        break;
    }
    default: {
        class_dtat_t c;
        ai_enc_wire::decode_class(b, len, &c);
        check(in(c.qaulity, ai_enc_range::percent_min, ai_enc_range::percent_max));
        check(in(c.confidence, ai_enc_range::percent_min, ai_enc_range::percent_max));
        check(c.is_checked <= 1 && c.class_name.size() <= AI_ENC_CLASS_NAME_SIZE);
        break;
    }
    }
    // The same answer with another checksum byte is never taken.
    std::vector<uint8_t> damaged = a;
    damaged[2] ^= 0x5A;
    check(decode(kind, damaged.data(), damaged.size()) == board_answer::bad_checksum);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16)
        return 0;
    const uint8_t steer = data[0];
    const std::vector<uint8_t> raw(data + 1, data + size);

    for (int kind = 0; kind < kinds; kind++) {
        // What the transport keeps of the datagram for this read.
        std::vector<uint8_t> a(raw.begin(),
                               raw.begin() + (long)std::min(raw.size(), (size_t)kRead[kind]));
        if (steer & 16)
            a.resize((size_t)kRead[kind], 0);
        if ((steer & 1) && !a.empty())
            a[0] = CMDMSG_SYNC;
        if ((steer & 2) && a.size() >= 2)
            a[1] = kId[kind];
        if ((steer & 4) && a.size() >= 2)
            a[1] = RCX_ACK_NACK_RESPONCE_MSG;
        if ((steer & 32) && a.size() >= 5)
            a[4] = AI_ENC_ACK;
        if ((steer & 8) && a.size() >= 3)
            a[2] = cmdmsg_checksum(a.data(), a.size());

        const int n = (int)a.size();
        const bool taken = cmdmsg_answer_matches(a.data(), n, kId[kind]);
        check(!taken || (n >= 2 && a[0] == CMDMSG_SYNC &&
                         (a[1] == kId[kind] || (n >= 6 && a[5] == kId[kind]))));
        if (n >= 2 && a[0] == CMDMSG_SYNC && a[1] == kId[kind])
            check(taken);

        const board_answer result = decode(kind, a.data(), a.size());
        if (result == board_answer::ok)
            checks_after_ok(kind, a);
        if (result == board_answer::refused)
            check(n >= AI_ENC_ACK_SIZE && a[0] == CMDMSG_SYNC);
    }
    return 0;
}
