// Board remote control: the command datagram (sync, number, byte-sum checksum, length, data) and
// a request/answer transport over one unbound UDP socket. Commands go to the board's UDP port
// (3100 unless the owner says otherwise); answers are read back from the same socket with a
// bounded retry. The client that uses it defines the command numbers' data and checks each
// answer's acceptance code and checksum.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Command numbers shared by the board clients.
enum {
    RCX_EXTENSION_COMMANDS = 3, // a 16-bit sub-command follows the header
    RCX_SET_STREAMING_OPERATION = 43,
    RCX_GET_ACTIVE_MUX_STATE = 59,
    RCX_GET_AI_MODELS_CONFIG = 80,
    RCX_ACK_NACK_RESPONCE_MSG = 255,
};

constexpr uint8_t CMDMSG_SYNC = 0xA5;
constexpr int CMDMSG_HEADER_SIZE = 4;
// The longest message that goes out as one datagram; longer ones are refused, never split.
constexpr int CMDMSG_MAX_SIZE = 32768;
constexpr int CONTROL_REMOTE_PORT = 3100;
constexpr int CONTROL_REMOTE_BUFF_SIZE = 4096;

// Header of a command or answer datagram; `length` data bytes follow it (multi-byte fields
// little-endian, no alignment gaps).
struct cmdmsg_t {
    uint8_t sync;     // CMDMSG_SYNC
    uint8_t number;   // command number, low 8 bits
    uint8_t checksum; // sum of every other byte of the message, modulo 256
    uint8_t length;   // number of data bytes, low 8 bits
};
static_assert(sizeof(cmdmsg_t) == CMDMSG_HEADER_SIZE, "the header is 4 bytes on the wire");

// Sum of the first `len` bytes of a message with byte 2 (the checksum) taken as 0, modulo 256.
uint8_t cmdmsg_checksum(const uint8_t *msg, size_t len);
// A whole message: header with `number` and `data_len` modulo 256, the data, then the checksum.
// Empty when the message would be longer than CMDMSG_MAX_SIZE.
std::vector<uint8_t> cmdmsg_build(uint8_t number, const uint8_t *data, size_t data_len);

// Whether the first `kept` bytes of a datagram answer the command respons_msg_id: sync 0xA5,
// and byte 1 or byte 5 equal to the id modulo 256 (byte 5 only when 6 bytes were kept).
bool cmdmsg_answer_matches(const unsigned char *msg, int kept, int respons_msg_id);

// Transport state, one per client.
struct ControlInit_t {
    int eth_port;            // destination UDP port
    unsigned int txaddr;     // the address the last command went to; answers come only from it
    int socket;              // unbound UDP socket
    unsigned int srcaddr;    // not used
    int srcport;             // not used
    int control_task_finish; // set by abort_control_remote: waits end, nothing more is sent
    int inp_buff_size;       // CONTROL_REMOTE_BUFF_SIZE
    int uart_baudrate;       // 115200, not used
    char uart_port[10];      // empty, not used
    unsigned char *inp_buff; // receive buffer owned by the state
};

// A zeroed state with its buffer and socket, destination port `eth_port`; null when the socket
// cannot be made.
ControlInit_t *init_control_remote(int eth_port = CONTROL_REMOTE_PORT);
// Drops whatever is queued on the socket (late answers to earlier commands), then sends the
// bufferLen bytes of a message as one datagram to destaddr (host order):eth_port and remembers
// destaddr for the answer. Returns the bytes sent; -1 without a transport, after an abort, for
// an empty message or one longer than CMDMSG_MAX_SIZE (nothing is sent). dest_app is not used.
int send_command(ControlInit_t *pSys, const unsigned char *cmdBuff, int bufferLen,
                 unsigned int destaddr, int dest_app = 0);
// Waits for the answer to the last command: up to 5 attempts of up to 1000 ms each, 100 ms
// apart. Only datagrams from the address the command went to count. One is accepted when it
// starts with the sync byte and its byte 1, or its byte 5, equals respons_msg_id modulo 256
// (only bytes that were received are tested); any other datagram from the board ends the
// attempt. The accepted datagram is copied into response, cut to res_buff_size bytes, the rest
// of response zeroed, and its kept length stored in *received when that is given. 0 when one is
// accepted, -1 otherwise (also at once after an abort). waiting_time is not used.
int wait_response(ControlInit_t *pSys, unsigned char *response, int res_buff_size, int waiting_time,
                  int respons_msg_id, int *received = nullptr);
// Makes a running or later wait of this transport return -1 within some 50 ms and every later
// send fail. Safe from any thread while the owner uses the transport; it cannot be undone.
void abort_control_remote(ControlInit_t *pSys);
// Closes the socket and frees the state; null is ignored.
void term_control_remote(ControlInit_t *pSys);
