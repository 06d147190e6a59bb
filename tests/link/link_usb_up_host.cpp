// wcid_manage_thread_init() returns only once the manager has its libusb
// context and its hotplug registration, or has failed to make the context.
//
// This program stands in front of libusb for two calls (the library resolves
// them to the program's own definitions, which call libusb's): the context
// and the registration each come late, and the program checks that each was
// finished when the init returned.
//   link_usb_up_host slow   the registration takes 300 ms
//   link_usb_up_host fail   the first libusb_init fails after 300 ms; the
//                           manager tries again and then gets its context
// Exits 0 when the init waited for what it should have.
#include <dlfcn.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

template <class Fn> Fn libusb_own(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int fail(const char *what)
{
    std::fprintf(stderr, "usb-up host: %s\n", what);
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

int main(int argc, char **argv)
{
    const bool slow = argc > 1 && std::strcmp(argv[1], "slow") == 0;
    const bool failing = argc > 1 && std::strcmp(argv[1], "fail") == 0;
    if (!slow && !failing)
        return fail("usage: link_usb_up_host slow|fail");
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
