/*
 * Captures the process's standard output line by line, records what the library's callbacks
 * deliver, and supplies waiting, test data and resource counts to the link tests. Output goes
 * through a pipe to a reader thread, which stores whole lines and passes them on to the real
 * output. Callbacks find their record through one mutex-guarded pointer, run the test's hook, then
 * append under the record's own mutex and wake waiters. A test takes a log mark before an action
 * and searches from that index afterwards.
 */
#include "link_common.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace link_test
{

Log &Log::get()
{
    static Log log;
    return log;
}

void Log::start()
{
    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    // Text buffered before the switch must go to the real output, or it would turn up in the pipe
    // as captured lines.
    std::fflush(stdout);
    int original = dup(STDOUT_FILENO);
    original_fd_ = original;
    dup2(fds[1], STDOUT_FILENO);
    // Descriptor 1 is now the pipe's only write end here; a second one left open would keep the
    // reader from seeing the end in stop().
    close(fds[1]);
    reader_ = std::thread([this, in = fds[0], original] {
        // Kept across reads, since a line may be split: "ab" followed by "c\n" is stored as "abc".
        std::string partial;
        char buf[4096];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] != '\n') {
                    partial += buf[i];
                    continue;
                }
                // A marker counts only at the start of a line, so output before it must have ended
                // with a newline. It is neither stored nor passed on, which keeps the indices from
                // mark() free of markers.
                if (partial.rfind("\x01sync ", 0) == 0) {
                    synced_ = partial;
                } else {
                    // Copied on to the real standard output, for the test log.
                    partial += '\n';
                    if (write(original, partial.data(), partial.size()) < 0) {
                    }
                    partial.pop_back();
                    lines_.push_back(partial);
                }
                partial.clear();
            }
            cv_.notify_all();
        }
        // An unterminated last line is passed on but not added to lines_.
        if (!partial.empty() && write(original, partial.data(), partial.size()) < 0) {
        }
    });
}

void Log::stop()
{
    std::fflush(stdout);
    dup2(original_fd_, STDOUT_FILENO); // the pipe's last writer goes: the reader sees its end
    if (reader_.joinable())
        reader_.join();
}

// Everything written to fd 1 before this call has been captured when it
// returns: a marker line goes through the pipe behind it.
void Log::sync()
{
    static std::atomic<int> serial{0};
    const std::string marker = "\x01sync " + std::to_string(++serial);
    std::printf("%s\n", marker.c_str());
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait is bounded, and on a timeout callers go on with what has been captured so far.
    cv_.wait_for(lock, 5s, [&] { return synced_ == marker; });
}

size_t Log::mark()
{
    sync();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

bool Log::wait_line(const std::string &line, size_t from, ms timeout)
{
    // Rescans from the given index at each wake-up, so a line that came before the call is found
    // too. The whole line must match.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < lines_.size(); i++)
            if (lines_[i] == line)
                return true;
        return false;
    });
}

int Log::count(const std::string &line, size_t from)
{
    sync();
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (size_t i = from; i < lines_.size(); i++)
        n += lines_[i] == line;
    return n;
}

std::vector<std::string> Log::lines(size_t from)
{
    sync();
    std::lock_guard<std::mutex> lock(mutex_);
    // An index past the end would make an invalid iterator range below.
    if (from >= lines_.size())
        return {};
    return {lines_.begin() + static_cast<long>(from), lines_.end()};
}

bool Received::wait_frames(size_t n, ms timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return frames.size() >= n; });
}

bool Received::wait_debug(size_t n, ms timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return debug.size() >= n; });
}

std::vector<Received::Frame> Received::frames_copy()
{
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
}

std::vector<Bytes> Received::debug_copy()
{
    std::lock_guard<std::mutex> lock(mutex);
    return debug;
}

namespace
{
std::mutex current_mutex;
Received *current_received = nullptr;
// Takes callbacks that come while no record is set, so current() has something to return.
Received idle_received;
} // namespace

// Reads and clears the pointer under one lock, so later callbacks go to the idle record. Returns
// null if none was set.
Received *release_current()
{
    std::lock_guard<std::mutex> lock(current_mutex);
    Received *r = current_received;
    current_received = nullptr;
    return r;
}

void set_current(Received *r)
{
    std::lock_guard<std::mutex> lock(current_mutex);
    current_received = r;
}

Received &current()
{
    std::lock_guard<std::mutex> lock(current_mutex);
    return current_received ? *current_received : idle_received;
}

void frame_cb(uint8_t type, uint8_t *data, int32_t length)
{
    Received &r = current();
    Bytes payload(data, data + length);
    // The hook runs without the record's mutex, so it may block while a test reads the record. The
    // frame is added only after the hook returns: once wait_frames(n) succeeds, n hooks have
    // finished.
    if (r.on_frame)
        r.on_frame(type, payload);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.frames.push_back({type, std::move(payload)});
    r.cv.notify_all();
}

void debug_cb(uint8_t *data, int32_t length)
{
    Received &r = current();
    Bytes bytes(data, data + length);
    if (r.on_debug)
        r.on_debug(bytes);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.debug.push_back(std::move(bytes));
    r.cv.notify_all();
}

bool wait_until(const std::function<bool()> &done, ms timeout)
{
    // The condition is tested before the deadline, so even a zero timeout tests it once.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    return out << "result " << o.result << ", reason " << o.reason << " ("
               << wcid_error_text(o.reason) << ")";
}

Outcome on_fresh_thread(const std::function<int32_t()> &call)
{
    Outcome o{0, 0};
    // The reason is read on the thread that made the call, which has made no earlier one. The join
    // keeps the captured references valid.
    std::thread([&] {
        o.result = call();
        o.reason = wcid_last_error();
    }).join();
    return o;
}

Outcome after_another_failure(const std::function<int32_t()> &call)
{
    // NULL data with a length: refused with WCID_ERR_ARGUMENT before anything else.
    wcid_data_write(nullptr, 1, 0);
    // A reason left over from the refused write would show up here as WCID_ERR_ARGUMENT.
    const int32_t result = call();
    return {result, wcid_last_error()};
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes random_image(size_t n, unsigned seed)
{
    // The generator's sequence is fixed by the standard, so a seed gives the same image on each
    // run.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

int32_t update(const char *name, const Bytes &image)
{
    return fw_update_send(name, image.data(), static_cast<int32_t>(image.size()));
}

void Latch::open()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Latch::is_open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool Latch::wait(ms timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
}

static int count_dir(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

int fd_count()
{
    return count_dir("/proc/self/fd") - 1; // less the one opendir holds
}

int thread_count()
{
    return count_dir("/proc/self/task");
}

size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers replace malloc, so glibc's figures would not cover the heap; a constant makes
    // any measured growth zero.
    return 0;
#else
    return mallinfo2().uordblks;
#endif
}

bool wait_link_state(int32_t state, ms timeout)
{
    return wait_until([state] { return wcid_device_connect_state() == state; }, timeout);
}

} // namespace link_test
