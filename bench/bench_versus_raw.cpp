// The library against a host written straight on libusb (raw_host.h), on the
// same emulated reader in the same run.  Rounds are interleaved (library,
// raw, library, raw, ...) so that a load that comes and goes on the machine
// falls on both; every row gives both hosts' medians over the rounds with
// their spread, and library / raw as the median of the per-round ratios.
//
// Only one host runs at a time: the other is stopped (no context, no thread)
// while it is measured.  The emulated bus has its own costs (a few socket
// round trips to umockdev's worker thread per URB), which both hosts pay:
// compare the two columns with each other, not with hardware.
//
// Rows: receive rate and CPU per packet (with the passes of libusb event
// handling and the device-list calls behind them), firmware update wall time
// against the pacing floor and against a raw YMODEM sender, how soon the next
// block leaves after a late ACK of the boot loader, a command's round trip
// and a burst of commands, CPU while idle and connected, plug and unplug
// times, and memory, files and threads over many unplug/replug cycles.
//
// Usage: vantrel_bench_versus_raw [--quick] [--rounds N] [--cycles N] ...
// (--help lists the options); scripts/dev.sh bench builds and runs it.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "raw_host.h"
#include "vantrel.h"
#include "vantrel_emu.h"

#ifndef VANTREL_BENCH_UMOCKDEV_VERSION
#define VANTREL_BENCH_UMOCKDEV_VERSION "?"
#endif

namespace
{

using Clock = std::chrono::steady_clock;
using vantrel_emu::Bytes;
using namespace std::chrono_literals;

// The library writes to the reader in 512-byte chunks, each followed by a
// 10 ms pause; a 1024-byte YMODEM block (1029 bytes) takes three chunks.
constexpr double kPauseMs = 10.0;

FILE *out = stdout; // the table; the library's own lines go to the log tap

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::int64_t clock_ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Options

struct Options {
    int rounds = 5;
    int cycles = 300;         // unplug/replug cycles per host
    int phase_cycles = 20;    // the first ones, each plugged 0-500 ms after the close
    int packets = 2000;       // per unpaced receive measurement
    int paced_packets = 1000; // per paced receive measurement
    int pace = 1000;          // packets per second per IN endpoint, paced rows
    int cmd_reps = 20;        // command round trips per round
    double idle_s = 2.0;      // idle CPU window
    int big_rounds = 1;       // rounds of the 300 KiB update (0: none)
    int late_ms = 200;        // how late the boot loader answers
    std::string csv = "fw_progress.csv";
};

void usage()
{
    std::fprintf(stderr,
                 "usage: vantrel_bench_versus_raw [--quick] [--rounds N] [--cycles N]\n"
                 "         [--phase-cycles N] [--packets N] [--paced-packets N] [--pace PPS]\n"
                 "         [--cmd-reps N] [--idle-s S] [--big-rounds N] [--late-ms MS]\n"
                 "         [--csv FILE]\n"
                 "  --quick         2 rounds, 20 cycles, half the packets, no 300 KiB update\n"
                 "  --rounds N      interleaved rounds per host (default 5)\n"
                 "  --cycles N      unplug/replug cycles per host (default 300; memory after\n"
                 "                  cycle 10 and cycle N)\n"
                 "  --phase-cycles N  of those, the first N plug 0-500 ms (at random) after\n"
                 "                  the close instead of at once (default 20)\n"
                 "  --big-rounds N  rounds of the 300 KiB update (default 1, 0: none)\n"
                 "  --csv FILE      per-block progress of one 64 KiB update of both senders\n"
                 "                  (default fw_progress.csv)\n");
}

bool parse(int argc, char **argv, Options &o)
{
    struct IntOption {
        const char *name;
        int *value;
        int min;
    };
    const IntOption ints[] = {
        {"--rounds", &o.rounds, 1},
        {"--cycles", &o.cycles, 1},
        {"--phase-cycles", &o.phase_cycles, 0},
        {"--packets", &o.packets, 10},
        {"--paced-packets", &o.paced_packets, 10},
        {"--pace", &o.pace, 1},
        {"--cmd-reps", &o.cmd_reps, 1},
        {"--big-rounds", &o.big_rounds, 0},
        {"--late-ms", &o.late_ms, 20},
    };
    auto find = [&](const std::string &name) -> const IntOption * {
        for (const IntOption &n : ints) {
            if (name == n.name)
                return &n;
        }
        return nullptr;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else if (a == "--quick") {
            o.rounds = 2;
            o.cycles = 20;
            o.phase_cycles = 6;
            o.packets = 1000;
            o.paced_packets = 500;
            o.cmd_reps = 10;
            o.idle_s = 1.0;
            o.big_rounds = 0;
        } else if (a == "--idle-s") {
            o.idle_s = std::max(0.1, std::atof(value("--idle-s")));
        } else if (a == "--csv") {
            o.csv = value("--csv");
        } else if (const IntOption *n = find(a)) {
            *n->value = std::max(n->min, std::atoi(value(n->name)));
        } else {
            usage();
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The library's standard output, through a pipe: its lines stay out of the
// table, and "wcid_device_close" (printed once libusb is released) tells when
// a close has finished.

class LogTap
{
  public:
    void start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            std::abort();
        std::fflush(stdout);
        original_ = dup(STDOUT_FILENO);
        out = fdopen(original_, "w");
        dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this, in = fds[0]] {
            std::string line;
            char buf[4096];
            ssize_t n;
            while ((n = read(in, buf, sizeof buf)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] != '\n') {
                        line += buf[i];
                        continue;
                    }
                    if (line == "wcid_device_close")
                        closes_++;
                    line.clear();
                }
            }
            ::close(in);
        });
    }
    void stop()
    {
        std::fflush(stdout);
        // The pipe's last writer goes, the reader sees its end.
        dup2(original_, STDOUT_FILENO);
        if (reader_.joinable())
            reader_.join();
    }
    std::uint64_t closes() const { return closes_; }

  private:
    int original_ = -1;
    std::thread reader_;
    std::atomic<std::uint64_t> closes_{0};
};

LogTap tap;

// ---------------------------------------------------------------------------
// Two libusb calls counted on their way through, for both hosts (the
// library's calls into libusb resolve to these definitions of the program
// first): passes of event handling, and the device list that the library's
// presence check asks for after every pass.  Each costs an atomic add or two
// clock reads more.

struct UsbProbe {
    std::atomic<std::uint64_t> passes{0};
    std::atomic<pid_t> events_tid{0}; // the thread of the latest pass
    std::atomic<std::uint64_t> lists{0};
    std::atomic<std::int64_t> list_ns{0};
} probe;

} // namespace

extern "C" int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx,
                                                                  struct timeval *tv,
                                                                  int *completed)
{
    using Fn = int(LIBUSB_CALL *)(libusb_context *, struct timeval *, int *);
    static const Fn real =
        reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "libusb_handle_events_timeout_completed"));
    probe.passes++;
    probe.events_tid.store(gettid(), std::memory_order_relaxed);
    return real(ctx, tv, completed);
}

extern "C" ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    using Fn = ssize_t(LIBUSB_CALL *)(libusb_context *, libusb_device ***);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "libusb_get_device_list"));
    const std::int64_t t0 = now_ns();
    const ssize_t n = real(ctx, list);
    probe.list_ns += now_ns() - t0;
    probe.lists++;
    return n;
}

namespace
{

// ---------------------------------------------------------------------------
// Frames as the host's callback sees them, for both hosts.

struct Sink {
    std::atomic<std::int64_t> frames{0};
    std::atomic<std::int64_t> last_frame_ns{0};
    // The receive window: frame numbers whose arrival is timed.
    static constexpr std::int64_t kNever = INT64_MAX;
    std::atomic<std::int64_t> first_at{kNever}, last_at{kNever}, notify_at{kNever};
    std::int64_t reached = 0; // under the mutex: frames counted and marked
    // Taken in the callback of the first and of the last timed frame.  The
    // callbacks never overlap, and the waiter reads them after the last one
    // has notified under the mutex.
    struct Mark {
        std::int64_t ns = 0;
        std::int64_t cpu = 0;  // the CPU clock of the thread that handles events
        std::int64_t proc = 0; // the process's CPU clock
        pid_t tid = 0;         // that thread
        std::uint64_t passes = 0, lists = 0;
        std::int64_t list_ns = 0;
        void take(std::int64_t t)
        {
            ns = t;
            // The library's callbacks run on its delivery thread, the raw
            // host's on its event thread: the CPU clock is the event
            // thread's in both (Linux's clock id of another thread).
            tid = probe.events_tid.load(std::memory_order_relaxed);
            cpu = clock_ns(static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6));
            proc = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
            passes = probe.passes;
            lists = probe.lists;
            list_ns = probe.list_ns;
        }
    } first, last;
    std::mutex mutex;
    std::condition_variable cv;

    bool wait(std::int64_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return reached >= n; });
    }
} sink;

void count_frame()
{
    const std::int64_t t = now_ns();
    const std::int64_t n = ++sink.frames;
    sink.last_frame_ns = t;
    if (n == sink.first_at)
        sink.first.take(t);
    if (n == sink.last_at)
        sink.last.take(t);
    if (n >= sink.notify_at) {
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.reached = n;
        sink.cv.notify_all();
    }
}

void lib_frame(uint8_t, uint8_t *, int32_t)
{
    count_frame();
}

void raw_frame(std::uint8_t, const std::uint8_t *, std::int32_t)
{
    count_frame();
}

// ---------------------------------------------------------------------------
// The two hosts behind one face.

struct Progress {
    double ms;
    std::uint32_t bytes;
};

class Host
{
  public:
    virtual ~Host() = default;
    virtual const char *name() const = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual std::int32_t state() const = 0;
    // Closes finished so far (the reader released and the handle closed).
    virtual std::uint64_t closes() const = 0;
    virtual std::int32_t command(std::uint8_t cmd, const std::uint8_t *p, std::uint32_t n) = 0;
    virtual bool firmware(const Bytes &image, std::vector<Progress> &progress) = 0;
};

std::vector<Progress> *lib_progress = nullptr;
std::int64_t lib_progress_t0 = 0;

void lib_progress_cb(uint32_t sent, uint32_t)
{
    if (lib_progress)
        lib_progress->push_back({(now_ns() - lib_progress_t0) / 1e6, sent});
}

class LibraryHost : public Host
{
  public:
    const char *name() const override { return "library"; }
    bool start() override { return wcid_manage_thread_init(lib_frame, nullptr) == 0; }
    void stop() override { wcid_manage_thread_stop(); }
    std::int32_t state() const override { return wcid_device_connect_state(); }
    std::uint64_t closes() const override { return tap.closes(); }
    std::int32_t command(std::uint8_t cmd, const std::uint8_t *p, std::uint32_t n) override
    {
        return device_cmd_send(cmd, p, n);
    }
    bool firmware(const Bytes &image, std::vector<Progress> &progress) override
    {
        lib_progress = &progress;
        lib_progress_t0 = now_ns();
        fw_update_progress_set(lib_progress_cb);
        const int rc = fw_update_send("fw.bin", image.data(), static_cast<int32_t>(image.size()));
        fw_update_progress_set(nullptr);
        lib_progress = nullptr;
        return rc == 0;
    }
};

class RawLibusbHost : public Host
{
  public:
    const char *name() const override { return "raw"; }
    bool start() override { return raw_.start(); }
    void stop() override { raw_.stop(); }
    std::int32_t state() const override { return raw_.state(); }
    std::uint64_t closes() const override { return raw_.closes(); }
    std::int32_t command(std::uint8_t cmd, const std::uint8_t *p, std::uint32_t n) override
    {
        return raw_.command(cmd, p, n);
    }
    bool firmware(const Bytes &image, std::vector<Progress> &progress) override
    {
        const std::int64_t t0 = now_ns();
        return raw_.firmware("fw.bin", image.data(), static_cast<std::uint32_t>(image.size()),
                             [&](std::uint32_t sent) {
                                 progress.push_back({(now_ns() - t0) / 1e6, sent});
                             });
    }
    bool hotplug() const { return raw_.hotplug(); }

  private:
    raw_host::RawHost raw_{raw_frame};
};

// ---------------------------------------------------------------------------
// Helpers on the emulated reader

// The host has the reader open under pid with both receive rings full;
// claimed_at (when given) is when it had claimed the interface.
bool wait_connected(Host &host, vantrel_emu::Device &dev, std::uint16_t pid,
                    std::chrono::milliseconds timeout, Clock::time_point *claimed_at = nullptr)
{
    const auto until = Clock::now() + timeout;
    if (!dev.wait_claimed(timeout))
        return false;
    if (claimed_at)
        *claimed_at = Clock::now();
    if (!dev.wait_in_pending(vantrel_emu::kEpDataIn, 100, timeout))
        return false;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    };
    if (!dev.wait_in_pending(vantrel_emu::kEpDebugIn, 100, std::max(left(), 1ms)))
        return false;
    while (host.state() != pid) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// The host has finished closing (state -1, handle closed and, for the
// library, libusb released); minus_one_at is when the state first read -1.
bool wait_closed(Host &host, std::uint64_t closes_before, std::chrono::milliseconds timeout,
                 Clock::time_point &minus_one_at)
{
    const auto until = Clock::now() + timeout;
    bool seen = false;
    for (;;) {
        const bool down = host.state() == -1;
        if (down && !seen) {
            minus_one_at = Clock::now();
            seen = true;
        }
        if (down && host.closes() > closes_before)
            return true;
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(100us);
    }
}

struct Snap {
    long rss_kb = 0;
    int fds = 0;
    int threads = 0;
};

Snap snapshot()
{
    Snap s;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:")
            status >> s.rss_kb;
        else if (key == "Threads:")
            status >> s.threads;
        status.ignore(1 << 20, '\n');
    }
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            s.fds += e->d_name[0] != '.';
        closedir(d);
        s.fds -= 1; // the directory's own descriptor
    }
    return s;
}

// ---------------------------------------------------------------------------
// Statistics and the table

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

double median(const std::vector<double> &v)
{
    return quantile(v, 0.5);
}

double mean(const std::vector<double> &v)
{
    if (v.empty())
        return NAN;
    double s = 0;
    for (double x : v)
        s += x;
    return s / static_cast<double>(v.size());
}

double maximum(const std::vector<double> &v)
{
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

std::string num(double x, int prec)
{
    if (std::isnan(x))
        return "n/a";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", prec, x);
    return b;
}

// "median [min–max]" of per-round values.
std::string spread(const std::vector<double> &v, int prec)
{
    if (v.empty())
        return "n/a";
    if (v.size() == 1)
        return num(v[0], prec);
    return num(median(v), prec) + " [" + num(quantile(v, 0), prec) + "–" +
           num(quantile(v, 1), prec) + "]";
}

// Per-round ratios of paired values (a round without both is skipped).
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (!std::isnan(a[i]) && !std::isnan(b[i]) && b[i] > 0)
            r.push_back(a[i] / b[i]);
    }
    return r;
}

// Pads to a width in characters (UTF-8 aware).
std::string pad(const std::string &s, std::size_t width)
{
    std::size_t chars = 0;
    for (unsigned char c : s)
        chars += (c & 0xC0) != 0x80;
    return chars >= width ? s + " " : s + std::string(width - chars, ' ');
}

void line(const std::string &label, const std::string &unit, const std::string &lib,
          const std::string &raw, const std::string &ratio)
{
    std::fprintf(out, "%s%s%s%s%s\n", pad(label, 52).c_str(), pad(unit, 6).c_str(),
                 pad(lib, 30).c_str(), pad(raw, 30).c_str(), ratio.c_str());
}

// A row of per-round values of both hosts.
void row(const std::string &label, const std::string &unit, const std::vector<double> &lib,
         const std::vector<double> &raw, int prec, bool with_ratio = true)
{
    line(label, unit, spread(lib, prec), spread(raw, prec),
         with_ratio ? spread(ratios(lib, raw), 2) : "–");
}

// Cycle times of both hosts as "mean / worst" (ratio of the means) or
// "median / 99th percentile / worst" (ratio of the worst).
void centre_worst(const std::string &label, const std::vector<double> &lib,
                  const std::vector<double> &raw, bool by_mean)
{
    auto cell = [&](const std::vector<double> &v) {
        return by_mean ? num(mean(v), 1) + " / " + num(maximum(v), 1)
                       : num(median(v), 1) + " / " + num(quantile(v, 0.99), 1) + " / " +
                             num(maximum(v), 1);
    };
    line(label + (by_mean ? ": mean / worst" : ": median / p99 / worst"), "ms", cell(lib),
         cell(raw),
         by_mean ? num(mean(lib) / mean(raw), 2) + " (mean)"
                 : num(maximum(lib) / maximum(raw), 2) + " (worst)");
}

void rule()
{
    std::fprintf(out, "%s\n", std::string(148, '-').c_str());
}

// ---------------------------------------------------------------------------
// Measurements

struct PerHost {
    std::vector<double> v[2]; // [0] library, [1] raw, one value per round
};

struct RxVariant {
    int frame_len = 9;
    bool paced = false;
    PerHost pps, thread_us, proc_us;
    PerHost passes, lists, list_us; // per packet
    int lost = 0;
    int thread_switches = 0; // first and last timed frame on different threads
};

RxVariant receive_variant(int frame_len, bool paced)
{
    RxVariant v;
    v.frame_len = frame_len;
    v.paced = paced;
    return v;
}

// Queues frames on the data channel and times them from the first to the
// last frame callback.
void measure_receive(vantrel_emu::Device &dev, RxVariant &v, int h, const Options &o)
{
    const int ppf = v.frame_len / 64 + 1; // packets per frame
    const int packets = v.paced ? o.paced_packets : o.packets;
    const int frames = std::max(2, packets / ppf);
    const Bytes frame = vantrel_emu::encode_frame(0x21, Bytes(v.frame_len - 5, 0x33));
    dev.set_pacing(v.paced ? static_cast<unsigned>(o.pace) : 0u);
    const std::int64_t base = sink.frames;
    sink.first_at = base + 1;
    sink.last_at = base + frames;
    sink.notify_at = base + frames;
    for (int i = 0; i < frames; ++i)
        dev.send_message(frame);
    const auto budget =
        std::chrono::milliseconds(10000 + 1000LL * frames * ppf / (v.paced ? o.pace : 500));
    const bool got = sink.wait(base + frames, budget);
    dev.wait_in_delivered(vantrel_emu::kEpDataIn, 2s);
    dev.set_pacing(0);
    std::this_thread::sleep_for(20ms);
    sink.notify_at = Sink::kNever;
    if (!got || sink.frames != base + frames) {
        v.lost++;
        note("  receive %d-byte frames: %lld of %d frames reached the callback\n", v.frame_len,
             static_cast<long long>(sink.frames - base), frames);
        v.pps.v[h].push_back(NAN);
        v.thread_us.v[h].push_back(NAN);
        v.proc_us.v[h].push_back(NAN);
        v.passes.v[h].push_back(NAN);
        v.lists.v[h].push_back(NAN);
        v.list_us.v[h].push_back(NAN);
        return;
    }
    const double pkts = static_cast<double>(frames - 1) * ppf;
    const double secs = (sink.last.ns - sink.first.ns) / 1e9;
    v.pps.v[h].push_back(pkts / secs);
    if (sink.first.tid == sink.last.tid) {
        v.thread_us.v[h].push_back((sink.last.cpu - sink.first.cpu) / 1e3 / pkts);
    } else {
        v.thread_switches++;
        v.thread_us.v[h].push_back(NAN);
    }
    v.proc_us.v[h].push_back((sink.last.proc - sink.first.proc) / 1e3 / pkts);
    v.passes.v[h].push_back(static_cast<double>(sink.last.passes - sink.first.passes) / pkts);
    v.lists.v[h].push_back(static_cast<double>(sink.last.lists - sink.first.lists) / pkts);
    v.list_us.v[h].push_back((sink.last.list_ns - sink.first.list_ns) / 1e3 / pkts);
}

// Command frames with a 4-byte payload, echoed by the run-mode firmware:
// medians of this round's time to the callback and to the call's return.
// Commands start 20 ms apart, so none waits for the pacing after the one
// before it.
void measure_command(Host &host, PerHost &to_cb, PerHost &to_ret, int h, const Options &o,
                     int &failures)
{
    const std::uint8_t payload[4] = {1, 2, 3, 4};
    std::vector<double> cb, ret;
    auto next = Clock::now() + 20ms;
    for (int i = 0; i < o.cmd_reps; ++i) {
        std::this_thread::sleep_until(next);
        next = Clock::now() + 20ms;
        const std::int64_t base = sink.frames;
        sink.notify_at = base + 1;
        const std::int64_t t0 = now_ns();
        const std::int32_t rc = host.command(0x21, payload, sizeof payload);
        const std::int64_t t1 = now_ns();
        if (rc != 9 || !sink.wait(base + 1, 2s) || sink.frames != base + 1) {
            failures++;
            continue;
        }
        cb.push_back((sink.last_frame_ns - t0) / 1e6);
        ret.push_back((t1 - t0) / 1e6);
    }
    sink.notify_at = Sink::kNever;
    to_cb.v[h].push_back(median(cb));
    to_ret.v[h].push_back(median(ret));
}

// A burst of commands written one after the other: until the last call
// returns, and until the last echo reached the callback.
void measure_burst(Host &host, PerHost &to_ret, PerHost &to_cb, int h, int n, int &failures)
{
    const std::uint8_t payload[4] = {1, 2, 3, 4};
    std::this_thread::sleep_for(20ms);
    const std::int64_t base = sink.frames;
    sink.notify_at = base + n;
    const std::int64_t t0 = now_ns();
    bool ok = true;
    for (int i = 0; i < n; ++i)
        ok = host.command(0x21, payload, sizeof payload) == 9 && ok;
    const std::int64_t t1 = now_ns();
    ok = sink.wait(base + n, 3s) && ok;
    sink.notify_at = Sink::kNever;
    if (!ok) {
        failures++;
        to_ret.v[h].push_back(NAN);
        to_cb.v[h].push_back(NAN);
        return;
    }
    to_ret.v[h].push_back((t1 - t0) / 1e6);
    to_cb.v[h].push_back((sink.last_frame_ns - t0) / 1e6);
}

double cpu_ms(const rusage &r)
{
    return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 +
           r.ru_stime.tv_usec / 1e3;
}

void measure_idle(PerHost &cpu, PerHost &switches, int h, const Options &o)
{
    std::this_thread::sleep_for(200ms);
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idle_s));
    getrusage(RUSAGE_SELF, &r1);
    cpu.v[h].push_back(cpu_ms(r1) - cpu_ms(r0));
    const double cs = static_cast<double>(r1.ru_nvcsw + r1.ru_nivcsw - r0.ru_nvcsw - r0.ru_nivcsw);
    switches.v[h].push_back(cs / o.idle_s);
}

struct FwRun {
    bool ok = false;
    double wall_s = NAN;
    std::vector<Progress> progress;
    std::vector<vantrel_emu::OutUrb> urbs;
};

Bytes make_image(std::size_t size)
{
    Bytes b(size);
    std::uint32_t x = 0x12345678;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

// One update from a fresh boot-loader session whose opening 'C' has reached
// the host before the clock starts.
FwRun update(Host &host, vantrel_emu::Reader &reader, const Bytes &image,
             const vantrel_emu::BootOptions &boot)
{
    FwRun run;
    vantrel_emu::Device &dev = reader.device();
    reader.set_boot_options(boot);
    const std::uint64_t before = dev.in_packets_delivered(vantrel_emu::kEpDataIn);
    reader.restart_boot();
    const auto until = Clock::now() + 2s;
    while (dev.in_packets_delivered(vantrel_emu::kEpDataIn) == before && Clock::now() < until)
        std::this_thread::sleep_for(200us);
    dev.wait_in_delivered(vantrel_emu::kEpDataIn, 2s);
    std::this_thread::sleep_for(20ms);
    dev.clear_out();
    const auto t0 = Clock::now();
    const bool sent = host.firmware(image, run.progress);
    const auto t1 = Clock::now();
    run.wall_s = ms_between(t0, t1) / 1e3;
    reader.wait_boot_complete(2s);
    const vantrel_emu::BootReport rep = reader.boot_report();
    run.ok = sent && rep.ok() && rep.data == image;
    if (!run.ok)
        note("  %s: update of %zu bytes failed: %s\n", host.name(), image.size(),
             vantrel_emu::summarize(rep).c_str());
    run.urbs = dev.out_urbs(vantrel_emu::kEpDataOut);
    return run;
}

// The blocks as the boot loader saw them arrive, cut from the OUT log: the
// first and last URB of each (header, data blocks, EOT, closing header).
struct SeenBlock {
    std::uint8_t start = 0;
    Clock::time_point first, last;
};

std::vector<SeenBlock> seen_blocks(const std::vector<vantrel_emu::OutUrb> &urbs)
{
    std::vector<SeenBlock> seen;
    std::size_t need = 0;
    for (const auto &u : urbs) {
        if (!u.received() || u.data.empty())
            continue;
        if (need == 0) {
            const std::uint8_t b0 = u.data[0];
            need = b0 == 0x02 ? 1029 : b0 == 0x01 ? 133 : 1;
            seen.push_back({b0, u.time, u.time});
        }
        need -= std::min(need, u.data.size());
        seen.back().last = u.time;
    }
    return seen;
}

// For each late block: from the ACK's due time (the block's last URB plus
// the delay) to the first URB of the next block.
std::vector<double> late_gaps(const FwRun &run, const std::set<int> &late, int late_ms,
                              std::size_t data_blocks)
{
    std::vector<double> gaps;
    const std::vector<SeenBlock> seen = seen_blocks(run.urbs);
    // header + data blocks + EOT + closing header, nothing sent twice
    if (!run.ok || seen.size() != data_blocks + 3)
        return gaps;
    for (int k : late) {
        const std::size_t i = static_cast<std::size_t>(k); // seen[0] is the header
        if (i + 1 >= seen.size())
            continue;
        gaps.push_back(ms_between(seen[i].last, seen[i + 1].first) - late_ms);
    }
    return gaps;
}

// ---------------------------------------------------------------------------

// Runs body(host, h, round) for every round and both hosts in turn, the
// host started and connected to dev under pid before, stopped after.
void interleave(Host *const hosts[2], int rounds, const char *what, vantrel_emu::Device &dev,
                std::uint16_t pid, int &failures, const std::function<void(Host &, int, int)> &body)
{
    for (int r = 0; r < rounds; ++r) {
        for (int h = 0; h < 2; ++h) {
            Host &host = *hosts[h];
            note("%s, round %d/%d: %s\n", what, r + 1, rounds, host.name());
            if (!host.start() || !wait_connected(host, dev, pid, 5s)) {
                note("  %s did not connect\n", host.name());
                failures++;
                host.stop();
                continue;
            }
            body(host, h, r);
            host.stop();
            dev.wait_released(2s);
        }
    }
}

struct CycleStats {
    int count = 0;
    std::vector<double> plug_ms, unplug_ms;
    std::vector<double> claim_ms, minus_one_ms;   // plug → claimed, unplug → state -1
    std::vector<double> phase_plug_ms;            // plugged 0-500 ms after the close
    std::vector<double> block_plug, block_unplug; // per block of cycles (a "round")
    Snap at10, atN;
    bool have10 = false, haveN = false;
    long growth_kb = 0; // over this host's own cycles after the 10th
    std::uint32_t rng = 12345;
    int failures = 0;
};

std::string read_first_line(const char *path, const char *prefix)
{
    std::ifstream f(path);
    std::string l;
    while (std::getline(f, l)) {
        if (!prefix || l.rfind(prefix, 0) == 0)
            return l;
    }
    return "";
}

void environment(const Options &o)
{
    const libusb_version *v = libusb_get_version();
    utsname u{};
    uname(&u);
    std::string cpu = read_first_line("/proc/cpuinfo", "model name");
    if (auto p = cpu.find(": "); p != std::string::npos)
        cpu = cpu.substr(p + 2);
    const std::time_t t = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::fprintf(out, "vantrel library / raw libusb host, same emulated reader, same run (%s)\n",
                 date);
    std::fprintf(out, "machine: %u cores, %s, %s %s; load average at start %s\n",
                 std::thread::hardware_concurrency(), cpu.c_str(), u.sysname, u.release,
                 read_first_line("/proc/loadavg", nullptr).c_str());
    std::fprintf(out, "libusb %u.%u.%u.%u%s, umockdev %s; raw host watches the bus by %s\n",
                 v->major, v->minor, v->micro, v->nano, v->rc, VANTREL_BENCH_UMOCKDEV_VERSION,
                 libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) ? "hotplug callback"
                                                               : "a 500 ms poll");
    std::fprintf(out,
                 "rounds %d interleaved (library, raw, ...), %d unplug/replug cycles per host, "
                 "receive %d packets unpaced / %d paced at %d packets/s\n",
                 o.rounds, o.cycles, o.packets, o.paced_packets, o.pace);
    std::fflush(out);
}

} // namespace

int main(int argc, char **argv)
{
    vantrel_emu::ensure_preloaded(argc, argv);
    vantrel_emu::Bus::create();
    Options o;
    if (!parse(argc, argv, o))
        return 2;
    tap.start();
    const auto run_start = Clock::now();
    environment(o);

    LibraryHost lib;
    RawLibusbHost raw;
    Host *hosts[2] = {&lib, &raw};
    int failures = 0;

    // --- run mode: receive, command round trip, idle -------------------------
    RxVariant rx[4] = {receive_variant(9, false), receive_variant(70, false),
                       receive_variant(9, true), receive_variant(70, true)};
    PerHost cmd_cb, cmd_ret, burst_ret, burst_cb, idle_cpu, idle_cs;
    constexpr int kBurst = 10;
    {
        vantrel_emu::Reader::Options ro;
        ro.pid = vantrel_emu::kPidRun;
        vantrel_emu::Reader reader(ro);
        interleave(hosts, o.rounds, "run mode", reader.device(), vantrel_emu::kPidRun, failures,
                   [&](Host &host, int h, int) {
                       for (auto &v : rx)
                           measure_receive(reader.device(), v, h, o);
                       measure_command(host, cmd_cb, cmd_ret, h, o, failures);
                       measure_burst(host, burst_ret, burst_cb, h, kBurst, failures);
                       measure_idle(idle_cpu, idle_cs, h, o);
                   });
    }

    // --- boot loader: firmware updates, late ACKs ----------------------------
    const Bytes image64 = make_image(64 * 1024);
    const Bytes image300 = make_image(300 * 1024);
    const Bytes image_late = make_image(12 * 1024);
    const std::set<int> late_blocks = {2, 4, 6, 8, 10};
    PerHost fw64, fw300, late_gap;
    std::vector<Progress> csv_progress[2];
    {
        vantrel_emu::Reader::Options bo;
        bo.pid = vantrel_emu::kPidBoot;
        vantrel_emu::Reader reader(bo);
        vantrel_emu::BootOptions plain;
        vantrel_emu::BootOptions late;
        for (int k : late_blocks)
            late.faults.push_back({vantrel_emu::BootStep::Data, vantrel_emu::BootFaultKind::Late, k,
                                   1, std::chrono::milliseconds(o.late_ms)});
        interleave(hosts, o.rounds, "boot loader", reader.device(), vantrel_emu::kPidBoot, failures,
                   [&](Host &host, int h, int r) {
                       FwRun a = update(host, reader, image64, plain);
                       fw64.v[h].push_back(a.ok ? a.wall_s : NAN);
                       failures += !a.ok;
                       if (r == 0)
                           csv_progress[h] = a.progress;
                       if (r < o.big_rounds) {
                           FwRun b = update(host, reader, image300, plain);
                           fw300.v[h].push_back(b.ok ? b.wall_s : NAN);
                           failures += !b.ok;
                       }
                       FwRun c = update(host, reader, image_late, late);
                       const auto gaps = late_gaps(c, late_blocks, o.late_ms, 12);
                       if (gaps.empty()) {
                           failures++;
                           note("  %s: no late-ACK gaps (update %s)\n", host.name(),
                                c.ok ? "ok, blocks repeated" : "failed");
                       }
                       late_gap.v[h].push_back(median(gaps));
                   });
    }
    if (std::FILE *f = std::fopen(o.csv.c_str(), "w")) {
        std::fprintf(f, "host,t_ms,bytes\n");
        const char *names[2] = {"library", "raw"};
        for (int h = 0; h < 2; ++h)
            for (const auto &p : csv_progress[h])
                std::fprintf(f, "%s,%.3f,%u\n", names[h], p.ms, p.bytes);
        // The floor: the header's chunk, then three chunks a block, 10 ms each.
        for (std::size_t k = 0; k <= image64.size() / 1024; ++k)
            std::fprintf(f, "floor,%.3f,%zu\n", kPauseMs * static_cast<double>(1 + 3 * k),
                         k * 1024);
        std::fclose(f);
    } else {
        note("can't write %s\n", o.csv.c_str());
    }

    // --- unplug / replug cycles -----------------------------------------------
    CycleStats cs[2];
    {
        vantrel_emu::Device::Options d;
        d.pid = vantrel_emu::kPidRun;
        d.plug = false;
        vantrel_emu::Device dev(d);
        const int block = std::max(1, (o.cycles + o.rounds - 1) / o.rounds);
        while (cs[0].count < o.cycles || cs[1].count < o.cycles) {
            for (int h = 0; h < 2; ++h) {
                Host &host = *hosts[h];
                CycleStats &s = cs[h];
                if (s.count >= o.cycles)
                    continue;
                note("unplug/replug, cycles %d-%d of %d: %s\n", s.count + 1,
                     std::min(o.cycles, s.count + block), o.cycles, host.name());
                if (!host.start()) {
                    failures++;
                    s.count = o.cycles;
                    continue;
                }
                std::vector<double> bp, bu;
                for (int i = 0; i < block && s.count < o.cycles; ++i) {
                    // The same pseudo-random delays for both hosts.
                    const bool phased = s.count < o.phase_cycles;
                    if (phased) {
                        s.rng = s.rng * 1103515245u + 12345u;
                        std::this_thread::sleep_for(
                            std::chrono::microseconds((s.rng >> 8) % 500000));
                    }
                    const long rss0 = snapshot().rss_kb;
                    const auto t0 = Clock::now();
                    dev.plug(vantrel_emu::kPidRun);
                    Clock::time_point claimed = t0, minus_one = t0;
                    const bool up = wait_connected(host, dev, vantrel_emu::kPidRun, 5s, &claimed);
                    const auto t1 = Clock::now();
                    s.count++;
                    if (s.count == 10) {
                        s.at10 = snapshot();
                        s.have10 = true;
                    }
                    if (s.count == o.cycles) {
                        s.atN = snapshot();
                        s.haveN = true;
                    }
                    const std::uint64_t closes = host.closes();
                    const auto t2 = Clock::now();
                    dev.unplug();
                    const bool down = wait_closed(host, closes, 5s, minus_one);
                    const auto t3 = Clock::now();
                    if (!up || !down) {
                        s.failures++;
                        note("  cycle %d: %s\n", s.count, up ? "close not seen" : "not connected");
                        // Never plug again before a close has surely finished.
                        std::this_thread::sleep_for(2s);
                        continue;
                    }
                    if (phased)
                        s.phase_plug_ms.push_back(ms_between(t0, t1));
                    else
                        bp.push_back(ms_between(t0, t1));
                    bu.push_back(ms_between(t2, t3));
                    s.claim_ms.push_back(ms_between(t0, claimed));
                    s.minus_one_ms.push_back(ms_between(t2, minus_one));
                    if (s.count > 10)
                        s.growth_kb += snapshot().rss_kb - rss0;
                }
                host.stop();
                s.plug_ms.insert(s.plug_ms.end(), bp.begin(), bp.end());
                s.unplug_ms.insert(s.unplug_ms.end(), bu.begin(), bu.end());
                if (!bp.empty())
                    s.block_plug.push_back(mean(bp));
                s.block_unplug.push_back(mean(bu));
            }
        }
    }
    const double run_s = ms_between(run_start, Clock::now()) / 1e3;

    // --- the table ---------------------------------------------------------------
    std::fprintf(out, "\n");
    line("row", "unit", "library median [min–max]", "raw median [min–max]", "library / raw");
    rule();
    for (const auto &v : rx) {
        char label[96];
        std::snprintf(label, sizeof label, "receive %d-byte frames (%d packet%s), %s", v.frame_len,
                      v.frame_len / 64 + 1, v.frame_len / 64 ? "s" : "",
                      v.paced ? "paced" : "unpaced");
        row(label, "pkt/s", v.pps.v[0], v.pps.v[1], 0);
        row("  CPU per packet, event thread", "µs", v.thread_us.v[0], v.thread_us.v[1], 1);
        row("  CPU per packet, whole process", "µs", v.proc_us.v[0], v.proc_us.v[1], 1);
        row("  libusb event-handling passes per packet", "", v.passes.v[0], v.passes.v[1], 3);
        row("  libusb_get_device_list calls per packet", "", v.lists.v[0], v.lists.v[1], 3, false);
        row("  time in libusb_get_device_list per packet", "µs", v.list_us.v[0], v.list_us.v[1], 1,
            false);
    }
    rule();
    {
        const double f64 = raw_host::update_floor_s(image64.size());
        row("firmware update 64 KiB, wall", "s", fw64.v[0], fw64.v[1], 3);
        auto over = [](const std::vector<double> &v, double f) {
            std::vector<double> r;
            for (double x : v)
                r.push_back(x / f);
            return r;
        };
        row("  ÷ pacing floor " + num(f64, 3) + " s", "×", over(fw64.v[0], f64),
            over(fw64.v[1], f64), 3, false);
        if (!fw300.v[0].empty() || !fw300.v[1].empty()) {
            const double f300 = raw_host::update_floor_s(image300.size());
            row("firmware update 300 KiB, wall", "s", fw300.v[0], fw300.v[1], 3);
            row("  ÷ pacing floor " + num(f300, 3) + " s", "×", over(fw300.v[0], f300),
                over(fw300.v[1], f300), 3, false);
        }
        row("late ACK (" + std::to_string(o.late_ms) + " ms) → next block starts", "ms",
            late_gap.v[0], late_gap.v[1], 3);
    }
    rule();
    row("command 4-byte payload → frame callback", "ms", cmd_cb.v[0], cmd_cb.v[1], 3);
    row("command 4-byte payload → call returns", "ms", cmd_ret.v[0], cmd_ret.v[1], 3);
    row(std::to_string(kBurst) + " commands back to back → last call returns", "ms", burst_ret.v[0],
        burst_ret.v[1], 2);
    row(std::to_string(kBurst) + " commands back to back → last frame callback", "ms",
        burst_cb.v[0], burst_cb.v[1], 2);
    rule();
    {
        char label[64];
        std::snprintf(label, sizeof label, "idle and connected, CPU over %.1f s", o.idle_s);
        // A ratio of two near-zero figures says nothing.
        const bool both_idle = maximum(idle_cpu.v[0]) < 1.0 && maximum(idle_cpu.v[1]) < 1.0;
        line(label, "ms", spread(idle_cpu.v[0], 2), spread(idle_cpu.v[1], 2),
             both_idle ? "– (both under 1 ms)" : spread(ratios(idle_cpu.v[0], idle_cpu.v[1]), 2));
        row("  context switches of the process", "1/s", idle_cs.v[0], idle_cs.v[1], 1);
    }
    rule();
    {
        centre_worst("plug 0–500 ms after close → connected", cs[0].phase_plug_ms,
                     cs[1].phase_plug_ms, true);
        row("plug at once → connected, mean (per block)", "ms", cs[0].block_plug, cs[1].block_plug,
            1);
        centre_worst("  plug → interface claimed", cs[0].claim_ms, cs[1].claim_ms, true);
        centre_worst("plug at once → connected", cs[0].plug_ms, cs[1].plug_ms, false);
        row("unplug → closed, mean (per block)", "ms", cs[0].block_unplug, cs[1].block_unplug, 1);
        centre_worst("  unplug → link state -1", cs[0].minus_one_ms, cs[1].minus_one_ms, true);
        centre_worst("unplug → closed", cs[0].unplug_ms, cs[1].unplug_ms, false);
        auto snap_cell = [](const CycleStats &s, bool at10, int what) -> std::string {
            if (!(at10 ? s.have10 : s.haveN))
                return "n/a";
            const Snap &p = at10 ? s.at10 : s.atN;
            return std::to_string(what == 0 ? p.rss_kb : what == 1 ? p.fds : p.threads);
        };
        const char *names[3] = {"resident memory (VmRSS)", "open files", "threads"};
        const char *units[3] = {"KiB", "", ""};
        for (int w = 0; w < 3; ++w) {
            line(std::string(names[w]) + ", connected, cycle 10", units[w],
                 snap_cell(cs[0], true, w), snap_cell(cs[1], true, w), "–");
            line(std::string(names[w]) + ", connected, cycle " + std::to_string(o.cycles), units[w],
                 snap_cell(cs[0], false, w), snap_cell(cs[1], false, w), "–");
        }
        line("  own VmRSS growth, cycles 11-" + std::to_string(o.cycles), "KiB",
             std::to_string(cs[0].growth_kb), std::to_string(cs[1].growth_kb), "–");
    }
    rule();
    std::fprintf(out, "library / raw: per-round ratios, median [min–max]; above 1 the library's "
                      "figure is larger (pkt/s: faster; times, CPU: slower)\n");
    int lost = 0, switched = 0;
    for (const auto &v : rx) {
        lost += v.lost;
        switched += v.thread_switches;
    }
    std::fprintf(out,
                 "ran %.0f s; load average at end %s; failures: %d (receive rounds with lost "
                 "frames %d, cycles %d/%d, event thread changed within a window %d)\n",
                 run_s, read_first_line("/proc/loadavg", nullptr).c_str(), failures, lost,
                 cs[0].failures, cs[1].failures, switched);
    std::fprintf(out, "per-block progress of one 64 KiB update: %s\n", o.csv.c_str());
    std::fflush(out);
    tap.stop();
    vantrel_emu::Bus::shutdown();
    return failures + lost + cs[0].failures + cs[1].failures == 0 ? 0 : 1;
}
