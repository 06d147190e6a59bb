// The library's locks, with clang's thread-safety annotations (checked by a
// clang build with -Wthread-safety; the macros are empty for other compilers).
//
// A vantrel_mutex counts, per thread, the library locks the thread holds:
// while it holds one (or handles libusb's events, see vantrel_hold), lines
// for the host's log callback wait in the log's queue and go out once the
// thread holds none, so that no host code runs under a library lock.
#ifndef VANTREL_LOCK_H
#define VANTREL_LOCK_H

#include <mutex>

#if defined(__clang__)
#define VANTREL_TSA(x) __attribute__((x))
#else
#define VANTREL_TSA(x)
#endif

#define CAPABILITY(x) VANTREL_TSA(capability(x))
#define SCOPED_CAPABILITY VANTREL_TSA(scoped_lockable)
#define GUARDED_BY(x) VANTREL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VANTREL_TSA(pt_guarded_by(x))
#define ACQUIRE(...) VANTREL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTREL_TSA(release_capability(__VA_ARGS__))
#define REQUIRES(...) VANTREL_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTREL_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VANTREL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VANTREL_TSA(no_thread_safety_analysis)

// Marks the calling thread as inside the library's locks or event handling
// (nested calls count); the outermost release hands the log lines that
// waited meanwhile to the host's callback.  Defined in log.cpp.
void vantrel_hold();
void vantrel_release();

// A plain mutex.  `Counted`: taking it counts as a hold (see above); the
// log's own lock is not counted, since releasing it must not log.
template <bool Counted> class CAPABILITY("mutex") vantrel_basic_mutex
{
  public:
    constexpr vantrel_basic_mutex() = default;
    vantrel_basic_mutex(const vantrel_basic_mutex &) = delete;
    vantrel_basic_mutex &operator=(const vantrel_basic_mutex &) = delete;

    void lock() ACQUIRE()
    {
        if (Counted)
            vantrel_hold();
        mutex_.lock();
    }
    void unlock() RELEASE()
    {
        mutex_.unlock();
        if (Counted)
            vantrel_release();
    }
    // For a condition variable's wait, which releases and takes it again.
    std::mutex &native() { return mutex_; }

  private:
    std::mutex mutex_;
};

using vantrel_mutex = vantrel_basic_mutex<true>;
using vantrel_leaf_mutex = vantrel_basic_mutex<false>;

// Holds `m` for a scope; std() is the std::unique_lock a condition
// variable's wait needs.
template <bool Counted> class SCOPED_CAPABILITY vantrel_basic_guard
{
  public:
    explicit vantrel_basic_guard(vantrel_basic_mutex<Counted> &m) ACQUIRE(m) : m_(m)
    {
        m_.lock();
        lock_ = std::unique_lock<std::mutex>(m_.native(), std::adopt_lock);
    }
    ~vantrel_basic_guard() RELEASE()
    {
        if (lock_.owns_lock()) {
            lock_.release();
            m_.unlock();
        }
    }
    // Lets go for a while (to call the host) and takes it again.
    void unlock() RELEASE()
    {
        lock_.release();
        m_.unlock();
    }
    void lock() ACQUIRE()
    {
        m_.lock();
        lock_ = std::unique_lock<std::mutex>(m_.native(), std::adopt_lock);
    }
    vantrel_basic_guard(const vantrel_basic_guard &) = delete;
    vantrel_basic_guard &operator=(const vantrel_basic_guard &) = delete;
    std::unique_lock<std::mutex> &std() { return lock_; }

  private:
    vantrel_basic_mutex<Counted> &m_;
    std::unique_lock<std::mutex> lock_;
};

using vantrel_guard = vantrel_basic_guard<true>;
using vantrel_leaf_guard = vantrel_basic_guard<false>;

// Counts as a hold for a scope: around libusb's event handling, where the
// receive path runs and host code must not.
struct vantrel_hold_scope {
    vantrel_hold_scope() { vantrel_hold(); }
    ~vantrel_hold_scope() { vantrel_release(); }
    vantrel_hold_scope(const vantrel_hold_scope &) = delete;
    vantrel_hold_scope &operator=(const vantrel_hold_scope &) = delete;
};

#endif
