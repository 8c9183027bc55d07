// The AI encoder board client.
#include "ai_encoder_api.h"

#include "oslite.h"
#include "socket.h"

#include <QByteArray>
#include <QMetaObject>
#include <QtGlobal>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Total time a reachability test waits for the TCP connect to finish.
constexpr int kReachableMs = 3000;
// Each poll waits at most this long, so m_stopping is noticed within about 50 ms.
constexpr int kSliceMs = 50;
// Time one discovery receive waits for a packet, and the pause after a failed wait.
constexpr int kDiscoveryWaitMs = 100;
constexpr int kDiscoveryBuffer = 4096;

// Values are stored little-endian: 0x1234 at `at` gives 0x34, then 0x12.
void put_u16(std::vector<uint8_t> &m, size_t at, uint32_t v) {
    m[at] = (uint8_t)(v & 0xFF);
    m[at + 1] = (uint8_t)((v >> 8) & 0xFF);
}
void put_u32(std::vector<uint8_t> &m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        m[at + (size_t)i] = (uint8_t)((v >> (8 * i)) & 0xFF);
}
// Reads the little-endian form written by put_u16 and put_u32.
uint16_t get_u16(const uint8_t *p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}
uint32_t get_u32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// A message of `size` bytes with the header filled in around data already in place.
std::vector<uint8_t> finish(std::vector<uint8_t> m, uint8_t number) {
    // Header layout: byte 0 sync, byte 1 command number, byte 2 checksum, byte 3 the low byte of
    // the length after the header.
    m[0] = CMDMSG_SYNC;
    m[1] = number;
    // Byte 2 is zero while the checksum is taken over the whole message, then receives the result.
    m[2] = 0;
    m[3] = (uint8_t)((m.size() - CMDMSG_HEADER_SIZE) & 0xFF);
    m[2] = cmdmsg_checksum(m.data(), m.size());
    return m;
}

// An extension command of `size` bytes with its sub-command in place.
std::vector<uint8_t> extension(size_t size, uint16_t sub_command) {
    std::vector<uint8_t> m(size, 0);
    // Extension commands carry a 16-bit sub-command at bytes 4 and 5, and their data starts at
    // byte 6.
    put_u16(m, 4, sub_command);
    return m;
}

std::string field_text(const uint8_t *p, size_t field) {
    // The text ends at the first NUL inside the field, or takes the whole field when it has none.
    const void *nul = memchr(p, 0, field);
    return std::string(reinterpret_cast<const char *>(p),
                       nul ? (size_t)(static_cast<const uint8_t *>(nul) - p) : field);
}

// Sync, then the checksum over the bytes read.
board_answer check_frame(const uint8_t *buf, size_t len, size_t read_size) {
    // Fewer than 3 bytes cannot hold the sync and checksum bytes that are checked here.
    if (len < 3 || buf[0] != CMDMSG_SYNC)
        return board_answer::invalid;
    // The checksum covers the bytes received, but never more than the expected answer size.
    if (cmdmsg_checksum(buf, std::min(len, read_size)) != buf[2])
        return board_answer::bad_checksum;
    return board_answer::ok;
}

// A data answer of `record` bytes carrying command number `id`.
board_answer check_data(const uint8_t *buf, size_t len, size_t record, uint8_t id) {
    const board_answer frame = check_frame(buf, len, record);
    if (frame != board_answer::ok)
        return frame;
    // An ACK/NACK frame in place of the data answer means the board refused; it is checked before
    // the length, since it is shorter than the record.
    if (buf[1] == RCX_ACK_NACK_RESPONCE_MSG && len >= (size_t)AI_ENC_ACK_SIZE)
        return board_answer::refused;
    // A short answer or one for another command counts as invalid.
    if (len < record || buf[1] != id)
        return board_answer::invalid;
    return board_answer::ok;
}

int clamp_int(long v, long lo, long hi) {
    return (int)std::min(std::max(v, lo), hi);
}

// Keeps board values inside the percent range before they reach sliders and labels.
uint8_t clamp_percent(int v) {
    return (uint8_t)clamp_int(v, ai_enc_range::percent_min, ai_enc_range::percent_max);
}

} // namespace

namespace ai_enc_wire {

std::vector<uint8_t> encode_get_stream_state() {
    // Asks for the state of every mux at once; the caller picks one mux from the answer.
    return finish(std::vector<uint8_t>(4, 0), RCX_GET_ACTIVE_MUX_STATE);
}

std::vector<uint8_t> encode_start_stop_stream(uint8_t mux, uint8_t operation) {
    std::vector<uint8_t> m(6, 0);
    m[4] = mux;
    m[5] = operation;
    return finish(std::move(m), RCX_SET_STREAMING_OPERATION);
}

std::vector<uint8_t> encode_get_model_name(uint8_t index) {
    std::vector<uint8_t> m(5, 0);
    m[4] = index;
    return finish(std::move(m), RCX_GET_AI_MODELS_CONFIG);
}

std::vector<uint8_t> encode_get_params() {
    // Reading the settings needs only the sub-command; the full record comes back in the answer.
    return finish(extension(6, RCX_GET_AI_ENCODER_PARAMS), RCX_EXTENSION_COMMANDS);
}

std::vector<uint8_t> encode_set_params(const ai_enc_params &p) {
    // The set command has the same size and byte layout as the settings answer that decode_params
    // reads.
    std::vector<uint8_t> m = extension(AI_ENC_PARAMS_SIZE, RCX_SET_AI_ENCODER_PARAMS);
    m[6] = p.bg_quality;
    m[7] = p.bg_mode;
    m[8] = p.fg_quality;
    m[9] = p.fg_frame_rate;
    m[10] = p.bg_frame_rate;
    put_u32(m, 11, p.fg_bitrate);
    put_u32(m, 15, p.bg_bitrate);
    m[19] = p.mux;
    m[20] = p.model_index;
    m[21] = p.track_fps;
    m[22] = p.send_bg_each_minute;
    put_u16(m, 23, p.send_bg_duration_seconds);
    m[25] = p.record_to_disk;
    m[26] = p.enable_gutter_buffer;
    put_u32(m, 27, p.gutter_buffer_bitrate);
    put_u32(m, 31, p.gutter_buffer_delay);
    // The name is copied up to the field size; shorter names are followed by the zeros already in
    // the buffer, and a name filling the field has no NUL.
    memcpy(m.data() + 35, p.model_name.data(),
           std::min(p.model_name.size(), (size_t)AI_ENC_MODEL_NAME_SIZE));
    return finish(std::move(m), RCX_EXTENSION_COMMANDS);
}

std::vector<uint8_t> encode_get_class(uint8_t model_index, uint8_t class_index) {
    std::vector<uint8_t> m = extension(8, RCX_GET_AI_ENCODER_CLASS_NAME_BY_INDEX);
    m[6] = model_index;
    m[7] = class_index;
    return finish(std::move(m), RCX_EXTENSION_COMMANDS);
}

std::vector<uint8_t> encode_set_class(uint8_t model_index, uint8_t class_index, uint8_t is_checked,
                                      uint8_t quality, uint8_t confidence, uint8_t mux) {
    std::vector<uint8_t> m = extension(12, RCX_SET_AI_ENCODER_CLASS_CFG);
    m[6] = model_index;
    m[7] = class_index;
    m[8] = is_checked;
    m[9] = quality;
    m[10] = confidence;
    m[11] = mux;
    return finish(std::move(m), RCX_EXTENSION_COMMANDS);
}

std::vector<uint8_t> encode_save_stills(int stills_mode, uint32_t frames_per_avg_stills,
                                        const std::string &path_utf8) {
    // The path must leave at least one zero byte in its field; a longer path gives an empty
    // command, which save_still reports as -1.
    if (path_utf8.size() >= (size_t)AI_ENC_STILLS_PATH_SIZE)
        return {};
    std::vector<uint8_t> m = extension(AI_ENC_STILLS_CMD_SIZE, RCX_SAVE_AI_ENCODE_STILLS);
    // Any nonzero mode is sent as 1.
    m[6] = stills_mode != 0 ? 1 : 0;
    put_u32(m, 7, frames_per_avg_stills);
    memcpy(m.data() + 11, path_utf8.data(), path_utf8.size());
    return finish(std::move(m), RCX_EXTENSION_COMMANDS);
}

std::vector<uint8_t> encode_set_region(const ai_enc_region_t &region, bool is_first, bool is_last) {
    const size_t n = region.classes.size();
    // Each class takes 12 bytes after a 12-byte head; a region with more classes than fit in
    // CMDMSG_MAX_SIZE gives an empty command.
    if (n > (size_t)(CMDMSG_MAX_SIZE - 12) / 12)
        return {};
    std::vector<uint8_t> m = extension(12 + 12 * n, RCX_SET_AI_ENCODE_REGION);
    put_u32(m, 6, (uint32_t)region.region_id);
    // The first and last flags mark where a region upload starts and ends; setRegDefToStream sets
    // both for a single region.
    m[10] = is_last ? 1 : 0;
    m[11] = is_first ? 1 : 0;
    for (size_t i = 0; i < n; i++) {
        const ai_enc_reion_class_t &c = region.classes[i];
        put_u32(m, 12 + 12 * i, (uint32_t)c.class_id);
        put_u32(m, 16 + 12 * i, (uint32_t)c.class_quality);
        put_u32(m, 20 + 12 * i, (uint32_t)c.class_confidence);
    }
    return finish(std::move(m), RCX_EXTENSION_COMMANDS);
}

std::vector<uint8_t> encode_set_polygon(const ai_enc_polygon_t &polygon, bool is_last) {
    const size_t n = polygon.points.size();
    // Each point takes 8 bytes after a 15-byte head; too many points give an empty command.
    if (n > (size_t)(CMDMSG_MAX_SIZE - 15) / 8)
        return {};
    std::vector<uint8_t> m = extension(15 + 8 * n, RCX_SET_AI_ENCODE_POLYGON);
    put_u32(m, 6, (uint32_t)polygon.polygon_id);
    put_u32(m, 10, (uint32_t)polygon.region_id);
    m[14] = is_last ? 1 : 0;
    for (size_t i = 0; i < n; i++) {
        put_u32(m, 15 + 8 * i, (uint32_t)polygon.points[i].x);
        put_u32(m, 19 + 8 * i, (uint32_t)polygon.points[i].y);
    }
    return finish(std::move(m), RCX_EXTENSION_COMMANDS);
}

std::vector<uint8_t> encode_update_regions(uint8_t mux, uint8_t set_mode) {
    std::vector<uint8_t> m = extension(8, RCX_UPDATE_AI_ENCODE_REGION_POLYGON);
    m[6] = mux;
    m[7] = set_mode;
    return finish(std::move(m), RCX_EXTENSION_COMMANDS);
}

std::vector<uint8_t> encode_debug(uint8_t mux, uint8_t operation) {
    std::vector<uint8_t> m = extension(8, RCX_SET_AI_ENCODER_DEBUG);
    m[6] = mux;
    m[7] = operation;
    return finish(std::move(m), RCX_EXTENSION_COMMANDS);
}

uint8_t confidence_to_board(uint8_t percent) {
    // The board stores confidence in tenths: 75 % sends 7, and confidence_from_board turns 7 back
    // into 70, so only multiples of 10 survive the round trip.
    return (uint8_t)(percent / 10);
}

uint8_t confidence_from_board(uint8_t tenths) {
    return clamp_percent(tenths * 10);
}

board_answer decode_ack(const uint8_t *buf, size_t len, size_t read_size) {
    // An answer shorter than an ACK is invalid before the frame check is made.
    if (len < (size_t)AI_ENC_ACK_SIZE)
        return board_answer::invalid;
    const board_answer frame = check_frame(buf, len, read_size);
    if (frame != board_answer::ok)
        return frame;
    // Byte 4 holds the ACK code; any other value there counts as a refusal.
    return buf[4] == AI_ENC_ACK ? board_answer::ok : board_answer::refused;
}

board_answer decode_stream_state(const uint8_t *buf, size_t len, uint8_t muxes[AI_ENC_MUXES]) {
    const board_answer a = check_data(buf, len, AI_ENC_STREAM_STATE_SIZE, RCX_GET_ACTIVE_MUX_STATE);
    if (a == board_answer::ok)
        memcpy(muxes, buf + 4, AI_ENC_MUXES);
    return a;
}

board_answer decode_model_name(const uint8_t *buf, size_t len, uint8_t *model_index,
                               std::string *model_name) {
    const board_answer a =
        check_data(buf, len, AI_ENC_MODEL_NAME_RESP_SIZE, RCX_GET_AI_MODELS_CONFIG);
    if (a == board_answer::ok) {
        *model_index = buf[4];
        *model_name = field_text(buf + 5, AI_ENC_MODEL_NAME_SIZE);
    }
    return a;
}

board_answer decode_params(const uint8_t *buf, size_t len, ai_enc_params *p) {
    const board_answer a = check_data(buf, len, AI_ENC_PARAMS_SIZE, RCX_EXTENSION_COMMANDS);
    if (a != board_answer::ok)
        return a;
    p->sub_command_id = get_u16(buf + 4);
    p->bg_quality = buf[6];
    p->bg_mode = buf[7];
    p->fg_quality = buf[8];
    p->fg_frame_rate = buf[9];
    p->bg_frame_rate = buf[10];
    p->fg_bitrate = get_u32(buf + 11);
    p->bg_bitrate = get_u32(buf + 15);
    p->mux = buf[19];
    p->model_index = buf[20];
    p->track_fps = buf[21];
    p->send_bg_each_minute = buf[22];
    p->send_bg_duration_seconds = get_u16(buf + 23);
    p->record_to_disk = buf[25];
    p->enable_gutter_buffer = buf[26];
    p->gutter_buffer_bitrate = get_u32(buf + 27);
    p->gutter_buffer_delay = get_u32(buf + 31);
    p->model_name = field_text(buf + 35, AI_ENC_MODEL_NAME_SIZE);
    return a;
}

board_answer decode_class(const uint8_t *buf, size_t len, class_dtat_t *cls) {
    const board_answer a = check_data(buf, len, AI_ENC_CLASS_RESP_SIZE, RCX_EXTENSION_COMMANDS);
    if (a != board_answer::ok)
        return a;
    cls->class_index = buf[6];
    cls->is_checked = buf[7] != 0 ? 1 : 0;
    // Quality is kept in the percent range; confidence is converted from tenths.
    cls->qaulity = clamp_percent(buf[8]);
    cls->confidence = confidence_from_board(buf[9]);
    cls->class_name = QString::fromStdString(field_text(buf + 10, AI_ENC_CLASS_NAME_SIZE));
    return a;
}

ai_enc_params params_from_caller(int mux, const ai_enc_class_params &class_par,
                                 const ai_enc_bg_params &bg_par, const ai_enc_fg_params &fg_par,
                                 const ai_enc_general_params &gen_par) {
    ai_enc_params p;
    p.sub_command_id = RCX_SET_AI_ENCODER_PARAMS;
    p.bg_quality = bg_par.bg_quality;
    p.bg_mode = bg_par.bg_mode;
    p.fg_quality = fg_par.fg_quality;
    p.fg_frame_rate = fg_par.fg_frame_rate;
    p.bg_frame_rate = bg_par.bg_frame_rate;
    p.fg_bitrate = fg_par.fg_bitrate;
    p.bg_bitrate = bg_par.bg_bitrate;
    p.mux = (uint8_t)mux;
    p.model_index = (uint8_t)class_par.model_index;
    p.track_fps = gen_par.track_fps;
    p.send_bg_each_minute = bg_par.send_bg_each_minute;
    p.send_bg_duration_seconds = bg_par.send_bg_duration_seconds;
    p.record_to_disk = gen_par.record != 0 ? 1 : 0;
    p.enable_gutter_buffer = gen_par.enable_gutter_buffer;
    p.gutter_buffer_bitrate = gen_par.gutter_buffer_bitrate;
    p.gutter_buffer_delay = gen_par.gutter_buffer_delay;
    const QByteArray name = class_par.model_name.toUtf8();
    // Example: with a limit of 4, the UTF-8 bytes "abc" C3 A9 give keep 4; byte 4 (A9) is a
    // continuation byte, so keep drops to 3 and the name is sent as "abc".
    int keep = std::min(name.size(), AI_ENC_MODEL_NAME_SIZE);
    // Never half a character: back off over continuation bytes of the first one left out.
    if (keep < name.size())
        while (keep > 0 && ((uint8_t)name[keep] & 0xC0) == 0x80)
            keep--;
    p.model_name.assign(name.constData(), (size_t)keep);
    return p;
}

ai_enc_board_params params_to_caller(const ai_enc_params &p) {
    namespace r = ai_enc_range;
    ai_enc_board_params out;
    // An out-of-range mux becomes -1, which the dialog takes as "keep the current mux".
    out.mux = p.mux < AI_ENC_MUXES ? p.mux : -1;
    out.class_par.model_name = QString::fromStdString(p.model_name);
    out.bg_par.bg_quality = clamp_percent(p.bg_quality);
    // Each value is limited to what the dialog's controls accept, with a minimum of 1 for rates,
    // bitrates and times, so a zeroed record still shows usable values.
    out.bg_par.bg_mode = (uint8_t)std::min<int>(p.bg_mode, r::bg_mode_max);
    out.bg_par.bg_frame_rate = (uint8_t)clamp_int(p.bg_frame_rate, 1, r::bg_frame_rate_max);
    out.bg_par.bg_bitrate = (uint32_t)clamp_int(p.bg_bitrate, 1, r::bg_bitrate_max);
    out.bg_par.send_bg_each_minute = (uint8_t)std::max<int>(p.send_bg_each_minute, 1);
    out.bg_par.send_bg_duration_seconds =
        (uint16_t)clamp_int(p.send_bg_duration_seconds, 1, r::send_bg_duration_max);
    out.fg_par.fg_quality = clamp_percent(p.fg_quality);
    out.fg_par.fg_frame_rate = (uint8_t)clamp_int(p.fg_frame_rate, 1, r::fg_frame_rate_max);
    out.fg_par.fg_bitrate = (uint32_t)clamp_int(p.fg_bitrate, 1, r::fg_bitrate_max);
    // Flags are turned into 0 or 1 whatever nonzero value the board sent.
    out.gen_par.track_fps = p.track_fps != 0 ? 1 : 0;
    out.gen_par.record = p.record_to_disk != 0 ? 1 : 0;
    out.gen_par.enable_gutter_buffer = p.enable_gutter_buffer != 0 ? 1 : 0;
    out.gen_par.gutter_buffer_bitrate =
        (uint32_t)clamp_int(p.gutter_buffer_bitrate, 1, r::gutter_bitrate_max);
    out.gen_par.gutter_buffer_delay =
        (uint32_t)clamp_int(p.gutter_buffer_delay, 1, r::gutter_delay_max);
    return out;
}

} // namespace ai_enc_wire

bool parse_board_ip(const QString &text, unsigned int *ip) {
    // inet_pton accepts only the dotted IPv4 form; the address is returned in host byte order.
    const QByteArray latin = text.trimmed().toLatin1();
    struct in_addr a;
    if (inet_pton(AF_INET, latin.constData(), &a) != 1)
        return false;
    const unsigned int host = ntohl(a.s_addr);
    // The all-zero and broadcast addresses are refused, matching the checks in setBoard_ip and
    // board_reachable.
    if (host == 0 || host == 0xFFFFFFFFu)
        return false;
    *ip = host;
    return true;
}

QString board_ip_text(unsigned int ip) {
    char buf[16];
    return QString::fromLatin1(Socket_Addr2Str(buf, ip));
}

// ---------------------------------------------------------------------------------------------
// Ai_encoder_api

Ai_encoder_api::Ai_encoder_api(const board_net_t &net, QObject *parent)
    : QObject(parent), m_net(net) {
    // The types are registered so that signals carrying them can pass through queued connections
    // to the dialog.
    qRegisterMetaType<ai_enc_board_params>("ai_enc_board_params");
    qRegisterMetaType<ai_enc_model_list_t>("ai_enc_model_list_t");
    qRegisterMetaType<ai_enc_class_list_t>("ai_enc_class_list_t");
    // If the command socket cannot be opened, m_sys stays null and every exchange returns -1.
    init_sys();
}

Ai_encoder_api::~Ai_encoder_api() {
    {
        std::lock_guard<std::mutex> g(m_queue_lock);
        // After this no job can be queued, and jobs not yet started are dropped.
        m_stop = true;
        m_queue.clear();
    }
    m_stopping = true;
    {
        std::lock_guard<std::mutex> g(m_sys_lock);
        // Aborting the command socket wakes a wait_response in progress, so the join below does
        // not wait out the 1 s timeout; m_stopping also ends the model and class loops and the
        // reachability poll.
        abort_control_remote(m_sys);
    }
    m_queue_cv.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    term_sys();
}

int Ai_encoder_api::init_sys() {
    std::lock_guard<std::mutex> io(m_io);
    if (m_sys)
        return 0;
    // Built under m_io so that no exchange runs while the socket is being created.
    ControlInit_t *sys = init_control_remote(m_net.cmd_port);
    if (!sys) {
        qDebug("%s.%d no socket for the board commands", __func__, __LINE__);
        return -1;
    }
    std::lock_guard<std::mutex> g(m_sys_lock);
    m_sys = sys;
    return 0;
}

void Ai_encoder_api::term_sys() {
    {
        std::lock_guard<std::mutex> g(m_sys_lock);
        // The abort runs before m_io is taken, because a running exchange holds m_io and only
        // returns once its wait is cut short.
        abort_control_remote(m_sys);
    }
    std::lock_guard<std::mutex> io(m_io);
    std::lock_guard<std::mutex> g(m_sys_lock);
    term_control_remote(m_sys);
    m_sys = nullptr;
}

bool Ai_encoder_api::setBoard_ip(unsigned int ip) {
    // An invalid address is stored as 0, which makes exchange refuse to send.
    const bool valid = ip != 0 && ip != 0xFFFFFFFFu;
    m_board_ip = valid ? ip : 0;
    return valid;
}

int Ai_encoder_api::exchange(const std::vector<uint8_t> &cmd, int read_size, int awaited_id,
                             std::vector<uint8_t> *answer, size_t *len) {
    // The address is read once, so one exchange never sends to one board and waits on another.
    const unsigned int ip = m_board_ip;
    if (!m_sys || ip == 0 || cmd.empty())
        return -1;
    const int sent = send_command(m_sys, cmd.data(), (int)cmd.size(), ip);
    if (sent != (int)cmd.size())
        return -1;
    answer->assign((size_t)read_size, 0);
    int got = 0;
    // Waits up to 1000 ms for an answer with the awaited command number.
    if (wait_response(m_sys, answer->data(), read_size, 1000, awaited_id, &got) != 0)
        return sent;
    *len = (size_t)got;
    return 0;
}

int Ai_encoder_api::acked(const std::vector<uint8_t> &cmd, int read_size, int awaited_id,
                          outcome *how) {
    std::vector<uint8_t> answer;
    size_t len = 0;
    const int r = exchange(cmd, read_size, awaited_id, &answer, &len);
    if (r != 0) {
        *how = r < 0 ? outcome::unsent : outcome::silent;
        return r;
    }
    switch (ai_enc_wire::decode_ack(answer.data(), len, (size_t)read_size)) {
    case board_answer::ok:
        *how = outcome::acked;
        return 0;
    case board_answer::refused:
        *how = outcome::refused;
        // A refusal returns the positive command size, like a silent board, so callers see a
        // nonzero result in both cases.
        return (int)cmd.size();
    case board_answer::bad_checksum:
        *how = outcome::bad_checksum;
        return -1;
    case board_answer::invalid:
        break;
    }
    *how = outcome::invalid;
    return -1;
}

int Ai_encoder_api::acked_logged(const std::vector<uint8_t> &cmd, int read_size, int awaited_id,
                                 const char *func, int line, outcome *how) {
    outcome local = outcome::acked;
    // When the caller does not want the outcome, a local one is used, so the log line is still
    // chosen.
    outcome &o = how ? *how : local;
    const int r = acked(cmd, read_size, awaited_id, &o);
    switch (o) {
    case outcome::acked:
        break;
    case outcome::unsent:
        qDebug("%s.%d Sending command failed!\n\r", func, line);
        break;
    case outcome::silent:
        qDebug("%s.%d no answer\n\r", func, line);
        break;
    case outcome::refused:
        qDebug("%s.%d refused\n\r", func, line);
        break;
    case outcome::bad_checksum:
        qDebug("%s.%d worng checksum\n\r", func, line);
        break;
    case outcome::invalid:
        qDebug("%s.%d bad answer\n\r", func, line);
        break;
    }
    return r;
}

int Ai_encoder_api::get_streaming_state(int mux) {
    // An out-of-range mux gives -1 without any network traffic.
    if (mux < 0 || mux >= AI_ENC_MUXES)
        return -1;
    std::lock_guard<std::mutex> io(m_io);
    const std::vector<uint8_t> cmd = ai_enc_wire::encode_get_stream_state();
    std::vector<uint8_t> answer;
    size_t len = 0;
    const int r = exchange(cmd, AI_ENC_STREAM_STATE_SIZE, RCX_GET_ACTIVE_MUX_STATE, &answer, &len);
    if (r != 0)
        return r;
    uint8_t muxes[AI_ENC_MUXES];
    switch (ai_enc_wire::decode_stream_state(answer.data(), len, muxes)) {
    case board_answer::ok:
        // Only bit 0 of the mux's byte is returned, so a valid answer gives 0 or 1.
        return muxes[mux] & 1;
    case board_answer::refused:
        return (int)cmd.size();
    case board_answer::bad_checksum:
        qDebug("%s.%d worng checksum\n\r", __func__, __LINE__);
        return -1;
    case board_answer::invalid:
        break;
    }
    qDebug("%s.%d bad answer (%d bytes)\n\r", __func__, __LINE__, (int)len);
    return -1;
}

int Ai_encoder_api::start_stop_stream(int mux, int operation) {
    std::lock_guard<std::mutex> io(m_io);
    // Answers are read with the longer ACK size and matched on the ACK/NACK command number.
    return acked_logged(ai_enc_wire::encode_start_stop_stream((uint8_t)mux, (uint8_t)operation),
                        AI_ENC_ACK_READ_LONG, RCX_ACK_NACK_RESPONCE_MSG, __func__, __LINE__);
}

ai_enc_model_list_t Ai_encoder_api::get_model_list() {
    std::lock_guard<std::mutex> io(m_io);
    ai_enc_model_list_t models;
    // Indices are asked in turn from 0; the list ends at the first index that gets no valid
    // answer, or when the object is being destroyed.
    for (int index = 0; index <= AI_ENC_LAST_LIST_INDEX && !m_stopping; index++) {
        std::vector<uint8_t> answer;
        size_t len = 0;
        if (exchange(ai_enc_wire::encode_get_model_name((uint8_t)index),
                     AI_ENC_MODEL_NAME_RESP_SIZE, RCX_GET_AI_MODELS_CONFIG, &answer, &len) != 0)
            break;
        uint8_t model_index = 0;
        std::string name;
        const board_answer a =
            ai_enc_wire::decode_model_name(answer.data(), len, &model_index, &name);
        if (a == board_answer::bad_checksum)
            qDebug("%s.%d worng checksum\n\r", __func__, __LINE__);
        if (a != board_answer::ok)
            break;
        // Each entry pairs the board's own model index with its name; the dialog stores the index
        // as item data.
        models.append(qMakePair((int)model_index, QString::fromStdString(name)));
    }
    return models;
}

int Ai_encoder_api::set_ai_encode_params(int mux, const ai_enc_class_params &class_par,
                                         const ai_enc_bg_params &bg_par,
                                         const ai_enc_fg_params &fg_par,
                                         const ai_enc_general_params &gen_par) {
    std::lock_guard<std::mutex> io(m_io);
    const ai_enc_params p =
        ai_enc_wire::params_from_caller(mux, class_par, bg_par, fg_par, gen_par);
    // This ACK is matched on the extension command number, unlike the stream, stills and region
    // commands, which wait for the ACK/NACK message.
    return acked_logged(ai_enc_wire::encode_set_params(p), AI_ENC_ACK_SIZE, RCX_EXTENSION_COMMANDS,
                        __func__, __LINE__);
}

bool Ai_encoder_api::get_ai_encode_params(ai_enc_board_params *out) {
    std::lock_guard<std::mutex> io(m_io);
    std::vector<uint8_t> answer;
    size_t len = 0;
    if (exchange(ai_enc_wire::encode_get_params(), AI_ENC_PARAMS_SIZE, RCX_EXTENSION_COMMANDS,
                 &answer, &len) != 0) {
        qDebug("%s.%d no answer\n\r", __func__, __LINE__);
        return false;
    }
    ai_enc_params p;
    // A refusal is reported like a bad answer: false is returned and out is left unchanged.
    switch (ai_enc_wire::decode_params(answer.data(), len, &p)) {
    case board_answer::ok:
        *out = ai_enc_wire::params_to_caller(p);
        return true;
    case board_answer::bad_checksum:
        qDebug("%s.%d worng checksum\n\r", __func__, __LINE__);
        return false;
    case board_answer::refused:
    case board_answer::invalid:
        break;
    }
    qDebug("%s.%d bad answer (%d bytes)\n\r", __func__, __LINE__, (int)len);
    return false;
}

int Ai_encoder_api::set_class_list(const ai_enc_class_list_t &list, unsigned int model_index,
                                   int mux) {
    std::lock_guard<std::mutex> io(m_io);
    int result = 0;
    // One command per changed class; confidence goes out in the board's tenths.
    for (const class_dtat_t &c : list) {
        outcome how = outcome::acked;
        const int r =
            acked_logged(ai_enc_wire::encode_set_class(
                             (uint8_t)model_index, c.class_index, c.is_checked, c.qaulity,
                             ai_enc_wire::confidence_to_board(c.confidence), (uint8_t)mux),
                         AI_ENC_ACK_SIZE, RCX_EXTENSION_COMMANDS, __func__, __LINE__, &how);
        // The first nonzero result is kept and returned, while later classes are still sent.
        if (result == 0)
            result = r;
        // Once a command cannot be sent the rest are skipped, since they would fail the same way.
        if (how == outcome::unsent)
            break;
    }
    return result;
}

ai_enc_class_list_t Ai_encoder_api::get_class_list(unsigned int model_index) {
    std::lock_guard<std::mutex> io(m_io);
    ai_enc_class_list_t classes;
    // Class indices start at 1, unlike model indices; the list ends at the first index without a
    // valid answer.
    for (int index = 1; index <= AI_ENC_LAST_LIST_INDEX && !m_stopping; index++) {
        std::vector<uint8_t> answer;
        size_t len = 0;
        if (exchange(ai_enc_wire::encode_get_class((uint8_t)model_index, (uint8_t)index),
                     AI_ENC_CLASS_RESP_SIZE, RCX_EXTENSION_COMMANDS, &answer, &len) != 0)
            break;
        class_dtat_t c;
        const board_answer a = ai_enc_wire::decode_class(answer.data(), len, &c);
        if (a == board_answer::bad_checksum)
            qDebug("%s.%d worng checksum\n\r", __func__, __LINE__);
        if (a != board_answer::ok)
            break;
        classes.append(c);
    }
    return classes;
}

int Ai_encoder_api::save_still(int stills_mode, const QString &stills_path,
                               unsigned int avg_stills_counter) {
    std::lock_guard<std::mutex> io(m_io);
    const QByteArray path = stills_path.toUtf8();
    const std::vector<uint8_t> cmd = ai_enc_wire::encode_save_stills(
        stills_mode, avg_stills_counter, std::string(path.constData(), (size_t)path.size()));
    int ret = -1;
    if (!cmd.empty()) {
        outcome how = outcome::acked;
        // The save uses the same ACK check as the other commands but writes its own log lines
        // instead of acked_logged's.
        ret = acked(cmd, AI_ENC_ACK_SIZE, RCX_ACK_NACK_RESPONCE_MSG, &how);
    }
    if (ret != 0)
        qDebug("%s.%d errorrrr\n\r", __func__, __LINE__);
    qDebug("%s.%d ret(%d)\n\r", __func__, __LINE__, ret);
    return ret;
}

namespace {

// Texts of the region and polygon uploads.
void log_item(const char *func, int line, int ret, bool unsent, bool bad_checksum) {
    if (unsent)
        qDebug("%s.%d Sending command failed!\n\r", func, line);
    if (bad_checksum)
        qDebug("%s.%d Checksum verification failed!\n\r", func, line);
    qDebug("%s.%d ret(%d)\n\r", func, line, ret);
}

} // namespace

int Ai_encoder_api::setRegDefToStream(const std::vector<ai_enc_region_t> &regions) {
    std::lock_guard<std::mutex> io(m_io);
    int result = 0;
    // With three regions, index 0 carries the first flag and index 2 the last; every region is
    // sent even after a failure.
    for (size_t i = 0; i < regions.size(); i++) {
        outcome how = outcome::unsent;
        const std::vector<uint8_t> cmd =
            ai_enc_wire::encode_set_region(regions[i], i == 0, i + 1 == regions.size());
        const int ret =
            cmd.empty() ? -1 : acked(cmd, AI_ENC_ACK_SIZE, RCX_ACK_NACK_RESPONCE_MSG, &how);
        log_item(__func__, __LINE__, ret, how == outcome::unsent, how == outcome::bad_checksum);
        // The result is the first nonzero value, so one failed region makes the whole upload
        // report failure.
        if (result == 0)
            result = ret;
    }
    return result;
}

int Ai_encoder_api::setPlygonsToStream(const std::vector<ai_enc_polygon_t> &polygons) {
    std::lock_guard<std::mutex> io(m_io);
    int result = 0;
    for (size_t i = 0; i < polygons.size(); i++) {
        outcome how = outcome::unsent;
        const std::vector<uint8_t> cmd =
            ai_enc_wire::encode_set_polygon(polygons[i], i + 1 == polygons.size());
        const int ret =
            cmd.empty() ? -1 : acked(cmd, AI_ENC_ACK_SIZE, RCX_ACK_NACK_RESPONCE_MSG, &how);
        log_item(__func__, __LINE__, ret, how == outcome::unsent, how == outcome::bad_checksum);
        if (result == 0)
            result = ret;
    }
    return result;
}

int Ai_encoder_api::updateRegAndPolDefToStream(int mux, int checked) {
    std::lock_guard<std::mutex> io(m_io);
    outcome how = outcome::acked;
    // Sent after the region and polygon uploads to apply them on the given mux.
    const int ret = acked(ai_enc_wire::encode_update_regions((uint8_t)mux, (uint8_t)checked),
                          AI_ENC_ACK_SIZE, RCX_ACK_NACK_RESPONCE_MSG, &how);
    if (ret != 0)
        qDebug("%s.%d errorrrr\n\r", __func__, __LINE__);
    return ret;
}

int Ai_encoder_api::start_stop_debug(int mux, int operation) {
    std::lock_guard<std::mutex> io(m_io);
    return acked_logged(ai_enc_wire::encode_debug((uint8_t)mux, (uint8_t)operation),
                        AI_ENC_ACK_READ_LONG, RCX_ACK_NACK_RESPONCE_MSG, __func__, __LINE__);
}

bool Ai_encoder_api::board_reachable(unsigned int ip) {
    // Invalid addresses give false without opening a socket.
    if (ip == 0 || ip == 0xFFFFFFFFu)
        return false;
    // A non-blocking TCP socket lets the wait below be split into short polls.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip);
    to.sin_port = htons((uint16_t)m_net.tcp_port);
    bool connected = false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) == 0) {
        // A connect that completes at once counts as reachable, as can happen on the local host.
        connected = true;
    } else if (errno == EINPROGRESS) {
        const unsigned int start = OS_GetKHClock();
        for (;;) {
            // The remaining time is measured with the clock on every pass, so the whole wait stays
            // within 3 s even across EINTR.
            const int left = kReachableMs - (int)(OS_GetKHClock() - start);
            if (left <= 0 || m_stopping)
                break;
            struct pollfd p = {fd, POLLOUT, 0};
            const int rc = poll(&p, 1, std::min(left, kSliceMs));
            // EINTR only repeats the poll; any other poll error ends the test as unreachable.
            if (rc < 0 && errno != EINTR)
                break;
            if (rc > 0) {
                int err = 0;
                socklen_t err_len = sizeof(err);
                // A socket that becomes writable may still have failed; SO_ERROR tells a refused
                // connect from a completed one.
                connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
                break;
            }
        }
    }
    // The socket only proves that the port answers; it is closed whatever the result.
    close(fd);
    if (!connected)
        qDebug("%s.%d %s:%d does not answer\n\r", __func__, __LINE__,
               qUtf8Printable(board_ip_text(ip)), m_net.tcp_port);
    return connected;
}

// ---------------------------------------------------------------------------------------------
// The worker thread

void Ai_encoder_api::deliver(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(m_delivery_lock);
        // Results from the worker wait in m_deliveries until the object's own thread runs them.
        m_deliveries.push_back(std::move(fn));
    }
    // A queued call by name runs run_deliveries in this object's thread, so the signals are
    // emitted from there and not from the worker.
    QMetaObject::invokeMethod(this, "run_deliveries", Qt::QueuedConnection);
}

void Ai_encoder_api::run_deliveries() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> lock(m_delivery_lock);
        // The list is swapped out under the lock and run without it, so a delivery can queue more
        // work without deadlock.
        ready.swap(m_deliveries);
    }
    for (const std::function<void()> &fn : ready)
        fn();
}

void Ai_encoder_api::enqueue_locked(std::function<void()> job) {
    // After the destructor sets m_stop, new jobs are silently dropped.
    if (m_stop)
        return;
    m_queue.push_back(std::move(job));
    // The worker thread is created with the first job; the destructor joins it only if it was ever
    // started.
    if (!m_worker.joinable())
        m_worker = std::thread(&Ai_encoder_api::worker_main, this);
    m_queue_cv.notify_one();
}

void Ai_encoder_api::enqueue(std::function<void()> job) {
    std::lock_guard<std::mutex> g(m_queue_lock);
    enqueue_locked(std::move(job));
}

void Ai_encoder_api::worker_main() {
    std::unique_lock<std::mutex> lock(m_queue_lock);
    for (;;) {
        // The worker sleeps until there is a job or a stop request; a stop wins over jobs still in
        // the queue.
        m_queue_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        std::function<void()> job = std::move(m_queue.front());
        m_queue.pop_front();
        // m_running counts the job being run, so pending_requests is 0 only when the queue is
        // empty and no job is in progress.
        m_running = 1;
        // The queue lock is released while the job runs, so new requests can be queued during a
        // slow exchange.
        lock.unlock();
        job();
        lock.lock();
        m_running = 0;
    }
}

int Ai_encoder_api::pending_requests() const {
    std::lock_guard<std::mutex> g(m_queue_lock);
    return (int)m_queue.size() + m_running;
}

void Ai_encoder_api::request_streaming_state(int mux) {
    std::lock_guard<std::mutex> g(m_queue_lock);
    // The mux is stored even when a poll is already queued, so the job asks for the latest mux.
    m_status_mux = mux;
    // At most one status poll waits in the queue; repeated timer ticks while the board is slow add
    // no jobs.
    if (m_status_queued)
        return;
    m_status_queued = true;
    enqueue_locked([this] {
        int asked;
        {
            std::lock_guard<std::mutex> q(m_queue_lock);
            asked = m_status_mux;
            // The flag is cleared before the exchange, so a request made during it queues a new
            // poll.
            m_status_queued = false;
        }
        const int state = get_streaming_state(asked);
        deliver([this, asked, state] { emit streaming_state_ready(asked, state); });
    });
}

void Ai_encoder_api::request_start_stop_stream(int mux, int operation) {
    enqueue([this, mux, operation] {
        const int r = start_stop_stream(mux, operation);
        // The mux and operation travel with the result so listeners can tell which command it
        // answers.
        deliver([this, mux, operation, r] { emit start_stop_stream_done(mux, operation, r); });
    });
}

void Ai_encoder_api::request_model_list() {
    enqueue([this] {
        const ai_enc_model_list_t models = get_model_list();
        deliver([this, models] { emit model_list_ready(models); });
    });
}

void Ai_encoder_api::request_set_ai_encode_params(int mux, const ai_enc_class_params &class_par,
                                                  const ai_enc_bg_params &bg_par,
                                                  const ai_enc_fg_params &fg_par,
                                                  const ai_enc_general_params &gen_par) {
    enqueue([this, mux, class_par, bg_par, fg_par, gen_par] {
        const int r = set_ai_encode_params(mux, class_par, bg_par, fg_par, gen_par);
        deliver([this, r] { emit set_ai_encode_params_done(r); });
    });
}

void Ai_encoder_api::request_ai_encode_params() {
    enqueue([this] {
        ai_enc_board_params params;
        const bool read = get_ai_encode_params(&params);
        deliver([this, read, params] { emit ai_encode_params_ready(read, params); });
    });
}

void Ai_encoder_api::request_set_class_list(const ai_enc_class_list_t &list,
                                            unsigned int model_index, int mux) {
    enqueue([this, list, model_index, mux] {
        const int r = set_class_list(list, model_index, mux);
        deliver([this, r] { emit set_class_list_done(r); });
    });
}

void Ai_encoder_api::request_class_list(unsigned int model_index) {
    enqueue([this, model_index] {
        const ai_enc_class_list_t classes = get_class_list(model_index);
        // The model index is passed back so the dialog can drop lists for a model chosen earlier.
        deliver([this, model_index, classes] { emit class_list_ready(model_index, classes); });
    });
}

void Ai_encoder_api::request_save_still(int stills_mode, const QString &stills_path,
                                        unsigned int avg_stills_counter) {
    enqueue([this, stills_mode, stills_path, avg_stills_counter] {
        const int r = save_still(stills_mode, stills_path, avg_stills_counter);
        deliver([this, r] { emit save_still_done(r); });
    });
}

void Ai_encoder_api::request_setRegDefToStream(const std::vector<ai_enc_region_t> &regions) {
    enqueue([this, regions] {
        const int r = setRegDefToStream(regions);
        deliver([this, r] { emit setRegDefToStream_done(r); });
    });
}

void Ai_encoder_api::request_setPlygonsToStream(const std::vector<ai_enc_polygon_t> &polygons) {
    enqueue([this, polygons] {
        const int r = setPlygonsToStream(polygons);
        deliver([this, r] { emit setPlygonsToStream_done(r); });
    });
}

void Ai_encoder_api::request_updateRegAndPolDefToStream(int mux, int checked) {
    enqueue([this, mux, checked] {
        const int r = updateRegAndPolDefToStream(mux, checked);
        deliver([this, mux, checked, r] { emit updateRegAndPolDefToStream_done(mux, checked, r); });
    });
}

void Ai_encoder_api::request_start_stop_debug(int mux, int operation) {
    enqueue([this, mux, operation] {
        const int r = start_stop_debug(mux, operation);
        deliver([this, mux, operation, r] { emit start_stop_debug_done(mux, operation, r); });
    });
}

void Ai_encoder_api::request_board_reachable(unsigned int ip) {
    enqueue([this, ip] {
        const bool reachable = board_reachable(ip);
        // The address is passed back so the dialog can ignore answers for an address it no longer
        // wants.
        deliver([this, ip, reachable] { emit board_reachable_ready(ip, reachable); });
    });
}

// ---------------------------------------------------------------------------------------------
// Board_discovery

Board_discovery::Board_discovery(const board_net_t &net) : m_net(net) {}

Board_discovery::~Board_discovery() {
    stop();
}

bool Board_discovery::start() {
    // Calling start again while the thread runs changes nothing and returns true.
    if (m_thread.joinable())
        return true;
    const unsigned int sock = Socket_UDPServer((unsigned short)m_net.discovery_port);
    // A zero socket from Socket_UDPServer means listening failed, and no thread is started.
    if (sock == 0) {
        qDebug("%s.%d cannot listen on UDP %d\n\r", __func__, __LINE__, m_net.discovery_port);
        return false;
    }
    struct sockaddr_in local;
    socklen_t local_len = sizeof(local);
    memset(&local, 0, sizeof(local));
    // getsockname gives the port actually bound, which differs from the requested one when port 0
    // was asked for.
    getsockname((int)sock, reinterpret_cast<sockaddr *>(&local), &local_len);
    m_socket = (int)sock;
    m_port = ntohs(local.sin_port);
    m_stop = false;
    m_thread = std::thread(&Board_discovery::run, this);
    return true;
}

void Board_discovery::stop() {
    // run checks m_stop at least every 100 ms, so the join returns soon.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    // The socket is closed only after the thread has ended, so run never reads from a closed
    // socket.
    if (m_socket >= 0)
        Socket_Close((unsigned int)m_socket);
    m_socket = -1;
    m_port = 0;
}

bool Board_discovery::take_changes(std::vector<unsigned int> *boards) {
    std::lock_guard<std::mutex> g(m_lock);
    // Returns false without touching boards when nothing changed since the last call; otherwise
    // the flag is cleared, so each change is reported once.
    if (!m_changed)
        return false;
    m_changed = false;
    boards->clear();
    for (const heard_t &h : m_heard)
        boards->push_back(h.addr);
    return true;
}

// Unlike take_changes, this copies the list without clearing the change flag.
std::vector<unsigned int> Board_discovery::boards() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<unsigned int> out;
    for (const heard_t &h : m_heard)
        out.push_back(h.addr);
    return out;
}

void Board_discovery::run() {
    std::vector<unsigned char> buf(kDiscoveryBuffer);
    const unsigned int started = OS_GetKHClock();
    while (!m_stop) {
        const int ready = Socket_IsRxPacketMS(m_socket, kDiscoveryWaitMs);
        // A failed wait sleeps instead of spinning, then the loop goes on to ageing.
        if (ready < 0)
            OS_MSleep(kDiscoveryWaitMs);
        if (ready > 0) {
            unsigned int from = 0;
            const int n = Socket_ReceiveFrom((unsigned int)m_socket, buf.data(), (int)buf.size(),
                                             &from, nullptr);
            // Any datagram, whatever its content, marks its sender as a board; a sender address of
            // 0 is ignored.
            if (n >= 0 && from != 0) {
                const unsigned int now = OS_GetKHClock();
                std::lock_guard<std::mutex> g(m_lock);
                auto it = std::find_if(m_heard.begin(), m_heard.end(),
                                       [from](const heard_t &h) { return h.addr == from; });
                if (it != m_heard.end()) {
                    // A known board only gets its time refreshed, which is not a change to the
                    // list.
                    it->last_ms = now;
                } else if ((int)m_heard.size() < max_boards) {
                    m_heard.push_back({from, now});
                    m_changed = true;
                }
            }
        }
        const unsigned int now = OS_GetKHClock();
        // No entry is aged out during the first discovery_ageing_start_ms after start; the
        // unsigned subtraction stays correct across clock wrap.
        if (now - started < m_net.discovery_ageing_start_ms)
            continue;
        std::lock_guard<std::mutex> g(m_lock);
        const size_t before = m_heard.size();
        m_heard.erase(std::remove_if(m_heard.begin(), m_heard.end(),
                                     [&](const heard_t &h) {
                                         // An entry not heard for longer than discovery_max_age_ms
                                         // is removed, and removing any entry marks the list as
                                         // changed.
                                         return now - h.last_ms > m_net.discovery_max_age_ms;
                                     }),
                      m_heard.end());
        if (m_heard.size() != before)
            m_changed = true;
    }
}
