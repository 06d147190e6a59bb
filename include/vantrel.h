/**
 * @file vantrel.h
 * @brief The library's whole interface; the @ref index "overview" tells the
 * topics.
 */

/**
 * @mainpage vantrel - host-side link to the 0x2E3C USB RFID reader
 *
 * The reader shows up under one of three USB identities: vendor 0x2E3C with
 * product 0x2330 (its boot loader), 0x2331 or 0x2332 (its running firmware).
 * It has two channels, both bulk, 64-byte packets:
 *
 * @verbatim
  data channel   OUT 0x01 / IN 0x81   command frames and firmware transfer
  debug channel  OUT 0x02 / IN 0x82   raw bytes, both directions
   @endverbatim
 *
 * A command frame is: 0x5A, command byte, payload length (16-bit little
 * endian), payload, 0xA5.
 *
 * The interface, by topic: @ref link, @ref reasons, @ref writing, @ref firmware,
 * @ref threads and @ref version.
 */

/**
 * @defgroup threads Threads and lifetimes
 * @brief Which thread calls the callbacks, what they may call, a stop, fork
 * and unloading.
 *
 * **Threads.**  wcid_manage_thread_init() starts two threads of the library: the
 * manager, which waits for the reader, opens it, keeps receive transfers
 * pending, notices when the reader goes away and reconnects by itself; and
 * the delivery thread, which calls the host's frame and debug callbacks.  No
 * host code runs where libusb's events are handled: the receive path only
 * reassembles messages and queues every frame and debug packet, in arrival
 * order, for the delivery thread.  So the callbacks are called one at a time,
 * in the order the reader sent, always on the delivery thread; a write never
 * waits for a callback, and a callback may write to the reader like any other
 * thread (a frame is answered from inside its callback).  A callback that
 * takes long holds nothing up but the next callbacks.  What waits for the
 * host is bounded by memory, whatever the sizes of the frames and packets:
 * it sits in one fixed store of the library (about 1.3 MiB, made by the first
 * wcid_manage_thread_init() and kept until the process ends); once 1 MiB of
 * payload or 8192 frames and debug packets wait, the library stops taking
 * packets from the bus until the host has taken both down by half, so the
 * reader waits and nothing is dropped.  The boot loader's replies to a
 * firmware update never wait behind them: an update runs while a callback
 * blocks.  The firmware progress callback
 * runs on the thread inside fw_update_send() and may run at the same time as
 * the others.
 *
 * **Lifecycle.**  The link is stopped (no manager), waiting for a reader, open,
 * or closing.  From the first step of a close (the reader left, or a stop
 * began) wcid_device_connect_state() reads -1, and writes that have not begun
 * fail at once and send nothing; a write under way ends after its current
 * chunk.  While fw_update_send() runs, the update owns the data channel:
 * wcid_data_write() and device_cmd_send() that other threads begin fail at
 * once (the debug channel stays open); a data-channel write already under
 * way when the update begins goes out whole first, so the update takes the
 * channel between whole messages.
 *
 * **A bad bus.**  A receive transfer that ends in a transmission error, babble or
 * a stall goes back on the bus after a short pause; a stalled endpoint has its
 * halt cleared first, and so does an OUT endpoint that stalled a write.  When
 * an endpoint keeps failing with nothing good in between, the manager closes
 * the reader and opens it again, with the usual lines.  A receive transfer
 * the bus refuses to take is logged once per connection and way of failing,
 * not at every retry.  A device with the reader's identity whose
 * configuration lacks interface 0 with bulk endpoints 0x01, 0x81, 0x02 and
 * 0x82 is not opened: it is passed over like a reader another program holds,
 * logged once while it stays attached, and told by wcid_link_problem()
 * (#WCID_ERR_CONFIGURATION) while no reader opens.
 *
 * **Processes.**  A child process forked while the manager runs (or starts or
 * stops) gets nothing from the library: the reader and the manager belong to
 * the parent.  In the child every call fails at once (the state is -1, init
 * and the writers fail, stop returns 0) and exit() does not wait for anything
 * of the library, whatever moment the fork came at, from inside a callback
 * too: the child waits for no callback that ran on a thread of the parent's
 * (wcid_link_callback_set() and wcid_log_set() return at once there).  The
 * library calls no host code while it holds a lock of its own, so a callback
 * may fork.  A child forked while no manager runs may start one of its own.
 *
 * **From a callback.**  The frame, debug and link callbacks may call the
 * library like any other thread, but for wcid_manage_thread_stop() (which
 * would wait for its own thread) and fw_update_send(): both are refused
 * there with #WCID_ERR_IN_CALLBACK.  wcid_manage_thread_init() from a
 * callback only replaces the callbacks.  The progress callback may cancel its update
 * (fw_update_cancel()).  The log callback calls nothing but
 * wcid_last_error(), wcid_error_text(), wcid_device_connect_state() and
 * wcid_link_problem().  The data a callback is given are valid only while it
 * runs.
 *
 * **Stopping and unloading.**  A host should call wcid_manage_thread_stop()
 * before it exits, and must call it before it unloads the library.
 *
 * **Windows.**  vantrel.dll needs only libusb-1.0.dll next to it (the reader on
 * the WinUSB driver); link with libvantrel.dll.a (MinGW) or vantrel.lib
 * (MSVC), or load it with LoadLibrary and GetProcAddress: the exports carry
 * their plain names.  Once the manager has started, the DLL stays loaded
 * until the process ends: FreeLibrary returns but does not unload it, since
 * stopping the manager inside the unload would wait under the loader lock.
 * A host stops the manager before it calls FreeLibrary.  A process that ends
 * without a stop ends at once: the system has already ended the manager
 * thread and the library waits for nothing.
 *
 * The library prints short diagnostic lines on standard output, for instance
 * "wcid_device_connect" and "wcid_device_close", or hands them to the host's
 * log callback instead (wcid_log_set()).  A name in a line that came from a
 * device or a host's file name shows every byte that is not printable ASCII
 * as \\xNN and a backslash as two, so that it can neither begin a line of its
 * own nor reach a terminal as a control sequence.  A standard output that is a
 * closed pipe costs the line, never the process: no SIGPIPE reaches the host
 * from the library's writes.  When libusb cannot start (no file descriptor or
 * no memory left), the library logs "error libusb_init : <reason>" once and
 * tries again every 500 ms, as while no reader is attached.
 */
#ifndef VANTREL_H
#define VANTREL_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(VANTREL_BUILDING)
#define VANTREL_API __declspec(dllexport)
#else
#define VANTREL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VANTREL_API __attribute__((visibility("default")))
#else
#define VANTREL_API
#endif

/**
 * @defgroup version Version and exports
 * @brief The version of the header and of the library, and how the exports
 * are declared.
 * @{
 */

/**
 * @def VANTREL_API
 * Marks the library's exports: dllexport while building vantrel.dll,
 * dllimport for a Windows host, default visibility with GCC and Clang, where
 * the library hides everything else.
 */

/**
 * @name The version of this header; vantrel_version() tells that of the library.
 * @{
 */
/** Major version: a new one changes the interface incompatibly. */
#define VANTREL_VERSION_MAJOR 0
/** Minor version: a new one adds to the interface. */
#define VANTREL_VERSION_MINOR 3
/** Patch version: a new one fixes, the interface unchanged. */
#define VANTREL_VERSION_PATCH 0
/** @} */
/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup link The link: manager, state, readers
 * @brief Starting and stopping the connection manager, the receive
 * callbacks, the link state and its changes, the attached readers and the
 * choice among them, the library's diagnostic lines.
 */

/**
 * @defgroup reasons Reasons: why a call failed
 * @ingroup link
 * @brief The calling thread's last failure, its text, and why no reader is
 * open.
 */

/**
 * @defgroup writing Writing: commands, data, debug
 * @brief Command frames and raw bytes on the data channel, raw bytes on the
 * debug channel.
 */

/**
 * @defgroup firmware Firmware: update, progress, cancel
 * @brief Updating the reader's firmware through its boot loader by YMODEM.
 */

/**
 * Why a call failed: wcid_last_error() after a failed call, the reason given
 * to the link callback, wcid_link_problem().  The values are fixed; a newer
 * library may add values after the last one.
 *
 * @ingroup reasons
 */
typedef enum {
    WCID_OK = 0,              /**< no failure */
    WCID_ERR_NOT_STARTED = 1, /**< no manager runs: never started, stopped or stopping */
    WCID_ERR_NO_READER = 2,   /**< no reader is attached */
    WCID_ERR_ACCESS = 3,      /**< a reader is attached, but this user may not open it */
    WCID_ERR_BUSY = 4,        /**< a reader is attached, its interface held by another program */
    WCID_ERR_NO_DRIVER =
        5, /**< a reader is attached with no usable driver (Windows: WinUSB not bound) */
    WCID_ERR_ARGUMENT = 6,        /**< an argument is not valid */
    WCID_ERR_IN_CALLBACK = 7,     /**< not allowed from inside a callback of the library */
    WCID_ERR_FORKED = 8,          /**< in a child process forked while the library ran */
    WCID_ERR_UPDATE_RUNNING = 9,  /**< a firmware update runs and owns the data channel */
    WCID_ERR_NO_BOOT_LOADER = 10, /**< no boot loader answered in time */
    WCID_ERR_RETRIES = 11,        /**< the boot loader did not accept a block within the retries */
    WCID_ERR_CANCELLED_BY_READER = 12, /**< the reader cancelled the transfer (CAN CAN) */
    WCID_ERR_CANCELLED = 13,           /**< cancelled by the host: fw_update_cancel() or a stop */
    WCID_ERR_IO = 14,                  /**< a transfer failed or timed out */
    WCID_ERR_GONE = 15,                /**< the reader left during the call */
    WCID_ERR_NO_MEMORY = 16,           /**< no memory, or no thread could be started */
    WCID_ERR_BOOT_LOADER = 17,         /**< the boot loader is open: it reads no command frames */
    /** a device with the reader's identity is attached, but its configuration lacks what
     * the link needs (interface 0 with bulk endpoints 0x01, 0x81, 0x02 and 0x82 of 64 or
     * 512 bytes): it is not opened */
    WCID_ERR_CONFIGURATION = 18,
    WCID_ERR_NO_UPDATE = 19, /**< fw_update_cancel(): no firmware update is running */
} wcid_error;

/**
 * Frame callback: one well-formed frame received from the reader.
 *
 * @param type    the frame's command byte
 * @param data    the payload; valid only until the callback returns
 * @param length  payload length in bytes, 0 to 65531: a message longer than
 *                the 65536-byte receive buffer is dropped whole
 *
 * Runs on the library's delivery thread, one frame at a time, in the order
 * the reader sent them (see @ref threads); it may write to the
 * reader.  Frames with command 0x40 (the reader's reboot command) are never
 * passed on.
 *
 * @ingroup link
 */
typedef void (*wcid_frame_cb)(uint8_t type, uint8_t *data, int32_t length);

/**
 * Debug callback: the bytes of one packet received on the debug channel.
 *
 * @param data    the packet's bytes; valid only until the callback returns
 * @param length  1 to 64 (empty packets are not passed on)
 *
 * Runs on the library's delivery thread, in turn with the frame callback and
 * in arrival order (see @ref threads).
 *
 * @ingroup link
 */
typedef void (*wcid_debug_cb)(uint8_t *data, int32_t length);

/**
 * Firmware progress callback, see fw_update_progress_set().
 *
 * @param sent   image bytes the boot loader has acknowledged so far
 * @param total  the image size
 *
 * Runs on the thread that called fw_update_send().
 *
 * @ingroup firmware
 */
typedef void (*fw_progress_cb)(uint32_t sent, uint32_t total);

/**
 * Registers the host's callbacks and starts the connection manager.
 *
 * A non-null callback replaces the registered one of its kind; a null one
 * leaves it as it is, so wcid_manage_thread_init(NULL, NULL) starts the
 * manager without changing the callbacks.  Data that arrives while no
 * callback of its kind is registered is dropped.
 *
 * When the manager already runs, only the callbacks are replaced and no
 * second manager is started; so it is from inside a callback.
 *
 * A call that starts the manager returns once the manager has made its
 * libusb context and registered for hotplug events (or could not, and then
 * tries again every 500 ms), so a reader plugged in after the return is seen
 * as it arrives.  The manager keeps that context until it is stopped.
 *
 * @return 0 when the manager runs, -1 when its threads could not be started
 *         (WCID_ERR_NO_MEMORY) or in a child forked while a manager ran
 *         (WCID_ERR_FORKED).
 *
 * Any thread.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_manage_thread_init(wcid_frame_cb frame_cb, wcid_debug_cb debug_cb);

/**
 * Stops the connection manager: wakes its event handling, cancels every
 * pending transfer, closes the reader (logging "wcid_device_close" when one
 * was open), releases libusb and joins its threads.  Afterwards no library
 * thread, transfer or libusb context is left, the link state is -1 and
 * wcid_manage_thread_init() may be called again.
 *
 * The link state reads -1 from the moment the stop begins; writes that other
 * threads begin from then on fail at once, as with no reader.  A
 * fw_update_send() under way returns -1 at once, sending nothing more, and
 * the stop does not wait for its retries; until the next init, updates are
 * refused.  An update whose thread is inside its progress callback meanwhile
 * returns -1 (WCID_ERR_CANCELLED) as soon as the callback returns, and sends
 * nothing more, also into an update that a later init began.  Packets that had arrived before the
 * stop still reach the frame and debug callbacks, on the delivery thread, before this call returns:
 * it waits for the callbacks, so a callback must not wait for the thread that stops. It returns
 * within about a second, plus the rest of a write in progress on another thread (up to 30 ms a
 * chunk) and of the callbacks.  On a broken bus whose cancellations never complete, it gives up on
 * them after 10 seconds.
 *
 * Stops and starts from several threads are serialised: a second stop waits
 * for the first and returns 0; a wcid_manage_thread_init() during a stop
 * waits for it and then starts a fresh manager.  The library also stops the
 * manager when the process exits (on Windows, where the system ends the
 * manager thread first, it only lets it go), but a host should stop it itself
 * before returning from main(), and must do so before unloading the library.
 *
 * @return 0, also when the manager was not running; -1 from inside a
 *         callback, where it would wait for its own thread
 *         (WCID_ERR_IN_CALLBACK).
 *
 * Any host thread, but not from inside a callback.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_manage_thread_stop(void);

/**
 * @return the link state at the moment of the call: -1 while no reader is
 *         open, else the product ID it was opened under (0x2330 boot
 *         loader, 0x2331 or 0x2332 running firmware).
 *
 * Any thread, callbacks included.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_device_connect_state(void);

/**
 * Writes raw bytes on the data channel (endpoint 0x01) in chunks of at most
 * 512 bytes, each with a 30 ms timeout and followed by a 10 ms pause.  A
 * chunk that fails or times out ends the write.  With a non-zero end flag and
 * a length that is a multiple of 64 (0 included), a zero-length packet
 * follows so that the reader sees the message end.
 *
 * @return length when every byte went out; the number of bytes that went
 *         out when a chunk failed or timed out (WCID_ERR_IO) or the reader
 *         left or closed meanwhile (WCID_ERR_GONE; WCID_ERR_CANCELLED for a
 *         stop); -1 when nothing could be sent: no manager
 *         (WCID_ERR_NOT_STARTED), no reader open or its close begun (the
 *         reason of wcid_link_problem(), WCID_ERR_NO_READER for instance),
 *         data NULL with a non-zero length (WCID_ERR_ARGUMENT), a firmware
 *         update owns the data channel (WCID_ERR_UPDATE_RUNNING), a forked
 *         child (WCID_ERR_FORKED).  When all bytes went out but the
 *         zero-length packet that ends the message failed, the result is
 *         length and the reason WCID_ERR_IO.
 *
 * Any thread, callbacks included; calls from several threads are
 * serialised, each call's chunks stay together on the bus.
 *
 * @ingroup writing
 */
VANTREL_API int32_t wcid_data_write(const uint8_t *data, uint16_t length, uint8_t end_flag);

/**
 * Writes raw bytes on the debug channel (endpoint 0x02), chunked like
 * wcid_data_write(), never followed by a zero-length packet.
 *
 * @return the number of bytes never handed to a transfer: 0 when every chunk
 *         was attempted (a chunk that failed counts as attempted, and sets
 *         WCID_ERR_IO); length when nothing could be sent, for the reasons
 *         of wcid_data_write().  Open during a firmware update.
 *
 * Any thread, callbacks included; serialised with the other writers.
 *
 * @ingroup writing
 */
VANTREL_API int32_t wcid_debug_write(const uint8_t *data, uint16_t length);

/**
 * Sends one command frame (0x5A, command, length, payload, 0xA5) on the data
 * channel, ended as a message.
 *
 * @param command the frame's command byte
 * @param data    the payload; may be NULL when length is 0
 * @param length  payload length, at most 65530 (the frame's 16-bit limit)
 *
 * @return the frame length (length + 5) when the whole frame went out, its
 *         message ended; -1 otherwise: the payload too long or data NULL with
 *         a non-zero length (WCID_ERR_ARGUMENT), no memory for the frame
 *         (WCID_ERR_NO_MEMORY), the boot loader open, which reads no frames
 *         (WCID_ERR_BOOT_LOADER), the frame not sent or not whole (the
 *         reasons of wcid_data_write()).
 *
 * Any thread, callbacks included; serialised with the other writers.
 *
 * @ingroup writing
 */
VANTREL_API int32_t device_cmd_send(uint8_t command, const uint8_t *data, uint32_t length);

/**
 * Updates the reader's firmware.  When the reader runs its firmware, sends
 * command 0x40 so that it restarts into its boot loader (the manager then
 * reconnects to 0x2330 by itself), and sends the image by YMODEM.  The
 * command is a message of its own: a data-channel write of another thread
 * that is under way finishes first.  When the command cannot be sent, the
 * update ends at once with the write's reason (WCID_ERR_IO, WCID_ERR_GONE,
 * ...), and the reader stays in its firmware.  Blocks until the transfer has
 * finished or failed, which takes seconds.
 *
 * @param file_name  non-empty, zero-terminated name sent in the YMODEM
 *                   header; the header must hold the name, a zero byte and
 *                   the size in decimal with its own ending zero byte within
 *                   128 bytes (name length + 1 + digits at most 127)
 * @param image      the image bytes
 * @param size       the image size, more than 0
 *
 * @return 0 when the boot loader acknowledged the whole image, the end of
 *         file and the closing header; -1 otherwise.  Bad arguments (a NULL
 *         or empty name, a name that does not fit, a NULL image, size 0 or
 *         less), no manager running (never started, stopped or stopping), an
 *         update already running, a call from inside a callback or from a
 *         forked child are refused before anything is sent, so a running
 *         reader is not restarted for nothing.  After that: no boot loader in
 *         time, too many retries, the reader cancelled (two CAN bytes, in one
 *         reply or in consecutive ones, end the transfer at once), or a stop
 *         began (the update ends at once).  wcid_last_error() tells which:
 *         WCID_ERR_ARGUMENT, WCID_ERR_NOT_STARTED, WCID_ERR_UPDATE_RUNNING,
 *         WCID_ERR_IN_CALLBACK, WCID_ERR_FORKED before anything is sent;
 *         the reason of the failed write when command 0x40 could not be
 *         sent; WCID_ERR_NO_BOOT_LOADER (no 'C' came), WCID_ERR_RETRIES,
 *         WCID_ERR_GONE (the reader left and did not come back),
 *         WCID_ERR_CANCELLED_BY_READER, WCID_ERR_CANCELLED (fw_update_cancel()
 *         or a stop) after.
 *
 * While it runs, the update owns the data channel: wcid_data_write() and
 * device_cmd_send() from other threads fail at once; the debug channel stays
 * open.
 *
 * Any host thread, not from inside a callback; a second update while one
 * runs is refused with -1 at once.
 *
 * @ingroup firmware
 */
VANTREL_API int32_t fw_update_send(const char *file_name, const uint8_t *image, int32_t size);

/**
 * Sets the firmware progress callback: called with 0 when a transfer starts
 * and after every data block the boot loader acknowledged, on the thread
 * running fw_update_send().  NULL turns it off.
 *
 * @return 0; -1 while an update runs (WCID_ERR_UPDATE_RUNNING), which keeps
 *         the callback it started with.
 *
 * Any host thread, not while an update runs.
 *
 * @ingroup firmware
 */
VANTREL_API int32_t fw_update_progress_set(fw_progress_cb cb);

/**
 * The reason of the calling thread's last call into the library that failed
 * or wrote less than it was asked to, like errno: kept per thread, and not
 * cleared by a call that succeeds.
 *
 * @return a wcid_error value; WCID_OK when no call on this thread has failed.
 *
 * Any thread, callbacks included.
 *
 * @ingroup reasons
 */
VANTREL_API int32_t wcid_last_error(void);

/**
 * @return a short English sentence for `reason` (a wcid_error value), for a
 *         person, that says what the user can do about it (replug the reader,
 *         install the udev rule, ...): static text, never NULL; an unknown
 *         value has one too.
 *
 * Any thread, callbacks included.
 *
 * @ingroup reasons
 */
VANTREL_API const char *wcid_error_text(int32_t reason);

/**
 * Why no reader is open, as the manager saw at its last attempt to open one.
 *
 * @return WCID_OK while a reader is open; else WCID_ERR_NOT_STARTED (no
 *         manager), WCID_ERR_NO_READER, WCID_ERR_ACCESS, WCID_ERR_BUSY,
 *         WCID_ERR_NO_DRIVER, WCID_ERR_CONFIGURATION, or WCID_ERR_IO for
 *         anything else.  Of several devices that could not be opened, the
 *         first one tried tells.
 *
 * Any thread, callbacks included.
 *
 * @ingroup reasons
 */
VANTREL_API int32_t wcid_link_problem(void);

/**
 * Diagnostic line callback, see wcid_log_set().
 *
 * @param line  the line's text, without its line feed; valid only during the call
 * @param user  what was given to wcid_log_set()
 *
 * @ingroup link
 */
typedef void (*wcid_log_cb)(const char *line, void *user);

/**
 * Sends every diagnostic line of the library (the same texts that would go to
 * standard output, without the line feed) to `cb` instead of standard output.
 * NULL puts standard output back.
 *
 * While the manager runs, the callback runs on the library's delivery
 * thread, in turn with the frame, debug and link callbacks, whichever
 * thread logged the line (the manager, a writer, an update); otherwise on
 * the thread that logs.  It is never called while the library holds a lock
 * of its own, nor by a thread inside a call of the library while a manager
 * runs: it may take the host's own locks (also one a host thread holds while
 * it calls the library), and fork.  Lines go to it one at a time, in the
 * order they were logged.  It must return quickly, must not wait for the
 * thread that stops the manager, and must not call into the library, except
 * wcid_last_error(), wcid_error_text(), wcid_device_connect_state() and
 * wcid_link_problem().  Once wcid_log_set() has returned, the previous
 * callback is no longer called.
 *
 * @return 0; -1 from inside the log callback (WCID_ERR_IN_CALLBACK).
 *
 * Any thread, not from inside the log callback.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_log_set(wcid_log_cb cb, void *user);

/**
 * Ends a running fw_update_send() at once: when the transfer had begun, the
 * boot loader receives CAN CAN, so that it leaves the transfer cleanly; the
 * update returns -1 within 200 ms, its reason WCID_ERR_CANCELLED.  Once the
 * closing header has gone out the transfer is over but for the boot
 * loader's answer: a cancel then lets that answer come (at most about half a
 * second), no CAN is sent, and the update returns 0 when the boot loader
 * acknowledged, -1 (WCID_ERR_CANCELLED) when it did not.
 *
 * @return 0 when an update was running (also when it was cancelled already
 *         and is ending), -1 (WCID_ERR_NO_UPDATE) when none was.
 *
 * Any thread, callbacks included (the progress callback too).
 *
 * @ingroup firmware
 */
VANTREL_API int32_t fw_update_cancel(void);

/**
 * Link callback, see wcid_link_callback_set().
 *
 * @param state   the new link state: -1 (closed), 0x2330, 0x2331 or 0x2332
 * @param reason  why it closed: WCID_ERR_GONE (unplugged, or restarted under
 *                another identity), WCID_ERR_CANCELLED (a stop), WCID_ERR_IO
 *                (an endpoint kept failing); WCID_OK when it opened
 * @param user    what was given to wcid_link_callback_set()
 *
 * @ingroup link
 */
typedef void (*wcid_link_cb)(int32_t state, int32_t reason, void *user);

/**
 * Calls `cb` on every change of the link state: a reader opened under its
 * identity, or closed, with the reason.  It runs on the delivery thread, in
 * order with the frames and debug packets (the frames of a connection come
 * after its opening and before its closing), and may call the library like
 * the frame callback.  NULL turns it off.  Once wcid_link_callback_set()
 * has returned, the previous callback is no longer called (from inside a
 * link callback: once that callback has returned); so it waits for a link
 * callback under way, which must not wait for the thread that sets.  In a
 * child forked while a link callback ran, none runs, and it waits for none.
 *
 * @return 0.
 *
 * Any thread.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_link_callback_set(wcid_link_cb cb, void *user);

/**
 * One attached reader, see wcid_reader_list().
 *
 * @ingroup link
 */
typedef struct {
    char port[32];       /**< bus and port chain as Linux writes it, "1-4.2"; zero-terminated */
    uint16_t product_id; /**< 0x2330 (boot loader), 0x2331 or 0x2332 */
    uint8_t bus;         /**< bus number */
    uint8_t address;     /**< device address on the bus */
    /** serial number string, zero-terminated; empty when it has none or cannot be read.
     * As the device sent it up to its first zero character, with every character that is
     * not printable ASCII (control characters, DEL, non-ASCII) as '?': the form
     * wcid_reader_select() matches. */
    char serial[64];
} wcid_reader_info;

/**
 * Lists the attached readers: every device with vendor 0x2E3C and one of the
 * three product IDs, in port order.  Fills up to `max` entries of `out`.  The
 * serial number is read without claiming anything, so a program that holds a
 * reader is not disturbed; where that cannot be done (the device cannot be
 * opened: another program holds it on Windows, access denied) it stays
 * empty, and so it does for a boot loader without one.  A device whose
 * configuration the link cannot use (#WCID_ERR_CONFIGURATION) is listed all
 * the same.
 *
 * @return how many readers are attached, possibly more than `max`; -1 when
 *         libusb cannot start (WCID_ERR_IO, WCID_ERR_NO_MEMORY) or `out` is
 *         NULL with a `max` above 0 (WCID_ERR_ARGUMENT).
 *
 * Any thread, with or without a running manager.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_reader_list(wcid_reader_info *out, int32_t max);

/**
 * Chooses the reader the manager opens, from its next attempt on: by port
 * (a value with a '-' between digits, "1-4.2") or by serial number (anything
 * else, matched against the serial number as wcid_reader_list() reports it).
 * NULL or "" restores the default: any reader, the boot loader first, and
 * among readers in the same mode the lowest port; with several attached, the
 * manager logs which one it opened ("wcid device at 1-4.2 serial A1B2C3
 * opened: 2 readers are attached and none was chosen; ...").  A reader open that is no
 * longer chosen is closed at once (the link callback's reason
 * WCID_ERR_CANCELLED) and the chosen one opened.  Choosing again what is
 * chosen already changes nothing.
 *
 * A choice by port opens whatever reader is at that port.  A choice by
 * serial number opens only a device with that serial number, wherever it
 * sits, with one exception: once fw_update_send() has restarted the chosen
 * reader into its boot loader, a boot loader without a serial number (0x2330)
 * at the chosen reader's port is taken for it, until that update ends or the
 * chosen serial number is back; so fw_update_send() updates the chosen
 * reader and never restarts another one.  While the chosen reader is not
 * attached, no other is opened.
 *
 * @return 0; -1 for a value of 64 characters or more (WCID_ERR_ARGUMENT).
 *
 * Any thread, callbacks included.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_reader_select(const char *port_or_serial);

/**
 * Tells which reader the manager has open.
 *
 * @param out  receives the open reader's port, product ID, bus, address and
 *             serial number, as wcid_reader_list() reports them
 *
 * @return 0; -1 when no reader is open, from the first step of a close on as
 *         for wcid_device_connect_state() (WCID_ERR_NO_READER), or `out` is
 *         NULL (WCID_ERR_ARGUMENT).
 *
 * Any thread, callbacks included.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_reader_current(wcid_reader_info *out);

/**
 * Starts recording the link into the capture file `path`, in pcapng, which
 * Wireshark and tshark read: every USB transfer on the reader's interface
 * (submissions and completions, with their endpoint, status and bytes, and
 * the clear-halt requests) as usbmon records, and the library's own events
 * (link state changes with their reasons, frames and debug packets as they
 * go to the host, the firmware update's steps, diagnostic lines, the
 * library's version) on a second interface.  The file is created, or emptied,
 * with mode 0600 (on Windows with the folder's permissions); the library
 * writes no other file and only where the host names.
 *
 * A thread of the capture writes the file from a bounded queue: the bus
 * never waits for the disk, and a record that finds the queue full is
 * dropped, counted, and the count recorded.  The file stops growing before
 * the size the environment variable VANTREL_CAPTURE_MAX gives (bytes, or with
 * a K, M or G suffix; 64 MiB when unset, at least 4 KiB), and stays valid
 * pcapng, closed by a record telling why it ended.  The environment variable
 * VANTREL_CAPTURE names a file that the first wcid_manage_thread_init() of
 * the process starts a capture into, for hosts that cannot be changed; that
 * capture lasts until wcid_capture_stop() or the process ends.
 *
 * The capture holds what the reader sent and received: payloads, debug bytes
 * and the whole firmware image of an update.
 *
 * @param path the file to write.
 * @return 0; -1 when `path` is NULL or empty or a capture runs already
 *         (WCID_ERR_ARGUMENT), or the file can't be created or written
 *         (WCID_ERR_IO).
 *
 * Any thread, callbacks included; with or without a manager.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_capture_start(const char *path);

/**
 * Ends the capture: what is queued is written, a closing record and the
 * counts of dropped records are added and the file is closed.  A capture that
 * reached its size bound has ended already; this then only lets it go.
 *
 * @return 0; -1 when no capture was started (WCID_ERR_ARGUMENT).
 *
 * Any thread, callbacks included; it waits for the capture's thread, which
 * runs no host code.
 *
 * @ingroup link
 */
VANTREL_API int32_t wcid_capture_stop(void);

/**
 * @return the library's version, (major << 16) | (minor << 8) | patch; a host
 *         compares it with the VANTREL_VERSION_ macros it was built with.
 *
 * Any thread.
 *
 * @ingroup version
 */
VANTREL_API uint32_t vantrel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_H */
