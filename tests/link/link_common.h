// Helpers of the tests that run the library's USB link against a reader,
// whatever plays it: the emulated bus (link_fixture.h) or the Linux gadget
// stack in a guest kernel (tests/guest).
//
// The library's diagnostic lines go to standard output; main() routes fd 1
// through a pipe so tests can wait for them (everything is still copied to
// the original standard output).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vantrel.h"

namespace link_test
{

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ms = std::chrono::milliseconds;

// Generous bounds: they catch a hang, they time nothing.
constexpr ms kConnect = 5000ms;
constexpr ms kWait = 3000ms;

// --- the library's lines on standard output ---
class Log
{
  public:
    static Log &get();
    // Starts routing fd 1 through the capture; once, from main().
    void start();
    // Puts fd 1 back and copies out what is still in the pipe.
    void stop();
    // Waits until all that was written to standard output so far is captured.
    void sync();
    // Index of the next line to come: pass it to the waits below.
    size_t mark();
    // Waits for `line` (without its line feed) at or after index `from`.
    bool wait_line(const std::string &line, size_t from, ms timeout);
    // How many lines equal to `line` came at or after `from`.
    int count(const std::string &line, size_t from);
    std::vector<std::string> lines(size_t from);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string synced_;
    std::thread reader_;
    int original_fd_ = -1;
};

// --- what the host's callbacks received ---
struct Received {
    struct Frame {
        uint8_t type;
        Bytes payload;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Frame> frames;
    std::vector<Bytes> debug;
    // Run inside the frame and debug callbacks, before the data is recorded.
    // Set them before the link starts.
    std::function<void(uint8_t, const Bytes &)> on_frame;
    std::function<void(const Bytes &)> on_debug;

    bool wait_frames(size_t n, ms timeout);
    bool wait_debug(size_t n, ms timeout);
    std::vector<Frame> frames_copy();
    std::vector<Bytes> debug_copy();
};

// The callbacks registered with the library; they forward to current().
void frame_cb(uint8_t type, uint8_t *data, int32_t length);
void debug_cb(uint8_t *data, int32_t length);
Received &current();
// Makes `r` (nullptr: none) the one the callbacks forward to.
void set_current(Received *r);
// Forwards to none again and hands back the one there was (nullptr: none).
Received *release_current();

// Polls `done` every 2 ms until it holds or `timeout` passed.
bool wait_until(const std::function<bool()> &done, ms timeout);

// --- why calls fail ---
// What a call into the library returned, and the reason it left behind.
struct Outcome {
    int32_t result;
    int32_t reason; // wcid_last_error() after the call
    bool operator==(const Outcome &o) const { return result == o.result && reason == o.reason; }
};
// "result -1, reason 2 (no reader is attached)", for failure messages.
std::ostream &operator<<(std::ostream &out, const Outcome &o);
// Runs `call` on a thread of its own, whose last error starts at WCID_OK: the
// reason is the call's own, whatever came before on the test's thread.
Outcome on_fresh_thread(const std::function<int32_t()> &call);
// The same on the calling thread (inside a callback, for instance), after a
// call that fails with WCID_ERR_ARGUMENT: a call that sets no reason of its
// own shows that reason.
Outcome after_another_failure(const std::function<int32_t()> &call);

// --- test data ---
// n bytes that differ from one seed to the next.
Bytes pattern(size_t n, uint8_t seed = 1);
// n random bytes, the same for the same seed.
Bytes random_image(size_t n, unsigned seed);
// fw_update_send() with the whole of `image`.
int32_t update(const char *name, const Bytes &image);

// --- between the test and the host's callbacks ---

// A one-way gate: closed until open(), then open for good.
class Latch
{
  public:
    void open();
    bool is_open();
    // True when the latch is open, or opens within `timeout`.
    bool wait(ms timeout);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Stops the manager when it goes out of scope.  Declared after what the
// callbacks use, it ends them before that goes, also when an assertion
// leaves the test early.
struct StopLinkOnExit {
    ~StopLinkOnExit() { wcid_manage_thread_stop(); }
};

// Opens a latch when it goes out of scope.  Declared after StopLinkOnExit,
// it lets a callback that waits for the latch return before the stop waits
// for the delivery thread, also when an assertion leaves the test early.
struct OpenOnExit {
    Latch &latch;
    ~OpenOnExit() { latch.open(); }
};

// --- process resources, for "nothing grows" checks ---
int fd_count();
int thread_count();
size_t heap_in_use(); // 0 when it can't be measured (sanitizer builds)

// Waits for the library's link state to become `state`.
bool wait_link_state(int32_t state, ms timeout);

} // namespace link_test
