// Delivery: the library's thread that runs the host's callbacks.
//
// The thread that handles libusb's events (the manager, or a writer waiting
// in a synchronous transfer) only reassembles messages; every complete frame
// and every debug packet is copied into one queue, in arrival order, and the
// delivery thread hands them to the host's callbacks.  So no host code runs
// while libusb's events are handled, and a write never waits for a callback.
//
// The queue is bounded by its bytes: from WCID_DELIVER_HIGH undelivered bytes
// on, the receive path stops putting its transfers back on the bus (the
// reader is held back by the bus, nothing is dropped) until the host has
// taken the queue down to WCID_DELIVER_LOW.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "log/log.h"
#include "wcid.h"

vantrel_mutex wcid_delivery_lock;

namespace
{

enum delivery_kind : uint8_t { DELIVER_FRAME, DELIVER_DEBUG, DELIVER_LINK };

struct delivery {
    delivery_kind kind;
    uint8_t type;
    std::vector<uint8_t> bytes;
    int32_t state = 0; // DELIVER_LINK
    int32_t reason = 0;
};

// Never destroyed, like the link's state: see wcid_state.cpp.
// Under wcid_delivery_lock.
struct delivery_queue {
    std::condition_variable cv;
    std::deque<delivery> queue GUARDED_BY(wcid_delivery_lock);
    size_t bytes GUARDED_BY(wcid_delivery_lock) = 0;  // payload bytes in the queue
    bool full GUARDED_BY(wcid_delivery_lock) = false; // between the high mark and the low mark
    // The stop asked the thread to end once the queue is empty.
    bool ending GUARDED_BY(wcid_delivery_lock) = false;
    std::thread thread;                                            // touched by start and stop only
    wcid_link_cb link_cb GUARDED_BY(wcid_delivery_lock) = nullptr; // with its argument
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

// Runs the host's callback for `d`; `link_cb` and `link_user` were read with it.
void deliver_one(delivery &d, wcid_link_cb link_cb, void *link_user)
{
    switch (d.kind) {
    case DELIVER_FRAME:
        if (wcid_frame_cb cb = wcid_frame_callback())
            cb(d.type, d.bytes.data(), static_cast<int32_t>(d.bytes.size()));
        break;
    case DELIVER_DEBUG:
        if (wcid_debug_cb cb = wcid_debug_callback())
            cb(d.bytes.data(), static_cast<int32_t>(d.bytes.size()));
        break;
    case DELIVER_LINK:
        if (link_cb)
            link_cb(d.state, d.reason, link_user);
        break;
    }
}

// A log line waits for the host's log callback.
void wake_for_log()
{
    {
        vantrel_guard lock(wcid_delivery_lock); // a wait that just looked sees the line
    }
    q().cv.notify_all();
}

void delivery_thread()
{
    vantrel_log_block_sigpipe();
    on_delivery_thread = true;
    // The log's lines for the host go out here too, in turn with the rest.
    vantrel_log_courier(wake_for_log);
    delivery_queue &d = q();
    vantrel_guard lock(wcid_delivery_lock);
    for (;;) {
        d.cv.wait(lock.std(), [&d]() REQUIRES(wcid_delivery_lock) {
            return !d.queue.empty() || d.ending || vantrel_log_waiting();
        });
        if (vantrel_log_waiting()) {
            lock.unlock();
            vantrel_log_deliver();
            lock.lock();
            continue;
        }
        if (d.queue.empty())
            break; // ending, and everything delivered
        delivery next = std::move(d.queue.front());
        d.queue.pop_front();
        d.bytes -= next.bytes.size();
        if (d.full && d.bytes <= WCID_DELIVER_LOW)
            d.full = false;
        const wcid_link_cb link_cb = d.link_cb;
        void *const link_user = d.link_user;
        d.in_link_cb = next.kind == DELIVER_LINK && link_cb;
        lock.unlock();
        deliver_one(next, link_cb, link_user);
        lock.lock();
        if (d.in_link_cb) {
            d.in_link_cb = false;
            d.cv.notify_all();
        }
    }
    lock.unlock();
    vantrel_log_courier(nullptr);
}
void push(delivery_kind kind, uint8_t type, const uint8_t *data, int32_t length, int32_t state = 0,
          int32_t reason = 0)
{
    delivery_queue &d = q();
    try {
        delivery item{kind, type, std::vector<uint8_t>(data, data + length), state, reason};
        vantrel_guard lock(wcid_delivery_lock);
        if (kind == DELIVER_LINK && !d.link_cb)
            return;
        d.bytes += item.bytes.size();
        if (d.bytes >= WCID_DELIVER_HIGH)
            d.full = true;
        d.queue.push_back(std::move(item));
    } catch (const std::bad_alloc &) {
        vantrel_log("wcid out of memory: %s dropped\n",
                    kind == DELIVER_FRAME ? "frame" : "debug packet");
        return;
    }
    d.cv.notify_one();
}

} // namespace

bool wcid_deliver_start()
{
    delivery_queue &d = q();
    {
        vantrel_guard lock(wcid_delivery_lock);
        d.ending = false;
    }
    try {
        d.thread = std::thread(delivery_thread);
    } catch (const std::system_error &) {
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
    }
    d.cv.notify_all();
    if (d.thread.joinable())
        d.thread.join();
    vantrel_guard lock(wcid_delivery_lock);
    d.full = false;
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

bool wcid_deliver_full()
{
    delivery_queue &d = q();
    vantrel_guard lock(wcid_delivery_lock);
    return d.full;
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
        d.cv.wait(lock.std(), [&d]() REQUIRES(wcid_delivery_lock) { return !d.in_link_cb; });
    return 0;
}

void wcid_deliver_forked_child()
{
    // The delivery thread is the parent's: no callback of it runs here.
    if (!on_delivery_thread)
        q().in_link_cb = false;
}
