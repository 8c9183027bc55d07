// The metadata time reader: the Local Set scan and the task that runs it once a second.
#include "data4utc.h"

#include <string.h>

#include <QtGlobal>
#include <new>

#include "oslite.h"

// Compared byte for byte with the first 16 bytes of a unit by klv_frame_time; any other key makes
// the unit be skipped.
const unsigned char kUasLocalSetKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                           0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};

int key_get_len(const unsigned char *buff, int *offset, int size) {
    int at = *offset;
    if (at < 0 || at >= size)
        return -1;
    const unsigned char first = buff[at++];
    if (first < 0x80) {
        *offset = at;
        return first;
    }
    const int n = first & 0x7F;
    // n above 4 would shift bits out of the length, and n > size - at would read past the buffer;
    // the subtraction form cannot overflow. Example: 0x82 0x01 0x00 gives n = 2, len = 0x0100 =
    // 256, and *offset moves 3 bytes.
    if (n > 4 || n > size - at)
        return -1;
    unsigned long len = 0;
    for (int i = 0; i < n; i++)
        len = (len << 8) | buff[at++];
    // The length must fit the int return, so a 4-byte length such as 0xFFFFFFFF is refused rather
    // than turned negative.
    if (len > 0x7FFFFFFFul)
        return -1;
    *offset = at;
    return (int)len;
}

bool klv_frame_time(const unsigned char *unit, int size, unsigned long long *us) {
    if (!unit || size < 16 || memcmp(unit, kUasLocalSetKey, 16) != 0)
        return false;
    int offset = 16;
    // The set length only moves offset past its bytes; its value is not used as a bound.
    if (key_get_len(unit, &offset, size) < 0) // the set's length; the items run to `size`
        return false;
    while (offset < size) {
        const unsigned char tag = unit[offset++];
        const int len = key_get_len(unit, &offset, size);
        // len > size - offset is written without adding, so it cannot overflow; it refuses an item
        // whose value runs past the unit.
        if (len < 0 || len > size - offset)
            return false;
        if (tag == 2) {
            if (size - offset < 8)
                return false;
            unsigned long long t = 0;
            // Big-endian: the bytes 00 00 00 00 00 00 01 00 give t = 256 microseconds.
            for (int i = 0; i < 8; i++)
                t = (t << 8) | unit[offset + i];
            *us = t;
            return true;
        }
        offset += len;
    }
    return false;
}

struct data_reader_s {
    quorvex_t *q;
    quorvex_handle_t h;
    unsigned period_ms;
    int run;             // cleared by data_reader_stop; OS_AtomicGet/Set
    OS_Semaphore_t lock; // held around the wait, as OS_WaitSignal wants
    OS_Semaphore_t wake; // posted by data_reader_stop: ends the wait at once
    OS_Task_t task;
    char buffer[DATA4UTC_BUFFER_SIZE];
};

namespace {

void *quorvex_read_data(void *param) {
    data_reader_t *r = static_cast<data_reader_t *>(param);
    while (OS_AtomicGet(&r->run)) {
        uint64_t pc_time = 0;
        int size = r->q->Quorvex_read_data(r->h, r->buffer, &pc_time);
        // The clamp keeps the scan inside buffer. A negative return reaches klv_frame_time as a
        // size below 16, which it refuses.
        if (size > DATA4UTC_BUFFER_SIZE)
            size = DATA4UTC_BUFFER_SIZE;
        unsigned long long us = 0;
        if (klv_frame_time(reinterpret_cast<const unsigned char *>(r->buffer), size, &us))
            qDebug("frame_time=%lld", (long long)us);
        // A wake-up posted before the wait starts is kept by the signal, so a stop is never
        // missed.
        OS_WaitSemaphore(r->lock);
        // Returns after period_ms or as soon as data_reader_stop sets wake, whichever comes first.
        OS_WaitSignal(r->wake, r->lock, r->period_ms);
        OS_SetSemaphore(r->lock);
    }
    return nullptr;
}

void reader_free(data_reader_t *r) {
    if (r->wake)
        OS_DeleteSignal(r->wake);
    if (r->lock)
        OS_DeleteSemaphore(r->lock);
    delete r;
}

} // namespace

data_reader_t *data_reader_start(quorvex_t *q, quorvex_handle_t h, unsigned period_ms) {
    if (!q || !q->Quorvex_read_data)
        return nullptr;
    // The () value-initialises the struct, so task, lock and wake start at zero and the checks
    // below and in reader_free see a missing resource as null.
    data_reader_t *r = new (std::nothrow) data_reader_t();
    if (!r)
        return nullptr;
    r->q = q;
    r->h = h;
    r->period_ms = period_ms;
    r->run = 1;
    r->lock = OS_AllocSemaphore();
    r->wake = OS_AllocSignal();
    // The task is created only when both allocations succeeded; otherwise task stays zero and the
    // branch below frees what was made.
    if (r->lock && r->wake)
        r->task = OS_TaskCreate(4096, "resd_dsta", quorvex_read_data, 0, r);
    if (!r->task) {
        reader_free(r);
        return nullptr;
    }
    return r;
}

void data_reader_stop(data_reader_t *&r) {
    if (!r)
        return;
    // Order matters: run is cleared before the signal so the woken task leaves its loop; the lock
    // and signal are freed only after OS_TaskDelete, so the task never waits on a deleted object.
    OS_AtomicSet(&r->run, 0);
    OS_SetSignal(r->wake);
    OS_TaskDelete(r->task);
    reader_free(r);
    // r is a reference, so the caller's pointer is cleared and a second stop is ignored.
    r = nullptr;
}
