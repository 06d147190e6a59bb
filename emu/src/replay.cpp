// Replay of a capture file on the emulated bus (vantrel_replay.h).  The
// capture is read here with the emulator's own pcapng reader: the format is
// outside input to it as to Wireshark.
#include "vantrel_replay.h"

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

std::uint32_t le32(const Bytes &b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

struct Record {
    std::uint32_t linktype = 0;
    std::uint64_t ts_us = 0;
    Bytes data;
};

// The packets of a little-endian pcapng file, with their interface's link
// type.  A file cut inside a block ends at the last whole one.
std::vector<Record> read_pcapng(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("can't read " + path);
    const Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (b.size() < 28 || le32(b, 0) != 0x0A0D0D0A || le32(b, 8) != 0x1A2B3C4D)
        throw std::runtime_error(path + ": not a little-endian pcapng file");
    std::vector<std::uint32_t> linktypes;
    std::vector<Record> out;
    std::size_t at = 0;
    while (b.size() - at >= 12) {
        const std::uint32_t type = le32(b, at);
        const std::uint32_t length = le32(b, at + 4);
        if (length < 12 || length % 4 || length > b.size() - at)
            break;
        if (type == 1 && length >= 20) {
            linktypes.push_back(b[at + 8] | b[at + 9] << 8);
        } else if (type == 6 && length >= 32) {
            const std::uint32_t iface = le32(b, at + 8);
            const std::uint32_t captured = le32(b, at + 20);
            if (iface >= linktypes.size() || captured > length - 32)
                throw std::runtime_error(path + ": bad packet block");
            Record r;
            r.linktype = linktypes[iface];
            r.ts_us = static_cast<std::uint64_t>(le32(b, at + 12)) << 32 | le32(b, at + 16);
            r.data.assign(b.begin() + static_cast<long>(at) + 28,
                          b.begin() + static_cast<long>(at) + 28 + captured);
            out.push_back(std::move(r));
        }
        at += length;
    }
    return out;
}

constexpr std::uint32_t kLinkUsbmon = 220;
constexpr std::uint32_t kLinkEvents = 147;
constexpr std::uint8_t kEventLink = 2;
constexpr std::uint8_t kEventStart = 9; // the link state when the capture began
constexpr std::int32_t kReasonGone = 15;
constexpr std::int32_t kStatusStall = -32;
// The shortest time a reader that went away stays away: the host closes its
// libusb context meanwhile, which must not meet the next plug.
constexpr milliseconds kMinAway{300};

enum class Step { Plug, Unplug, Send, Halt, ExpectOut, ExpectStall };

struct Action {
    Step step;
    std::uint8_t ep = 0;
    Bytes data;
    std::uint16_t pid = 0;
    milliseconds away{0};
    std::size_t record = 0; // its number in the file, from 1 (as Wireshark counts)
};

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

std::vector<Action> script_of(const std::vector<Record> &records)
{
    // How each OUT transfer ended, by its id.
    std::map<std::uint64_t, std::int32_t> out_status;
    for (const Record &r : records) {
        if (r.linktype != kLinkUsbmon || r.data.size() < 64)
            continue;
        const std::uint8_t ep = r.data[10];
        if (r.data[8] == 'C' && !(ep & 0x80) && r.data[9] == 3) {
            std::uint64_t id = le32(r.data, 0) | static_cast<std::uint64_t>(le32(r.data, 4)) << 32;
            out_status[id] = static_cast<std::int32_t>(le32(r.data, 28));
        }
    }
    std::vector<Action> script;
    bool plugged = false;
    std::uint64_t gone_at = 0;
    std::map<std::uint8_t, bool> halted;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const std::size_t number = i + 1;
        const bool start = r.linktype == kLinkEvents && r.data.size() >= 12 &&
                           r.data[0] == kEventStart &&
                           static_cast<std::int32_t>(le32(r.data, 4)) >= 0;
        // A capture begun while the reader was open starts with it attached.
        if (start && !plugged) {
            Action a{Step::Plug,      0,     {}, static_cast<std::uint16_t>(le32(r.data, 4)),
                     milliseconds(0), number};
            script.push_back(a);
            plugged = true;
            continue;
        }
        if (r.linktype == kLinkEvents && r.data.size() >= 12 && r.data[0] == kEventLink) {
            const auto state = static_cast<std::int32_t>(le32(r.data, 4));
            const auto reason = static_cast<std::int32_t>(le32(r.data, 8));
            if (state >= 0 && !plugged) {
                Action a{Step::Plug, 0, {}, 0, milliseconds(0), 0};
                a.pid = static_cast<std::uint16_t>(state);
                if (gone_at)
                    a.away = std::max(kMinAway, std::chrono::duration_cast<milliseconds>(
                                                    std::chrono::microseconds(r.ts_us - gone_at)));
                a.record = number;
                script.push_back(a);
                plugged = true;
                halted.clear();
            } else if (state < 0 && reason == kReasonGone && plugged) {
                script.push_back(Action{Step::Unplug, 0, {}, 0, milliseconds(0), number});
                plugged = false;
                gone_at = r.ts_us;
            }
            continue;
        }
        if (r.linktype != kLinkUsbmon || r.data.size() < 64 || !plugged)
            continue;
        const char type = static_cast<char>(r.data[8]);
        const std::uint8_t xfer = r.data[9];
        const std::uint8_t ep = r.data[10];
        const auto status = static_cast<std::int32_t>(le32(r.data, 28));
        const std::uint32_t captured = le32(r.data, 36);
        if (captured > r.data.size() - 64)
            continue;
        const Bytes data(r.data.begin() + 64, r.data.begin() + 64 + captured);
        if (xfer == 2) {
            // CLEAR_FEATURE(ENDPOINT_HALT): the host cleared the endpoint.
            if (type == 'S' && r.data[40] == 0x02 && r.data[41] == 0x01)
                halted[r.data[44]] = false;
            continue;
        }
        if (xfer != 3)
            continue;
        if (type == 'S' && !(ep & 0x80)) {
            const std::uint64_t id = le32(r.data, 0) | static_cast<std::uint64_t>(le32(r.data, 4))
                                                           << 32;
            const auto found = out_status.find(id);
            if (found == out_status.end())
                continue;
            if (found->second == 0) {
                script.push_back(Action{Step::ExpectOut, ep, data, 0, milliseconds(0), number});
            } else if (found->second == kStatusStall) {
                if (!halted[ep])
                    script.push_back(Action{Step::Halt, ep, {}, 0, milliseconds(0), number});
                halted[ep] = true;
                script.push_back(Action{Step::ExpectStall, ep, data, 0, milliseconds(0), number});
            }
        } else if (type == 'C' && (ep & 0x80)) {
            if (status == 0) {
                script.push_back(Action{Step::Send, ep, data, 0, milliseconds(0), number});
            } else if (status == kStatusStall && !halted[ep]) {
                script.push_back(Action{Step::Halt, ep, {}, 0, milliseconds(0), number});
                halted[ep] = true;
            }
        }
    }
    return script;
}

} // namespace

struct Replay::Impl {
    std::vector<Action> script;
    milliseconds out_wait;
    std::unique_ptr<Device> device;
    std::thread thread;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::deque<OutUrb> outs; // received from the host, not yet compared
    std::vector<std::string> departures;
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
            std::this_thread::sleep_for(a.away);
            device->plug(a.pid);
            return true;
        case Step::Unplug:
            device->wait_in_delivered(kEpDataIn, milliseconds(2000));
            device->wait_in_delivered(kEpDebugIn, milliseconds(2000));
            device->unplug();
            return true;
        case Step::Send:
            if (last_ep && last_ep != a.ep)
                device->wait_in_delivered(last_ep, milliseconds(2000));
            last_ep = a.ep;
            device->send_packet(a.ep, a.data);
            return true;
        case Step::Halt:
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
            if (stop || !play(a, last_ep))
                break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
    }
};

Replay::Replay(const std::string &path, milliseconds out_wait) : impl_(new Impl)
{
    impl_->script = script_of(read_pcapng(path));
    impl_->out_wait = out_wait;
    if (impl_->script.empty() || impl_->script.front().step != Step::Plug)
        throw std::runtime_error(path + ": the capture has no connection of the reader");
    for (const Action &a : impl_->script)
        impl_->expected += a.step == Step::ExpectOut || a.step == Step::ExpectStall;
    Device::Options options;
    options.pid = impl_->script.front().pid;
    options.plug = false;
    impl_->device = std::make_unique<Device>(options);
    Impl *impl = impl_.get();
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
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stop = true;
        impl_->cv.notify_all();
    }
    if (impl_->thread.joinable())
        impl_->thread.join();
    impl_->device->set_out_listener({});
}

std::uint16_t Replay::first_pid() const
{
    return impl_->script.front().pid;
}

void Replay::start()
{
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

bool Replay::wait_done(milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->done; });
}

std::vector<std::string> Replay::departures() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->departures;
}

std::size_t Replay::outs_expected() const
{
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
