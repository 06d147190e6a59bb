// Replay of a capture file on the emulated bus (vantrel_replay.h).  The
// capture is read with the library's own reader of capture files, which
// checks every length in them: the file is outside input here.
#include "vantrel_replay.h"

#include "capture/capture_format.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantrel_emu
{
namespace
{

// The packets of a capture file.  A file cut inside a block ends at the
// last whole one.
capture_file read_capture(const std::string &path)
{
    // Opened in binary mode so the bytes reach the parser as they are on disk. A missing or
    // unreadable file ends in an exception, which leaves through the constructor of Replay.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("can't read " + path);
    // The whole file goes into memory first, since capture_parse works on one block of bytes.
    const Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    capture_file file;
    std::string error;
    if (!capture_parse(b, file, error))
        throw std::runtime_error(path + ": " + error);
    return file;
}

// A packet names its interface by number. One beyond the table gets link type 0 rather than a read
// past the end of linktypes.
std::uint32_t linktype_of(const capture_file &file, const capture_packet &p)
{
    return p.interface < file.linktypes.size() ? file.linktypes[p.interface] : 0;
}

constexpr std::int32_t kReasonGone = 15; // WCID_ERR_GONE
// The shortest time a reader that went away stays away: the host closes its
// libusb context meanwhile, which must not meet the next plug.
constexpr milliseconds kMinAway{300};

// Plug, Unplug, Send and Halt act on the emulated device; ExpectOut and ExpectStall wait for the
// host and can end the replay.
enum class Step { Plug, Unplug, Send, Halt, ExpectOut, ExpectStall };

// One step of the script. Plug uses pid and away, Send and the two Expect steps use ep and data,
// Halt uses ep alone.
struct Action {
    Step step;
    std::uint8_t ep = 0;
    Bytes data;
    std::uint16_t pid = 0;
    milliseconds away{0};
    std::size_t record = 0; // its number in the file, from 1 (as Wireshark counts)
};

// Shows at most 24 bytes in a message: 25 bytes give 48 digits and "...".
std::string hex(const Bytes &b)
{
    std::string s;
    char two[4];
    for (std::size_t i = 0; i < b.size() && i < 24; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        s += two;
    }
    if (b.size() > 24)
        s += "...";
    return s.empty() ? "(zero-length)" : s;
}

std::string ep_name(std::uint8_t ep)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", ep);
    return text;
}

// Two passes. A write's data is in its submission but its outcome comes later, in the completion
// with the same id, so the first pass collects the outcomes and the second emits the steps in file
// order.
std::vector<Action> script_of(const capture_file &file)
{
    // How each OUT transfer ended, by its id.
    std::map<std::uint64_t, std::int32_t> out_status;
    capture_usb_view u;
    for (const capture_packet &p : file.packets) {
        if (linktype_of(file, p) == CAPTURE_LINKTYPE_USBMON && capture_read_usbmon(p.data, u) &&
            u.type == 'C' && !(u.endpoint & 0x80) && u.xfer == CAPTURE_XFER_BULK)
            out_status[u.id] = u.status;
    }
    std::vector<Action> script;
    bool plugged = false;
    // 0 means that no departure was seen yet, so the first plug waits for nothing.
    std::uint64_t gone_at = 0;
    // Endpoints the script has already halted, so that several stalls in a row give one Halt step.
    // A clear-halt from the host or a new plug resets it.
    std::map<std::uint8_t, bool> halted;
    capture_event_view e;
    for (std::size_t i = 0; i < file.packets.size(); ++i) {
        const capture_packet &p = file.packets[i];
        const std::size_t number = i + 1;
        const std::uint32_t linktype = linktype_of(file, p);
        const bool event = linktype == CAPTURE_LINKTYPE_EVENTS && capture_read_event(p.data, e);
        // A capture begun while the reader was open starts with it attached.
        if (event && e.kind == CAPTURE_EV_START && e.a >= 0 && !plugged) {
            script.push_back(Action{
                Step::Plug, 0, {}, static_cast<std::uint16_t>(e.a), milliseconds(0), number});
            plugged = true;
            continue;
        }
        if (event && e.kind == CAPTURE_EV_LINK) {
            if (e.a >= 0 && !plugged) {
                Action a{Step::Plug,      0,     {}, static_cast<std::uint16_t>(e.a),
                         milliseconds(0), number};
                // Gone at 5,000,000 us and back at 5,100,000 us is 100 ms, raised to 300; back at
                // 7,000,000 us keeps its 2000 ms.
                if (gone_at)
                    a.away = std::max(kMinAway, std::chrono::duration_cast<milliseconds>(
                                                    std::chrono::microseconds(p.ts_us - gone_at)));
                script.push_back(a);
                plugged = true;
                halted.clear();
            } else if (e.a < 0 && e.b == kReasonGone && plugged) {
                script.push_back(Action{Step::Unplug, 0, {}, 0, milliseconds(0), number});
                plugged = false;
                gone_at = p.ts_us;
            }
            continue;
        }
        // Traffic outside a connection gives no step, so a script that isn't empty begins with a
        // Plug.
        if (linktype != CAPTURE_LINKTYPE_USBMON || !plugged || !capture_read_usbmon(p.data, u))
            continue;
        // Control transfers are not replayed; they matter here for the halt state. In the setup
        // packet 0x02 addresses an endpoint, 0x01 is the request, and byte 4, the low byte of
        // wIndex, is the endpoint's address.
        if (u.xfer == CAPTURE_XFER_CONTROL) {
            // CLEAR_FEATURE(ENDPOINT_HALT): the host cleared the endpoint.
            if (u.type == 'S' && u.setup[0] == 0x02 && u.setup[1] == 0x01)
                halted[u.setup[4]] = false;
            continue;
        }
        if (u.xfer != CAPTURE_XFER_BULK)
            continue;
        const std::uint8_t ep = u.endpoint;
        if (u.type == 'S' && !(ep & 0x80)) {
            // A write whose completion is not in the file has no known outcome, so nothing is
            // expected of the host for it.
            const auto found = out_status.find(u.id);
            if (found == out_status.end())
                continue;
            if (found->second == CAPTURE_ST_OK) {
                script.push_back(Action{Step::ExpectOut, ep, u.data, 0, milliseconds(0), number});
            } else if (found->second == CAPTURE_ST_STALL) {
                // The Halt comes before the ExpectStall: the endpoint has to be halted already
                // when the host's write arrives.
                if (!halted[ep])
                    script.push_back(Action{Step::Halt, ep, {}, 0, milliseconds(0), number});
                halted[ep] = true;
                script.push_back(Action{Step::ExpectStall, ep, u.data, 0, milliseconds(0), number});
            }
        } else if (u.type == 'C' && (ep & 0x80)) {
            // For IN transfers the data is in the completion. A stalled read gives a Halt but no
            // step that waits for the host to meet it.
            if (u.status == CAPTURE_ST_OK) {
                script.push_back(Action{Step::Send, ep, u.data, 0, milliseconds(0), number});
            } else if (u.status == CAPTURE_ST_STALL && !halted[ep]) {
                script.push_back(Action{Step::Halt, ep, {}, 0, milliseconds(0), number});
                halted[ep] = true;
            }
        }
    }
    return script;
}

} // namespace

// State shared by three sides: the device's listener fills outs, the replay thread plays the
// script and compares, and the owner asks for results. The mutex guards outs, departures, matched
// and done; script, out_wait and expected are set before the thread starts and stay as they are.
struct Replay::Impl {
    std::vector<Action> script;
    milliseconds out_wait;
    std::unique_ptr<Device> device;
    std::thread thread;
    // Atomic because run() reads it between steps without the mutex.
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    // Signalled for a new OUT transfer, for stop and for done; each waiter checks its own
    // condition.
    mutable std::condition_variable cv;
    std::deque<OutUrb> outs; // received from the host, not yet compared
    std::vector<std::string> departures;
    // Counts the ExpectOut and ExpectStall steps of the script; matched counts those the host met.
    std::size_t expected = 0;
    std::size_t matched = 0;
    bool done = false;

    void count_match()
    {
        std::lock_guard<std::mutex> lock(mutex);
        matched++;
    }

    void depart(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        departures.push_back(what);
    }

    std::optional<OutUrb> next_out()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Empty after out_wait without a write, or on stop with nothing queued. Writes that came
        // before the step asked for them are taken from the queue at once.
        if (!cv.wait_for(lock, out_wait, [&] { return !outs.empty() || stop; }) || outs.empty())
            return std::nullopt;
        OutUrb u = std::move(outs.front());
        outs.pop_front();
        return u;
    }

    // Plays one step; false once the host departed.
    bool play(const Action &a, std::uint8_t &last_ep)
    {
        const std::string where = "record " + std::to_string(a.record);
        switch (a.step) {
        case Step::Plug:
            // Sleeps on the replay thread; a stop does not cut it short.
            std::this_thread::sleep_for(a.away);
            device->plug(a.pid);
            return true;
        case Step::Unplug:
            // What was sent before the unplug in the capture gets up to 2 s per channel to reach
            // the host; the step goes on even if it doesn't.
            device->wait_in_delivered(kEpDataIn, milliseconds(2000));
            device->wait_in_delivered(kEpDebugIn, milliseconds(2000));
            device->unplug();
            return true;
        case Step::Send:
            // Keeps the captured order between endpoints: sends on 0x81, 0x81, 0x82 wait once,
            // before the third. A last_ep of 0 means nothing was sent yet.
            if (last_ep && last_ep != a.ep)
                device->wait_in_delivered(last_ep, milliseconds(2000));
            last_ep = a.ep;
            device->send_packet(a.ep, a.data);
            return true;
        case Step::Halt:
            // Packets sent earlier come before the halt, as they did in the capture.
            device->wait_in_delivered(kEpDataIn, milliseconds(2000));
            device->wait_in_delivered(kEpDebugIn, milliseconds(2000));
            device->halt(a.ep);
            return true;
        case Step::ExpectStall: {
            const int before = device->urb_stalls(a.ep);
            if (!device->wait_urb_stalls(a.ep, before + 1, out_wait)) {
                depart(where + ": the capture has a write on " + ep_name(a.ep) +
                       " that met a stall, the host wrote nothing there");
                return false;
            }
            count_match();
            return true;
        }
        case Step::ExpectOut: {
            const auto got = next_out();
            if (!got) {
                depart(where + ": the host wrote nothing; the capture has " +
                       std::to_string(a.data.size()) + " bytes on " + ep_name(a.ep) + ": " +
                       hex(a.data));
                return false;
            }
            // Both channels share one queue, so this also checks the order of writes between them,
            // not just their bytes.
            if (got->endpoint != a.ep || got->data != a.data) {
                depart(where + ": the host wrote on " + ep_name(got->endpoint) + ": " +
                       hex(got->data) + "; the capture has on " + ep_name(a.ep) + ": " +
                       hex(a.data));
                return false;
            }
            count_match();
            return true;
        }
        }
        return true;
    }

    void run()
    {
        std::uint8_t last_ep = 0;
        for (const Action &a : script) {
            // The first departure ends the replay, as the later steps assume a host that followed
            // the capture so far.
            if (stop || !play(a, last_ep))
                break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Set after a departure or a stop too: done says that the thread is through, not that the
        // host matched. For that, compare matched with expected and look at departures.
        done = true;
        cv.notify_all();
    }
};

Replay::Replay(const std::string &path, milliseconds out_wait) : impl_(new Impl)
{
    impl_->script = script_of(read_capture(path));
    impl_->out_wait = out_wait;
    if (impl_->script.empty() || impl_->script.front().step != Step::Plug)
        throw std::runtime_error(path + ": the capture has no connection of the reader");
    // Each comparison that holds adds 1, so a script with three ExpectOut and one ExpectStall
    // expects 4.
    for (const Action &a : impl_->script)
        impl_->expected += a.step == Step::ExpectOut || a.step == Step::ExpectStall;
    Device::Options options;
    options.pid = impl_->script.front().pid;
    // The device starts off the bus; the script's first step plugs it once start() is called.
    options.plug = false;
    impl_->device = std::make_unique<Device>(options);
    Impl *impl = impl_.get();
    // Writes on endpoints other than the two channels are left out, or they would be taken for the
    // next expected one. The listener holds a plain pointer to Impl, so it must be removed before
    // Impl goes.
    impl_->device->set_out_listener([impl](const OutUrb &u) {
        if (u.endpoint != kEpDataOut && u.endpoint != kEpDebugOut)
            return;
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->outs.push_back(u);
        impl->cv.notify_all();
    });
}

Replay::~Replay()
{
    {
        // Setting stop under the mutex keeps next_out from missing the signal between its check
        // and its sleep.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stop = true;
        impl_->cv.notify_all();
    }
    // Not joinable if start() was never called. A sleep or a device wait under way runs to its end
    // first.
    if (impl_->thread.joinable())
        impl_->thread.join();
    impl_->device->set_out_listener({});
}

std::uint16_t Replay::first_pid() const
{
    // The constructor refuses an empty script, so there is a front.
    return impl_->script.front().pid;
}

void Replay::start()
{
    // Call it once: assigning to a std::thread that is still joinable ends the program.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

bool Replay::wait_done(milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // False on timeout, and so also when start() was never called.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->done; });
}

std::vector<std::string> Replay::departures() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->departures;
}

std::size_t Replay::outs_expected() const
{
    // Needs no lock, since the constructor alone writes it.
    return impl_->expected;
}

std::size_t Replay::outs_matched() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->matched;
}

Device &Replay::device()
{
    return *impl_->device;
}

} // namespace vantrel_emu
