// The AI encoder board client: command datagrams and their answers as pure functions on bytes,
// `Ai_encoder_api` doing the exchanges over the board remote-control transport (synchronously,
// or in order on its own worker thread with results delivered by queued signals), the TCP
// reachability test, and `Board_discovery`, the listener that collects the boards announcing
// themselves.
#pragma once

#include "control_remote.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Ports and discovery times of the boards. Only tests change the defaults.
struct board_net_t {
    int cmd_port = 3100;        // UDP commands
    int discovery_port = 30003; // UDP announcements; 0 binds any free port (tests)
    int tcp_port = 80;          // reachability test
    // Boards not heard for longer than discovery_max_age_ms are dropped, from
    // discovery_ageing_start_ms after the listener started.
    unsigned int discovery_ageing_start_ms = 30000;
    unsigned int discovery_max_age_ms = 60000;
};

// Sub-commands, 16-bit at offset 4 of an RCX_EXTENSION_COMMANDS message.
enum {
    RCX_GET_AI_ENCODER_PARAMS = 267,
    RCX_SET_AI_ENCODER_PARAMS = 268,
    RCX_GET_AI_ENCODER_CLASS_NAME_BY_INDEX = 269,
    RCX_SET_AI_ENCODER_CLASS_CFG = 274,
    RCX_SAVE_AI_ENCODE_STILLS = 281,
    RCX_SET_AI_ENCODE_REGION = 282,
    RCX_SET_AI_ENCODE_POLYGON = 283,
    RCX_UPDATE_AI_ENCODE_REGION_POLYGON = 284,
    RCX_SET_AI_ENCODER_DEBUG = 285,
};

// Stills modes.
enum { REGULAR_STILLS = 0, AVG_STILLS = 1 };

// Acknowledgement codes (byte 4 of an answer with number 255).
constexpr uint8_t AI_ENC_ACK = 0xBB;
constexpr uint8_t AI_ENC_NACK = 0xCC;

// Bytes the client reads for each answer.
constexpr int AI_ENC_ACK_SIZE = 6;      // an acknowledgement
constexpr int AI_ENC_ACK_READ_LONG = 7; // what start/stop stream and debug read
constexpr int AI_ENC_STREAM_STATE_SIZE = 12;
constexpr int AI_ENC_MODEL_NAME_RESP_SIZE = 35;
constexpr int AI_ENC_PARAMS_SIZE = 65; // set and read alike
constexpr int AI_ENC_CLASS_RESP_SIZE = 60;
// Fields.
constexpr int AI_ENC_MUXES = 8;
constexpr int AI_ENC_MODEL_NAME_SIZE = 30;
constexpr int AI_ENC_CLASS_NAME_SIZE = 50;
constexpr int AI_ENC_STILLS_PATH_SIZE = 512; // with its terminator
constexpr int AI_ENC_STILLS_CMD_SIZE = 523;
// List queries end at this index (the index field is one byte).
constexpr int AI_ENC_LAST_LIST_INDEX = 255;

// Ranges of the dialog's controls; values read from a board are clamped into them.
namespace ai_enc_range {
constexpr int percent_min = 10, percent_max = 100; // qualities and confidences
constexpr int bg_bitrate_max = 5000, fg_bitrate_max = 5000;
constexpr int bg_frame_rate_max = 30, fg_frame_rate_max = 50;
constexpr int send_bg_duration_max = 1000;
constexpr int gutter_bitrate_max = 10000, gutter_delay_max = 10000;
constexpr int bg_mode_max = 3;
} // namespace ai_enc_range

// Caller-side records.
struct ai_enc_class_params {
    QString model_name;
    unsigned int model_index = 0;
};
struct ai_enc_bg_params {
    uint16_t send_bg_duration_seconds = 0;
    uint8_t send_bg_each_minute = 0;
    uint8_t bg_quality = 0;
    uint8_t bg_mode = 0;
    uint8_t bg_frame_rate = 0;
    uint32_t bg_bitrate = 0;
};
struct ai_enc_fg_params {
    uint8_t fg_quality = 0;
    uint8_t fg_frame_rate = 0;
    uint32_t fg_bitrate = 0;
};
struct ai_enc_general_params {
    uint8_t track_fps = 0;
    uint32_t record = 0;
    uint8_t enable_gutter_buffer = 0;
    uint32_t gutter_buffer_bitrate = 0;
    uint32_t gutter_buffer_delay = 0;
};
// The board's settings as get_ai_encode_params reports them. mux is -1 when the board reported
// one outside 0-7; class_par.model_index is not read from the board and stays 0.
struct ai_enc_board_params {
    int mux = -1;
    ai_enc_class_params class_par;
    ai_enc_bg_params bg_par;
    ai_enc_fg_params fg_par;
    ai_enc_general_params gen_par;
};
// One class of a model. confidence is in percent (the board keeps tenths).
struct class_dtat_t {
    uint8_t class_index = 0;
    uint8_t is_checked = 0;
    uint8_t qaulity = 0;
    uint8_t confidence = 0;
    QString class_name; // at most 50 bytes of UTF-8 from the board
};
struct ai_enc_reion_class_t {
    int32_t class_id = 0;
    int32_t class_quality = 0;
    int32_t class_confidence = 0;
};
struct ai_enc_region_t {
    int32_t region_id = 0;
    std::vector<ai_enc_reion_class_t> classes;
};
struct position_t {
    int32_t x = 0;
    int32_t y = 0;
};
struct ai_enc_polygon_t {
    int32_t polygon_id = 0;
    int32_t region_id = 0;
    std::vector<position_t> points;
};
// (model index, model name) in the board's order.
typedef QList<QPair<int, QString>> ai_enc_model_list_t;
typedef QList<class_dtat_t> ai_enc_class_list_t;

Q_DECLARE_METATYPE(ai_enc_board_params)
Q_DECLARE_METATYPE(class_dtat_t)

// The 65-byte encode parameters record (`ai_enc_params` on the wire), field by field.
struct ai_enc_params {
    uint16_t sub_command_id = RCX_SET_AI_ENCODER_PARAMS;
    uint8_t bg_quality = 0;
    uint8_t bg_mode = 0;
    uint8_t fg_quality = 0;
    uint8_t fg_frame_rate = 0;
    uint8_t bg_frame_rate = 0;
    uint32_t fg_bitrate = 0;
    uint32_t bg_bitrate = 0;
    uint8_t mux = 0;
    uint8_t model_index = 0;
    uint8_t track_fps = 0;
    uint8_t send_bg_each_minute = 0;
    uint16_t send_bg_duration_seconds = 0;
    uint8_t record_to_disk = 0;
    uint8_t enable_gutter_buffer = 0;
    uint32_t gutter_buffer_bitrate = 0;
    uint32_t gutter_buffer_delay = 0;
    std::string model_name; // up to 30 bytes, no terminator needed
};

// What an answer says once the transport has accepted it.
enum class board_answer {
    ok,           // well formed; for an acknowledgement, accepted (0xBB)
    refused,      // an acknowledgement with another code, or one in place of a data answer
    bad_checksum, // the checksum does not match the bytes read
    invalid,      // shorter than its record, bad sync, or another command's answer
};

// Command datagrams and answers. Every decoder takes the bytes received (len of them; a longer
// datagram has been cut to the size read) and tests only those: the checksum covers the bytes
// up to the size read, which for a shorter datagram equals the bytes received.
namespace ai_enc_wire {

std::vector<uint8_t> encode_get_stream_state();
std::vector<uint8_t> encode_start_stop_stream(uint8_t mux, uint8_t operation);
std::vector<uint8_t> encode_get_model_name(uint8_t index);
std::vector<uint8_t> encode_get_params();
std::vector<uint8_t> encode_set_params(const ai_enc_params &params); // sub-command 268
std::vector<uint8_t> encode_get_class(uint8_t model_index, uint8_t class_index);
// confidence as the board keeps it (tenths; see confidence_to_board).
std::vector<uint8_t> encode_set_class(uint8_t model_index, uint8_t class_index, uint8_t is_checked,
                                      uint8_t quality, uint8_t confidence, uint8_t mux);
// Empty when the UTF-8 path has 512 bytes or more. Any non-zero mode is sent as 1.
std::vector<uint8_t> encode_save_stills(int stills_mode, uint32_t frames_per_avg_stills,
                                        const std::string &path_utf8);
// Empty when the message would not fit one datagram.
std::vector<uint8_t> encode_set_region(const ai_enc_region_t &region, bool is_first, bool is_last);
std::vector<uint8_t> encode_set_polygon(const ai_enc_polygon_t &polygon, bool is_last);
std::vector<uint8_t> encode_update_regions(uint8_t mux, uint8_t set_mode);
std::vector<uint8_t> encode_debug(uint8_t mux, uint8_t operation);

// Percent to the board's tenths (75 -> 7) and back (7 -> 70, clamped to the percent range).
uint8_t confidence_to_board(uint8_t percent);
uint8_t confidence_from_board(uint8_t tenths);

// An acknowledgement read into a buffer of read_size (6 or 7) bytes.
board_answer decode_ack(const uint8_t *buf, size_t len, size_t read_size);
// The 12-byte stream state: the 8 mux bytes.
board_answer decode_stream_state(const uint8_t *buf, size_t len, uint8_t muxes[AI_ENC_MUXES]);
// The 35-byte model name answer; the name ends at its first NUL or the field's end.
board_answer decode_model_name(const uint8_t *buf, size_t len, uint8_t *model_index,
                               std::string *model_name);
// The 65-byte parameters record.
board_answer decode_params(const uint8_t *buf, size_t len, ai_enc_params *params);
// The 60-byte class answer, converted for the caller (confidence in percent, quality clamped).
board_answer decode_class(const uint8_t *buf, size_t len, class_dtat_t *cls);

// The parameters record the set command carries for the caller's records (at most 30 bytes of
// the model name, cut at a character boundary).
ai_enc_params params_from_caller(int mux, const ai_enc_class_params &class_par,
                                 const ai_enc_bg_params &bg_par, const ai_enc_fg_params &fg_par,
                                 const ai_enc_general_params &gen_par);
// The board's record for the caller: values clamped to the dialog's ranges, flags 0 or 1, a mux
// outside 0-7 as -1, model_index left 0.
ai_enc_board_params params_to_caller(const ai_enc_params &params);

} // namespace ai_enc_wire

// Strict dotted-quad IPv4 text to a host-order address; false for anything else (no name
// look-ups), and for 0.0.0.0 and 255.255.255.255.
bool parse_board_ip(const QString &text, unsigned int *ip);
// The dotted text of a host-order address, most significant byte first.
QString board_ip_text(unsigned int ip);

// The client of one board. Results of the synchronous operations:
//   0   acknowledged (0xBB);
//   -1  nothing usable: no destination, the command not sent whole (or refused unsent), or an
//       answer that is short, has a bad sync or checksum, or belongs to another command;
//   >0  the byte count sent: no accepted answer, or the board refused (0xCC).
// get_streaming_state answers 1 or 0 in place of 0. The synchronous operations are for one
// thread at a time; once requests are queued, use only the request_ functions.
class Ai_encoder_api : public QObject {
    Q_OBJECT
  public:
    explicit Ai_encoder_api(const board_net_t &net = board_net_t(), QObject *parent = nullptr);
    // Ends a running exchange at once, drops queued requests, joins the worker.
    ~Ai_encoder_api() override;

    // Open / close the transport; the constructor opens it. init_sys: 0, or -1 without socket.
    int init_sys();
    void term_sys();

    // The destination of later commands. An address that parse_board_ip would refuse clears it
    // (commands then fail with -1 unsent) and gives false.
    bool setBoard_ip(unsigned int ip);
    unsigned int board_ip() const { return m_board_ip.load(); }
    const board_net_t &net() const { return m_net; }

    // Synchronous exchanges (each up to about 5.5 s without an answer).
    // Bit 0 of the mux's byte of the board's stream state: 1 streaming, 0 not; -1 for a bad
    // answer or a mux outside 0-7 (not sent); the send's byte count (4) without an answer or
    // when the board refuses.
    int get_streaming_state(int mux);
    int start_stop_stream(int mux, int operation);
    // Models for index 0, 1, ... up to 255, ending at the first index without a good answer.
    ai_enc_model_list_t get_model_list();
    int set_ai_encode_params(int mux, const ai_enc_class_params &class_par,
                             const ai_enc_bg_params &bg_par, const ai_enc_fg_params &fg_par,
                             const ai_enc_general_params &gen_par);
    // True when the board's settings were read into *out (untouched otherwise).
    bool get_ai_encode_params(ai_enc_board_params *out);
    // One command per class, confidence sent in tenths; stops at the first send that fails.
    // 0 when every class was acknowledged, else the first other result.
    int set_class_list(const ai_enc_class_list_t &list, unsigned int model_index, int mux);
    // Classes for index 1, 2, ... up to 255, ending as the model list does.
    ai_enc_class_list_t get_class_list(unsigned int model_index);
    // A path of 512 UTF-8 bytes or more is refused unsent (-1).
    int save_still(int stills_mode, const QString &stills_path, unsigned int avg_stills_counter);
    // One command per region (first and last flagged) or polygon (last flagged); every item is
    // sent even after a failure. 0 when every item was acknowledged (also for none), else the
    // first other result.
    int setRegDefToStream(const std::vector<ai_enc_region_t> &regions);
    int setPlygonsToStream(const std::vector<ai_enc_polygon_t> &polygons);
    int updateRegAndPolDefToStream(int mux, int checked);
    int start_stop_debug(int mux, int operation);
    // True when a TCP connection to ip:tcp_port succeeds within 3000 ms.
    bool board_reachable(unsigned int ip);

    // The same exchanges on the worker thread, in the order requested; each result arrives by
    // the signal named after it, emitted on this object's thread.
    // A status request still waiting in the queue is replaced by a newer one (so a poll cannot
    // pile up behind a silent board).
    void request_streaming_state(int mux);
    void request_start_stop_stream(int mux, int operation);
    void request_model_list();
    void request_set_ai_encode_params(int mux, const ai_enc_class_params &class_par,
                                      const ai_enc_bg_params &bg_par,
                                      const ai_enc_fg_params &fg_par,
                                      const ai_enc_general_params &gen_par);
    void request_ai_encode_params();
    void request_set_class_list(const ai_enc_class_list_t &list, unsigned int model_index, int mux);
    void request_class_list(unsigned int model_index);
    void request_save_still(int stills_mode, const QString &stills_path,
                            unsigned int avg_stills_counter);
    void request_setRegDefToStream(const std::vector<ai_enc_region_t> &regions);
    void request_setPlygonsToStream(const std::vector<ai_enc_polygon_t> &polygons);
    void request_updateRegAndPolDefToStream(int mux, int checked);
    void request_start_stop_debug(int mux, int operation);
    void request_board_reachable(unsigned int ip);
    // Requests queued or running.
    int pending_requests() const;

  signals:
    void streaming_state_ready(int mux, int state);
    void start_stop_stream_done(int mux, int operation, int result);
    void model_list_ready(ai_enc_model_list_t models);
    void set_ai_encode_params_done(int result);
    // read: whether the board's settings were read; params are meaningful only then.
    void ai_encode_params_ready(bool read, ai_enc_board_params params);
    void set_class_list_done(int result);
    void class_list_ready(unsigned int model_index, ai_enc_class_list_t classes);
    void save_still_done(int result);
    void setRegDefToStream_done(int result);
    void setPlygonsToStream_done(int result);
    void updateRegAndPolDefToStream_done(int mux, int checked, int result);
    void start_stop_debug_done(int mux, int operation, int result);
    void board_reachable_ready(unsigned int ip, bool reachable);

  private:
    // One exchange: sends cmd, waits for an answer of read_size bytes with awaited_id. Returns
    // -1 when the command did not go out whole, 0 with the answer in *answer (*len bytes), or
    // the byte count sent without an accepted answer.
    int exchange(const std::vector<uint8_t> &cmd, int read_size, int awaited_id,
                 std::vector<uint8_t> *answer, size_t *len);
    enum class outcome { acked, unsent, silent, refused, bad_checksum, invalid };
    // An acknowledged command: 0 / -1 / byte count as the class comment says, and in *how what
    // happened.
    int acked(const std::vector<uint8_t> &cmd, int read_size, int awaited_id, outcome *how);
    // acked, logging a failure with the common texts.
    int acked_logged(const std::vector<uint8_t> &cmd, int read_size, int awaited_id,
                     const char *func, int line, outcome *how = nullptr);
    void enqueue(std::function<void()> job);
    void enqueue_locked(std::function<void()> job);
    void worker_main();
    // Runs fn on this object's thread (queued; dropped when the object is gone by then).
    void deliver(std::function<void()> fn);
    // Runs the deliveries waiting; on this object's thread.
    Q_INVOKABLE void run_deliveries();

    const board_net_t m_net;
    std::atomic<unsigned int> m_board_ip{0};
    // Held for a whole exchange; init_sys/term_sys take it too.
    std::mutex m_io;
    // Guards the pointer for abort_control_remote from another thread.
    std::mutex m_sys_lock;
    ControlInit_t *m_sys = nullptr;

    mutable std::mutex m_queue_lock;
    std::condition_variable m_queue_cv;
    std::deque<std::function<void()>> m_queue;
    // A status request waiting in m_queue, and the mux it will ask for.
    bool m_status_queued = false;
    int m_status_mux = 0;
    int m_running = 0;
    bool m_stop = false;
    std::atomic<bool> m_stopping{false};
    std::thread m_worker;
    // Results waiting for this object's thread. The worker hands them over under a lock of
    // ours, and the posted call carries nothing of its own.
    std::mutex m_delivery_lock;
    std::vector<std::function<void()>> m_deliveries;
};

// Listens for board announcements on UDP discovery_port in its own thread: each datagram's
// sender joins the list (up to 256 boards, in the order first heard) and refreshes its time;
// from discovery_ageing_start_ms after the start, boards not heard for longer than
// discovery_max_age_ms are dropped. Every change marks the list as changed.
class Board_discovery {
  public:
    static constexpr int max_boards = 256;

    explicit Board_discovery(const board_net_t &net = board_net_t());
    // Stops the thread within some 100 ms.
    ~Board_discovery();
    Board_discovery(const Board_discovery &) = delete;
    Board_discovery &operator=(const Board_discovery &) = delete;

    // Binds the port and starts the thread; false when the port cannot be bound.
    bool start();
    void stop();
    // The UDP port listened on (0 before start or after a failed one).
    int port() const { return m_port; }
    // When the list changed since the last call: true, the clear of the mark, and the boards
    // in *boards (host-order addresses). False otherwise, *boards untouched.
    bool take_changes(std::vector<unsigned int> *boards);
    // The boards now, without touching the mark.
    std::vector<unsigned int> boards() const;

  private:
    void run();

    struct heard_t {
        unsigned int addr;
        unsigned int last_ms; // OS_GetKHClock
    };
    const board_net_t m_net;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<heard_t> m_heard;
    bool m_changed = false;
};
