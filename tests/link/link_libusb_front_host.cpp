// A host that stands in front of libusb for a few calls: the library resolves
// them to this program's own definitions, which call libusb's, late or not
// at all.
//   link_libusb_front_host slow    the hotplug registration takes 300 ms:
//                                  wcid_manage_thread_init() returns only
//                                  once it is made
//   link_libusb_front_host fail    the first libusb_init fails after 300 ms:
//                                  the init returns once it has failed, and
//                                  the manager tries again and gets its context
//   link_libusb_front_host events  40 passes of event handling in a row fail
//                                  while the reader is open: one line tells,
//                                  and the link goes on; a failed release
//                                  of the interface at the close is told
// Exits 0 when the library did what it should have.
#include <dlfcn.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "vantrel.h"

namespace
{

using namespace std::chrono_literals;

constexpr auto kLate = 300ms;

std::atomic<bool> slow_registration{false};
std::atomic<bool> fail_first_init{false};
std::atomic<int> inits_done{0};
std::atomic<int> inits_failed{0};
std::atomic<int> registrations_done{0};
// Passes of event handling still to fail.
std::atomic<int> events_to_fail{0};
std::atomic<int> events_failed{0};
std::atomic<int> events_lines{0};
std::atomic<bool> fail_release{false};
std::atomic<int> release_lines{0};

void count_lines(const char *line, void *)
{
    if (std::strstr(line, "error libusb_handle_events : "))
        events_lines++;
    if (std::strstr(line, "error libusb_release_interface : "))
        release_lines++;
}

template <class Fn> Fn libusb_own(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int fail(const char *what)
{
    std::fprintf(stderr, "libusb front host: %s\n", what);
    return 1;
}

} // namespace

extern "C" int libusb_init(libusb_context **ctx)
{
    static const auto real = libusb_own<int (*)(libusb_context **)>("libusb_init");
    if (fail_first_init.exchange(false)) {
        std::this_thread::sleep_for(kLate);
        inits_failed++;
        return LIBUSB_ERROR_NO_MEM;
    }
    const int rc = real ? real(ctx) : LIBUSB_ERROR_OTHER;
    inits_done++;
    return rc;
}

extern "C" int libusb_hotplug_register_callback(libusb_context *ctx, int events, int flags,
                                                int vendor_id, int product_id, int dev_class,
                                                libusb_hotplug_callback_fn cb_fn, void *user_data,
                                                libusb_hotplug_callback_handle *handle)
{
    using fn = int (*)(libusb_context *, int, int, int, int, int, libusb_hotplug_callback_fn,
                       void *, libusb_hotplug_callback_handle *);
    static const auto real = libusb_own<fn>("libusb_hotplug_register_callback");
    if (slow_registration.load())
        std::this_thread::sleep_for(kLate);
    const int rc =
        real ? real(ctx, events, flags, vendor_id, product_id, dev_class, cb_fn, user_data, handle)
             : LIBUSB_ERROR_OTHER;
    registrations_done++;
    return rc;
}

extern "C" int libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv,
                                                      int *completed)
{
    using fn = int (*)(libusb_context *, struct timeval *, int *);
    static const auto real = libusb_own<fn>("libusb_handle_events_timeout_completed");
    int left = events_to_fail.load();
    while (left > 0 && !events_to_fail.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
        events_failed++;
        return LIBUSB_ERROR_OTHER;
    }
    return real ? real(ctx, tv, completed) : LIBUSB_ERROR_OTHER;
}

extern "C" int libusb_release_interface(libusb_device_handle *handle, int interface_number)
{
    static const auto real =
        libusb_own<int (*)(libusb_device_handle *, int)>("libusb_release_interface");
    const int rc = real ? real(handle, interface_number) : LIBUSB_ERROR_OTHER;
    return fail_release.exchange(false) ? LIBUSB_ERROR_IO : rc;
}

namespace
{

bool wait_for(const std::function<bool()> &done)
{
    for (int i = 0; i < 1000 && !done(); i++)
        std::this_thread::sleep_for(10ms);
    return done();
}

// The reader open, then a run of failing passes: one line, and the reader
// still answers afterwards.
int events_fail()
{
    if (wcid_log_set(count_lines, nullptr) != 0 || wcid_manage_thread_init(nullptr, nullptr) != 0)
        return fail("init failed");
    int rc = 0;
    if (!wait_for([] { return wcid_device_connect_state() == 0x2331; }))
        rc = fail("no reader");
    events_to_fail = 40;
    if (rc == 0 && !wait_for([] { return events_failed.load() == 40; }))
        rc = fail("the passes were not made");
    // The line goes out on the delivery thread.
    if (rc == 0 && !wait_for([] { return events_lines.load() > 0; }))
        rc = fail("no line for the failing passes");
    std::this_thread::sleep_for(100ms);
    if (events_lines.load() != 1) {
        std::fprintf(stderr, "libusb front host: %d lines\n", events_lines.load());
        rc = fail("not one line for a run of failing passes");
    }
    if (wcid_device_connect_state() != 0x2331)
        rc = fail("the reader was lost");
    // The close lets the interface go, and says when that failed.
    fail_release = true;
    if (wcid_manage_thread_stop() != 0)
        rc = fail("stop failed");
    if (!wait_for([] { return release_lines.load() == 1; }))
        rc = fail("no line for the failed release");
    wcid_log_set(nullptr, nullptr);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "events") == 0)
        return events_fail();
    const bool slow = argc > 1 && std::strcmp(argv[1], "slow") == 0;
    const bool failing = argc > 1 && std::strcmp(argv[1], "fail") == 0;
    if (!slow && !failing)
        return fail("usage: link_libusb_front_host slow|fail|events");
    if (!libusb_own<void *>("libusb_init") ||
        !libusb_own<void *>("libusb_hotplug_register_callback"))
        return fail("libusb's own calls not found");
    slow_registration = slow;
    fail_first_init = failing;

    if (wcid_manage_thread_init(nullptr, nullptr) != 0)
        return fail("init failed");
    // What the init waited for, read at once.
    const int failed = inits_failed.load(), done = inits_done.load(),
              registered = registrations_done.load();
    int rc = 0;
    if (slow && (done != 1 || registered != 1))
        rc = fail("the init returned before the hotplug registration was made");
    if (failing && failed != 1)
        rc = fail("the init returned before the failed libusb_init came back");
    if (failing && done != 0)
        rc = fail("the manager tried again before 500 ms");
    // The library called these calls of the program at all: without that,
    // the counts above say nothing.
    if (failing) {
        for (int i = 0; i < 300 && registrations_done.load() == 0; i++)
            std::this_thread::sleep_for(10ms);
        if (inits_done.load() != 1 || registrations_done.load() != 1)
            rc = fail("the manager did not make its context after the failure");
    }
    if (wcid_manage_thread_stop() != 0)
        rc = fail("stop failed");
    return rc;
}
