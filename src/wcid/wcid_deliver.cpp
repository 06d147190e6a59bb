// Delivery: the library's thread that runs the host's callbacks.
//
// The thread that handles libusb's events (the manager, or a writer waiting
// in a synchronous transfer) only reassembles messages; every complete frame
// and every debug packet is copied into one store, in arrival order, and the
// delivery thread hands them to the host's callbacks.  So no host code runs
// while libusb's events are handled, and a write never waits for a callback.
//
// The store is allocated once, by the first start, and reused for the life of
// the process: a ring of item slots (kind, command byte, where the bytes are)
// and a ring of payload bytes.  Nothing is allocated per frame.  Whoever
// handles events appends under the store's lock (one such thread at a time,
// but the manager also queues link changes); the delivery thread takes items
// without the lock, and frees each one's room as soon as its callback
// returned, through the rings' atomic head counters.
//
// Memory is bounded by the hold: from WCID_DELIVER_HIGH payload bytes or
// WCID_DELIVER_HIGH_ITEMS items waiting, the receive path stops putting its
// transfers back on the bus (the reader is held back by the bus, nothing is
// dropped) until the host has taken the store down to the low marks.  The
// rings are that much larger than the high marks that what is already on the
// bus when the hold begins, and a message being reassembled, still fit.
//
// Wake-ups.  The delivery thread takes everything there is per wake-up, and
// only a sleeping delivery thread is signalled.  The first item after a quiet
// pass of event handling wakes it at once; while items keep coming, pass
// after pass, the signal waits for WCID_DELIVER_BATCH items or the end of
// WCID_DELIVER_PASSES passes.  After a pass that brought items the manager
// makes the next pass short (WCID_DELIVER_SHORT_PASS_MS): if nothing comes in
// it, that quiet pass ends the stream, sends what waits and lets the next
// item, whenever it comes, wake the thread at once.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "capture/capture.h"
#include "log/log.h"
#include "wcid.h"

vantrel_mutex wcid_delivery_lock;

namespace
{

enum delivery_kind : uint8_t { DELIVER_FRAME, DELIVER_DEBUG, DELIVER_LINK };

// One waiting item.  Its bytes are `length` bytes at `offset` of the byte
// ring; `span` is what it took of the ring (the bytes skipped at the ring's
// end when they did not fit there, and its own).
struct delivery_slot {
    uint32_t offset;
    uint32_t span;
    int32_t length;
    int32_t state; // DELIVER_LINK: the link state and its reason
    int32_t reason;
    delivery_kind kind;
    uint8_t type;
};

// Room for what arrives after the high mark: every transfer of both rings
// already on the bus, and the message being reassembled (its bytes may also
// be skipped once at the ring's end); link changes have slots of their own.
constexpr size_t RING_BYTES =
    WCID_DELIVER_HIGH + 2 * WCID_RX_BUF_SIZE + 2 * WCID_RX_TRANSFERS * WCID_PACKET_SIZE;
constexpr size_t LINK_SLOTS = 16;
constexpr size_t RING_SLOTS = WCID_DELIVER_HIGH_ITEMS + 2 * WCID_RX_TRANSFERS + 2 + LINK_SLOTS;

// Never destroyed, like the link's state: see wcid_state.cpp.
struct delivery_queue {
    std::condition_variable work;      // the delivery thread waits here, with wcid_delivery_lock
    std::condition_variable link_done; // wcid_link_callback_set() waits here
    // The store, made by the first start; never freed.
    delivery_slot *slots = nullptr;
    uint8_t *bytes = nullptr;
    // Counters that only grow: an item's slot is slots[n % RING_SLOTS].  The
    // tails are written under the lock; the heads by the delivery thread alone.
    std::atomic<uint64_t> slot_tail{0};
    std::atomic<uint64_t> slot_head{0};
    uint64_t byte_tail GUARDED_BY(wcid_delivery_lock) = 0;
    std::atomic<uint64_t> byte_head{0};
    // Between a high mark and the low marks; set under the lock by the side
    // that queues, cleared under it by the delivery thread, read without it.
    std::atomic<bool> full{false};
    // The wake-up handshake.
    // The delivery thread waits for work and was not signalled.
    bool sleeping GUARDED_BY(wcid_delivery_lock) = false;
    // Items queued since it last looked, and in this pass of event handling.
    size_t unsignalled GUARDED_BY(wcid_delivery_lock) = 0;
    size_t pass_items GUARDED_BY(wcid_delivery_lock) = 0;
    // Passes that left items unsignalled; whether the last pass brought items.
    int passes GUARDED_BY(wcid_delivery_lock) = 0;
    bool streaming GUARDED_BY(wcid_delivery_lock) = false;
    // The stop asked the thread to end once the store is empty.
    bool ending GUARDED_BY(wcid_delivery_lock) = false;
    std::thread thread; // touched by start and stop only
    // The host's link callback, with its argument.
    wcid_link_cb link_cb GUARDED_BY(wcid_delivery_lock) = nullptr;
    void *link_user GUARDED_BY(wcid_delivery_lock) = nullptr;
    // The delivery thread runs a link callback.
    bool in_link_cb GUARDED_BY(wcid_delivery_lock) = false;
};

// Made when the library loads, like the link's state (see wcid_state.cpp).
delivery_queue *const the_queue = new delivery_queue;

delivery_queue &q()
{
    return *the_queue;
}

thread_local bool on_delivery_thread = false;

// The item count and the bytes (with the skipped ones) waiting.
size_t items_waiting(const delivery_queue &d) REQUIRES(wcid_delivery_lock)
{
    return static_cast<size_t>(d.slot_tail.load(std::memory_order_relaxed) -
                               d.slot_head.load(std::memory_order_acquire));
}

size_t bytes_waiting(const delivery_queue &d) REQUIRES(wcid_delivery_lock)
{
    return static_cast<size_t>(d.byte_tail - d.byte_head.load(std::memory_order_acquire));
}

// The delivery thread, when the hold is on: ends it once the host has taken
// the store down to both low marks, and wakes the manager to put its held
// transfers back.
void settle_hold(delivery_queue &d)
{
    bool released = false;
    {
        vantrel_guard lock(wcid_delivery_lock);
        if (d.full.load(std::memory_order_relaxed) && items_waiting(d) <= WCID_DELIVER_LOW_ITEMS &&
            bytes_waiting(d) <= WCID_DELIVER_LOW) {
            d.full.store(false, std::memory_order_release);
            released = true;
        }
    }
    if (released)
        wcid_manager_wake();
}

// Runs the host's callback for the item in `s`.
void deliver_one(delivery_queue &d, const delivery_slot &s)
{
    const uint8_t *bytes = d.bytes + s.offset;
    switch (s.kind) {
    case DELIVER_FRAME:
        if (wcid_frame_cb cb = wcid_frame_callback())
            cb(s.type, const_cast<uint8_t *>(bytes), s.length);
        break;
    case DELIVER_DEBUG:
        if (wcid_debug_cb cb = wcid_debug_callback())
            cb(const_cast<uint8_t *>(bytes), s.length);
        break;
    case DELIVER_LINK: {
        vantrel_guard lock(wcid_delivery_lock);
        const wcid_link_cb cb = d.link_cb;
        void *const user = d.link_user;
        if (!cb)
            break;
        d.in_link_cb = true;
        lock.unlock();
        cb(s.state, s.reason, user);
        lock.lock();
        d.in_link_cb = false;
        d.link_done.notify_all();
        break;
    }
    }
}

// A log line waits for the host's log callback.
void wake_for_log()
{
    delivery_queue &d = q();
    bool signal = false;
    {
        vantrel_guard lock(wcid_delivery_lock); // a wait that just looked sees the line
        signal = d.sleeping;
        d.sleeping = false;
    }
    if (signal)
        d.work.notify_one();
}

void delivery_thread()
{
    vantrel_log_block_sigpipe();
    on_delivery_thread = true;
    delivery_queue &d = q();
    vantrel_guard lock(wcid_delivery_lock);
    for (;;) {
        if (vantrel_log_waiting()) {
            lock.unlock();
            vantrel_log_deliver();
            lock.lock();
        }
        uint64_t head = d.slot_head.load(std::memory_order_relaxed);
        while (d.slot_tail.load(std::memory_order_relaxed) == head && !d.ending &&
               !vantrel_log_waiting()) {
            if (d.full.load(std::memory_order_relaxed)) {
                // Empty: nothing can keep the hold on (a mark set from a stale head).
                d.full.store(false, std::memory_order_release);
                lock.unlock();
                wcid_manager_wake();
                lock.lock();
                continue;
            }
            d.sleeping = true;
            d.work.wait(lock.std());
        }
        d.sleeping = false;
        const uint64_t end = d.slot_tail.load(std::memory_order_acquire);
        if (end == head) {
            if (vantrel_log_waiting())
                continue;
            break; // ending, and everything delivered
        }
        d.unsignalled = 0;
        d.passes = 0;
        lock.unlock();
        for (; head != end; head++) {
            const delivery_slot s = d.slots[head % RING_SLOTS];
            deliver_one(d, s);
            d.byte_head.fetch_add(s.span, std::memory_order_release);
            d.slot_head.store(head + 1, std::memory_order_release);
            if (d.full.load(std::memory_order_acquire))
                settle_hold(d);
        }
        lock.lock();
    }
    lock.unlock();
    vantrel_log_courier(nullptr);
}

// Appends one item; false when the store has no room for it (which the hold
// keeps from happening).
bool append(delivery_queue &d, delivery_kind kind, uint8_t type, const uint8_t *data,
            int32_t length, int32_t state, int32_t reason) REQUIRES(wcid_delivery_lock)
{
    const size_t items = items_waiting(d);
    if (items >= (kind == DELIVER_LINK ? RING_SLOTS : RING_SLOTS - LINK_SLOTS))
        return false;
    const auto n = static_cast<size_t>(length);
    const size_t at = d.byte_tail % RING_BYTES;
    const size_t skip = at + n > RING_BYTES ? RING_BYTES - at : 0;
    const size_t used = bytes_waiting(d);
    if (used + skip + n > RING_BYTES)
        return false;
    const size_t offset = (at + skip) % RING_BYTES;
    if (n > 0)
        std::memcpy(d.bytes + offset, data, n);
    const uint64_t tail = d.slot_tail.load(std::memory_order_relaxed);
    d.slots[tail % RING_SLOTS] = {static_cast<uint32_t>(offset),
                                  static_cast<uint32_t>(skip + n),
                                  length,
                                  state,
                                  reason,
                                  kind,
                                  type};
    d.byte_tail += skip + n;
    d.slot_tail.store(tail + 1, std::memory_order_release);
    if (kind != DELIVER_LINK &&
        (items + 1 >= WCID_DELIVER_HIGH_ITEMS || used + skip + n >= WCID_DELIVER_HIGH))
        d.full.store(true, std::memory_order_release);
    return true;
}

void push(delivery_kind kind, uint8_t type, const uint8_t *data, int32_t length, int32_t state = 0,
          int32_t reason = 0)
{
    delivery_queue &d = q();
    bool signal = false;
    {
        vantrel_guard lock(wcid_delivery_lock);
        if (kind == DELIVER_LINK && !d.link_cb)
            return;
        if (!d.slots || !append(d, kind, type, data, length, state, reason)) {
            vantrel_log("wcid delivery queue full: %s dropped\n", kind == DELIVER_FRAME ? "frame"
                                                                  : kind == DELIVER_DEBUG
                                                                      ? "debug packet"
                                                                      : "link change");
            return;
        }
        d.unsignalled++;
        d.pass_items++;
        // A quiet moment ends at once; a stream is signalled in batches.
        if (d.sleeping &&
            (kind == DELIVER_LINK || !d.streaming || d.unsignalled >= WCID_DELIVER_BATCH)) {
            d.sleeping = false;
            signal = true;
        }
    }
    if (signal)
        d.work.notify_one();
}

} // namespace

bool wcid_deliver_start()
{
    delivery_queue &d = q();
    {
        vantrel_guard lock(wcid_delivery_lock);
        if (!d.slots) {
            d.slots = new (std::nothrow) delivery_slot[RING_SLOTS];
            d.bytes = new (std::nothrow) uint8_t[RING_BYTES];
            if (!d.slots || !d.bytes) {
                delete[] d.slots;
                delete[] d.bytes;
                d.slots = nullptr;
                d.bytes = nullptr;
                return false;
            }
        }
        d.ending = false;
        d.streaming = false;
        d.unsignalled = 0;
        d.passes = 0;
    }
    // The log's lines for the host go out on the delivery thread too, in turn
    // with the rest, from before the manager starts: a line the manager logs
    // before the new thread has run must wait for it, not reach the host's
    // callback on the manager.
    vantrel_log_courier(wake_for_log);
    try {
        d.thread = std::thread(delivery_thread);
    } catch (const std::system_error &) {
        vantrel_log_courier(nullptr);
        return false;
    }
    return true;
}

void wcid_deliver_stop()
{
    delivery_queue &d = q();
    {
        vantrel_guard lock(wcid_delivery_lock);
        d.ending = true;
        d.sleeping = false;
    }
    d.work.notify_all();
    if (d.thread.joinable())
        d.thread.join();
    vantrel_guard lock(wcid_delivery_lock);
    d.full.store(false, std::memory_order_release);
}

void wcid_deliver_frame(uint8_t type, const uint8_t *payload, int32_t length)
{
    capture_record_event(CAPTURE_EV_FRAME, 0, type, length, payload, static_cast<uint32_t>(length));
    if (wcid_frame_callback())
        push(DELIVER_FRAME, type, payload, length);
}

void wcid_deliver_debug(const uint8_t *bytes, int32_t length)
{
    capture_record_event(CAPTURE_EV_DEBUG, 0, 0, length, bytes, static_cast<uint32_t>(length));
    if (wcid_debug_callback())
        push(DELIVER_DEBUG, 0, bytes, length);
}

void wcid_deliver_link(int32_t state, int32_t reason)
{
    capture_record_event(CAPTURE_EV_LINK, 0, state, reason);
    push(DELIVER_LINK, 0, nullptr, 0, state, reason);
}

bool wcid_deliver_pass_end()
{
    delivery_queue &d = q();
    bool signal = false;
    bool brought;
    {
        vantrel_guard lock(wcid_delivery_lock);
        brought = d.pass_items > 0;
        d.pass_items = 0;
        if (d.sleeping && d.unsignalled > 0) {
            if (!brought || ++d.passes >= WCID_DELIVER_PASSES) {
                d.sleeping = false;
                signal = true;
            }
        }
        d.streaming = brought;
    }
    if (signal)
        d.work.notify_one();
    // A pass that brought items is followed by a short one: items that come
    // in it continue the stream; when nothing comes, it ends the stream (and
    // what waits goes out) before a long wait, so that the next item, after
    // that quiet moment, is signalled at once.
    return brought;
}

void wcid_deliver_flush()
{
    delivery_queue &d = q();
    bool signal = false;
    {
        vantrel_guard lock(wcid_delivery_lock);
        d.pass_items = 0;
        d.streaming = false;
        if (d.sleeping && d.unsignalled > 0) {
            d.sleeping = false;
            signal = true;
        }
    }
    if (signal)
        d.work.notify_one();
}

bool wcid_deliver_full()
{
    return q().full.load(std::memory_order_acquire);
}

bool wcid_on_delivery_thread()
{
    return on_delivery_thread;
}

extern "C" VANTREL_API int32_t wcid_link_callback_set(wcid_link_cb cb, void *user)
{
    delivery_queue &d = q();
    vantrel_guard lock(wcid_delivery_lock);
    d.link_cb = cb;
    d.link_user = user;
    // Once this returns the old callback is not called any more: wait for
    // one under way, unless it is this very thread's.
    if (!on_delivery_thread)
        d.link_done.wait(lock.std(), [&d]() REQUIRES(wcid_delivery_lock) { return !d.in_link_cb; });
    return 0;
}

void wcid_deliver_forked_child()
{
    // The delivery thread is the parent's: no callback of it runs here.
    if (!on_delivery_thread)
        q().in_link_cb = false;
}
