/**
 * @file vantrel.hpp
 * @brief A C++17 face over the C interface of vantrel.h: the link as an
 * object, handlers as std::function, failures as exceptions.
 *
 * Header only: include it and link the library as for vantrel.h (with CMake,
 * `find_package(vantrel)` and `vantrel::vantrel`).
 *
 * @code
 * vantrel::Link::Handlers h;
 * h.frame = [](std::uint8_t command, const std::uint8_t *payload, std::size_t length) {
 *     std::printf("frame 0x%02x, %zu bytes\n", command, length);
 * };
 * vantrel::Link link(h);                  // the manager runs
 * link.send(0x01, {0x10, 0x20});          // throws vantrel::error when it cannot
 * @endcode
 *
 * The library keeps one link per process, so one vantrel::Link exists at a
 * time.  Its handlers run on the library's delivery thread, as the C
 * callbacks do (see @ref threads).
 */
#ifndef VANTREL_HPP
#define VANTREL_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel.h"

/** The C++ face of the library. */
namespace vantrel
{

/**
 * A call of the library that failed: the reason (a wcid_error value, as
 * wcid_last_error() tells it) and, in what(), the call and the reason's text.
 */
class error : public std::runtime_error
{
  public:
    /**
     * @param call    what was asked, "send" for instance
     * @param reason  a wcid_error value
     * @param done    bytes that went out before the failure (see done())
     */
    error(const std::string &call, std::int32_t reason, std::size_t done = 0)
        : std::runtime_error(call + ": " + wcid_error_text(reason)), reason_(reason), done_(done)
    {
    }
    /** @return the wcid_error value. */
    std::int32_t reason() const noexcept { return reason_; }
    /** @return for Link::write(): the bytes that went out before it failed; else 0. */
    std::size_t done() const noexcept { return done_; }

  private:
    std::int32_t reason_;
    std::size_t done_;
};

/** One attached reader, see readers(). */
struct reader_info {
    std::string port;           /**< bus and port chain, "1-4.2" */
    std::uint16_t product_id{}; /**< 0x2330 (boot loader), 0x2331 or 0x2332 */
    std::uint8_t bus{};         /**< bus number */
    std::uint8_t address{};     /**< device address on the bus */
    std::string serial;         /**< serial number; empty when it has none or cannot be read */
};

/** @cond internal */
namespace detail
{
// The text of a fixed field, up to its first zero byte or its end.
template <std::size_t N> std::string text_of(const char (&field)[N])
{
    std::size_t n = 0;
    while (n < N && field[n] != '\0')
        n++;
    return std::string(field, n);
}

inline reader_info to_info(const wcid_reader_info &r)
{
    reader_info out;
    out.port = text_of(r.port);
    out.product_id = r.product_id;
    out.bus = r.bus;
    out.address = r.address;
    out.serial = text_of(r.serial);
    return out;
}
} // namespace detail
/** @endcond */

/**
 * The attached readers, in port order (wcid_reader_list()).  Any thread, with
 * or without a Link.
 *
 * @throws error when libusb cannot start (WCID_ERR_IO, WCID_ERR_NO_MEMORY).
 */
inline std::vector<reader_info> readers()
{
    std::vector<wcid_reader_info> raw;
    for (;;) {
        const std::int32_t n =
            wcid_reader_list(raw.empty() ? nullptr : raw.data(), static_cast<int32_t>(raw.size()));
        if (n < 0)
            throw error("readers", wcid_last_error());
        if (static_cast<std::size_t>(n) <= raw.size()) {
            raw.resize(static_cast<std::size_t>(n));
            break;
        }
        raw.assign(static_cast<std::size_t>(n) + 4, wcid_reader_info{}); // one may come meanwhile
    }
    std::vector<reader_info> out;
    out.reserve(raw.size());
    for (const wcid_reader_info &r : raw)
        out.push_back(detail::to_info(r));
    return out;
}

/**
 * Chooses the reader the link opens, by port ("1-4.2") or serial number; ""
 * restores the default (any reader, see wcid_reader_select()).  Any thread,
 * handlers included, before or while a Link exists.
 *
 * @throws error for a value of 64 characters or more (WCID_ERR_ARGUMENT).
 */
inline void select(const std::string &port_or_serial)
{
    if (port_or_serial.find('\0') != std::string::npos)
        throw error("select", WCID_ERR_ARGUMENT);
    if (wcid_reader_select(port_or_serial.c_str()) != 0)
        throw error("select", wcid_last_error());
}

/**
 * The link to the reader: while it exists, the library's manager runs, opens
 * the reader, reconnects when it comes back, and hands what it sends to the
 * handlers.
 *
 * Not copyable, not movable (the library holds on to its handlers); one at a
 * time per process.
 */
class Link
{
  public:
    /**
     * What the reader sends and what the link does, for the host.  Each may
     * be empty.  They are fixed for the Link's life.  A handler must not
     * throw: an exception leaving one ends the program (std::terminate), as
     * it would leave the library's thread.
     */
    struct Handlers {
        /**
         * A frame from the reader: command byte, payload (valid only during
         * the call) and its length.  On the delivery thread; it may send.
         */
        std::function<void(std::uint8_t command, const std::uint8_t *payload, std::size_t length)>
            frame;
        /** A packet of the debug channel (1 to 64 bytes), on the delivery thread. */
        std::function<void(const std::uint8_t *data, std::size_t length)> debug;
        /**
         * The link state changed: the product ID of the reader opened, or -1
         * with the reason it closed (see wcid_link_cb).  On the delivery
         * thread, in order with the frames.
         */
        std::function<void(std::int32_t state, std::int32_t reason)> link;
        /**
         * The library's diagnostic lines, without the line feed, instead of
         * standard output: on the delivery thread while the link runs (see
         * wcid_log_set() for the lines of its start and end); it must return
         * quickly and call nothing of the library but what wcid_log_set()
         * allows.  Empty: the lines go to standard output.
         */
        std::function<void(const std::string &line)> log;
    };

    /**
     * Registers the handlers and starts the manager.
     *
     * @throws std::logic_error when another Link exists.
     * @throws error when the manager cannot start (WCID_ERR_NO_MEMORY,
     *         WCID_ERR_FORKED); the library is left as it was.
     */
    explicit Link(Handlers handlers = {}) : handlers_(std::move(handlers))
    {
        Link *none = nullptr;
        if (!active().compare_exchange_strong(none, this))
            throw std::logic_error("vantrel::Link: one exists already (one link per process)");
        if (handlers_.log)
            wcid_log_set(&Link::on_log, this);
        wcid_link_callback_set(&Link::on_link, this);
        if (wcid_manage_thread_init(&Link::on_frame, &Link::on_debug) != 0) {
            const std::int32_t reason = wcid_last_error();
            wcid_link_callback_set(nullptr, nullptr);
            if (handlers_.log)
                wcid_log_set(nullptr, nullptr);
            active().store(nullptr);
            throw error("start", reason);
        }
    }

    /**
     * Stops the manager (wcid_manage_thread_stop()): the reader is closed and
     * no handler runs any more once it returns.  Not from inside a handler,
     * where the stop would wait for its own thread: there it ends the program
     * (std::terminate).
     */
    ~Link()
    {
        if (wcid_manage_thread_stop() != 0)
            std::terminate();
        wcid_link_callback_set(nullptr, nullptr);
        if (handlers_.log)
            wcid_log_set(nullptr, nullptr);
        active().store(nullptr);
    }

    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    /** @return the link state: -1 while no reader is open, else its product ID. */
    std::int32_t state() const noexcept { return wcid_device_connect_state(); }

    /**
     * @return the open reader's port, product ID, bus, address and serial
     *         number (wcid_reader_current()); nothing while none is open.
     *         Any thread, handlers included (the link has one reader at a
     *         time, so it needs no Link object).
     */
    static std::optional<reader_info> reader()
    {
        wcid_reader_info r{};
        if (wcid_reader_current(&r) != 0)
            return std::nullopt;
        return detail::to_info(r);
    }

    /** @return why no reader is open (wcid_link_problem()), WCID_OK while one is. */
    std::int32_t problem() const noexcept { return wcid_link_problem(); }

    /**
     * Sends one command frame (device_cmd_send()).  Any thread, handlers
     * included.
     *
     * @throws error with the reason when the frame did not go out whole: no
     *         reader (its reason, WCID_ERR_NO_READER for instance), the boot
     *         loader open (WCID_ERR_BOOT_LOADER), an update running, a payload
     *         over 65530 bytes (WCID_ERR_ARGUMENT), a failed transfer.
     */
    void send(std::uint8_t command, const std::uint8_t *payload, std::size_t length)
    {
        if (length > 65530 || (payload == nullptr && length > 0))
            throw error("send", WCID_ERR_ARGUMENT);
        if (device_cmd_send(command, payload, static_cast<std::uint32_t>(length)) < 0)
            throw error("send", wcid_last_error());
    }
    /** send() with the payload in a vector (empty: none). */
    void send(std::uint8_t command, const std::vector<std::uint8_t> &payload = {})
    {
        send(command, payload.data(), payload.size());
    }

    /**
     * Writes raw bytes on the data channel (wcid_data_write()), as one
     * message when `end_message` holds.  Any thread, handlers included.
     *
     * @throws error when not every byte went out; error::done() tells how many
     *         did.  More than 65535 bytes: WCID_ERR_ARGUMENT, nothing sent.
     */
    void write(const std::uint8_t *data, std::size_t length, bool end_message = true)
    {
        if (length > 65535 || (data == nullptr && length > 0))
            throw error("write", WCID_ERR_ARGUMENT);
        const std::int32_t n =
            wcid_data_write(data, static_cast<std::uint16_t>(length), end_message ? 1 : 0);
        if (n < 0)
            throw error("write", wcid_last_error());
        if (static_cast<std::size_t>(n) < length)
            throw error("write", wcid_last_error(), static_cast<std::size_t>(n));
    }
    /** write() with the bytes in a vector. */
    void write(const std::vector<std::uint8_t> &data, bool end_message = true)
    {
        write(data.data(), data.size(), end_message);
    }

    /**
     * Writes raw bytes on the debug channel (wcid_debug_write()).  Any
     * thread, handlers included; open during an update.
     *
     * @throws error when bytes were never handed to a transfer (no reader, no
     *         manager, more than 65535 bytes).  A chunk that the bus failed
     *         counts as sent, as in the C interface.
     */
    void debug_write(const std::uint8_t *data, std::size_t length)
    {
        if (length > 65535 || (data == nullptr && length > 0))
            throw error("debug_write", WCID_ERR_ARGUMENT);
        const std::int32_t left = wcid_debug_write(data, static_cast<std::uint16_t>(length));
        if (left != 0)
            throw error("debug_write", wcid_last_error(),
                        length - static_cast<std::size_t>(left < 0 ? 0 : left));
    }
    /** debug_write() with the bytes in a vector. */
    void debug_write(const std::vector<std::uint8_t> &data)
    {
        debug_write(data.data(), data.size());
    }

    /** Progress of flash(): image bytes acknowledged so far, and the image size. */
    using Progress = std::function<void(std::uint32_t sent, std::uint32_t total)>;

    /**
     * Updates the reader's firmware (fw_update_send()), blocking until the
     * boot loader took the whole image or the update failed.  `progress`, when
     * given, runs on this thread after each acknowledged block.  Any host
     * thread but a handler's; one update at a time.
     *
     * @throws error with the reason of the failure: WCID_ERR_UPDATE_RUNNING,
     *         WCID_ERR_IN_CALLBACK (from a handler), WCID_ERR_ARGUMENT (empty
     *         name or image, or either too long), WCID_ERR_NO_BOOT_LOADER,
     *         WCID_ERR_RETRIES, WCID_ERR_GONE, WCID_ERR_CANCELLED_BY_READER,
     *         WCID_ERR_CANCELLED (cancel_flash() or the Link's end).
     */
    void flash(const std::string &file_name, const std::vector<std::uint8_t> &image,
               Progress progress = {})
    {
        if (image.size() > 0x7fffffffu || file_name.find('\0') != std::string::npos)
            throw error("flash", WCID_ERR_ARGUMENT);
        std::unique_lock<std::mutex> lock(flash_mutex(), std::try_to_lock);
        if (!lock.owns_lock())
            throw error("flash", WCID_ERR_UPDATE_RUNNING);
        progress_ = std::move(progress);
        if (fw_update_progress_set(progress_ ? &Link::on_progress : nullptr) != 0)
            throw error("flash", wcid_last_error());
        const std::int32_t rc = fw_update_send(file_name.c_str(), image.data(),
                                               static_cast<std::int32_t>(image.size()));
        const std::int32_t reason = wcid_last_error();
        fw_update_progress_set(nullptr);
        progress_ = nullptr;
        if (rc != 0)
            throw error("flash", reason);
    }

    /**
     * Cancels an update under way (fw_update_cancel()); its flash() throws
     * with WCID_ERR_CANCELLED.  Any thread, the progress function included.
     *
     * @return true when an update was running, false when none was.
     */
    static bool cancel_flash() noexcept { return fw_update_cancel() == 0; }

  private:
    static std::atomic<Link *> &active()
    {
        static std::atomic<Link *> link{nullptr};
        return link;
    }
    static std::mutex &flash_mutex()
    {
        static std::mutex m;
        return m;
    }
    // The library calls these; frame and debug callbacks carry no user
    // pointer, and stay registered after the Link is gone (the C interface
    // cannot take them back), so they look for the Link that exists.
    static void on_frame(std::uint8_t type, std::uint8_t *data, std::int32_t length) noexcept
    {
        Link *l = active().load();
        if (l != nullptr && l->handlers_.frame)
            l->handlers_.frame(type, data, static_cast<std::size_t>(length));
    }
    static void on_debug(std::uint8_t *data, std::int32_t length) noexcept
    {
        Link *l = active().load();
        if (l != nullptr && l->handlers_.debug)
            l->handlers_.debug(data, static_cast<std::size_t>(length));
    }
    static void on_link(std::int32_t state, std::int32_t reason, void *user) noexcept
    {
        Link *l = static_cast<Link *>(user);
        if (l->handlers_.link)
            l->handlers_.link(state, reason);
    }
    static void on_log(const char *line, void *user) noexcept
    {
        static_cast<Link *>(user)->handlers_.log(line);
    }
    static void on_progress(std::uint32_t sent, std::uint32_t total) noexcept
    {
        Link *l = active().load();
        if (l != nullptr && l->progress_)
            l->progress_(sent, total);
    }

    Handlers handlers_;
    Progress progress_;
};

} // namespace vantrel

#endif /* VANTREL_HPP */
