// The library against a host written straight on libusb (raw_host.h), on a
// real Linux USB stack: run inside the guest kernel by
// `scripts/dev.sh usb-guest --bench`.  The reader is played by two programs,
// each a process of its own (so this process's CPU time is the host's alone)
// driven over its standard input, bound to the one device controller in
// turn: vantrel-gadget (gadgetfs: the firmware models, the boot loader) and
// vantrel-ffs-stream (FunctionFS: the data stream alone, several requests
// queued).  Each round runs both hosts, the first one alternating from round
// to round, and every figure is a ratio of the two hosts in that round
// (library / raw), reported as the median and the range over rounds:
//   plug -> connected   the manager started just before the plug, and one
//                       already running (from the gadget's bind to the host's
//                       state reading the PID)
//   receive             60-byte frames (one packet each) streamed by
//                       vantrel-ffs-stream (one AIO request each, up to 1024
//                       queued) as fast as the host takes them and paced at
//                       2,000 frames/s: frames/s, CPU per frame of each
//                       thread of this process, switch-ins per frame
//                       (the scheduler's count of each thread) and frames
//                       per wake-up of the thread that takes them; the end
//                       is the last frame's callback, waited for on a
//                       condition variable.  How many requests the reader
//                       still had queued each time it reaped completions
//                       shows who set the pace: with some left every time,
//                       the bus always had the host's next frame.  And a
//                       shorter stream of vantrel-gadget's (one write() at
//                       a time: the gadget is the limit)
//   system calls        per frame of each stream, counted by strace in a
//                       shorter stream of its own after the timed ones
//   command -> answer   a 4-byte command echoed by the reader, until the
//                       echo's frame callback: p50 and p90
//   firmware update     an image sent to the boot loader model
//   unplug -> closed    from the gadget's unbind to the host's state -1 (raw:
//                       and its handle closed)
// Options: --rounds N (7), --frames N (20000), --paced N (4000), --limited N
// (5000: frames of the gadgetfs stream, 0: none), --commands N (100), --image
// KB (64), --counted N (2000: frames of the counted stream), --depth N (1024:
// the FunctionFS reader's requests queued), --no-syscalls (no strace phase).
#include "raw_host.h"
#include "vantrel.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t kPidRun = 0x2331, kPidBoot = 0x2330;
constexpr std::size_t kPayload = 55; // a 60-byte frame: one packet
constexpr unsigned kPacedRate = 2000;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A reader program as a child (vantrel-gadget or vantrel-ffs-stream), one
// command line in, one answer line out.
class Gadget
{
  public:
    explicit Gadget(std::vector<std::string> argv) : argv_(std::move(argv)) {}
    bool start()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t a;
        posix_spawn_file_actions_init(&a);
        posix_spawn_file_actions_adddup2(&a, in[0], 0);
        posix_spawn_file_actions_adddup2(&a, out[1], 1);
        posix_spawn_file_actions_addclose(&a, in[1]);
        posix_spawn_file_actions_addclose(&a, out[0]);
        std::vector<char *> argv;
        for (auto &arg : argv_)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int err = posix_spawnp(&pid_, argv[0], &a, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&a);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        return err == 0 && from_;
    }
    ~Gadget()
    {
        if (to_ >= 0) {
            command("quit");
            close(to_);
        }
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        if (from_)
            fclose(from_);
    }
    // The answer line; "error ..." when the gadget failed.
    std::string command(const std::string &line)
    {
        const std::string l = line + "\n";
        if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "error write";
        if (line == "quit")
            return "ok";
        char buf[512];
        if (!fgets(buf, sizeof buf, from_))
            return "error eof";
        std::string r = buf;
        if (!r.empty() && r.back() == '\n')
            r.pop_back();
        return r;
    }

  private:
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    int to_ = -1;
    FILE *from_ = nullptr;
};

// What the hosts' frame callbacks count: stream frames (0x21) up to a
// target, whose last one wakes the waiting main thread, and the time of the
// latest echoed command (0x22).
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<long> frames{0};
    std::atomic<long> target{-1};
    bool reached = false;
    long echoes = 0;
    Clock::time_point echo_at;

    void frame(std::uint8_t type)
    {
        if (type == 0x22) {
            std::lock_guard<std::mutex> lock(mutex);
            echoes++;
            echo_at = Clock::now();
            cv.notify_all();
            return;
        }
        if (frames.fetch_add(1) + 1 == target.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            reached = true;
            cv.notify_all();
        }
    }
    void arm(long n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames = 0;
        reached = false;
        target = n;
    }
    bool wait_reached(std::chrono::seconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return reached; });
    }
} counter;

void on_lib_frame(uint8_t type, uint8_t *, int32_t)
{
    counter.frame(type);
}

void on_raw_frame(std::uint8_t type, const std::uint8_t *, std::int32_t)
{
    counter.frame(type);
}

// The two hosts behind one face.
struct Host {
    virtual ~Host() = default;
    virtual const char *name() const = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual std::int32_t state() const = 0;
    virtual bool closed() const = 0; // state -1 and the reader's handle closed
    virtual bool firmware(const Bytes &image) = 0;
    virtual bool command(const std::uint8_t *payload, std::uint32_t n) = 0;
};

struct LibraryHost : Host {
    const char *name() const override { return "library"; }
    bool start() override { return wcid_manage_thread_init(on_lib_frame, nullptr) == 0; }
    void stop() override { wcid_manage_thread_stop(); }
    std::int32_t state() const override { return wcid_device_connect_state(); }
    bool closed() const override { return state() == -1; }
    bool firmware(const Bytes &image) override
    {
        return fw_update_send("fw.bin", image.data(), static_cast<int32_t>(image.size())) == 0;
    }
    bool command(const std::uint8_t *payload, std::uint32_t n) override
    {
        return device_cmd_send(0x22, payload, n) > 0;
    }
};

struct RawHost : Host {
    const char *name() const override { return "raw libusb"; }
    bool start() override { return raw.start(); }
    void stop() override { raw.stop(); }
    std::int32_t state() const override { return raw.state(); }
    bool closed() const override { return raw.state() == -1 && raw.closes() > closes_seen; }
    bool firmware(const Bytes &image) override
    {
        return raw.firmware("fw.bin", image.data(), static_cast<std::uint32_t>(image.size()),
                            [](std::uint32_t) {});
    }
    bool command(const std::uint8_t *payload, std::uint32_t n) override
    {
        return raw.command(0x22, payload, n) > 0;
    }
    raw_host::RawHost raw{on_raw_frame};
    std::uint64_t closes_seen = 0;
};

// For plug and unplug, which take the kernel's enumeration: a poll.
bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// --- what the kernel counts -------------------------------------------------------------

// One thread of this process: its name, CPU time (ns) and how often it was
// switched in, from /proc/self/task/TID/schedstat.
struct ThreadTimes {
    std::string name;
    double run_ns = 0;
    double switch_ins = 0;
};

std::map<int, ThreadTimes> thread_times()
{
    std::map<int, ThreadTimes> all;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return all;
    while (dirent *e = readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0)
            continue;
        ThreadTimes t;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        if (FILE *f = std::fopen((dir + "/schedstat").c_str(), "r")) {
            unsigned long long run = 0, wait = 0, slices = 0;
            if (std::fscanf(f, "%llu %llu %llu", &run, &wait, &slices) == 3) {
                t.run_ns = static_cast<double>(run);
                t.switch_ins = static_cast<double>(slices);
            }
            std::fclose(f);
        }
        if (FILE *f = std::fopen((dir + "/comm").c_str(), "r")) {
            char name[64] = {};
            if (std::fgets(name, sizeof name, f))
                t.name = std::string(name, strcspn(name, "\n"));
            std::fclose(f);
        }
        all[tid] = t;
    }
    closedir(d);
    return all;
}

// System calls of this process's threads over one stream, counted by strace
// (ptrace: every call stops the thread twice, so the stream runs far slower
// than untraced and is counted in a phase of its own; counts, unlike times,
// barely move with the pace).  strace attaches to every thread of the
// process; the count starts once each thread has its tracer.
struct SyscallCount {
    bool ok = false;
    double total = NAN;                              // per frame
    std::vector<std::pair<std::string, double>> top; // the most frequent, per frame
};

bool all_threads_traced(std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        bool all = true;
        DIR *d = opendir("/proc/self/task");
        if (!d)
            return false;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
            long tracer = 0;
            if (FILE *f = std::fopen(path.c_str(), "r")) {
                char line[256];
                while (std::fgets(line, sizeof line, f))
                    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1)
                        break;
                std::fclose(f);
            }
            all = all && tracer != 0;
        }
        closedir(d);
        if (all)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

SyscallCount run_counted(Gadget &gadget, long n, unsigned rate)
{
    SyscallCount r;
    const std::string file = "/tmp/vantrel-bench-strace";
    std::remove(file.c_str());
    const std::string self = std::to_string(getpid());
    char a0[] = "strace", a1[] = "-c", a2[] = "-f", a3[] = "-q", a4[] = "-o", a6[] = "-p";
    std::string f = file, p = self;
    char *argv[] = {a0, a1, a2, a3, a4, f.data(), a6, p.data(), nullptr};
    pid_t tracer = -1;
    if (posix_spawnp(&tracer, "strace", nullptr, nullptr, argv, environ) != 0)
        return r;
    const bool traced = all_threads_traced(10s);
    bool done = false;
    if (traced) {
        counter.arm(n);
        const std::string answer =
            gadget.command("stream " + std::to_string(n) + " " + std::to_string(kPayload) + " " +
                           std::to_string(rate));
        done = answer == "ok" && counter.wait_reached(120s);
    }
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    if (!done)
        return r;
    // The summary: "% time seconds usecs/call calls [errors] syscall" rows,
    // the last one "total".
    std::vector<std::pair<double, std::string>> rows;
    if (FILE *in = std::fopen(file.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, in)) {
            std::vector<std::string> words;
            for (char *w = std::strtok(line, " \t\n"); w; w = std::strtok(nullptr, " \t\n"))
                words.emplace_back(w);
            if (words.size() < 5 || !std::isdigit(static_cast<unsigned char>(words[0][0])))
                continue;
            const double calls = std::atof(words[3].c_str());
            if (words.back() == "total")
                r.total = calls / static_cast<double>(n);
            else
                rows.emplace_back(calls, words.back());
        }
        std::fclose(in);
    }
    std::sort(rows.rbegin(), rows.rend());
    for (std::size_t i = 0; i < rows.size() && i < 5; i++)
        r.top.emplace_back(rows[i].second, rows[i].first / static_cast<double>(n));
    r.ok = !std::isnan(r.total);
    return r;
}

// --- one phase's figures -----------------------------------------------------------------

// A stream phase of one host: per frame, its threads' CPU (in order of
// creation, the main thread left out) and switch-ins.
struct Stream {
    bool ok = false;
    double fps = NAN;
    double cpu_us = NAN;     // all threads, per frame
    double switch_ins = NAN; // all threads but the main one, per frame
    double per_wakeup = NAN; // frames per switch-in of the busiest host thread
    std::vector<std::pair<std::string, double>> thread_cpu_us; // per frame
    std::vector<double> thread_switch_ins;                     // per frame
};

Stream run_stream(Gadget &gadget, long n, unsigned rate)
{
    Stream r;
    counter.arm(n);
    const auto before = thread_times();
    const auto t0 = Clock::now();
    const std::string answer =
        gadget.command("stream " + std::to_string(n) + " " + std::to_string(kPayload) + " " +
                       std::to_string(rate));
    if (answer != "ok")
        std::fprintf(stderr, "bench: the gadget's stream: %s\n", answer.c_str());
    if (!counter.wait_reached(30s))
        return r;
    const double s = ms_since(t0) / 1e3;
    const auto after = thread_times();
    const double frames = static_cast<double>(n);
    r.ok = true;
    r.fps = frames / s;
    double cpu = 0, switches = 0, busiest = 0, busiest_switches = 0;
    const int main_tid = static_cast<int>(syscall(SYS_gettid));
    for (const auto &[tid, a] : after) {
        auto b = before.find(tid);
        const double run = a.run_ns - (b == before.end() ? 0 : b->second.run_ns);
        const double sw = a.switch_ins - (b == before.end() ? 0 : b->second.switch_ins);
        cpu += run;
        if (tid == main_tid)
            continue;
        switches += sw;
        r.thread_cpu_us.emplace_back(a.name, run / 1e3 / frames);
        r.thread_switch_ins.push_back(sw / frames);
        if (run > busiest) {
            busiest = run;
            busiest_switches = sw;
        }
    }
    r.cpu_us = cpu / 1e3 / frames;
    r.switch_ins = switches / frames;
    r.per_wakeup = busiest_switches > 0 ? frames / busiest_switches : NAN;
    return r;
}

// Command -> echo at the frame callback, ms, one at a time.
std::vector<double> run_commands(Host &host, int n)
{
    std::vector<double> ms;
    const std::uint8_t payload[4] = {1, 2, 3, 4};
    for (int i = 0; i < n; i++) {
        long seen;
        {
            std::lock_guard<std::mutex> lock(counter.mutex);
            seen = counter.echoes;
        }
        const auto t0 = Clock::now();
        if (!host.command(payload, sizeof payload))
            continue;
        std::unique_lock<std::mutex> lock(counter.mutex);
        if (counter.cv.wait_for(lock, 2s, [&] { return counter.echoes > seen; }))
            ms.push_back(std::chrono::duration<double, std::milli>(counter.echo_at - t0).count());
        lock.unlock();
        std::this_thread::sleep_for(5ms);
    }
    return ms;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[i];
}

double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

// vantrel-ffs-stream's own account of its latest stream (its "stats"):
// the requests it still had queued each time it reaped completions, while
// frames were left to send.
struct ReaderStats {
    double queued_min = NAN, queued_mean = NAN;
    double dry = NAN; // reaps that found nothing queued
    double reaps = NAN;
    double cpu_us = NAN; // per frame, of its thread that submits and reaps
};

ReaderStats reader_stats(Gadget &reader)
{
    ReaderStats r;
    if (reader.command("wait-sent") != "ok")
        return r;
    const std::string line = reader.command("stats");
    std::fprintf(stderr, "bench: reader: %s\n", line.c_str());
    auto field = [&](const char *name) {
        const std::string key = std::string(" ") + name + "=";
        const auto at = line.find(key);
        return at == std::string::npos ? NAN : std::atof(line.c_str() + at + key.size());
    };
    r.queued_min = field("queued_min");
    r.queued_mean = field("queued_mean");
    r.dry = field("dry");
    r.reaps = field("reaps");
    r.cpu_us = field("cpu_us");
    return r;
}

// One host's figures of one round.
struct Round {
    double connect_ms = NAN, connect_running_ms = NAN, fw_s = NAN, close_ms = NAN;
    double cmd_p50 = NAN, cmd_p90 = NAN;
    Stream ceiling, paced, limited;
    ReaderStats ceiling_reader;
    SyscallCount ceiling_calls, paced_calls;
};

std::string loadavg()
{
    char buf[128] = {};
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f))
            buf[0] = 0;
        std::fclose(f);
    }
    return std::string(buf, strcspn(buf, "\n"));
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 7;
    long n_frames = 20000, n_paced = 4000;
    int n_commands = 100;
    std::size_t image_kb = 64;
    long n_counted = 2000, n_counted_paced = 1000, n_limited = 5000;
    std::string depth = "1024";
    bool count_syscalls = true;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--no-syscalls")
            count_syscalls = false;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--no-syscalls") {
            i--;
            continue;
        }
        if (a == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (a == "--frames")
            n_frames = std::atol(argv[i + 1]);
        else if (a == "--paced")
            n_paced = std::atol(argv[i + 1]);
        else if (a == "--commands")
            n_commands = std::atoi(argv[i + 1]);
        else if (a == "--depth")
            depth = argv[i + 1];
        else if (a == "--limited")
            n_limited = std::atol(argv[i + 1]);
        else if (a == "--counted")
            n_counted = std::atol(argv[i + 1]);
        else if (a == "--image")
            image_kb = static_cast<std::size_t>(std::atol(argv[i + 1]));
    }
    // The library's own lines would mix with the table: into a file.
    std::fflush(stdout);
    const int table = dup(STDOUT_FILENO);
    const int quiet = open("/tmp/vantrel-bench-log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(quiet, STDOUT_FILENO);
    FILE *out = fdopen(table, "w");
    std::fprintf(out, "guest load at the start: %s\n", loadavg().c_str());
    std::fflush(out);

    Gadget gadget({"vantrel-gadget", "--pid", "2331"});
    if (!gadget.start() || gadget.command("configured").rfind("ok", 0) != 0) {
        std::fprintf(stderr, "bench: vantrel-gadget did not start\n");
        return 1;
    }
    // It makes its gadget at the start and binds it for the streams only.
    Gadget ffs({"vantrel-ffs-stream", "--pid", "2331", "--depth", depth});
    if (!ffs.start() || ffs.command("unplug") != "ok") {
        std::fprintf(stderr, "bench: vantrel-ffs-stream did not start\n");
        return 1;
    }
    // The guest has strace in /bin when the image was made with it.
    if (count_syscalls && access("/bin/strace", X_OK) != 0) {
        std::fprintf(out, "no system call counts: no /bin/strace\n");
        count_syscalls = false;
    }
    std::mt19937 rng(7);
    Bytes image(image_kb * 1024);
    for (auto &b : image)
        b = static_cast<std::uint8_t>(rng());

    LibraryHost lib;
    RawHost raw;
    Host *hosts[2] = {&lib, &raw};
    std::vector<Round> results[2];
    int failures = 0;
    auto fail = [&](const char *what, Host &h) {
        std::fprintf(stderr, "bench: %s failed for the %s host\n", what, h.name());
        failures++;
    };
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < 2; k++) {
            const int h = (r + k) % 2; // who goes first turns round by round
            Host &host = *hosts[h];
            Round f;
            std::fprintf(stderr, "bench: round %d, %s\n", r + 1, host.name());
            gadget.command("unplug");
            if (!host.start()) {
                fail("start", host);
                results[h].push_back(f);
                continue;
            }
            // plug -> connected, the manager started just before
            auto t0 = Clock::now();
            gadget.command("plug 2331");
            if (!wait_for([&] { return host.state() == kPidRun; }, 20s)) {
                fail("connect", host);
                host.stop();
                results[h].push_back(f);
                continue;
            }
            f.connect_ms = ms_since(t0);
            gadget.command("configured");
            std::this_thread::sleep_for(200ms); // the host's rings settle

            if (n_limited > 0) {
                std::fprintf(stderr, "bench: receive, gadgetfs\n");
                f.limited = run_stream(gadget, n_limited, 0);
                if (!f.limited.ok)
                    fail("gadget-limited receive", host);
            }
            std::fprintf(stderr, "bench: commands\n");
            const auto cmd = run_commands(host, n_commands);
            f.cmd_p50 = percentile(cmd, 0.5);
            f.cmd_p90 = percentile(cmd, 0.9);

            // unplug -> closed
            raw.closes_seen = raw.raw.closes();
            t0 = Clock::now();
            gadget.command("unplug");
            if (!wait_for([&] { return host.closed(); }, 20s))
                fail("close", host);
            else
                f.close_ms = ms_since(t0);

            // plug -> connected, the manager running for a while
            std::this_thread::sleep_for(300ms);
            t0 = Clock::now();
            gadget.command("plug 2331");
            if (wait_for([&] { return host.state() == kPidRun; }, 20s))
                f.connect_running_ms = ms_since(t0);
            else
                fail("connect, manager running", host);
            raw.closes_seen = raw.raw.closes();
            gadget.command("unplug");
            wait_for([&] { return host.closed(); }, 20s);

            // The streams, from the FunctionFS reader.
            std::fprintf(stderr, "bench: receive\n");
            if (ffs.command("plug") != "ok" ||
                !wait_for([&] { return host.state() == kPidRun; }, 20s) ||
                ffs.command("configured") != "ok") {
                fail("connect to the FunctionFS reader", host);
            } else {
                std::this_thread::sleep_for(200ms); // the host's rings settle
                f.ceiling = run_stream(ffs, n_frames, 0);
                f.ceiling_reader = reader_stats(ffs);
                if (!f.ceiling.ok)
                    fail("receive", host);
                f.paced = run_stream(ffs, n_paced, kPacedRate);
                reader_stats(ffs);
                if (!f.paced.ok)
                    fail("paced receive", host);
                if (count_syscalls) {
                    std::fprintf(stderr, "bench: system calls\n");
                    f.ceiling_calls = run_counted(ffs, n_counted, 0);
                    reader_stats(ffs);
                    f.paced_calls = run_counted(ffs, n_counted_paced, kPacedRate);
                    reader_stats(ffs);
                    if (!f.ceiling_calls.ok || !f.paced_calls.ok)
                        fail("counted receive", host);
                }
            }
            raw.closes_seen = raw.raw.closes();
            ffs.command("unplug");
            if (!wait_for([&] { return host.closed(); }, 20s))
                fail("close after the FunctionFS reader", host);

            std::fprintf(stderr, "bench: firmware\n");
            // firmware update, from the boot loader
            gadget.command("plug 2330");
            if (!wait_for([&] { return host.state() == kPidBoot; }, 20s)) {
                fail("boot loader connect", host);
            } else {
                gadget.command("configured");
                t0 = Clock::now();
                if (host.firmware(image))
                    f.fw_s = ms_since(t0) / 1e3;
                else
                    fail("firmware", host);
                const std::string report = gadget.command("report");
                if (report.find(", ok") == std::string::npos)
                    std::fprintf(stderr, "bench: %s: boot loader: %s\n", host.name(),
                                 report.c_str());
            }
            host.stop();
            results[h].push_back(f);
        }
    }
    gadget.command("unplug");

    // Medians of each host, and the median and range of the per-round ratios.
    auto row = [&](const char *label, const char *unit, int prec,
                   const std::function<double(const Round &)> &get) {
        std::vector<double> a, b, q;
        for (std::size_t i = 0; i < results[0].size() && i < results[1].size(); i++) {
            const double x = get(results[0][i]), y = get(results[1][i]);
            if (!std::isnan(x))
                a.push_back(x);
            if (!std::isnan(y))
                b.push_back(y);
            if (!std::isnan(x) && !std::isnan(y) && y != 0)
                q.push_back(x / y);
        }
        std::fprintf(out, "%-40s %-7s %10.*f %10.*f %6.2f [%.2f-%.2f]\n", label, unit, prec,
                     median(a), prec, median(b), median(q),
                     q.empty() ? NAN : *std::min_element(q.begin(), q.end()),
                     q.empty() ? NAN : *std::max_element(q.begin(), q.end()));
    };
    // Each host's figure over its rounds where a ratio means nothing (the
    // reader's queue): "min", "median" or "sum".
    auto host_row = [&](const char *label, const char *over,
                        const std::function<double(const Round &)> &get) {
        double m[2];
        for (int h = 0; h < 2; h++) {
            std::vector<double> v;
            for (const Round &f : results[h])
                if (!std::isnan(get(f)))
                    v.push_back(get(f));
            if (std::string(over) == "median")
                m[h] = median(v);
            else if (v.empty())
                m[h] = NAN;
            else if (std::string(over) == "min")
                m[h] = *std::min_element(v.begin(), v.end());
            else
                m[h] = std::accumulate(v.begin(), v.end(), 0.0);
        }
        std::fprintf(out, "%-40s %-7s %10.1f %10.1f\n", label, over, m[0], m[1]);
    };
    std::fprintf(out,
                 "\nreal USB stack (qemu TCG guest, dummy_hcd; the streams from FunctionFS, the "
                 "rest from gadgetfs), %d rounds, the first host alternating; medians, and "
                 "lib/raw paired by round\n",
                 rounds);
    std::fprintf(out, "%-40s %-7s %10s %10s %s\n", "", "", "library", "raw", "lib/raw [range]");
    row("plug -> connected, init just before", "ms", 0,
        [](const Round &f) { return f.connect_ms; });
    row("plug -> connected, manager running", "ms", 0,
        [](const Round &f) { return f.connect_running_ms; });
    for (int paced = 0; paced < 2; paced++) {
        auto st = [paced](const Round &f) -> const Stream & { return paced ? f.paced : f.ceiling; };
        const char *tag = paced ? "paced 2000/s" : "ceiling";
        std::string l;
        l = std::string("receive, ") + tag;
        row(l.c_str(), "fr/s", 0, [&](const Round &f) { return st(f).fps; });
        l = std::string("CPU per frame, ") + tag;
        row(l.c_str(), "us", 1, [&](const Round &f) { return st(f).cpu_us; });
        l = std::string("system calls per frame, ") + tag;
        row(l.c_str(), "", 2,
            [&](const Round &f) { return (paced ? f.paced_calls : f.ceiling_calls).total; });
        l = std::string("switch-ins per frame, ") + tag;
        row(l.c_str(), "", 3, [&](const Round &f) { return st(f).switch_ins; });
        l = std::string("frames per wake-up (busiest thread), ") + tag;
        row(l.c_str(), "", 1, [&](const Round &f) { return st(f).per_wakeup; });
        if (paced)
            continue;
        // Who set the pace: with requests left queued at every reap, the bus
        // always had the host's next frame.
        host_row("  reader: fewest requests queued at a reap", "min",
                 [](const Round &f) { return f.ceiling_reader.queued_min; });
        host_row("  reader: mean requests queued at a reap", "median",
                 [](const Round &f) { return f.ceiling_reader.queued_mean; });
        host_row("  reader: reaps with none queued", "sum",
                 [](const Round &f) { return f.ceiling_reader.dry; });
        host_row("  reader: reaps", "sum", [](const Round &f) { return f.ceiling_reader.reaps; });
        host_row("  reader: its CPU per frame, us", "median",
                 [](const Round &f) { return f.ceiling_reader.cpu_us; });
    }
    if (n_limited > 0) {
        row("receive, gadget-limited (gadgetfs)", "fr/s", 0,
            [](const Round &f) { return f.limited.fps; });
        row("CPU per frame, gadget-limited", "us", 1,
            [](const Round &f) { return f.limited.cpu_us; });
    }
    row("command -> answer at the callback, p50", "ms", 3,
        [](const Round &f) { return f.cmd_p50; });
    row("command -> answer at the callback, p90", "ms", 3,
        [](const Round &f) { return f.cmd_p90; });
    row("firmware update", "s", 2, [](const Round &f) { return f.fw_s; });
    std::fprintf(out, "%-40s %-7s %10.2f   (%zu KB image)\n", "  pacing floor", "s",
                 raw_host::update_floor_s(image.size()), image_kb);
    row("unplug -> closed", "ms", 0, [](const Round &f) { return f.close_ms; });
    // Each host's threads (main thread left out), per frame, medians.
    for (int h = 0; h < 2; h++) {
        for (int paced = 0; paced < 2; paced++) {
            std::map<std::size_t, std::vector<double>> cpu, sw;
            std::map<std::size_t, std::string> names;
            for (const Round &f : results[h]) {
                const Stream &s = paced ? f.paced : f.ceiling;
                for (std::size_t i = 0; i < s.thread_cpu_us.size(); i++) {
                    names[i] = s.thread_cpu_us[i].first;
                    cpu[i].push_back(s.thread_cpu_us[i].second);
                    sw[i].push_back(s.thread_switch_ins[i]);
                }
            }
            std::fprintf(out,
                         "%s, %s, per frame by thread (in order of creation):", hosts[h]->name(),
                         paced ? "paced" : "ceiling");
            for (const auto &[i, v] : cpu)
                std::fprintf(out, "  %s#%zu %.1f us %.3f sw", names[i].c_str(), i, median(v),
                             median(sw[i]));
            std::fprintf(out, "\n");
        }
    }
    // The most frequent system calls of each host, per frame, in the first
    // round that counted them.
    for (int h = 0; h < 2; h++) {
        for (int paced = 0; paced < 2; paced++) {
            for (const Round &f : results[h]) {
                const SyscallCount &c = paced ? f.paced_calls : f.ceiling_calls;
                if (!c.ok)
                    continue;
                std::fprintf(out, "%s, %s, system calls per frame (strace, %ld frames): %.2f:",
                             hosts[h]->name(), paced ? "paced" : "ceiling",
                             paced ? n_counted_paced : n_counted, c.total);
                for (const auto &[name, calls] : c.top)
                    std::fprintf(out, "  %s %.2f", name.c_str(), calls);
                std::fprintf(out, "\n");
                break;
            }
        }
    }
    std::fprintf(out, "guest load at the end: %s\nfailures: %d\n", loadavg().c_str(), failures);
    std::fflush(out);
    return failures == 0 ? 0 : 1;
}
