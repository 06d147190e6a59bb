// vantrel-ffs-stream: the reader's data stream at the pace the bus takes it,
// for the guest benchmark.  A configfs gadget (2E3C:PID, full speed) with one
// FunctionFS function: interface 0 with bulk 0x01 OUT, 0x81 IN, 0x02 OUT and
// 0x82 IN, 64-byte packets.  Frames go out on 0x81 through the kernel's AIO
// with up to --depth (1024) requests queued at once (gadgetfs's write() has
// one request of an endpoint at a time, which makes the gadget the limit of a
// stream); each request is one frame, so each ends in a short packet of its
// own and is one message to the host.  What the host writes on 0x01 and 0x02 is read and
// dropped.  No firmware model: no answers, no boot loader (vantrel-gadget
// plays those).
//
// The endpoints' addresses: the gadget core gives each endpoint descriptor
// the next free endpoint of the controller that fits it, in the order of the
// descriptors, and writes that endpoint's number into the descriptor.  On
// dummy_hcd the bulk ones come as ep1in, ep2out, ep6in, ep7out, ep11in,
// ep12out, ep1out, ep2in, so the reader's four endpoints alone would show as
// 0x02/0x81/0x07/0x86.  FunctionFS's FUNCTIONFS_VIRTUAL_ADDR (the host sees
// the descriptors' own addresses) does not help on the guest's kernel: when
// the host configures the device, the gadget core looks up each endpoint's
// descriptor by the controller's address and fails ("config_ep_by_speed
// (ep7out-bulk) returned -5", the host's SET_CONFIGURATION stalls).  So
// interface 0 has eight bulk endpoints, ordered so that each of the reader's
// four lands where its address says (kEndpointOrder); the other four are
// never used.  The host's check of the reader's configuration looks for the
// four by address and ignores the rest.
//
// One gadget at a time binds to the controller: `unplug` before gadgetfs (or
// another gadget) plugs in, and the other one's unplug before `plug`.
// Commands, one a line on standard input, each answered by one line on
// standard output ("ok ..." or "error ..."):
//   plug [PID]            bind to the device controller (as 2E3C:PID, hex)
//   unplug                unbind: the host sees the reader leave
//   configured            wait until the host configured the reader
//   stream COUNT SIZE RATE
//                         COUNT frames (command 0x21) with SIZE payload bytes on 0x81,
//                         RATE frames per second (0: as fast as the bus takes them); answers
//                         at once, the stream runs on
//   wait-sent             wait until the stream's last request completed
//   stats                 the latest stream: frames, its rate from the first submission to
//                         the last completion, the requests still queued each time the
//                         reader reaped completions at the bus's pace (fewest, the reap that
//                         found them, mean, times none was left), the CPU time per frame of
//                         the thread that submits and reaps, and the bytes read from the host
//   quit                  (or the end of input) unbind, take the gadget down and exit
#include "vantrel_emu.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vantrel_emu;

namespace
{

const char kUsage[] =
    "usage: vantrel-ffs-stream [--pid PID] [--depth N] [--verbose]\n"
    "Streams the reader's frames on FunctionFS (configfs gadget 2E3C:PID); commands on\n"
    "standard input (see the source).\n";

const std::string kGadgetDir = "/sys/kernel/config/usb_gadget/vantrel-ffs";
const std::string kInstance = "vantrel";
const std::string kMount = "/dev/ffs-vantrel";

bool verbose = false;

void log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log(const char *format, ...)
{
    if (!verbose)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "vantrel-ffs-stream: %s\n", line);
}

void on_wake(int) {}

// A file of configfs or sysfs: one write of the whole text.
void put_file(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("can't open " + path + ": " + std::strerror(errno));
    const ssize_t n = write(fd, text.data(), text.size());
    const int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("can't write " + path + ": " + std::strerror(err));
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("can't make " + path + ": " + std::strerror(errno));
}

void put16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes &b, std::uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// The endpoints in the order of their descriptors, which is the order the
// gadget core picks dummy_hcd's endpoints in: 0x02, 0x07, 0x0C, 0x01 (OUT)
// and 0x81, 0x86, 0x8B, 0x82 (IN).  FunctionFS names the files ep1, ep2, ...
// in this order.
const std::uint8_t kEndpointOrder[] = {kEpDebugOut, 0x07, 0x0C, kEpDataOut,
                                       kEpDataIn,   0x86, 0x8B, kEpDebugIn};

// FunctionFS's descriptor block (v2 header, full speed only) and its empty
// strings block (the interface has no string).
Bytes descriptors()
{
    constexpr std::uint8_t kCount = sizeof kEndpointOrder;
    Bytes d;
    d.insert(d.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, kCount, 0xFF, 0, 0, 0});
    for (std::uint8_t ep : kEndpointOrder) {
        d.insert(d.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, ep, USB_ENDPOINT_XFER_BULK});
        put16(d, kPacketSize);
        d.push_back(0);
    }
    Bytes b;
    put32(b, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put32(b, 0); // the length, below
    put32(b, FUNCTIONFS_HAS_FS_DESC);
    put32(b, 1 + kCount); // full-speed descriptors
    b.insert(b.end(), d.begin(), d.end());
    const auto n = static_cast<std::uint32_t>(b.size());
    for (int i = 0; i < 4; i++)
        b[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
}

Bytes no_strings()
{
    Bytes b;
    put32(b, FUNCTIONFS_STRINGS_MAGIC);
    put32(b, 16);
    put32(b, 0); // strings
    put32(b, 0); // languages
    return b;
}

// The kernel's AIO, by its system calls.
long io_setup(unsigned n, aio_context_t *ctx)
{
    return syscall(SYS_io_setup, n, ctx);
}
long io_destroy(aio_context_t ctx)
{
    return syscall(SYS_io_destroy, ctx);
}
long io_submit(aio_context_t ctx, long n, iocb **iocbs)
{
    return syscall(SYS_io_submit, ctx, n, iocbs);
}
long io_getevents(aio_context_t ctx, long min_nr, long max_nr, io_event *events, timespec *timeout)
{
    return syscall(SYS_io_getevents, ctx, min_nr, max_nr, events, timeout);
}

timespec timespec_of(std::chrono::nanoseconds d)
{
    const long long ns = std::max<long long>(0, d.count());
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The latest stream's figures.
struct StreamStats {
    std::uint64_t frames = 0; // completed
    std::uint64_t failed = 0; // requests that completed with an error or short
    double seconds = 0;       // first submission to last completion
    double cpu_seconds = 0;   // of the stream's thread
    std::uint64_t reaps = 0;  // io_getevents calls that brought completions
    std::uint64_t queued_sum = 0;
    long queued_min = -1;            // requests still queued at a reap, frames still to send
    std::uint64_t queued_min_at = 0; // the reap that found them (1: the first)
    std::uint64_t dry = 0;           // reaps that found none queued with frames still to send
};

class StreamGadget
{
  public:
    explicit StreamGadget(unsigned depth) : depth_(depth) {}
    ~StreamGadget() { down(); }

    void up(std::uint16_t pid);
    void down();
    void plug(std::uint16_t pid);
    void unplug();
    bool wait_configured(milliseconds timeout);
    void stream(const Bytes &frame, std::uint64_t count, unsigned rate);
    bool wait_sent(milliseconds timeout);
    StreamStats stats();
    std::uint64_t out_bytes() const { return out_bytes_; }

  private:
    struct Job {
        Bytes frame;
        std::uint64_t count = 0;
        unsigned rate = 0;
    };

    void ep0_loop();
    void out_loop(int fd, std::uint8_t address);
    void in_loop();
    void run(const Job &job);
    void stop_threads();
    std::string udc_name() const;

    unsigned depth_;
    bool up_ = false;
    bool mounted_ = false;
    bool bound_ = false;
    int ep0_ = -1;
    std::vector<int> ep_fds_;
    int in_fd_ = -1;

    std::atomic<bool> quit_{false};
    std::vector<std::thread> threads_;
    std::vector<pthread_t> thread_ids_;
    std::atomic<int> running_{0};

    std::mutex mutex_;
    std::condition_variable cv_;
    bool enabled_ = false;
    bool busy_ = false; // a job queued or running
    Job job_;
    bool job_pending_ = false;
    StreamStats stats_;
    std::atomic<std::uint64_t> out_bytes_{0};
};

std::string StreamGadget::udc_name() const
{
    std::string name;
    if (DIR *d = opendir("/sys/class/udc")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && name.empty())
                name = e->d_name;
        closedir(d);
    }
    if (name.empty())
        throw std::runtime_error("no device controller in /sys/class/udc (dummy_hcd loaded?)");
    return name;
}

// The gadget in configfs, the function's files, its descriptors, and the
// threads on ep0 and the endpoints.  Not bound yet.
void StreamGadget::up(std::uint16_t pid)
{
    char hex[16];
    make_dir(kGadgetDir);
    up_ = true;
    std::snprintf(hex, sizeof hex, "0x%04x", kVid);
    put_file(kGadgetDir + "/idVendor", hex);
    std::snprintf(hex, sizeof hex, "0x%04x", pid);
    put_file(kGadgetDir + "/idProduct", hex);
    put_file(kGadgetDir + "/bcdDevice", "0x0100");
    put_file(kGadgetDir + "/bcdUSB", "0x0200");
    // Full speed, as the reader and the gadgetfs model run: 64-byte packets.
    put_file(kGadgetDir + "/max_speed", "full-speed");
    make_dir(kGadgetDir + "/strings/0x409");
    put_file(kGadgetDir + "/strings/0x409/manufacturer", "vantrel-ffs-stream");
    put_file(kGadgetDir + "/strings/0x409/product", "Emulated RFID reader");
    make_dir(kGadgetDir + "/configs/c.1");
    put_file(kGadgetDir + "/configs/c.1/MaxPower", "100");
    const std::string function = kGadgetDir + "/functions/ffs." + kInstance;
    make_dir(function);
    const std::string link = kGadgetDir + "/configs/c.1/ffs." + kInstance;
    if (symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST)
        throw std::runtime_error("can't link " + link + ": " + std::strerror(errno));
    make_dir(kMount);
    if (mount(kInstance.c_str(), kMount.c_str(), "functionfs", 0, nullptr) != 0)
        throw std::runtime_error("can't mount functionfs on " + kMount + ": " +
                                 std::strerror(errno));
    mounted_ = true;
    ep0_ = open((kMount + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0)
        throw std::runtime_error("can't open " + kMount + "/ep0: " + std::strerror(errno));
    const Bytes desc = descriptors(), strings = no_strings();
    if (write(ep0_, desc.data(), desc.size()) != static_cast<ssize_t>(desc.size()))
        throw std::runtime_error(std::string("FunctionFS refused the descriptors: ") +
                                 std::strerror(errno));
    if (write(ep0_, strings.data(), strings.size()) != static_cast<ssize_t>(strings.size()))
        throw std::runtime_error(std::string("FunctionFS refused the strings: ") +
                                 std::strerror(errno));
    const auto &eps = kEndpointOrder;
    for (std::size_t i = 0; i < sizeof eps; i++) {
        const std::string path = kMount + "/ep" + std::to_string(i + 1);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("can't open " + path + ": " + std::strerror(errno));
        ep_fds_.push_back(fd);
        if (eps[i] == kEpDataIn)
            in_fd_ = fd;
    }

    // SIGUSR1 without SA_RESTART: a thread blocked on an endpoint file
    // returns with EINTR and looks at quit_.
    struct sigaction sa {
    };
    sa.sa_handler = on_wake;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    auto start = [this](std::function<void()> loop) {
        running_++;
        threads_.emplace_back([this, loop = std::move(loop)] {
            loop();
            running_--;
        });
        thread_ids_.push_back(threads_.back().native_handle());
    };
    start([this] { ep0_loop(); });
    start([this] { in_loop(); });
    for (std::size_t i = 0; i < sizeof eps; i++)
        if (eps[i] == kEpDataOut || eps[i] == kEpDebugOut) {
            const int fd = ep_fds_[i];
            const std::uint8_t address = eps[i];
            start([this, fd, address] { out_loop(fd, address); });
        }
}

void StreamGadget::stop_threads()
{
    quit_ = true;
    while (running_ > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cv_.notify_all();
        }
        for (pthread_t t : thread_ids_)
            pthread_kill(t, SIGUSR1);
        std::this_thread::sleep_for(milliseconds(1));
    }
    for (auto &t : threads_)
        t.join();
    threads_.clear();
    thread_ids_.clear();
}

// Everything up() made, in reverse, as far as it got.
void StreamGadget::down()
{
    if (!up_)
        return;
    try {
        unplug();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vantrel-ffs-stream: %s\n", e.what());
    }
    stop_threads();
    for (int fd : ep_fds_)
        close(fd);
    ep_fds_.clear();
    in_fd_ = -1;
    if (ep0_ >= 0)
        close(ep0_);
    ep0_ = -1;
    if (mounted_ && umount(kMount.c_str()) != 0)
        std::fprintf(stderr, "vantrel-ffs-stream: umount %s: %s\n", kMount.c_str(),
                     std::strerror(errno));
    mounted_ = false;
    rmdir(kMount.c_str());
    unlink((kGadgetDir + "/configs/c.1/ffs." + kInstance).c_str());
    rmdir((kGadgetDir + "/functions/ffs." + kInstance).c_str());
    rmdir((kGadgetDir + "/configs/c.1").c_str());
    rmdir((kGadgetDir + "/strings/0x409").c_str());
    rmdir(kGadgetDir.c_str());
    up_ = false;
}

void StreamGadget::plug(std::uint16_t pid)
{
    if (bound_)
        return;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", pid);
    put_file(kGadgetDir + "/idProduct", hex);
    put_file(kGadgetDir + "/UDC", udc_name());
    bound_ = true;
    log("bound as %04x:%04x", kVid, pid);
}

void StreamGadget::unplug()
{
    if (!bound_)
        return;
    put_file(kGadgetDir + "/UDC", "\n");
    bound_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
    cv_.notify_all();
    log("unbound");
}

bool StreamGadget::wait_configured(milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return enabled_; });
}

void StreamGadget::stream(const Bytes &frame, std::uint64_t count, unsigned rate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_)
        throw std::runtime_error("a stream is running");
    job_ = Job{frame, count, rate};
    job_pending_ = true;
    busy_ = true;
    stats_ = StreamStats{};
    cv_.notify_all();
}

bool StreamGadget::wait_sent(milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return !busy_; });
}

StreamStats StreamGadget::stats()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

// FunctionFS answers the standard requests itself; what reaches ep0 is the
// function's state and requests to its interface or endpoints, which the
// reader does not know: stalled (I/O against the request's direction).
void StreamGadget::ep0_loop()
{
    usb_functionfs_event events[8];
    while (!quit_) {
        const ssize_t n = read(ep0_, events, sizeof events);
        if (n < 0) {
            if (errno != EINTR) {
                log("ep0 read: %s", std::strerror(errno));
                std::this_thread::sleep_for(milliseconds(5));
            }
            continue;
        }
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof events[0]); i++) {
            const usb_functionfs_event &e = events[i];
            log("ep0 event %d", e.type);
            switch (e.type) {
            case FUNCTIONFS_ENABLE: {
                std::lock_guard<std::mutex> lock(mutex_);
                enabled_ = true;
                cv_.notify_all();
                break;
            }
            case FUNCTIONFS_DISABLE:
            case FUNCTIONFS_UNBIND: {
                std::lock_guard<std::mutex> lock(mutex_);
                enabled_ = false;
                cv_.notify_all();
                break;
            }
            case FUNCTIONFS_SETUP: {
                char c = 0;
                const ssize_t r =
                    (e.u.setup.bRequestType & USB_DIR_IN) ? read(ep0_, &c, 0) : write(ep0_, &c, 0);
                (void)r;
                break;
            }
            default:
                break;
            }
        }
    }
}

// Reads of up to 512 bytes, dropped.  While the function is disabled a read
// fails or waits for the next enable.
void StreamGadget::out_loop(int fd, std::uint8_t address)
{
    std::uint8_t buf[8 * kPacketSize];
    while (!quit_) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r >= 0) {
            out_bytes_ += static_cast<std::uint64_t>(r);
            continue;
        }
        if (errno != EINTR) {
            log("read 0x%02x: %s", address, std::strerror(errno));
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
}

void StreamGadget::in_loop()
{
    // The host under test keeps the guest's CPUs busy; a reader that waited
    // for a CPU could let its queue run dry and set the pace itself.  So
    // this thread preempts the host when a reap is due (a short run every
    // few dozen frames).
    sched_param param{};
    param.sched_priority = 10;
    if (const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param))
        std::fprintf(stderr, "vantrel-ffs-stream: no real-time priority: %s\n", std::strerror(err));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        cv_.wait(lock, [&] { return quit_ || job_pending_; });
        if (quit_)
            break;
        const Job job = job_;
        job_pending_ = false;
        lock.unlock();
        run(job);
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

// One stream on 0x81: up to depth_ requests queued, each one frame.  At the
// bus's pace the reader reaps completions by a quarter of the queue at a
// time (a wake-up per several frames leaves the host the CPU), so the kernel
// still has the other three quarters to hand the controller while the reader
// wakes; paced, each frame is submitted at its time.
void StreamGadget::run(const Job &job)
{
    aio_context_t ctx = 0;
    if (io_setup(depth_, &ctx) != 0) {
        std::fprintf(stderr, "vantrel-ffs-stream: io_setup: %s\n", std::strerror(errno));
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.failed = job.count;
        return;
    }
    std::vector<iocb> cbs(depth_);
    std::vector<iocb *> free_cbs, batch;
    for (auto &cb : cbs)
        free_cbs.push_back(&cb);
    std::vector<io_event> events(depth_);
    StreamStats s;
    std::uint64_t submitted = 0;
    long in_flight = 0;
    const auto start = Clock::now();
    auto due = [&](std::uint64_t i) {
        return start + std::chrono::nanoseconds(i * 1000000000ULL / job.rate);
    };
    auto last = start;
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    while (s.frames + s.failed < job.count && !quit_) {
        const auto now = Clock::now();
        batch.clear();
        while (submitted < job.count && !free_cbs.empty() &&
               (job.rate == 0 || due(submitted) <= now)) {
            iocb *cb = free_cbs.back();
            free_cbs.pop_back();
            std::memset(cb, 0, sizeof *cb);
            cb->aio_fildes = static_cast<std::uint32_t>(in_fd_);
            cb->aio_lio_opcode = IOCB_CMD_PWRITE;
            cb->aio_buf = reinterpret_cast<std::uintptr_t>(job.frame.data());
            cb->aio_nbytes = job.frame.size();
            batch.push_back(cb);
            submitted++;
        }
        if (!batch.empty()) {
            const long r = io_submit(ctx, static_cast<long>(batch.size()), batch.data());
            const long taken = r < 0 ? 0 : r;
            if (taken < static_cast<long>(batch.size())) {
                std::fprintf(stderr, "vantrel-ffs-stream: io_submit: %s\n",
                             r < 0 ? std::strerror(errno) : "partly refused");
                s.failed += job.count - (submitted - (batch.size() - taken));
                submitted = job.count;
                for (std::size_t i = static_cast<std::size_t>(taken); i < batch.size(); i++)
                    free_cbs.push_back(batch[i]);
            }
            in_flight += taken;
            if (in_flight == 0)
                break;
        }
        long min_nr = 1;
        timespec timeout = timespec_of(milliseconds(100));
        if (job.rate == 0 || submitted == job.count) {
            min_nr = std::min<long>(in_flight, std::max(1u, depth_ / 4));
        } else if (in_flight < static_cast<long>(depth_)) {
            // Room for the next frame: wake at its time, and take what is
            // done without waiting (one wake-up a frame).
            std::this_thread::sleep_until(due(submitted));
            min_nr = 0;
            timeout = timespec{0, 0};
        }
        const long n =
            io_getevents(ctx, min_nr, static_cast<long>(depth_), events.data(), &timeout);
        if (n < 0) {
            if (errno != EINTR)
                std::fprintf(stderr, "vantrel-ffs-stream: io_getevents: %s\n",
                             std::strerror(errno));
            continue;
        }
        if (n == 0)
            continue;
        last = Clock::now();
        for (long i = 0; i < n; i++) {
            free_cbs.push_back(reinterpret_cast<iocb *>(events[i].obj));
            if (events[i].res == static_cast<long long>(job.frame.size()))
                s.frames++;
            else
                s.failed++;
        }
        in_flight -= n;
        if (s.failed && submitted < job.count) {
            // The host left (or reset the endpoint): the rest is not sent.
            s.failed += job.count - submitted;
            submitted = job.count;
        }
        if (job.rate == 0 && submitted < job.count) {
            s.reaps++;
            s.queued_sum += static_cast<std::uint64_t>(in_flight);
            if (s.queued_min < 0 || in_flight < s.queued_min) {
                s.queued_min = in_flight;
                s.queued_min_at = s.reaps;
            }
            if (in_flight == 0)
                s.dry++;
        }
    }
    s.seconds = std::chrono::duration<double>(last - start).count();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    s.cpu_seconds = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                    static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    io_destroy(ctx); // cancels what is left (after an unbind or quit)
    if (s.failed)
        std::fprintf(stderr, "vantrel-ffs-stream: %llu of %llu frames failed\n",
                     static_cast<unsigned long long>(s.failed),
                     static_cast<unsigned long long>(job.count));
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = s;
}

unsigned long hex(const std::string &s)
{
    return std::strtoul(s.c_str(), nullptr, 16);
}

} // namespace

int main(int argc, char **argv)
{
    std::uint16_t pid = kPidRun;
    unsigned depth = 1024;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--pid")
            pid = static_cast<std::uint16_t>(hex(next()));
        else if (a == "--depth")
            depth = static_cast<unsigned>(std::max(1L, std::strtol(next().c_str(), nullptr, 10)));
        else if (a == "--verbose")
            verbose = true;
        else {
            std::fputs(kUsage, stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    StreamGadget gadget(depth);
    try {
        gadget.up(pid);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vantrel-ffs-stream: %s\n", e.what());
        return 1;
    }
    auto answer = [](const std::string &s) { std::cout << s << std::endl; };
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        try {
            if (cmd == "plug") {
                std::string p;
                in >> p;
                gadget.plug(p.empty() ? pid : static_cast<std::uint16_t>(hex(p)));
                answer("ok");
            } else if (cmd == "unplug") {
                gadget.unplug();
                answer("ok");
            } else if (cmd == "configured") {
                answer(gadget.wait_configured(milliseconds(10000)) ? "ok" : "error timeout");
            } else if (cmd == "stream") {
                std::size_t count = 0, size = 0;
                unsigned rate = 0;
                in >> count >> size >> rate;
                gadget.stream(stream_frame(size), count, rate);
                answer("ok");
            } else if (cmd == "wait-sent") {
                answer(gadget.wait_sent(milliseconds(60000)) ? "ok" : "error timeout");
            } else if (cmd == "stats") {
                const StreamStats s = gadget.stats();
                std::ostringstream o;
                o << "ok frames=" << s.frames << " failed=" << s.failed
                  << " fps=" << (s.seconds > 0 ? static_cast<double>(s.frames) / s.seconds : 0)
                  << " reaps=" << s.reaps << " queued_min=" << s.queued_min
                  << " queued_min_at=" << s.queued_min_at << " queued_mean="
                  << (s.reaps ? static_cast<double>(s.queued_sum) / static_cast<double>(s.reaps)
                              : 0)
                  << " dry=" << s.dry << " cpu_us="
                  << (s.frames ? s.cpu_seconds * 1e6 / static_cast<double>(s.frames) : 0)
                  << " out=" << gadget.out_bytes();
                answer(o.str());
            } else if (cmd == "quit") {
                break;
            } else if (!cmd.empty()) {
                answer("error unknown command " + cmd);
            }
        } catch (const std::exception &e) {
            answer(std::string("error ") + e.what());
        }
    }
    gadget.down();
    return 0;
}
