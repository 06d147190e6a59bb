// Diagnostic lines on standard output, safe against a closed pipe.
#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

#include "capture/capture.h"

namespace
{

#if !defined(_WIN32)
// SIGPIPE blocked on this thread while it lives; the signal raised by a write
// to a closed pipe meanwhile is taken back, unless one was pending already
// (the host's own, which stays for the host).
class sigpipe_guard
{
  public:
    sigpipe_guard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~sigpipe_guard()
    {
        if (!blocked_)
            return;
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_guard(const sigpipe_guard &) = delete;
    sigpipe_guard &operator=(const sigpipe_guard &) = delete;

  private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
    bool blocked_ = false;
};
#else
// No SIGPIPE on Windows: a write to a closed pipe only fails.
struct sigpipe_guard {
    sigpipe_guard() {}
    ~sigpipe_guard() {}
};
#endif

// The host's line callback, and the lines waiting for it.  A line is
// handed to the callback with no lock of the library held: by the thread
// that logged it when that thread holds none, else by the first thread that
// lets go of its last one or logs while holding none.  One thread at a time
// hands lines over, oldest first, so they keep their order.  Never
// destroyed: lines may come from threads that outlive the statics at exit.
struct log_sink {
    std::condition_variable cv; // with vantrel_log_lock: a callback returned
    void (*cb)(const char *, void *) GUARDED_BY(vantrel_log_lock) = nullptr;
    void *user GUARDED_BY(vantrel_log_lock) = nullptr;
    std::deque<std::string> waiting GUARDED_BY(vantrel_log_lock);
    // A thread hands lines over (and which); a callback is running.
    bool handing GUARDED_BY(vantrel_log_lock) = false;
    std::thread::id hander GUARDED_BY(vantrel_log_lock);
    bool calling GUARDED_BY(vantrel_log_lock) = false;
};

// Made when the library loads, not at first use: a child forked while
// another thread made it would find it half made for good.
log_sink *const the_sink = new log_sink;

log_sink &sink()
{
    return *the_sink;
}

// Set while lines wait: lets a thread that lets go of its last lock see
// without taking the log's lock that there is nothing to hand over.
std::atomic<bool> lines_waiting{false};

// The library's own thread that hands lines over while it runs (the
// delivery thread): woken through this when a line waits.  No other thread
// hands lines over meanwhile, so neither the manager nor a host thread inside
// a call of the library runs the host's log callback.
std::atomic<void (*)()> courier{nullptr};

thread_local bool in_log_callback = false;
// The library's locks this thread holds, and its passes of event handling.
thread_local int holds = 0;

void write_stdout(const char *line)
{
    sigpipe_guard guard;
    std::fputs(line, stdout);
    if (std::fflush(stdout) != 0)
        std::clearerr(stdout); // the line is lost; the next one tries again
}

// Hands the waiting lines over, unless another thread does (then it takes
// them, in their turn; `wait`: this waits for it to finish and hands over
// what is left); the caller holds no lock of the library.
void hand_over(bool wait = false)
{
    if (!lines_waiting.load())
        return;
    log_sink &s = sink();
    vantrel_leaf_guard lock(vantrel_log_lock);
    if (s.handing && !wait)
        return;
    s.cv.wait(lock.std(), [&s]() REQUIRES(vantrel_log_lock) { return !s.handing; });
    s.handing = true;
    s.hander = std::this_thread::get_id();
    while (!s.waiting.empty()) {
        std::string line = std::move(s.waiting.front());
        s.waiting.pop_front();
        void (*const cb)(const char *, void *) = s.cb;
        void *const user = s.user;
        s.calling = cb != nullptr;
        lock.unlock();
        if (cb) {
            in_log_callback = true;
            cb(line.c_str(), user);
            in_log_callback = false;
        } else {
            // Standard output is back: what waited goes there.
            line += '\n';
            write_stdout(line.c_str());
        }
        lock.lock();
        s.calling = false;
        s.cv.notify_all();
    }
    lines_waiting = false;
    s.handing = false;
    s.cv.notify_all();
}

} // namespace

vantrel_leaf_mutex vantrel_log_lock;

void vantrel_hold()
{
    holds++;
}

void vantrel_release()
{
    if (--holds == 0 && !in_log_callback && !courier.load())
        hand_over();
}

void vantrel_log_courier(void (*wake)())
{
    courier = wake;
    if (!wake)
        hand_over(); // what still waits goes out on the thread that stops being the courier
}

bool vantrel_log_waiting()
{
    return lines_waiting.load();
}

void vantrel_log_deliver()
{
    hand_over(true);
}

std::string vantrel_log_escape(const char *text)
{
    if (!text)
        return "(null)";
    std::string out;
    for (const char *p = text; *p; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

void vantrel_log(const char *format, ...)
{
    const int saved_errno = errno;
    char line[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // A line cut short still ends: the next one must not run on behind it.
    if (length >= static_cast<int>(sizeof line))
        line[sizeof line - 2] = '\n';
    capture_record_log(line);
    log_sink &s = sink();
    bool queued = false;
    {
        vantrel_leaf_guard lock(vantrel_log_lock);
        if (s.cb || !s.waiting.empty()) {
            const size_t n = std::strlen(line);
            if (n > 0 && line[n - 1] == '\n')
                line[n - 1] = '\0';
            try {
                s.waiting.emplace_back(line);
                lines_waiting = true;
            } catch (const std::bad_alloc &) {
                // The line is lost.
            }
            queued = true;
        }
    }
    if (!queued)
        write_stdout(line);
    else if (void (*const wake)() = courier.load())
        wake();
    else if (holds == 0 && !in_log_callback)
        hand_over();
    errno = saved_errno;
}

bool vantrel_log_set(void (*cb)(const char *line, void *user), void *user)
{
    if (in_log_callback)
        return false;
    log_sink &s = sink();
    {
        vantrel_leaf_guard lock(vantrel_log_lock);
        s.cb = cb;
        s.user = user;
        // Once this returns the previous callback is not called any more.
        s.cv.wait(lock.std(), [&s]() REQUIRES(vantrel_log_lock) { return !s.calling; });
    }
    // Lines that waited go where lines go now.
    if (void (*const wake)() = courier.load())
        wake();
    else if (holds == 0)
        hand_over();
    return true;
}

void vantrel_log_forked_child()
{
    // The thread that handed lines over is the parent's, unless it is this
    // one (a log callback that forked): nobody hands them over here else.
    log_sink &s = sink();
    if (s.handing && s.hander != std::this_thread::get_id()) {
        s.handing = false;
        s.calling = false;
    }
    // Lines that waited are the parent's: they reach its callback there.
    s.waiting.clear();
    lines_waiting = false;
    courier = nullptr; // the parent's thread
}

void vantrel_log_block_sigpipe()
{
#if !defined(_WIN32)
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
}
