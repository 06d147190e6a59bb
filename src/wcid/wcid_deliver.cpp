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

#include "log/log.h"
#include "wcid.h"

namespace
{

struct delivery {
    bool frame; // else a debug packet
    uint8_t type;
    std::vector<uint8_t> bytes;
};

// Never destroyed, like the link's state: see wcid_state.cpp.
struct delivery_queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<delivery> queue;
    size_t bytes = 0;    // payload bytes in the queue
    bool full = false;   // between the high mark and the low mark
    bool ending = false; // the stop asked the thread to end once the queue is empty
    std::thread thread;  // touched by start and stop only
};

delivery_queue &q()
{
    static delivery_queue *d = new delivery_queue;
    return *d;
}

thread_local bool on_delivery_thread = false;

void deliver_one(delivery &d)
{
    if (d.frame) {
        if (wcid_frame_cb cb = wcid_frame_callback())
            cb(d.type, d.bytes.data(), static_cast<int32_t>(d.bytes.size()));
    } else if (wcid_debug_cb cb = wcid_debug_callback()) {
        cb(d.bytes.data(), static_cast<int32_t>(d.bytes.size()));
    }
}

void delivery_thread()
{
    vantrel_log_block_sigpipe();
    on_delivery_thread = true;
    delivery_queue &d = q();
    std::unique_lock<std::mutex> lock(d.mutex);
    for (;;) {
        d.cv.wait(lock, [&d] { return !d.queue.empty() || d.ending; });
        if (d.queue.empty())
            break; // ending, and everything delivered
        delivery next = std::move(d.queue.front());
        d.queue.pop_front();
        d.bytes -= next.bytes.size();
        if (d.full && d.bytes <= WCID_DELIVER_LOW)
            d.full = false;
        lock.unlock();
        deliver_one(next);
        lock.lock();
    }
}

void push(bool frame, uint8_t type, const uint8_t *data, int32_t length)
{
    delivery_queue &d = q();
    try {
        delivery item{frame, type, std::vector<uint8_t>(data, data + length)};
        std::lock_guard<std::mutex> lock(d.mutex);
        d.bytes += item.bytes.size();
        if (d.bytes >= WCID_DELIVER_HIGH)
            d.full = true;
        d.queue.push_back(std::move(item));
    } catch (const std::bad_alloc &) {
        vantrel_log("wcid out of memory: %s dropped\n", frame ? "frame" : "debug packet");
        return;
    }
    d.cv.notify_one();
}

} // namespace

bool wcid_deliver_start()
{
    delivery_queue &d = q();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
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
        std::lock_guard<std::mutex> lock(d.mutex);
        d.ending = true;
    }
    d.cv.notify_all();
    if (d.thread.joinable())
        d.thread.join();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.full = false;
}

void wcid_deliver_frame(uint8_t type, const uint8_t *payload, int32_t length)
{
    push(true, type, payload, length);
}

void wcid_deliver_debug(const uint8_t *bytes, int32_t length)
{
    push(false, 0, bytes, length);
}

bool wcid_deliver_full()
{
    delivery_queue &d = q();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.full;
}

bool wcid_on_delivery_thread()
{
    return on_delivery_thread;
}

void wcid_deliver_fork_lock()
{
    q().mutex.lock();
}

void wcid_deliver_fork_unlock()
{
    q().mutex.unlock();
}
