// The metadata time reader. Once a second a task reads the engine's latest data unit
// (Quorvex_read_data) and, when the unit is a UAS Datalink Local Set (KLV) holding a Precision
// Time Stamp (tag 2), writes "frame_time=<microseconds>" to the Qt debug output.
//
// Usage: the main window starts one reader after it has opened its play handle and stops it
// before it closes that handle:
//
//     data_reader_t *reader = data_reader_start(m_quorvex, m_VidDisp);
//     ...
//     data_reader_stop(reader); // joins the task, reader becomes null
//     m_quorvex->Quorvex_close(m_VidDisp);
//
// The scan itself (klv_frame_time, key_get_len) has no Qt and no task: tests and the fuzz
// target call it directly.
#ifndef DATA4UTC_H
#define DATA4UTC_H

#include "quorvexapi.h"

// Bytes read per unit: the engine never returns more.
#define DATA4UTC_BUFFER_SIZE 10240

// Wait between two reads.
#define DATA4UTC_PERIOD_MS 1000u

// The 16-byte universal key of a UAS Datalink Local Set.
extern const unsigned char kUasLocalSetKey[16];

// Reads the BER length at buff[*offset], never touching buff[size] or beyond. Short form: one
// byte below 128 is the length. Long form: 0x80 | n, then n (at most 4) bytes of length, most
// significant first. On success returns the length (>= 0) and moves *offset past the length
// bytes. Returns -1 and leaves *offset alone when the bytes run past size, when n is above 4, or
// when the length does not fit an int.
int key_get_len(const unsigned char *buff, int *offset, int size);

// The Precision Time Stamp of a Local Set: the unit must start with kUasLocalSetKey, then the
// set's BER length, then tag/length/value items up to `size`. The first item with tag 2 gives
// the time: the 8 bytes at its value, big-endian, in microseconds. Returns true and sets *us
// then; false (with *us untouched) for another key, fewer than 16 bytes, no tag 2, a length of
// more than 4 bytes, an item running past the unit, or a tag 2 without 8 bytes inside it.
bool klv_frame_time(const unsigned char *unit, int size, unsigned long long *us);

// A running reader task ("resd_dsta"); opaque.
typedef struct data_reader_s data_reader_t;

// Starts the reader on the table q and the play handle h: a read, the scan, then a wait of
// period_ms that data_reader_stop cuts short. Returns null when q has no Quorvex_read_data or
// the task could not be started.
data_reader_t *data_reader_start(quorvex_t *q, quorvex_handle_t h,
                                 unsigned period_ms = DATA4UTC_PERIOD_MS);

// Asks the reader to stop, wakes it from its wait, waits until the task has ended (at most the
// time of one read) and frees it; r becomes null. A null r is ignored.
void data_reader_stop(data_reader_t *&r);

#endif // DATA4UTC_H
