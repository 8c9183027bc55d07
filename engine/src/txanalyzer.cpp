/*
 * Measures a sender's output in one of two ways behind a tx_analyzer_t handle. In bit-rate mode a
 * task of its own wakes every delay_ms. Each tx_analyzer_period turns the bytes added through send
 * since the last period into kbit/s and averages the last avr_size rates. Events instead record
 * the time between successive event calls in a ring and average those intervals under event_lock.
 * Both paths publish an integer and a double average atomically, which the get_info functions read
 * from any thread.
 */
#include "txanalyzer.h"

#include <stdlib.h>
#include <string.h>

#include "oslite.h"

namespace {

// Intervals averaged by the event path; the ring is allocated with one spare slot that is never
// indexed.
constexpr int kEventRingSize = 40;

struct tx_analyzer_imp_t {
    int mode;
    int avr_size;
    int delay_ms;
    unsigned int max_diff, min_diff;
    OS_Task_t hTask;
    int active_task;  // run flag of the bit-rate task
    uint64_t g_txsum; // bytes of the current period (senders add atomically), or interval sum
    uint64_t last_event;
    void *callback_param;
    void (*callback)(void *, int, double, double);
    unsigned int i_cur_avr, i_cur_std; // read by other threads
    double f_cur_avr, f_cur_std;       // read by other threads
    uint64_t *eventar; // interval ring, under event_lock (a handle has two producers)
    int eventar_count, eventar_index, eventar_size;
    OS_Semaphore_t event_lock;
    // Bit-rate window, owned by the bit-rate task.
    uint64_t *avr_ring;
    uint64_t avr_sum;
    int avr_count, avr_index;
    uint64_t t0;
};

tx_analyzer_imp_t *imp_of(tx_analyzer_t *a) {
    return static_cast<tx_analyzer_imp_t *>(a->p_sys);
}

void publish(tx_analyzer_imp_t *p, unsigned int i_avr, double f_avr) {
    OS_AtomicSet(&p->i_cur_avr, i_avr);
    OS_AtomicSet(&p->f_cur_avr, f_avr);
}

void *bitrate_task(void *param) {
    tx_analyzer_t *a = static_cast<tx_analyzer_t *>(param);
    tx_analyzer_imp_t *p = imp_of(a);
    // Setting t0 before the loop makes the first period call already measure, rather than only
    // start a period.
    p->t0 = OS_GetMHClock();
    while (OS_AtomicGet(&p->active_task)) {
        OS_MSleep((unsigned)p->delay_ms);
        uint64_t t = OS_GetMHClock();
        // The second clock reading becomes the next period's start, so time spent inside the
        // period call counts toward the next period.
        tx_analyzer_period(a, t, OS_GetMHClock());
    }
    return nullptr;
}

// One event's interval into the ring and the published figures; event_lock held.
void event_locked(tx_analyzer_imp_t *p, uint64_t now_us) {
    uint64_t previous = p->last_event;
    p->last_event = now_us;
    if (previous == 0)
        return;
    // The interval is cut to 32 bits before it enters the sum. Subtracting the slot's old value
    // first keeps g_txsum equal to the ring's total; unwritten slots hold 0 from calloc.
    uint64_t interval = (uint32_t)(now_us - previous);
    p->g_txsum -= p->eventar[p->eventar_index];
    p->g_txsum += interval;
    p->eventar[p->eventar_index] = interval;
    p->eventar_index = (p->eventar_index + 1) % p->eventar_size;
    if (p->eventar_count < p->eventar_size)
        p->eventar_count++;
    uint64_t count = (uint64_t)p->eventar_count;
    // The integer average rounds half up: intervals of 10 and 11 us give (21 + 1) / 2 = 11, while
    // the double keeps 10.5.
    publish(p, (unsigned)((p->g_txsum + (count + 1) / 2) / count), (double)p->g_txsum / count);
}

void op_send(tx_analyzer_t *a, int size) {
    // Non-positive sizes are ignored. The add is atomic because the bit-rate task swaps the sum
    // out at the same time.
    if (size > 0)
        OS_AtomicAdd(&imp_of(a)->g_txsum, (uint64_t)size);
}

void op_event(tx_analyzer_t *a) {
    tx_analyzer_event_at(a, OS_GetMHClock());
}

void op_i_get_info(tx_analyzer_t *a, unsigned int *p_count, unsigned int *p_avr,
                   unsigned int *p_std) {
    tx_analyzer_imp_t *p = imp_of(a);
    if (p_count)
        *p_count = (unsigned)p->avr_size;
    if (p_avr)
        *p_avr = OS_AtomicGet(&p->i_cur_avr);
    if (p_std)
        *p_std = OS_AtomicGet(&p->i_cur_std);
}

void op_f_get_info(tx_analyzer_t *a, unsigned int *p_count, double *p_avr, double *p_std) {
    tx_analyzer_imp_t *p = imp_of(a);
    if (p_count)
        *p_count = (unsigned)p->avr_size;
    if (p_avr)
        *p_avr = OS_AtomicGet(&p->f_cur_avr);
    if (p_std)
        *p_std = OS_AtomicGet(&p->f_cur_std);
}

void op_close(tx_analyzer_t *a) {
    tx_analyzer_imp_t *p = imp_of(a);
    if (!p)
        return;
    // The run flag is cleared before the task is deleted. p_sys is nulled at the end, so a second
    // close returns at once.
    OS_AtomicSet(&p->active_task, 0);
    OS_TaskDelete(p->hTask);
    OS_DeleteSemaphore(p->event_lock);
    free(p->eventar);
    free(p->avr_ring);
    free(p);
    a->p_sys = nullptr;
}

} // namespace

int tx_analyzer_open(tx_analyzer_t *setup) {
    tx_analyzer_imp_t *p = static_cast<tx_analyzer_imp_t *>(calloc(1, sizeof(tx_analyzer_imp_t)));
    if (!p)
        return -1;
    p->mode = setup->mode;
    // A zero or negative window or delay becomes 1, so the ring's modulo and the sleep are never
    // zero.
    p->avr_size = setup->avr_size > 0 ? setup->avr_size : 1;
    p->delay_ms = setup->delay_ms > 0 ? setup->delay_ms : 1;
    p->max_diff = setup->max_diff;
    p->min_diff = setup->min_diff;
    p->callback_param = setup->callback_param;
    p->callback = setup->callback;
    p->eventar_size = kEventRingSize;
    p->eventar = static_cast<uint64_t *>(calloc(kEventRingSize + 1, sizeof(uint64_t)));
    p->avr_ring = static_cast<uint64_t *>(calloc((size_t)p->avr_size + 16, sizeof(uint64_t)));
    p->event_lock = OS_AllocSemaphore();
    // A failed allocation undoes all three, so setup's p_sys and functions are set only on
    // success.
    if (!p->eventar || !p->avr_ring || !p->event_lock) {
        OS_DeleteSemaphore(p->event_lock);
        free(p->eventar);
        free(p->avr_ring);
        free(p);
        return -1;
    }
    setup->p_sys = p;
    setup->close = op_close;
    setup->send = op_send;
    setup->event = op_event;
    setup->i_get_info = op_i_get_info;
    setup->f_get_info = op_f_get_info;
    if (p->mode & (1 << ANALYZER_BPS)) {
        OS_AtomicSet(&p->active_task, 1);
        p->hTask = OS_TaskCreate(4096, "tx_analyzer", bitrate_task, 1, setup);
    }
    return 0;
}

void tx_analyzer_period(tx_analyzer_t *a, uint64_t now_us, uint64_t next_start_us) {
    tx_analyzer_imp_t *p = imp_of(a);
    if (p->t0 == 0) { // the first call only starts the first period
        p->t0 = next_start_us;
        return;
    }
    // Reading and zeroing in one exchange loses no send that lands between the read and the reset.
    uint64_t bytes = __atomic_exchange_n(&p->g_txsum, 0, __ATOMIC_ACQ_REL);
    // A period of zero length, or a clock that went back, leaves the window unchanged but still
    // drops that period's bytes.
    if (now_us > p->t0) {
        // Bytes times 8 over microseconds, scaled to kbit/s: 125000 bytes in 1000000 us gives
        // 1000.
        uint64_t rate = bytes * 8000 / (now_us - p->t0); // kbit/s
        // The index moves before the write, so the first rate lands in slot 1 (slot 0 when
        // avr_size is 1). The sum stays the total of the last avr_count rates.
        p->avr_index = (p->avr_index + 1) % p->avr_size;
        p->avr_sum -= p->avr_ring[p->avr_index];
        p->avr_ring[p->avr_index] = rate;
        p->avr_sum += rate;
        if (p->avr_count < p->avr_size)
            p->avr_count++;
        publish(p, (unsigned)(p->avr_sum / (uint64_t)p->avr_count),
                (double)p->avr_sum / p->avr_count);
    }
    p->t0 = next_start_us;
}

void tx_analyzer_event_at(tx_analyzer_t *a, uint64_t now_us) {
    tx_analyzer_imp_t *p = imp_of(a);
    OS_WaitSemaphore(p->event_lock);
    event_locked(p, now_us);
    OS_SetSemaphore(p->event_lock);
}
