// The fake bus, the manager's stand-ins and the steady clock the library reads.
#include "fake_usb.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "log/log.h"
#include "wcid/wcid.h"

namespace
{

// What the fake keeps about a transfer sits just in front of it, as libusb
// keeps its own private part.
struct transfer_head {
    uint64_t magic;
    transfer_head *prev, *next; // every allocated transfer, in one ring
    bool on_bus;
    bool cancelling; // cancelled while on the bus, completion not yet run
    bool held;       // its cancellation never completes
    int cancels;
    int clears_at_submit; // its endpoint's clear-halts when it was submitted
};
constexpr uint64_t head_magic = 0x6661'6b65'7573'6221;
// Rounded up so that the libusb_transfer behind the head is aligned for any type: with an
// alignment of 16, a head of 40 bytes would take (40 + 15) / 16 * 16 = 48.
constexpr size_t head_size = (sizeof(transfer_head) + alignof(std::max_align_t) - 1) /
                             alignof(std::max_align_t) * alignof(std::max_align_t);

// Transfers on the bus of one endpoint, oldest first; taking the oldest moves nothing.
struct flight_queue {
    std::vector<libusb_transfer *> items;
    // Index of the oldest transfer still in flight; the entries before it are already taken, so
    // walk the queue through begin() and size(), not through items.
    size_t head = 0;
    bool empty() const { return head == items.size(); }
    size_t size() const { return items.size() - head; }
    libusb_transfer *front() const { return items[head]; }
    auto begin() { return items.begin() + static_cast<std::ptrdiff_t>(head); }
    auto end() { return items.end(); }
    void push_back(libusb_transfer *t) { items.push_back(t); }
    void pop_front()
    {
        // The queue must not be empty. The erase waits until more than half the entries are taken,
        // so it moves fewer than were popped since the last one. With 100 items the 65th pop makes
        // head 65, and 130 > 100 drops those 65 and leaves 35.
        if (++head * 2 > items.size() && head > 64) { // the taken ones: drop them now and then
            items.erase(items.begin(), begin());
            head = 0;
        }
    }
    // Removes the transfers from `from` to the end.
    void erase_from(std::vector<libusb_transfer *>::iterator from) { items.erase(from, end()); }
};

struct endpoint_state {
    flight_queue flight;
    bool halted = false;
    int clear_halts = 0;
    int submissions_while_halted = 0;
};

struct fake_bus {
    transfer_head allocated{0, &allocated, &allocated, false, false, false, 0, 0};
    int allocated_count = 0;
    endpoint_state endpoints[32]; // by endpoint number, IN ones from 16 up
    int refuse_rc = 0;
    // Submissions still to refuse: counts down to 0 when positive, and refuses without end when
    // negative.
    int refuse_count = 0;
    std::function<void(int)> pass_hook;
    int passes = 0;
    int cancel_calls = 0;
    bool in_events = false; // a completion handler may be running
    int32_t link_state = WCID_PID_RUN1;
    bool host_lags = false;
    wcid_frame_cb frame_cb = nullptr;
    wcid_debug_cb debug_cb = nullptr;
    std::vector<std::string> log;
    std::vector<std::string> faults;
};

fake_bus bus;
unsigned char handle_object;
// The one connection of the fake bus; made anew by reset() and new_connection().
std::shared_ptr<wcid_connection> the_connection = std::make_shared<wcid_connection>();

// The steady clock: the real one's reading at first use, moved only on purpose.
int64_t &clock_ns()
{
    // Read with clock_gettime because steady_clock::now() is defined below in terms of this
    // function; using it here would recurse into this initialiser.
    static int64_t ns = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000LL * 1000 * 1000 + ts.tv_nsec;
    }();
    return ns;
}

void fault(const char *what, const libusb_transfer *t)
{
    char line[160];
    // A null transfer is allowed, for misuses that concern no transfer, and prints endpoint 0. The
    // fault is only recorded: the caller decides whether to go on or return an error.
    std::snprintf(line, sizeof line, "%s (transfer %p, endpoint 0x%02x)", what,
                  static_cast<const void *>(t), t ? t->endpoint : 0);
    bus.faults.emplace_back(line);
}

endpoint_state &endpoint(unsigned char address)
{
    // Bit 7, the IN direction, moves down to bit 4 above the four-bit number: 0x02 gives 2 and
    // 0x81 gives 1 | 16 = 17. Any byte lands within the 32 entries.
    return bus.endpoints[(address & 0x0F) | ((address & 0x80) >> 3)];
}

// The fake's part of a transfer it allocated, else null.
transfer_head *head_of(const libusb_transfer *t)
{
    if (!t)
        return nullptr;
    auto *h = reinterpret_cast<transfer_head *>(
        reinterpret_cast<char *>(const_cast<libusb_transfer *>(t)) - head_size);
    return h->magic == head_magic ? h : nullptr;
}

libusb_transfer *transfer_of(transfer_head *h)
{
    return reinterpret_cast<libusb_transfer *>(reinterpret_cast<char *>(h) + head_size);
}

bool remove_from_flight(libusb_transfer *t)
{
    // Unlike take(), this can remove a transfer from the middle of the queue. The endpoint field
    // must be the same as at submission, since it picks the queue to search.
    transfer_head *h = head_of(t);
    if (!h || !h->on_bus)
        return false;
    h->on_bus = false;
    auto &flight = endpoint(t->endpoint).flight;
    auto it = std::find(flight.begin(), flight.end(), t);
    // Rotating keeps the others oldest first: removing A from A B C gives B C A, and then the last
    // entry is dropped.
    std::rotate(it, it + 1, flight.end());
    flight.erase_from(flight.end() - 1);
    return true;
}

// What libusb does once a transfer is off the bus: report it to its handler.
void run_handler(libusb_transfer *t, libusb_transfer_status status, int actual_length)
{
    if (transfer_head *h = head_of(t))
        h->cancelling = false;
    t->status = status;
    t->actual_length = actual_length;
    // A handler may complete another transfer and so come back here; restoring the earlier value
    // keeps the flag set until the outermost handler returns. Nothing touches t after the
    // callback, which may have freed it.
    const bool nested = bus.in_events;
    bus.in_events = true;
    t->callback(t);
    bus.in_events = nested;
}

// Unlinks from the ring only. A transfer still on the bus must leave its flight queue first, as
// libusb_free_transfer sees to, or the queue would keep a dangling pointer; reset() can skip that
// because it rebuilds the queues.
void free_transfer(transfer_head *h)
{
    h->prev->next = h->next;
    h->next->prev = h->prev;
    h->magic = 0;
    bus.allocated_count--;
    std::free(h);
}

} // namespace

// The library reads time only through steady_clock::now(); this definition
// takes the place of the standard library's for the whole test program.
std::chrono::steady_clock::time_point std::chrono::steady_clock::now() noexcept
{
    return time_point(std::chrono::nanoseconds(clock_ns()));
}

namespace fakeusb
{

void reset()
{
    while (bus.allocated.next != &bus.allocated)
        free_transfer(bus.allocated.next);
    bus.~fake_bus(); // the ring's sentinel points at itself: build it in place
    new (&bus) fake_bus{};
    the_connection = std::make_shared<wcid_connection>();
    the_connection->handle = handle();
}

void new_connection()
{
    the_connection = std::make_shared<wcid_connection>();
    connection();
}

wcid_connection &connection()
{
    the_connection->handle = handle();
    the_connection->pid = static_cast<uint16_t>(bus.link_state > 0 ? bus.link_state : 0);
    return *the_connection;
}

libusb_device_handle *handle()
{
    // Only the address matters: the fake compares it and does not look behind it.
    return reinterpret_cast<libusb_device_handle *>(&handle_object);
}

void set_link_state(int32_t state)
{
    bus.link_state = state;
    connection().pid = static_cast<uint16_t>(state > 0 ? state : 0);
}

void set_host_lags(bool lags)
{
    bus.host_lags = lags;
}

void set_callbacks(wcid_frame_cb frame, wcid_debug_cb debug)
{
    bus.frame_cb = frame;
    bus.debug_cb = debug;
}

int in_flight(unsigned char address)
{
    return static_cast<int>(endpoint(address).flight.size());
}

bool is_in_flight(const libusb_transfer *t)
{
    const transfer_head *h = head_of(t);
    return h && h->on_bus;
}

libusb_transfer *oldest(unsigned char address)
{
    auto &flight = endpoint(address).flight;
    return flight.empty() ? nullptr : flight.front();
}

libusb_transfer *take(unsigned char address)
{
    libusb_transfer *t = oldest(address);
    if (t) {
        // Off the queue and off the bus before any handler runs, so that the handler can submit
        // the same transfer again without a busy error. A cancellation from here on finds nothing.
        endpoint(address).flight.pop_front();
        head_of(t)->on_bus = false;
    }
    return t;
}

bool complete(unsigned char address, libusb_transfer_status status, const uint8_t *bytes, int count,
              int actual_length)
{
    libusb_transfer *t = take(address);
    if (!t)
        return false;
    if (bytes && count > 0)
        std::memcpy(t->buffer, bytes, std::min(count, t->length));
    // A stall of a transfer submitted before the last clear-halt is the halt
    // that clear ended (the kernel fails every transfer queued behind a halt).
    if (status == LIBUSB_TRANSFER_STALL &&
        head_of(t)->clears_at_submit == endpoint(address).clear_halts)
        endpoint(address).halted = true;
    run_handler(t, status, actual_length);
    return true;
}

bool complete(unsigned char address, libusb_transfer_status status,
              const std::vector<uint8_t> &bytes)
{
    const int n = static_cast<int>(bytes.size());
    return complete(address, status, bytes.data(), n, n);
}

void refuse_submissions(int rc, int count)
{
    bus.refuse_rc = rc;
    bus.refuse_count = count;
}

void hold(libusb_transfer *t)
{
    // Lasts until the transfer is freed: neither a completion nor a new submission resets it. The
    // cancellation itself is still accepted and counted, and complete() can still finish the
    // transfer.
    if (transfer_head *h = head_of(t))
        h->held = true;
}

void on_event_pass(std::function<void(int)> hook)
{
    bus.pass_hook = std::move(hook);
}

bool halted(unsigned char address)
{
    return endpoint(address).halted;
}

int allocated()
{
    return bus.allocated_count;
}

int clear_halts(unsigned char address)
{
    return endpoint(address).clear_halts;
}

int cancels_of(const libusb_transfer *t)
{
    const transfer_head *h = head_of(t);
    return h ? h->cancels : 0;
}

int cancel_calls()
{
    return bus.cancel_calls;
}

int submissions_while_halted(unsigned char address)
{
    return endpoint(address).submissions_while_halted;
}

int64_t now_ms()
{
    return clock_ns() / (1000 * 1000);
}

void advance_ms(int64_t ms)
{
    // Only time moves: no event pass runs and no handler is called.
    clock_ns() += ms * 1000 * 1000;
}

const std::vector<std::string> &log()
{
    return bus.log;
}

bool logged(const std::string &text)
{
    return std::any_of(bus.log.begin(), bus.log.end(),
                       [&](const std::string &line) { return line.find(text) != line.npos; });
}

const std::vector<std::string> &faults()
{
    return bus.faults;
}

} // namespace fakeusb

// --- libusb ---

// The capture's records ask where the device is and wrap the synchronous
// transfers: a device nowhere, and no synchronous transfer on this bus.
libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *)
{
    return nullptr;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *)
{
    return 0;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *)
{
    return 0;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *, unsigned char, unsigned char *, int,
                                     int *, unsigned int)
{
    fault("libusb_bulk_transfer: no synchronous transfer on this bus", nullptr);
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets)
{
    const size_t size = head_size + sizeof(libusb_transfer) +
                        static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    // The zeroed block gives clear flags, a zero cancel count and an empty transfer. The size
    // includes the packet descriptors, which libusb keeps in an array at the end of the transfer.
    auto *h = static_cast<transfer_head *>(std::calloc(1, size));
    if (!h)
        return nullptr;
    h->magic = head_magic;
    // Linked in just before the sentinel, at the tail, so the ring stays in order of allocation.
    h->prev = bus.allocated.prev;
    h->next = &bus.allocated;
    h->prev->next = h;
    bus.allocated.prev = h;
    bus.allocated_count++;
    return transfer_of(h);
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer *t)
{
    if (!t)
        return;
    transfer_head *h = head_of(t);
    if (!h) {
        fault("free of a transfer not allocated", t);
        return;
    }
    if (remove_from_flight(t))
        fault("free of a transfer on the bus", t);
    free_transfer(h);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer *t)
{
    transfer_head *h = head_of(t);
    if (!h) {
        fault("submission of a transfer not allocated", t);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (h->on_bus) {
        fault("submission of a transfer already on the bus", t);
        return LIBUSB_ERROR_BUSY;
    }
    if (t->dev_handle != fakeusb::handle() || !t->buffer || t->length <= 0 || !t->callback)
        fault("submission of a transfer not filled in", t);
    if (bus.refuse_count != 0) {
        if (bus.refuse_count > 0)
            bus.refuse_count--;
        return bus.refuse_rc;
    }
    endpoint_state &ep = endpoint(t->endpoint);
    if (ep.halted)
        ep.submissions_while_halted++;
    h->on_bus = true;
    h->cancelling = false;
    h->clears_at_submit = ep.clear_halts;
    ep.flight.push_back(t);
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer *t)
{
    bus.cancel_calls++;
    transfer_head *h = head_of(t);
    if (!h) {
        fault("cancellation of a transfer not allocated", t);
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // A second cancellation before the completion has run is turned away, so cancels rises once
    // per flight, while cancel_calls has already counted the call.
    if (!h->on_bus || h->cancelling)
        return LIBUSB_ERROR_NOT_FOUND;
    h->cancelling = true;
    h->cancels++;
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *, timeval *tv, int *)
{
    // The hook runs first, so a transfer it cancels completes in this same pass.
    bus.passes++;
    if (bus.pass_hook)
        bus.pass_hook(bus.passes);
    // Every cancelled transfer leaves the bus, then their handlers run.
    std::vector<libusb_transfer *> done;
    for (endpoint_state &ep : bus.endpoints) {
        // Moves the cancelled transfers that are not held to the back, keeping both groups in
        // order. They are collected from all endpoints before the first handler runs, because
        // handlers may submit again and change these queues; what a handler cancels waits for the
        // next pass.
        auto reaped = std::stable_partition(ep.flight.begin(), ep.flight.end(), [](auto *t) {
            const transfer_head *h = head_of(t);
            return !h->cancelling || h->held;
        });
        for (auto it = reaped; it != ep.flight.end(); ++it)
            head_of(*it)->on_bus = false;
        done.insert(done.end(), reaped, ep.flight.end());
        ep.flight.erase_from(reaped);
    }
    for (libusb_transfer *t : done)
        run_handler(t, LIBUSB_TRANSFER_CANCELLED, 0);
    // A held cancellation does not count as reported, so time still advances and a wait bounded by
    // the clock can end. A timeout of 0 s and 100000 us adds 100,000,000 ns.
    if (done.empty() && tv) // nothing to report: the pass waits out its timeout
        clock_ns() += (tv->tv_sec * 1000LL * 1000 + tv->tv_usec) * 1000;
    return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *h, unsigned char address)
{
    // Both misuses are recorded only; the halt is cleared and counted all the same.
    if (h != fakeusb::handle())
        fault("clear-halt on another handle", nullptr);
    if (bus.in_events)
        fault("clear-halt inside event handling", nullptr);
    endpoint_state &ep = ::endpoint(address);
    ep.clear_halts++;
    ep.halted = false;
    return 0;
}

const char *LIBUSB_CALL libusb_strerror(int errcode)
{
    switch (errcode) {
    case LIBUSB_ERROR_IO:
        return "Input/Output Error";
    case LIBUSB_ERROR_NO_DEVICE:
        return "No such device";
    case LIBUSB_ERROR_BUSY:
        return "Resource busy";
    case LIBUSB_ERROR_NO_MEM:
        return "Insufficient memory";
    case LIBUSB_ERROR_PIPE:
        return "Pipe error";
    default:
        return "Other error";
    }
}

// --- the manager ---

wcid_link wcid_link_now()
{
    wcid_link s;
    // Zero and negative states both mean no connection and give product ID 0. The session number
    // stays 1 across changes of state.
    s.phase = bus.link_state > 0 ? WCID_OPEN : WCID_WAITING;
    s.pid = bus.link_state > 0 ? static_cast<uint16_t>(bus.link_state) : 0;
    s.usb = true;
    s.session = 1;
    return s;
}

std::shared_ptr<wcid_connection> wcid_connection_now()
{
    fakeusb::connection();
    return the_connection;
}

wcid_link wcid_link_wait(bool (*)(const wcid_link &), std::chrono::milliseconds)
{
    return wcid_link_now(); // single-threaded: nothing changes meanwhile
}

// Deliveries run the callbacks at once, on the test's thread.
void wcid_deliver_frame(uint8_t type, const uint8_t *payload, int32_t length)
{
    // Without a callback the frame is dropped. The payload is handed on without a copy, so the
    // callback sees the caller's own bytes.
    if (bus.frame_cb)
        bus.frame_cb(type, const_cast<uint8_t *>(payload), length);
}

void wcid_deliver_debug(const uint8_t *bytes, int32_t length)
{
    if (bus.debug_cb)
        bus.debug_cb(const_cast<uint8_t *>(bytes), length);
}

bool wcid_deliver_full()
{
    return bus.host_lags;
}

void wcid_handle_events(timeval *tv)
{
    libusb_handle_events_timeout_completed(nullptr, tv, nullptr);
}

void vantrel_hold() {}
void vantrel_release() {}

void vantrel_log(const char *format, ...)
{
    // Longer lines are cut to 255 characters, so logged() cannot find text beyond that.
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    bus.log.emplace_back(line);
}

// The boot-mode writer's way out; nothing here writes to the reader.
int32_t wcid_update_write(const uint8_t *, uint16_t, uint8_t, uint32_t)
{
    // A call shows up in faults() as well as failing, so a test notices it even if the caller
    // ignores the result.
    fault("wcid_update_write: no writer on this bus", nullptr);
    return -1;
}
