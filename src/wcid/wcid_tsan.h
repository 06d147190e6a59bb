// What libusb guarantees about its transfers, told to ThreadSanitizer.
//
// A transfer passes from the thread that submits it to the thread whose
// event handling completes it, and libusb runs one completion at a time,
// whichever thread handles events (the manager, or a writer waiting in a
// synchronous transfer).  libusb's own locks make that so, but libusb is not
// built with ThreadSanitizer, which cannot see them: these marks state the
// same hand-overs where the library's code meets libusb.  They are empty in
// every other build.
#ifndef VANTREL_WCID_TSAN_H
#define VANTREL_WCID_TSAN_H

#if defined(__SANITIZE_THREAD__)
#define VANTREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTREL_TSAN 1
#endif
#endif

#if defined(VANTREL_TSAN)
#include <sanitizer/tsan_interface.h>
// What this thread did up to here is seen by whoever takes `what` over.
inline void wcid_usb_hand_over(void *what)
{
    __tsan_release(what);
}
inline void wcid_usb_take_over(void *what)
{
    __tsan_acquire(what);
}
#else
inline void wcid_usb_hand_over(void *) {}
inline void wcid_usb_take_over(void *) {}
#endif

#endif
