// vantrel flash: a firmware update with progress.
#include "commands.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform.h"
#include "vantrel.h"

namespace tool
{

namespace
{

// The YMODEM header block holds "<name>\0<size in decimal>" in 128 bytes,
// with room for the zero byte that ends the size.
constexpr size_t header_field = 128;

// Reads the whole image, refusing what can't be sent.  Only a regular file
// is read, and only once its size is known to fit fw_update_send(): a device
// (/dev/zero), a pipe or a file of gigabytes is refused before a byte of it
// is read.  nullopt after a message.
std::optional<Bytes> read_image(const std::string &path)
{
    const std::string name = shown(path);
    // Looked at before it is opened too: opening a named pipe would wait for
    // a writer.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
        !std::filesystem::is_directory(status)) {
        note("%s is not a regular file: only a file holding the image can be flashed",
             name.c_str());
        return std::nullopt;
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        note("cannot read %s: %s", name.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    struct Closer {
        std::FILE *file;
        ~Closer() { std::fclose(file); }
    } closer{file};
    platform::FileKind kind;
    if (!platform::file_kind(file, &kind)) {
        note("cannot read %s: %s", name.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    if (kind.directory) {
        note("cannot read %s: %s", name.c_str(), std::strerror(EISDIR));
        return std::nullopt;
    }
    if (!kind.regular) {
        note("%s is not a regular file: only a file holding the image can be flashed",
             name.c_str());
        return std::nullopt;
    }
    if (kind.size > static_cast<uint64_t>(INT32_MAX)) {
        note("%s is too large: %llu bytes (at most %d)", name.c_str(),
             static_cast<unsigned long long>(kind.size), INT32_MAX);
        return std::nullopt;
    }
    if (kind.size == 0) {
        note("%s is empty: nothing to flash", name.c_str());
        return std::nullopt;
    }
    Bytes image(static_cast<size_t>(kind.size));
    errno = 0;
    const size_t n = std::fread(image.data(), 1, image.size(), file);
    if (n != image.size()) {
        if (std::ferror(file))
            note("cannot read %s: %s", name.c_str(), std::strerror(errno ? errno : EIO));
        else
            note("cannot read %s: it became shorter while it was read", name.c_str());
        return std::nullopt;
    }
    return image;
}

// A path's last component; on Windows a backslash separates them too.
bool is_separator(char c)
{
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

std::string base_name(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && is_separator(p.back()))
        p.pop_back();
    size_t slash = p.size();
    while (slash > 0 && !is_separator(p[slash - 1]))
        slash--;
    return slash == 0 ? p : p.substr(slash);
}

// --- progress -------------------------------------------------------------------

struct Progress {
    bool tty = false;
    Clock::time_point start;
    std::atomic<bool> boot_seen{false};
    std::atomic<int64_t> boot_time_ns{0}; // steady clock, when the boot loader was first seen
    uint32_t last_sent = 0;
    uint32_t total = 0;
    unsigned calls = 0;
    bool bar_open = false; // a bar line without its line feed
};
Progress progress;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The rate counts from when the boot loader was there: the restart before
// it is no part of the transfer.
std::string rate_text(uint32_t sent)
{
    Clock::time_point from = progress.start;
    if (int64_t ns = progress.boot_time_ns.load())
        from = std::max(from, Clock::time_point(Clock::duration(ns)));
    double secs = seconds_since(from);
    if (sent == 0 || secs <= 0)
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f KiB/s", sent / 1024.0 / secs);
    return text;
}

void on_progress(uint32_t sent, uint32_t total)
{
    progress.calls++;
    progress.last_sent = sent;
    progress.total = total;
    if (sent > 0)
        progress.boot_seen = true; // a block was acknowledged: it was there
    const unsigned percent = total ? static_cast<unsigned>(uint64_t(sent) * 100 / total) : 0;
    const std::string rate = rate_text(sent);
    output_lock();
    if (!progress.tty) {
        std::fprintf(out(), "progress %u/%u bytes (%u%%)%s%s\n", sent, total, percent,
                     rate.empty() ? "" : " ", rate.c_str());
    } else if (sent > 0) {
        // Drawn from the first acknowledged block on: before it, the
        // library's own lines about the restart would break into the bar.
        constexpr int width = 30;
        const int filled = static_cast<int>(uint64_t(sent) * width / total);
        std::fprintf(out(), "\r[%s%s] %u/%u bytes %3u%% %s\033[K", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), sent, total, percent, rate.c_str());
        progress.bar_open = sent < total;
        if (!progress.bar_open)
            std::fputc('\n', out());
        std::fflush(out());
    }
    output_unlock();
}

void end_bar()
{
    output_lock();
    if (progress.bar_open)
        std::fputc('\n', out());
    progress.bar_open = false;
    std::fflush(out());
    output_unlock();
}

// Watches the link state during the update: whether the reader ever showed
// up in its boot loader tells the two failures apart.
class BootWatch
{
  public:
    BootWatch() : thread_([this] { run(); }) {}
    ~BootWatch()
    {
        done_ = true;
        thread_.join();
    }

  private:
    void run()
    {
        int32_t previous = wcid_device_connect_state();
        while (!done_) {
            int32_t state = wcid_device_connect_state();
            if (state == PID_BOOT && !progress.boot_seen) {
                progress.boot_time_ns = Clock::now().time_since_epoch().count();
                progress.boot_seen = true;
            }
            if (state != previous && state >= 0)
                note("reader connected: %s", identity_text(state).c_str());
            previous = state;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// --- cancel ---------------------------------------------------------------------
// Ctrl-C (SIGTERM, the console closing) cancels the update: before it, the
// tool sends nothing; while it runs, fw_update_cancel() ends it at once and
// the library tells the boot loader to leave the transfer.

enum Phase : int { BEFORE_UPDATE, UPDATING, AFTER_UPDATE };
std::atomic<bool> cancel_wanted{false};
std::atomic<int> phase{BEFORE_UPDATE};

// Called once, on a thread of the tool's own (on Windows, the system's thread
// for the console event).  The main thread sets UPDATING before it looks at
// cancel_wanted, and this sets cancel_wanted before it looks at the phase:
// either the update is not begun or it is cancelled.  An update about to
// begin refuses the cancel until it runs, so the cancel is tried again until
// it is taken or the update has ended.
void on_cancel()
{
    cancel_wanted = true;
    while (phase == UPDATING && fw_update_cancel() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

int cmd_flash(const Args &args)
{
    if (args.positional.size() != 1) {
        note("flash needs exactly one file");
        return EXIT_USAGE;
    }
    auto wait_arg = wait_option(args);
    if (!wait_arg)
        return EXIT_USAGE;
    const double wait = *wait_arg;
    const std::string path = args.positional[0];
    // Everything about the file is checked before the library starts.
    auto image = read_image(path);
    if (!image)
        return EXIT_BAD_FILE;
    const std::string name = base_name(path);
    const std::string size_digits = std::to_string(image->size());
    if (name.size() + 1 + size_digits.size() >= header_field) {
        note("the file name %s is too long for the transfer header: at most %zu characters "
             "with a size of %zu bytes",
             shown(name).c_str(), header_field - 2 - size_digits.size(), image->size());
        return EXIT_BAD_FILE;
    }

    // Caught before the library starts, so that its threads never take them.
    platform::StopRequests stop_requests(on_cancel);
    if (!stop_requests.ok())
        return EXIT_LIB_ERROR;
    Session session;
    if (!session.ok())
        return EXIT_LIB_ERROR;
    const int32_t state =
        wait_for_reader(std::chrono::duration<double>(wait), false, &cancel_wanted);
    if (cancel_wanted) {
        note("flash cancelled: nothing was sent");
        return EXIT_CANCELLED;
    }
    if (state < 0)
        return report_no_reader(state, false);
    note("flashing %s (%zu bytes) to the reader in %s", shown(name).c_str(), image->size(),
         identity_text(state).c_str());
    if (state != PID_BOOT)
        note("the reader restarts into its boot loader");

    progress.tty = platform::is_terminal(out());
    progress.start = Clock::now();
    progress.boot_seen = state == PID_BOOT;
    if (state == PID_BOOT)
        progress.boot_time_ns = progress.start.time_since_epoch().count();
    fw_update_progress_set(on_progress);
    int32_t result = -1;
    int32_t reason = WCID_ERR_CANCELLED;
    phase = UPDATING;
    if (!cancel_wanted) {
        BootWatch watch;
        result = fw_update_send(name.c_str(), image->data(), static_cast<int32_t>(image->size()));
        reason = result == 0 ? WCID_OK : wcid_last_error();
    }
    phase = AFTER_UPDATE;
    fw_update_progress_set(nullptr);
    end_bar();
    const double secs = seconds_since(progress.start);

    if (result != 0) {
        if (reason == WCID_ERR_CANCELLED) {
            note("flash cancelled after %u of %zu bytes were acknowledged", progress.last_sent,
                 image->size());
            if (wcid_device_connect_state() == PID_BOOT)
                note("the reader is left in its boot loader (2e3c:2330)");
            return EXIT_CANCELLED;
        }
        if (!progress.boot_seen) {
            note("flash failed: the reader did not come back in its boot loader; replug the "
                 "reader and flash again");
            return EXIT_NO_BOOT;
        }
        // A boot loader that no longer asks for an image waits for nothing:
        // starting it again (a replug) makes it ask.
        if (reason == WCID_ERR_NO_BOOT_LOADER) {
            note("flash failed: the reader's boot loader did not ask for the image; replug the "
                 "reader and flash again");
            return EXIT_NO_BOOT;
        }
        note("flash failed: transfer failed after %u of %zu bytes were acknowledged: %s",
             progress.last_sent, image->size(), reason_text(reason).c_str());
        // The file was checked before: a refusal of the library is no usage error.
        const int code = exit_code_of(reason);
        return code == EXIT_USAGE ? EXIT_BAD_FILE : code;
    }
    note("flash done: %zu bytes in %.1f s", image->size(), secs);
    // The boot loader starts the new firmware by itself, or stays.
    const int32_t after =
        wait_for_reader(std::chrono::duration<double>(wait), true, &cancel_wanted);
    if (is_run_mode(after))
        note("the reader runs its firmware again: %s", identity_text(after).c_str());
    else if (!cancel_wanted)
        note("the reader did not restart into run mode within %.1f s (%s)", wait,
             identity_text(after).c_str());
    return EXIT_OK;
}

} // namespace tool
