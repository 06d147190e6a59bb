// Diagnostic lines on standard output, safe against a closed pipe.
#include "log/log.h"

#include "capture/capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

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

// The host's line callback.  Held while a line goes to it, so that a new one
// takes over only once no line goes to the old one.  Never destroyed: lines
// may come from threads that outlive the statics at exit.
struct log_sink {
    std::mutex mutex;
    void (*cb)(const char *, void *) = nullptr;
    void *user = nullptr;
};

// Made when the library loads, not at first use: a child forked while
// another thread made it would find it half made for good.
log_sink *const the_sink = new log_sink;

log_sink &sink()
{
    return *the_sink;
}

thread_local bool in_log_callback = false;

} // namespace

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
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.cb) {
            const size_t n = std::strlen(line);
            if (n > 0 && line[n - 1] == '\n')
                line[n - 1] = '\0';
            in_log_callback = true;
            s.cb(line, s.user);
            in_log_callback = false;
            errno = saved_errno;
            return;
        }
    }
    {
        sigpipe_guard guard;
        std::fputs(line, stdout);
        if (std::fflush(stdout) != 0)
            std::clearerr(stdout); // the line is lost; the next one tries again
    }
    errno = saved_errno;
}

bool vantrel_log_set(void (*cb)(const char *line, void *user), void *user)
{
    if (in_log_callback)
        return false;
    log_sink &s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cb = cb;
    s.user = user;
    return true;
}

void vantrel_log_fork_lock()
{
    sink().mutex.lock();
}

void vantrel_log_fork_unlock()
{
    sink().mutex.unlock();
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
