// The capture's queue and its writer thread.
//
// Producers build each record as a whole pcapng block and copy it into a
// ring of CAPTURE_QUEUE_BYTES under a short lock, time stamp included, so
// that the file's blocks come in time order.  A record that does not fit is
// counted as dropped.  The writer thread copies whole blocks out of the ring
// and writes them; before a block would carry the file past its bound it
// writes the closing records instead and ends the capture, so the file is
// valid pcapng at every block boundary, and at its end.
#include "capture/capture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif
#include <new>

#include "vantrel.h"

namespace
{

// Room kept below the bound for the closing records: a drop count, the end
// record and the interface statistics.
constexpr size_t closing_room = 256;
// How long queued records may wait for the writer.
constexpr auto writer_wait = std::chrono::milliseconds(20);

#if defined(_WIN32)
int file_create(const char *path)
{
    return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
bool file_write(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const unsigned part = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
        const int n = _write(fd, data, part);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
void file_close(int fd)
{
    _close(fd);
}
#else
int file_create(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // A file that was there keeps its mode through the open: the capture
    // holds the reader's payloads, for its owner only.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0 &&
        fchmod(fd, 0600) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
bool file_write(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
void file_close(int fd)
{
    close(fd);
}
#endif

struct capture_state {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> on{false};
    // Serialises start and stop.
    std::mutex control;
    // Ring of whole blocks; head and tail count bytes ever written and read.
    std::vector<uint8_t> ring;
    uint64_t head = 0;
    uint64_t tail = 0;
    uint64_t dropped_since = 0; // not yet recorded
    uint64_t dropped_total = 0;
    bool ending = false;
    std::thread writer;
    // The writer's copy of what it writes next, made with the ring so that
    // the writer never allocates: whole blocks of the ring and a drop count.
    std::vector<uint8_t> batch;
    int fd = -1;
    uint64_t written = 0;
    uint64_t max_bytes = CAPTURE_DEFAULT_MAX;
    // The clock: microseconds since 1970 when the capture began, plus the
    // steady clock's progress since then.
    int64_t wall_start_us = 0;
    std::chrono::steady_clock::time_point steady_start;
    // The firmware update's last block, to tell a retry.
    std::mutex update_mutex;
    int32_t last_step = 0;
    int32_t last_block = -1;
};

// Never destroyed: records may come from threads that outlive the statics.
capture_state *const the_state = new capture_state;

capture_state &st()
{
    return *the_state;
}

uint64_t now_us(const capture_state &s)
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        s.wall_start_us +
        duration_cast<microseconds>(steady_clock::now() - s.steady_start).count());
}

// The block being built on this thread, reused.
thread_local std::vector<uint8_t> scratch;

// Copies a whole block into the ring and stamps its time (at `ts_at` in the
// block, and at `usbmon_ts_at` for a usbmon header when not 0).
void enqueue(std::vector<uint8_t> &block, size_t usbmon_ts_at)
{
    capture_state &s = st();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.on.load(std::memory_order_relaxed) || s.ending)
            return;
        const size_t size = s.ring.size();
        if (s.head - s.tail + block.size() > size) {
            s.dropped_since++;
            s.dropped_total++;
            return;
        }
        const uint64_t ts = now_us(s);
        block[12] = static_cast<uint8_t>(ts >> 32);
        block[13] = static_cast<uint8_t>(ts >> 40);
        block[14] = static_cast<uint8_t>(ts >> 48);
        block[15] = static_cast<uint8_t>(ts >> 56);
        for (int i = 0; i < 4; i++)
            block[16 + i] = static_cast<uint8_t>(ts >> (8 * i));
        if (usbmon_ts_at) {
            uint8_t *h = block.data() + usbmon_ts_at;
            const uint64_t sec = ts / 1000000;
            const uint32_t usec = static_cast<uint32_t>(ts % 1000000);
            for (int i = 0; i < 8; i++)
                h[16 + i] = static_cast<uint8_t>(sec >> (8 * i));
            for (int i = 0; i < 4; i++)
                h[24 + i] = static_cast<uint8_t>(usec >> (8 * i));
        }
        const size_t at = static_cast<size_t>(s.head % size);
        const size_t first = std::min(block.size(), size - at);
        std::memcpy(s.ring.data() + at, block.data(), first);
        std::memcpy(s.ring.data(), block.data() + first, block.size() - first);
        s.head += block.size();
        wake = s.head - s.tail >= size / 4;
    }
    if (wake)
        s.wake.notify_one();
}

// An event block into `out`, stamped with `ts`.
void put_event(std::vector<uint8_t> &out, uint64_t ts, uint8_t kind, uint8_t step, int32_t a,
               int32_t b, const uint8_t *bytes = nullptr, uint32_t length = 0)
{
    std::vector<uint8_t> record(CAPTURE_EVENT_HEADER + length);
    capture_event_header(kind, step, a, b, record.data());
    if (length)
        std::memcpy(record.data() + CAPTURE_EVENT_HEADER, bytes, length);
    capture_put_packet(out, CAPTURE_IF_EVENTS, ts, record.data(),
                       static_cast<uint32_t>(record.size()));
}

int32_t clamp32(uint64_t v)
{
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

// The closing records: drops not yet told, the end and why, the statistics.
std::vector<uint8_t> closing_records(capture_state &s, uint8_t why)
{
    std::vector<uint8_t> out;
    const uint64_t ts = now_us(s);
    uint64_t since, total;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        since = s.dropped_since;
        total = s.dropped_total;
        s.dropped_since = 0;
    }
    if (since)
        put_event(out, ts, CAPTURE_EV_DROPPED, 0, clamp32(since), clamp32(total));
    put_event(out, ts, CAPTURE_EV_END, why, clamp32(total), 0);
    capture_put_statistics(out, CAPTURE_IF_USB, ts, 0);
    capture_put_statistics(out, CAPTURE_IF_EVENTS, ts, total);
    return out;
}

// Writes `bytes`; false when the file refused them.
bool write_out(capture_state &s, const std::vector<uint8_t> &bytes)
{
    if (!file_write(s.fd, bytes.data(), bytes.size()))
        return false;
    s.written += bytes.size();
    return true;
}

void writer_thread()
{
    capture_state &s = st();
    std::vector<uint8_t> &batch = s.batch;
    uint8_t why = CAPTURE_END_STOPPED;
    for (;;) {
        uint64_t head, tail, since, total;
        bool ending;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.wake.wait_for(lock, writer_wait, [&] { return s.ending; });
            head = s.head;
            tail = s.tail;
            ending = s.ending;
            since = s.dropped_since;
            total = s.dropped_total;
            s.dropped_since = 0;
        }
        // [tail, head) is the writer's alone until it moves the tail on.
        const size_t size = s.ring.size();
        batch.clear();
        bool full = false;
        uint64_t at = tail;
        while (at < head) {
            uint8_t length_bytes[4];
            for (int i = 0; i < 4; i++)
                length_bytes[i] = s.ring[static_cast<size_t>((at + 4 + i) % size)];
            const uint32_t length = static_cast<uint32_t>(length_bytes[0]) |
                                    static_cast<uint32_t>(length_bytes[1]) << 8 |
                                    static_cast<uint32_t>(length_bytes[2]) << 16 |
                                    static_cast<uint32_t>(length_bytes[3]) << 24;
            if (s.written + batch.size() + length + closing_room > s.max_bytes) {
                full = true;
                break;
            }
            const size_t from = static_cast<size_t>(at % size);
            const size_t first = std::min<size_t>(length, size - from);
            batch.insert(batch.end(), s.ring.data() + from, s.ring.data() + from + first);
            batch.insert(batch.end(), s.ring.data(), s.ring.data() + (length - first));
            at += length;
        }
        if (since && !full) {
            // Told once the queue has room again, after the blocks before it.
            put_event(batch, now_us(s), CAPTURE_EV_DROPPED, 0, clamp32(since), clamp32(total));
        } else if (since) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.dropped_since += since; // told by the closing records
        }
        const bool ok = write_out(s, batch);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.tail = full || !ok ? s.head : at;
        }
        if (!ok) {
            why = CAPTURE_END_WRITE;
            break;
        }
        if (full) {
            why = CAPTURE_END_SIZE;
            break;
        }
        if (ending)
            break;
    }
    {
        // Records from now on are not taken.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.on = false;
        s.ending = true;
    }
    if (why != CAPTURE_END_WRITE)
        write_out(s, closing_records(s, why));
    file_close(s.fd);
    s.fd = -1;
}

// Starts a capture unless one runs; the caller holds the control lock.
int32_t start_locked(const char *path, uint64_t max_bytes, int32_t link_state)
{
    capture_state &s = st();
    if (!path || !*path || s.on)
        return WCID_ERR_ARGUMENT;
    if (s.writer.joinable())
        s.writer.join(); // one that ended at its size bound
    const int fd = file_create(path);
    if (fd < 0)
        return WCID_ERR_IO;
    s.fd = fd;
    s.written = 0;
    s.max_bytes = max_bytes < CAPTURE_MIN_MAX ? CAPTURE_MIN_MAX : max_bytes;
    s.wall_start_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    s.steady_start = std::chrono::steady_clock::now();
    const uint32_t version =
        VANTREL_VERSION_MAJOR << 16 | VANTREL_VERSION_MINOR << 8 | VANTREL_VERSION_PATCH;
    const std::string name = "vantrel " + std::to_string(version >> 16) + "." +
                             std::to_string((version >> 8) & 0xFF) + "." +
                             std::to_string(version & 0xFF);
    std::vector<uint8_t> header;
    capture_put_section(header, name);
    capture_put_interface(header, CAPTURE_LINKTYPE_USBMON, "vantrel-usb");
    capture_put_interface(header, CAPTURE_LINKTYPE_EVENTS, "vantrel-events");
    const uint64_t ts = now_us(s);
    put_event(header, ts, CAPTURE_EV_VERSION, 0, static_cast<int32_t>(version), 0,
              reinterpret_cast<const uint8_t *>(name.data()), static_cast<uint32_t>(name.size()));
    put_event(header, ts, CAPTURE_EV_START, 0, link_state, clamp32(s.max_bytes / 1024));
    if (!write_out(s, header)) {
        file_close(fd);
        s.fd = -1;
        return WCID_ERR_IO;
    }
    try {
        s.ring.resize(CAPTURE_QUEUE_BYTES);
        s.batch.reserve(CAPTURE_QUEUE_BYTES + closing_room);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.head = s.tail = 0;
            s.dropped_since = s.dropped_total = 0;
            s.ending = false;
            s.on = true;
        }
        s.writer = std::thread(writer_thread);
    } catch (const std::exception &) {
        s.on = false;
        file_close(fd);
        s.fd = -1;
        return WCID_ERR_NO_MEMORY;
    }
    {
        std::lock_guard<std::mutex> lock(s.update_mutex);
        s.last_step = 0;
        s.last_block = -1;
    }
    return WCID_OK;
}

// A process that exits with a capture running ends the file cleanly.  On
// Windows the system has ended the writer thread by then, wherever it was:
// what it wrote stays whole up to its last block.
struct capture_guard {
    ~capture_guard()
    {
#if !defined(_WIN32)
        capture_stop();
#endif
    }
} guard;

#if !defined(_WIN32)
// A child forked while a capture ran has no writer thread: the capture is the
// parent's.  Its locks may have been held by threads the child does not
// have, so they are made anew, and the writer is forgotten, not joined.
void fork_child()
{
    capture_state &s = st();
    new (&s.mutex) std::mutex;
    new (&s.control) std::mutex;
    new (&s.update_mutex) std::mutex;
    new (&s.writer) std::thread;
    s.on = false;
    s.ending = true;
    s.fd = -1;
}
const int atfork_registered = pthread_atfork(nullptr, nullptr, fork_child);
#endif

} // namespace

int32_t capture_start(const char *path, uint64_t max_bytes, int32_t link_state)
{
    capture_state &s = st();
    std::lock_guard<std::mutex> lock(s.control);
    return start_locked(path, max_bytes, link_state);
}

bool capture_stop()
{
    capture_state &s = st();
    std::lock_guard<std::mutex> lock(s.control);
    if (!s.writer.joinable())
        return false;
    {
        std::lock_guard<std::mutex> l(s.mutex);
        s.ending = true;
    }
    s.wake.notify_one();
    s.writer.join();
    return true;
}

bool capture_running()
{
    return st().on.load(std::memory_order_relaxed);
}

uint64_t capture_max_from(const char *text)
{
    if (!text || !*text)
        return CAPTURE_DEFAULT_MAX;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || errno || *text == '-')
        return CAPTURE_DEFAULT_MAX;
    uint64_t unit = 1;
    if (*end == 'K' || *end == 'k')
        unit = 1024;
    else if (*end == 'M' || *end == 'm')
        unit = 1024 * 1024;
    else if (*end == 'G' || *end == 'g')
        unit = 1024ull * 1024 * 1024;
    if (unit != 1)
        end++;
    if (*end || v > UINT64_MAX / unit)
        return CAPTURE_DEFAULT_MAX;
    return v * unit;
}

void capture_record_usb(const capture_usb &r)
{
    if (!capture_running())
        return;
    std::vector<uint8_t> &block = scratch;
    block.clear();
    const uint32_t length = static_cast<uint32_t>(CAPTURE_USBMON_HEADER) + r.data_length;
    block.reserve(capture_packet_block_size(length));
    uint8_t header[CAPTURE_USBMON_HEADER];
    capture_usbmon_header(r, 0, header);
    // Built in place: the enhanced packet block's fields, then the record.
    capture_put_packet(block, CAPTURE_IF_USB, 0, header, CAPTURE_USBMON_HEADER);
    const size_t data_at = 28 + CAPTURE_USBMON_HEADER;
    block.resize(data_at);
    if (r.data_length)
        block.insert(block.end(), r.data, r.data + r.data_length);
    while (block.size() % 4)
        block.push_back(0);
    const uint32_t total = static_cast<uint32_t>(block.size() + 4);
    for (int i = 0; i < 4; i++) {
        block[4 + i] = static_cast<uint8_t>(total >> (8 * i));
        block[20 + i] = static_cast<uint8_t>(length >> (8 * i));
        block[24 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    for (int i = 0; i < 4; i++)
        block.push_back(static_cast<uint8_t>(total >> (8 * i)));
    enqueue(block, 28);
}

void capture_record_event(uint8_t kind, uint8_t step, int32_t a, int32_t b, const uint8_t *bytes,
                          uint32_t length)
{
    if (!capture_running())
        return;
    std::vector<uint8_t> &block = scratch;
    block.clear();
    put_event(block, 0, kind, step, a, b, bytes, length);
    enqueue(block, 0);
}

void capture_record_log(const char *line)
{
    if (!capture_running())
        return;
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        n--;
    capture_record_event(CAPTURE_EV_LOG, 0, 0, 0, reinterpret_cast<const uint8_t *>(line),
                         static_cast<uint32_t>(n));
}

void capture_record_update_begin(const char *name, int32_t size, bool restart)
{
    if (!capture_running())
        return;
    {
        capture_state &s = st();
        std::lock_guard<std::mutex> lock(s.update_mutex);
        s.last_step = 0;
        s.last_block = -1;
    }
    const uint32_t n = name ? static_cast<uint32_t>(std::strlen(name)) : 0;
    capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_BEGIN, size, restart ? 1 : 0,
                         reinterpret_cast<const uint8_t *>(name), n);
}

void capture_record_update_block(const uint8_t *bytes, int32_t count)
{
    if (!capture_running())
        return;
    const capture_block_kind k = capture_classify_block(bytes, count);
    bool retry;
    {
        capture_state &s = st();
        std::lock_guard<std::mutex> lock(s.update_mutex);
        retry = k.step == s.last_step && k.block == s.last_block && k.step != CAPTURE_UP_CAN &&
                k.step != CAPTURE_UP_OTHER;
        s.last_step = k.step;
        s.last_block = k.block;
    }
    if (retry)
        capture_record_event(CAPTURE_EV_UPDATE, CAPTURE_UP_RETRY, k.block, k.step);
    capture_record_event(CAPTURE_EV_UPDATE, k.step, k.block, k.data_length);
}
