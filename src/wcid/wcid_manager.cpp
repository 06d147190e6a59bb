// Connection manager.
//
// wcid_manage_thread_init() starts two threads: the manager, which runs the
// connection cycles, and the delivery thread (wcid_deliver.cpp), which runs
// the host's callbacks.  The manager opens the libusb default context and
// registers for hotplug events once, for its whole life, before the init
// returns.  Each cycle then polls every 500 ms (or at an arrival) until the
// reader can be opened (boot identity first) and its interface 0 claimed,
// starts the receive transfers, then handles events until the reader is
// gone; it closes the reader and the next cycle begins.  The cycles end only
// through wcid_manage_thread_stop().  Every step of the link's life is a
// transition of the link's state machine (wcid_state.h).
//
// Between passes of event handling the manager does only what the bus asks
// for: the presence check (a walk over libusb's device list) comes after a
// transfer found the reader gone, a hotplug "left" event, or at the latest
// every WCID_PRESENCE_MS; the clock is read only now and then for that.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "log/log.h"
#include "wcid.h"
#include "ymodem/ymodem.h"

namespace
{

// Lets the reader's interface go before its handle is closed.  A reader
// already gone has nothing to let go of.
void release(libusb_device_handle *handle)
{
    const int rc = libusb_release_interface(handle, WCID_INTERFACE);
    if (rc != 0 && rc != LIBUSB_ERROR_NO_DEVICE && rc != LIBUSB_ERROR_NOT_FOUND)
        vantrel_log("error libusb_release_interface : %s\n", libusb_strerror(rc));
}

constexpr auto wcid_open_poll = std::chrono::milliseconds(500);
// How often a stop wakes the event handling while it waits for the manager:
// a writer that handles events at the moment of a wake-up may take it.
constexpr auto wcid_stop_wake = std::chrono::milliseconds(20);
// The presence check's slow timer, and how many passes of event handling
// may go by between two looks at the clock for it.
constexpr int WCID_PRESENCE_MS = 1000;
constexpr unsigned WCID_PRESENCE_PASSES = 64;
// How long an init waits for the manager's libusb context at most.
constexpr auto wcid_usb_up_wait = std::chrono::seconds(10);

// The open connection.  Set and cleared by the manager thread with the
// write lock and the link lock held: a writer, which holds the write lock
// for its whole call, keeps it from changing; anyone else copies it under
// the link lock, for a moment.
std::shared_ptr<wcid_connection> open_connection GUARDED_BY(wcid_link_lock);

void publish(std::shared_ptr<wcid_connection> c)
{
    vantrel_guard write(wcid_write_lock);
    vantrel_guard link(wcid_link_lock);
    open_connection = std::move(c);
}

std::atomic<wcid_frame_cb> frame_cb{nullptr};
std::atomic<wcid_debug_cb> debug_cb{nullptr};

// The manager thread, touched only by an init (while STARTING) and by the
// stop that ends it (once ENDED).  Allocated once and never destroyed: at
// process exit, and in a forked child, no destructor may meet a thread
// object that is still joinable.
std::thread *const the_manager = new std::thread;

std::thread &manager_thread()
{
    return *the_manager;
}

bool is_stopping(const wcid_link &s)
{
    return s.stopping;
}

// Sleeps for `d` unless a stop begins first; returns true on stop.
bool sleep_unless_stopped(std::chrono::milliseconds d)
{
    return wcid_link_wait(is_stopping, d).stopping;
}

// Raised by libusb's hotplug callbacks: a reader of this vendor arrived, or
// one left (the presence check then looks at once).
std::atomic<int> arrived{0};
std::atomic<int> departed{0};

int LIBUSB_CALL reader_hotplug(libusb_context *, libusb_device *, libusb_hotplug_event event,
                               void *)
{
    (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? arrived : departed).store(1);
    return 0; // stay registered
}

// The manager's hotplug registration, for the life of its context.
bool has_hotplug = false;
libusb_hotplug_callback_handle hotplug = 0;

void hotplug_register()
{
    arrived = 0;
    departed = 0;
    has_hotplug = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
                  libusb_hotplug_register_callback(
                      nullptr,
                      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                        LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                      LIBUSB_HOTPLUG_NO_FLAGS, WCID_VID, LIBUSB_HOTPLUG_MATCH_ANY,
                      LIBUSB_HOTPLUG_MATCH_ANY, reader_hotplug, nullptr, &hotplug) == 0;
}

void hotplug_deregister()
{
    if (has_hotplug)
        libusb_hotplug_deregister_callback(nullptr, hotplug);
    has_hotplug = false;
}

// One open poll's wait, handling events so that an arrival ends it early.
// Returns true on stop.
bool wait_for_arrival()
{
    const auto end = std::chrono::steady_clock::now() + wcid_open_poll;
    while (!wcid_link_now().stopping && !arrived) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // The field types differ between systems (long on Windows).
        timeval tv{static_cast<decltype(timeval::tv_sec)>(left.count() / 1000000),
                   static_cast<decltype(timeval::tv_usec)>(left.count() % 1000000)};
        wcid_handle_events(&tv);
    }
    arrived = 0;
    return wcid_link_now().stopping;
}

// Opens libusb's default context and registers for hotplug events, retrying
// every 500 ms while it can't be opened (no file descriptor, no memory left):
// to the host that is like no reader.  Returns false on stop.
bool usb_up()
{
    bool logged = false;
    for (;;) {
        int rc = wcid_usb_init();
        if (rc == 0) {
            hotplug_register();
            if (wcid_link_change(WCID_EV_USB_UP))
                return true;
            hotplug_deregister();
            wcid_usb_exit(); // a stop began
            return false;
        }
        if (!logged) // once, not every 500 ms
            vantrel_log("error libusb_init : %s\n", libusb_strerror(rc));
        logged = true;
        wcid_link_change(WCID_EV_PROBLEM, WCID_ERR_IO);
        if (sleep_unless_stopped(wcid_open_poll))
            return false;
    }
}

void usb_down()
{
    wcid_link_change(WCID_EV_USB_DOWN);
    hotplug_deregister();
    wcid_usb_exit();
}

// Polls until a reader is open and claimed.  Returns false on stop.
bool open_reader()
{
    // Where libusb reports arrivals, a reader that is plugged in wakes the
    // open poll at once; the 500 ms poll stays as the fallback.
    while (!wcid_link_now().stopping) {
        if (wcid_device_open() == 0)
            return true;
        if (has_hotplug ? wait_for_arrival() : sleep_unless_stopped(wcid_open_poll))
            break;
    }
    return false;
}

// While a reader is open: whether the presence check is due.  It is after a
// transfer found the reader gone or a hotplug "left" event; otherwise every
// WCID_PRESENCE_MS, by a clock read only every WCID_PRESENCE_PASSES passes or
// after a pass that brought no event of the rings.
class presence_timer
{
  public:
    explicit presence_timer(const wcid_connection &c)
        : c_(c), next_(now() + std::chrono::milliseconds(WCID_PRESENCE_MS))
    {
    }
    bool due(bool quiet_pass)
    {
        if (departed.exchange(0) || wcid_rx_reader_lost(c_))
            return true;
        if (!quiet_pass && ++passes_ < WCID_PRESENCE_PASSES)
            return false;
        passes_ = 0;
        const auto t = now();
        if (t < next_)
            return false;
        next_ = t + std::chrono::milliseconds(WCID_PRESENCE_MS);
        return true;
    }

  private:
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    const wcid_connection &c_;
    std::chrono::steady_clock::time_point next_;
    unsigned passes_ = 0;
};

// One connection cycle.  Returns true when the next cycle should wait one
// poll before it opens the reader again (an endpoint kept failing).
bool manage_cycle()
{
    bool failing = false;
    bool unchosen = false;
    if (open_reader()) {
        vantrel_log("wcid_device_connect\n");
        wcid_deliver_link(wcid_link_now().pid, WCID_OK);
        // Only this thread changes the open connection: it stays this one.
        const std::shared_ptr<wcid_connection> c = wcid_connection_now();
        wcid_rx_start_data(*c);
        wcid_rx_start_debug(*c);
        // Checked on the first pass too: a choice may have come during the open.
        uint32_t choice = wcid_choice_generation() - 1;
        departed = 0;
        presence_timer presence(*c);
        bool quiet = false;
        bool short_pass = false;
        while (wcid_link_now().phase == WCID_OPEN &&
               (!presence.due(quiet) || wcid_device_check() == 0)) {
            // The host chose another reader: this one closes, the chosen one
            // opens in the next cycle.
            if (wcid_choice_generation() != choice) {
                choice = wcid_choice_generation();
                if (!wcid_open_still_chosen()) {
                    unchosen = true;
                    break;
                }
            }
            // Halts cleared and failed transfers put back between passes of
            // event handling; a pass waits no longer than the next retry.
            int wait_ms = wcid_rx_service(*c);
            if (wait_ms < 0) {
                failing = true;
                break;
            }
            // After a pass that brought items, a short one: what waits goes
            // out, and the end of a stream is seen, even when nothing more
            // comes.
            if (short_pass)
                wait_ms = std::min(wait_ms, WCID_DELIVER_SHORT_PASS_MS);
            wait_ms = std::min(wait_ms, WCID_PRESENCE_MS);
            timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
            const uint32_t events = wcid_rx_events(*c);
            wcid_handle_events(&tv);
            quiet = wcid_rx_events(*c) == events;
            short_pass = wcid_deliver_pass_end();
        }
        const bool stopping = wcid_link_now().stopping;
        wcid_device_close();
        vantrel_log("wcid_device_close\n");
        // After the drain: the connection's last frames come first.
        wcid_deliver_link(-1, failing                ? WCID_ERR_IO
                              : stopping || unchosen ? WCID_ERR_CANCELLED
                                                     : WCID_ERR_GONE);
    }
    return failing;
}

bool not_starting(const wcid_link &s);

void wcid_manage_thread()
{
    vantrel_log_block_sigpipe();
    wcid_link_wait(not_starting, std::chrono::hours(24));
    if (usb_up()) {
        bool pause = false;
        while (!wcid_link_now().stopping) {
            if (pause && sleep_unless_stopped(wcid_open_poll))
                break;
            pause = manage_cycle();
        }
        usb_down();
    }
    wcid_link_change(WCID_EV_END);
}

// The init's wait: the manager has its context, or could not make it.
bool usb_tried(const wcid_link &s)
{
    return s.usb || s.stopping || s.phase != WCID_WAITING || s.problem == WCID_ERR_IO;
}

// Set when Windows ends the process with the DLL loaded: by then the system
// has ended every other thread, the manager's included, wherever it was (in
// a wait, holding a lock).  Nothing may wait for them any more.
std::atomic<bool> process_ending{false};

// A host that exits (or unloads the library) without stopping the manager:
// stop it here, so that no thread is left running into torn-down statics.
// On Windows this runs when the DLL is detached, after the system ended the
// threads at process exit, and then does nothing.
struct manager_guard {
    ~manager_guard()
    {
        if (!process_ending)
            wcid_manage_thread_stop();
    }
} guard;

#if defined(_WIN32)
// Once a manager has started, the module stays loaded until the process
// ends: FreeLibrary with the manager running would otherwise stop it under
// the loader lock, which the ending manager thread needs, and unmap code a
// thread may still run.  A host stops the manager before it unloads.
void pin_module()
{
    static std::once_flag pinned;
    std::call_once(pinned, [] {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&process_ending), &self);
    });
}
#else
void pin_module() {}
#endif

bool is_stopped(const wcid_link &s)
{
    return s.phase == WCID_STOPPED || s.phase == WCID_FORKED;
}

bool not_starting(const wcid_link &s)
{
    return s.phase != WCID_STARTING;
}

bool manager_ended(const wcid_link &s)
{
    return s.phase == WCID_ENDED;
}

bool usb_alive(const wcid_link &s)
{
    return s.usb;
}

void wake_event_handling()
{
    libusb_interrupt_event_handler(nullptr);
}

constexpr auto wcid_forever = std::chrono::hours(24);

} // namespace

int wcid_usb_init()
{
    return libusb_init(nullptr);
}

void wcid_usb_exit()
{
    libusb_exit(nullptr);
}

int32_t wcid_device_open()
{
    // The connection is made before the reader is opened: a reader is never
    // open without one.  (The receive rings and the message buffer make it
    // large: it lives on the heap.)
    std::shared_ptr<wcid_connection> c;
    try {
        c = std::make_shared<wcid_connection>();
    } catch (const std::bad_alloc &) {
        wcid_link_change(WCID_EV_PROBLEM, WCID_ERR_NO_MEMORY);
        return -1;
    }
    const int32_t problem = wcid_open_reader(*c);
    if (problem != WCID_OK) {
        wcid_link_change(WCID_EV_PROBLEM, static_cast<uint32_t>(problem));
        return -1;
    }
    publish(c);
    if (!wcid_link_change(WCID_EV_OPENED, c->pid)) {
        // A stop began: the reader is not used.  A boot reply read that took
        // it meanwhile is let go like at a close: the stop's wake-up finds no
        // connection to wake once it is unpublished.
        publish(nullptr);
        release(c->handle);
        libusb_close(c->handle);
        wcid_boot_reply_closed(*c);
        return -1;
    }
    return 0;
}

int32_t wcid_device_check()
{
    libusb_device **devs = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &devs);
    if (n < 0)
        return -1; // a list that can't be had counts as absent
    const std::shared_ptr<wcid_connection> c = wcid_connection_now();
    if (!c) {
        libusb_free_device_list(devs, 1);
        return -1;
    }
    int32_t present = -1;
    for (ssize_t i = 0; i < n && devs[i]; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devs[i], &desc) != 0)
            continue;
        if (desc.idVendor == WCID_VID && desc.idProduct == c->pid &&
            libusb_get_bus_number(devs[i]) == c->bus &&
            libusb_get_device_address(devs[i]) == c->address) {
            present = 0;
            break;
        }
    }
    libusb_free_device_list(devs, 1);
    return present;
}

void wcid_device_close()
{
    // Readers see -1 as soon as closing begins, and writers that have not
    // taken the write lock yet give up.
    wcid_link_change(WCID_EV_CLOSE);
    // No transfer may outlive its handle: drain the receive rings first.
    // The identity stays set meanwhile, so their messages go where the
    // connection's went.
    std::shared_ptr<wcid_connection> c = wcid_connection_now();
    if (c && !wcid_rx_stop(*c)) {
        // Transfers that never came back still point into it: it is never
        // freed.  Only a broken bus leaves them.
        new std::shared_ptr<wcid_connection>(c);
    }
    wcid_deliver_flush(); // what the drain brought goes out
    {
        vantrel_guard lock(wcid_write_lock);
        {
            vantrel_guard link(wcid_link_lock);
            open_connection = nullptr;
        }
        if (c) {
            release(c->handle);
            libusb_close(c->handle);
        }
    }
    if (c)
        wcid_boot_reply_closed(*c);
    wcid_link_change(WCID_EV_CLOSED);
}

std::shared_ptr<wcid_connection> wcid_connection_now()
{
    vantrel_guard lock(wcid_link_lock);
    return open_connection;
}

wcid_connection *wcid_connection_locked()
{
    // Only a change needs the write lock too: with it held, the pointer
    // stays valid once the link lock is let go.
    vantrel_guard lock(wcid_link_lock);
    return open_connection.get();
}

void wcid_handle_events(timeval *tv)
{
    // The receive path runs in here: lines it logs wait until the pass is over.
    vantrel_hold_scope hold;
    const int rc = libusb_handle_events_timeout_completed(nullptr, tv, nullptr);
    // A failing pass is logged when it begins to fail, not on every pass.
    static std::atomic<int> last{0};
    const int was = last.exchange(rc == LIBUSB_ERROR_INTERRUPTED ? 0 : rc);
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED && rc != was)
        vantrel_log("error libusb_handle_events : %s\n", libusb_strerror(rc));
}

void wcid_manager_wake()
{
    wcid_link_locked(usb_alive, wake_event_handling);
}

wcid_frame_cb wcid_frame_callback()
{
    return frame_cb.load(std::memory_order_acquire);
}

wcid_debug_cb wcid_debug_callback()
{
    return debug_cb.load(std::memory_order_acquire);
}

extern "C" {

VANTREL_API int32_t wcid_manage_thread_init(wcid_frame_cb frame, wcid_debug_cb debug)
{
    if (wcid_link_now().phase == WCID_FORKED)
        return wcid_fail(WCID_ERR_FORKED);
    wcid_capture_from_env();
    if (frame)
        frame_cb.store(frame, std::memory_order_release);
    if (debug)
        debug_cb.store(debug, std::memory_order_release);
    // From a callback, while the manager runs, only the callbacks change:
    // waiting here for a stop could wait for this very thread.
    if (wcid_on_delivery_thread())
        return 0;
    for (;;) {
        if (wcid_link_change(WCID_EV_START))
            break;
        // A manager runs: one at a time, the callbacks are replaced.  A stop
        // under way finishes first, and then this starts a fresh manager.
        const wcid_link s = wcid_link_wait(
            [](const wcid_link &l) { return l.phase == WCID_STOPPED || !l.stopping; },
            wcid_forever);
        if (s.phase == WCID_FORKED)
            return wcid_fail(WCID_ERR_FORKED);
        if (s.phase != WCID_STOPPED && !s.stopping)
            return 0;
    }
    pin_module();
    if (!wcid_deliver_start()) {
        wcid_link_change(WCID_EV_START_FAILED);
        return wcid_fail(WCID_ERR_NO_MEMORY);
    }
    try {
        manager_thread() = std::thread(wcid_manage_thread);
    } catch (const std::system_error &) {
        wcid_deliver_stop();
        wcid_link_change(WCID_EV_START_FAILED);
        return wcid_fail(WCID_ERR_NO_MEMORY);
    }
    wcid_link_change(WCID_EV_STARTED);
    // Returns once the manager's context and hotplug registration exist (or
    // it failed to make them), so that a reader plugged in after this
    // returns meets a host that is already listening.
    wcid_link_wait(usb_tried, wcid_usb_up_wait);
    return 0;
}

VANTREL_API int32_t wcid_manage_thread_stop(void)
{
    if (wcid_on_delivery_thread())
        return wcid_fail(WCID_ERR_IN_CALLBACK); // it would wait for its own thread
    // An init still starting the threads finishes first.
    wcid_link_wait(not_starting, wcid_forever);
    if (!wcid_link_change(WCID_EV_STOP)) {
        // Not running, or another stop is under way: that one ends the
        // manager, and this returns once it has.
        wcid_link_wait(is_stopped, wcid_forever);
        return 0;
    }
    // The update and any wait for a boot reply end at once.
    wcid_boot_wake();
    // Wake the event handling until the manager has ended.  One wake-up is
    // not enough: a writer that handles events at that moment may take it.
    while (!manager_ended(wcid_link_now())) {
        wcid_link_locked(usb_alive, wake_event_handling);
        wcid_link_wait(manager_ended, wcid_stop_wake);
    }
    manager_thread().join();
    // What had arrived reaches the host before this returns.
    wcid_deliver_stop();
    wcid_link_change(WCID_EV_STOPPED);
    return 0;
}

VANTREL_API int32_t wcid_device_connect_state(void)
{
    return wcid_link_now().connect_state();
}

} // extern "C"

#if defined(_WIN32)
// A non-null reserved pointer at DLL_PROCESS_DETACH means the process is
// ending (ExitProcess, a return from main): the static destructors that run
// after this must not stop the manager.  A null one means FreeLibrary, which
// only unloads a module whose manager never started (see pin_module).
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        process_ending = true;
    return TRUE;
}
#endif
