// The live receive-and-demultiplex task of a play handle: opens the input through FFmpeg,
// decrypts, splits packets by kind and feeds the dispatcher, the data outputs and stream-out.
#pragma once

#include <stdint.h>

#include <vector>

#include "quorvex.h"

struct AVAES;
struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;

// Task entry; pParam is the play handle. Runs until the handle's active_task_video_rx is cleared.
void *task_gen_rx(void *pParam);

// Runs the receive path over a transport stream held in memory as if it had arrived over UDP,
// up to its end: demuxing, decryption (the handle's rx settings), routing, decoder tasks and
// the data outputs, then the same exit as a stopped task once what was handed on is taken.
// For fuzzing; -1 when the handle is receiving, else 0.
int rx_run_memory(playhandle_t *p, const uint8_t *data, size_t size);

// Decode slots are shared by the producers of a handle (the receive task and the file player):
// a producer claims a free slot and starts its decoder. The source on the screen (active_app)
// takes over a slot the other producer holds, so switching the dispatch source switches the
// decoders too. A producer decides about slots only inside a decode_claim_t scope.
struct decode_claim_t {
    explicit decode_claim_t(playhandle_t *p);
    ~decode_claim_t();
    decode_claim_t(const decode_claim_t &) = delete;
    decode_claim_t &operator=(const decode_claim_t &) = delete;

  private:
    playhandle_t *p_;
};
// Whether `creator` may feed the slot of `kind`: it holds it, or the slot is free (*free set).
// When `creator` is the source on the screen and the other producer holds the slot, that
// decoder is stopped and the slot is free for the caller. Inside a decode_claim_t scope.
bool decode_slot_claim(playhandle_t *p, int kind, int creator, bool *free);
// Claims the slot of `kind` for `creator` (an APP_SRC), with a copy of the stream's
// parameters, and starts `task` on it. False when the slot is held or memory is short.
bool decode_slot_open(playhandle_t *p, int kind, const AVCodecParameters *par, int stream_index,
                      OS_TaskFunc_t task, int priority, int creator);
// The creator holding the slot of `kind`, or -1 when it is free.
int decode_slot_owner(playhandle_t *p, int kind);
// Stops the slot's decoder and frees the slot. Inside a decode_claim_t scope.
void decode_slot_stop(playhandle_t *p, task_decode_t *slot);
// Stops every slot `creator` holds; takes the claim lock itself.
void decode_slots_stop(playhandle_t *p, int creator);

// Closes the data file and socket of the last run; the receive task has ended (or is the
// caller).
void rx_close_data_outputs(playhandle_t *p);

// After the stream analysis of an MPEG-TS input: the video parsers hand each packet on as a
// whole picture from now on. What a parser still held is appended to `held` (the caller's
// packets, each to be handed on before its stream's next packet). `switched` (per stream
// index, kept by the caller) marks the parsers switched; a stream whose parser is not made
// yet is switched by a later call. True while a video stream has no parser.
bool rx_trust_whole_frames(AVFormatContext *ctx, std::vector<AVPacket *> &held,
                           std::vector<char> &switched);

// The stream analysis of a live transport stream read through a ts_input input (idle reports
// on), without parsers; the I/O context is left ready to read on.
void rx_live_ts_analysis(AVFormatContext *ctx);

// avformat_find_stream_info with no options; the protocol is not used.
int find_stream_info(AVFormatContext *ctx, int protocol);
// Numbers the audio streams in stream order: map[stream index] = ordinal, -1 for other streams.
// Returns the number of audio streams.
int map_audio_stream(AVFormatContext *ctx, std::vector<int> &map);

// Interrupt callbacks given to FFmpeg; the argument is the play handle. Non-zero aborts.
int rtp_monitor(void *param);
int mpegts_monitor(void *param);

// Stream decryption: AES-128-CBC with the MD5 digest of the key as key and the reversed digest
// as IV, over the whole 16-byte blocks from byte 70 of every packet longer than 70 bytes.
typedef struct {
    AVAES *aes;
    uint8_t iv[16];
} rx_crypt_t;

#define RX_CRYPT_CLEAR_BYTES 70

// 0, or -1 when the cipher cannot be allocated.
int rx_crypt_init(rx_crypt_t *c, const unsigned char *key, int key_len);
void rx_crypt_packet(rx_crypt_t *c, uint8_t *data, int size);
void rx_crypt_free(rx_crypt_t *c);
