// The board command transport over one UDP socket.
#include "control_remote.h"

#include "oslite.h"
#include "socket.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// Five attempts of one second each, with a 100 ms pause after every one including the last, bound
// wait_response at about 5.5 s when nothing matching arrives.
constexpr int kAttempts = 5;
constexpr int kAttemptMs = 1000;
constexpr int kRetryPauseMs = 100;
// Waits are cut into slices this long so that an abort is seen promptly.
constexpr int kSliceMs = 50;
// A bound on what one drain reads, so that a flood cannot hold the sender.
constexpr int kMaxDrained = 1024;

bool aborted(const ControlInit_t *pSys) {
    return OS_AtomicGet(&pSys->control_task_finish) != 0;
}

// Sleeps ms in slices; false when the transport was aborted meanwhile.
bool pause_ms(const ControlInit_t *pSys, int ms) {
    // Abort is checked before each slice and once more after the last, so a sleep ends within one
    // slice of an abort.
    for (int left = ms; left > 0; left -= kSliceMs) {
        if (aborted(pSys))
            return false;
        OS_MSleep((unsigned int)std::min(left, kSliceMs));
    }
    return !aborted(pSys);
}

// Up to ms for the socket to become readable: 1 readable, 0 time-out, -1 error or abort.
int wait_readable(const ControlInit_t *pSys, int ms) {
    // Any nonzero poll result ends the wait at once; a zero or negative ms returns 0 without
    // polling.
    for (int left = ms; left > 0; left -= kSliceMs) {
        if (aborted(pSys))
            return -1;
        const int rc = Socket_IsRxPacketMS(pSys->socket, std::min(left, kSliceMs));
        if (rc != 0)
            return rc > 0 ? 1 : -1;
    }
    return 0;
}

void drain(ControlInit_t *pSys) {
    // Stops at the first empty poll or read error, so an answer that arrived late for an earlier
    // command is not taken for the next one.
    for (int i = 0; i < kMaxDrained && Socket_IsRxPacketMS(pSys->socket, 0) > 0; i++) {
        if (Socket_ReceiveFrom((unsigned int)pSys->socket, pSys->inp_buff, pSys->inp_buff_size,
                               nullptr, nullptr) < 0)
            break;
    }
}

} // namespace

bool cmdmsg_answer_matches(const unsigned char *msg, int kept, int respons_msg_id) {
    // Only the low byte of the id is compared, so id 315 is wanted as 59. Byte 5 is read only when
    // at least six bytes were kept.
    if (kept < 2 || msg[0] != CMDMSG_SYNC)
        return false;
    const unsigned char want = (unsigned char)(respons_msg_id & 0xFF);
    return msg[1] == want || (kept >= 6 && msg[5] == want);
}

uint8_t cmdmsg_checksum(const uint8_t *msg, size_t len) {
    // Byte 2 is skipped, so the sum is the same before and after the checksum is stored. For
    // example, A5 2B 00 01 07 sums to 216 (0xD8).
    unsigned int sum = 0;
    for (size_t i = 0; i < len; i++)
        if (i != 2)
            sum += msg[i];
    return (uint8_t)(sum & 0xFF);
}

std::vector<uint8_t> cmdmsg_build(uint8_t number, const uint8_t *data, size_t data_len) {
    // Up to 32764 data bytes are accepted, but the length byte keeps only the low 8 bits, so 300
    // data bytes give length 44.
    if (data_len > (size_t)(CMDMSG_MAX_SIZE - CMDMSG_HEADER_SIZE))
        return {};
    std::vector<uint8_t> msg(CMDMSG_HEADER_SIZE + data_len);
    msg[0] = CMDMSG_SYNC;
    msg[1] = number;
    msg[2] = 0;
    msg[3] = (uint8_t)(data_len & 0xFF);
    if (data_len)
        memcpy(msg.data() + CMDMSG_HEADER_SIZE, data, data_len);
    msg[2] = cmdmsg_checksum(msg.data(), msg.size());
    return msg;
}

ControlInit_t *init_control_remote(int eth_port) {
    ControlInit_t *pSys = static_cast<ControlInit_t *>(calloc(1, sizeof(ControlInit_t)));
    if (!pSys)
        return nullptr;
    pSys->inp_buff = static_cast<unsigned char *>(calloc(1, CONTROL_REMOTE_BUFF_SIZE));
    const int sock = (int)Socket_UDPSocket();
    // On either failure, whatever was made is released; free on a null buffer does nothing.
    if (!pSys->inp_buff || sock < 0) {
        if (sock >= 0)
            Socket_Close((unsigned int)sock);
        free(pSys->inp_buff);
        free(pSys);
        return nullptr;
    }
    pSys->eth_port = eth_port;
    pSys->socket = sock;
    pSys->control_task_finish = 0;
    pSys->inp_buff_size = CONTROL_REMOTE_BUFF_SIZE;
    pSys->uart_baudrate = 115200;
    return pSys;
}

int send_command(ControlInit_t *pSys, const unsigned char *cmdBuff, int bufferLen,
                 unsigned int destaddr, int dest_app) {
    (void)dest_app;
    if (!pSys || aborted(pSys) || !cmdBuff || bufferLen <= 0 || bufferLen > CMDMSG_MAX_SIZE)
        return -1;
    // Draining and then recording destaddr decide what wait_response will accept as this command's
    // answer.
    drain(pSys);
    pSys->txaddr = destaddr;
    return Socket_SendTo((unsigned int)pSys->socket, cmdBuff, bufferLen, destaddr,
                         (unsigned short)pSys->eth_port);
}

int wait_response(ControlInit_t *pSys, unsigned char *response, int res_buff_size, int waiting_time,
                  int respons_msg_id, int *received) {
    (void)waiting_time;
    if (received)
        *received = 0;
    if (!pSys || !response || res_buff_size <= 0)
        return -1;
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        const unsigned int deadline = OS_GetKHClock() + kAttemptMs;
        // Datagrams from other senders are dropped without ending the attempt.
        for (;;) {
            const int left = (int)(deadline - OS_GetKHClock());
            if (left <= 0 || wait_readable(pSys, left) <= 0)
                break;
            unsigned int from = 0;
            const int n = Socket_ReceiveFrom((unsigned int)pSys->socket, pSys->inp_buff,
                                             pSys->inp_buff_size, &from, nullptr);
            if (n < 0)
                break;
            // A datagram from another address does not use up the attempt, and the same deadline
            // keeps running.
            if (from != pSys->txaddr)
                continue;
            // Bytes beyond res_buff_size are dropped, and only the kept bytes are tested for a
            // match.
            const int kept = std::min(n, res_buff_size);
            if (cmdmsg_answer_matches(pSys->inp_buff, kept, respons_msg_id)) {
                memcpy(response, pSys->inp_buff, (size_t)kept);
                memset(response + kept, 0, (size_t)(res_buff_size - kept));
                if (received)
                    *received = kept;
                return 0;
            }
            // A board datagram that does not match ends this attempt and leads to the pause and
            // the next try.
            break;
        }
        // An abort seen as a failed wait surfaces here as -1, because pause_ms checks it first.
        if (!pause_ms(pSys, kRetryPauseMs))
            return -1;
    }
    return -1;
}

void abort_control_remote(ControlInit_t *pSys) {
    // The store is atomic, so another thread can stop a running wait.
    if (pSys)
        OS_AtomicSet(&pSys->control_task_finish, 1);
}

void term_control_remote(ControlInit_t *pSys) {
    if (!pSys)
        return;
    free(pSys->inp_buff);
    if (pSys->socket >= 0)
        Socket_Close((unsigned int)pSys->socket);
    free(pSys);
}
