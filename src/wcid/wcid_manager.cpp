// Connection manager and link state.
//
// One manager thread at a time runs one connection cycle: open the libusb
// default context, poll every 500 ms until the reader can be opened (boot
// identity first) and its interface 0 claimed, start the receive transfers,
// then alternate a presence check with one pass of event handling until the
// reader is gone; close everything and hand over to a fresh thread for the
// next cycle.  The chain only ends through wcid_manage_thread_stop().
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "wcid.h"
#include "ymodem/ymodem.h"

namespace
{

constexpr uint16_t wcid_pids[] = {WCID_PID_BOOT, WCID_PID_RUN1, WCID_PID_RUN2};
constexpr auto wcid_open_poll = std::chrono::milliseconds(500);

// -1 while no reader is open, else the product ID it was opened under.
std::atomic<int32_t> link_state{-1};

// Written by the manager thread under the write lock; read by the writers
// under the write lock and by the receive path on the manager thread.
libusb_device_handle *dev_handle = nullptr;
// Where the open reader sits on the bus, so that the presence check follows
// that very device even when another one with the same identity stays.
uint8_t dev_bus = 0;
uint8_t dev_address = 0;

std::atomic<wcid_frame_cb> frame_cb{nullptr};
std::atomic<wcid_debug_cb> debug_cb{nullptr};

// The chain of manager threads and what starts and stops it.  Allocated once
// and never destroyed: at process exit, and in a forked child, nothing may
// wait in the destructor of a thread, mutex or condition variable that a
// thread of the (parent) process was using.
struct manager_chain {
    std::mutex mutex;
    std::condition_variable cv;
    // The newest manager thread; each new thread joins its predecessor
    // first, so ended threads never pile up.
    std::thread manager;
    // The thread a newly started manager joins first: the one it replaces.
    std::thread predecessor;
    bool running = false;
    // Manager threads started and not yet at their end.
    int live = 0;
    // Serialises the host's starts and stops against each other.
    std::mutex lifecycle;
};

manager_chain &chain()
{
    static manager_chain *c = new manager_chain;
    return *c;
}

std::atomic<bool> stop_requested{false};
// Set in a child process forked while the manager ran: the manager, its
// libusb context and the reader belong to the parent, so the child gets
// nothing from the library and waits for nothing in it.
std::atomic<bool> forked_child{false};
thread_local bool on_manager_thread = false;
// Set on a manager thread for its own call of wcid_manage_thread_init at the
// end of its cycle (a host callback on that thread may call it too).
thread_local bool cycle_ending = false;
// Set when a cycle closed the reader because an endpoint kept failing: the
// next cycle waits one poll before it opens the reader again.
bool reopen_after_failure = false;

// Guards the existence of the default context, so that a stop can wake the
// event handling of a context that exists, and only then.
std::mutex context_mutex;
bool context_alive = false;

// Sleeps for `d` unless a stop is requested first; returns true on stop.
bool sleep_unless_stopped(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(chain().mutex);
    return chain().cv.wait_for(lock, d, [] { return stop_requested.load(); });
}

int LIBUSB_CALL reader_arrived(libusb_context *, libusb_device *, libusb_hotplug_event,
                               void *arrived)
{
    static_cast<std::atomic<int> *>(arrived)->store(1);
    return 0; // stay registered
}

// One open poll's wait, handling events so that an arrival ends it early.
// Returns true on stop.
bool wait_for_arrival(std::atomic<int> &arrived)
{
    const auto end = std::chrono::steady_clock::now() + wcid_open_poll;
    while (!stop_requested && !arrived) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // The field types differ between systems (long on Windows).
        timeval tv{static_cast<decltype(timeval::tv_sec)>(left.count() / 1000000),
                   static_cast<decltype(timeval::tv_usec)>(left.count() % 1000000)};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
    arrived = 0;
    return stop_requested;
}

// Unused where threads know no fork (pthread_atfork is then a no-op macro).
[[maybe_unused]] void fork_child()
{
    if (chain().running)
        forked_child = true;
}

void manage_cycle();

void wcid_manage_thread()
{
    on_manager_thread = true;
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(chain().mutex);
        previous = std::move(chain().predecessor);
    }
    if (previous.joinable())
        previous.join();
    if (!stop_requested)
        manage_cycle();
    std::lock_guard<std::mutex> lock(chain().mutex);
    chain().live--;
    chain().cv.notify_all();
}

void manage_cycle()
{
    if (reopen_after_failure) {
        reopen_after_failure = false;
        if (sleep_unless_stopped(wcid_open_poll))
            return;
    }
    wcid_usb_init();
    // Where libusb reports arrivals, a reader that is plugged in wakes the
    // open poll at once; the 500 ms poll stays as the fallback.
    std::atomic<int> arrived{0};
    libusb_hotplug_callback_handle hotplug = 0;
    const bool has_hotplug = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
                             libusb_hotplug_register_callback(
                                 nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                 LIBUSB_HOTPLUG_NO_FLAGS, WCID_VID, LIBUSB_HOTPLUG_MATCH_ANY,
                                 LIBUSB_HOTPLUG_MATCH_ANY, reader_arrived, &arrived, &hotplug) == 0;
    bool opened = false;
    while (!stop_requested) {
        if (wcid_device_open() == 0) {
            opened = true;
            break;
        }
        if (has_hotplug ? wait_for_arrival(arrived) : sleep_unless_stopped(wcid_open_poll))
            break;
    }
    if (has_hotplug)
        libusb_hotplug_deregister_callback(nullptr, hotplug);
    if (opened) {
        wcid_log("wcid_device_connect\n");
        wcid_rx_reset();
        wcid_rx_start_data();
        wcid_rx_start_debug();
        while (!stop_requested && wcid_device_check() == 0) {
            // Halts cleared and failed transfers put back between passes of
            // event handling; a pass waits no longer than the next retry.
            int wait_ms = wcid_rx_service(dev_handle);
            if (wait_ms < 0) {
                reopen_after_failure = true;
                break;
            }
            timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
            libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
        }
        wcid_device_close();
    }
    wcid_usb_exit();
    if (opened)
        wcid_log("wcid_device_close\n");
    if (!stop_requested) {
        cycle_ending = true;
        wcid_manage_thread_init(nullptr, nullptr);
    }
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

} // namespace

void wcid_log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void wcid_usb_init()
{
    std::lock_guard<std::mutex> lock(context_mutex);
    libusb_init(nullptr);
    context_alive = true;
}

void wcid_usb_exit()
{
    std::lock_guard<std::mutex> lock(context_mutex);
    libusb_exit(nullptr);
    context_alive = false;
}

int32_t wcid_device_open()
{
    libusb_device_handle *handle = nullptr;
    uint16_t pid = 0;
    for (uint16_t candidate : wcid_pids) {
        handle = libusb_open_device_with_vid_pid(nullptr, WCID_VID, candidate);
        if (handle) {
            pid = candidate;
            break;
        }
    }
    if (!handle)
        return -1;

    int rc = libusb_claim_interface(handle, WCID_INTERFACE);
    if (rc != 0) {
        libusb_close(handle);
        return rc;
    }
    libusb_device *dev = libusb_get_device(handle);
    wcid_write_lock();
    dev_handle = handle;
    dev_bus = libusb_get_bus_number(dev);
    dev_address = libusb_get_device_address(dev);
    wcid_write_unlock();
    link_state = pid;
    return 0;
}

int32_t wcid_device_check()
{
    libusb_device **devs = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &devs);
    if (n < 0)
        return -1; // a list that can't be had counts as absent
    const int32_t pid = link_state;
    int32_t present = -1;
    for (ssize_t i = 0; i < n && devs[i]; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devs[i], &desc) != 0)
            continue;
        if (desc.idVendor == WCID_VID && desc.idProduct == pid &&
            libusb_get_bus_number(devs[i]) == dev_bus &&
            libusb_get_device_address(devs[i]) == dev_address) {
            present = 0;
            break;
        }
    }
    libusb_free_device_list(devs, 1);
    return present;
}

void wcid_device_close()
{
    // Readers see -1 as soon as closing begins.
    link_state = -1;
    // No transfer may outlive its handle: drain the receive rings first.
    wcid_rx_stop();
    wcid_write_lock();
    libusb_device_handle *handle = dev_handle;
    dev_handle = nullptr;
    if (handle) {
        libusb_release_interface(handle, WCID_INTERFACE);
        libusb_close(handle);
    }
    wcid_write_unlock();
}

libusb_device_handle *wcid_handle()
{
    return dev_handle;
}

wcid_frame_cb wcid_frame_callback()
{
    return frame_cb.load(std::memory_order_acquire);
}

wcid_debug_cb wcid_debug_callback()
{
    return debug_cb.load(std::memory_order_acquire);
}

namespace
{
// Starts the next manager thread; the caller holds the chain's mutex.
bool start_manager()
{
    manager_chain &c = chain();
    c.predecessor = std::move(c.manager); // the new thread joins it
    try {
        c.manager = std::thread(wcid_manage_thread);
    } catch (const std::system_error &) {
        // No thread: keep the old one where a later start or the stop finds it.
        c.manager = std::move(c.predecessor);
        c.running = false;
        return false;
    }
    c.live++;
    c.running = true;
    return true;
}
} // namespace

bool wcid_forked_child()
{
    return forked_child;
}

extern "C" {

VANTREL_API int32_t wcid_manage_thread_init(wcid_frame_cb frame, wcid_debug_cb debug)
{
    if (forked_child)
        return -1;
    ym_set_io(wcid_boot_write, wcid_boot_read);
    if (frame)
        frame_cb.store(frame, std::memory_order_release);
    if (debug)
        debug_cb.store(debug, std::memory_order_release);

    manager_chain &c = chain();
    if (cycle_ending) {
        // The end of a cycle: start the next one, unless a stop is under way.
        std::lock_guard<std::mutex> lock(c.mutex);
        if (stop_requested)
            return 0;
        return start_manager() ? 0 : -1;
    }
    if (wcid_in_host_callback() || on_manager_thread) {
        // A callback runs while the manager runs: only the callbacks change.
        // (Waiting for a stop here could wait for this very thread.)
        return 0;
    }
    static std::once_flag atfork_once;
    std::call_once(atfork_once, [] { pthread_atfork(nullptr, nullptr, fork_child); });
    // A stop under way on another thread finishes first; then this starts a
    // fresh manager.
    std::lock_guard<std::mutex> lifecycle(c.lifecycle);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.running)
        return 0; // one manager at a time; the callbacks are replaced
    pin_module();
    return start_manager() ? 0 : -1;
}

VANTREL_API int32_t wcid_manage_thread_stop(void)
{
    if (forked_child)
        return 0; // no manager runs in this process
    if (wcid_in_host_callback() || on_manager_thread)
        return -1;
    manager_chain &c = chain();
    // A second stop waits for the first and then finds nothing running.
    std::lock_guard<std::mutex> lifecycle(c.lifecycle);
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        if (!c.running)
            return 0;
        stop_requested = true;
        c.cv.notify_all();
        // Wake the event handling until every manager thread has ended.  One
        // wake-up is not enough: a writer that handles events at that moment
        // may take it, and the manager then waits out its whole pass.
        while (c.live > 0) {
            lock.unlock();
            {
                std::lock_guard<std::mutex> context(context_mutex);
                if (context_alive)
                    libusb_interrupt_event_handler(nullptr);
            }
            lock.lock();
            c.cv.wait_for(lock, std::chrono::milliseconds(20), [&c] { return c.live == 0; });
        }
    }
    // Every thread is at its end; the newest joined all before it.
    std::thread last;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        last = std::move(c.manager);
    }
    if (last.joinable())
        last.join();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.running = false;
    stop_requested = false;
    return 0;
}

VANTREL_API int32_t wcid_device_connect_state(void)
{
    if (forked_child)
        return -1;
    return link_state;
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
