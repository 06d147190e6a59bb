// The reader's firmware models on top of an emulated device: the running
// firmware (command frames) and the boot loader (YMODEM, or a relay to rb).
#include "vantrel_emu.h"

#include "boot_loader.h"
#include "rb_relay.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace vantrel_emu
{

namespace
{

// A message of exactly this size is still accepted; on_out drops what it has gathered only once
// the size goes above it.
constexpr std::size_t kMaxMessage = 70000; // beyond the largest frame
constexpr std::uint8_t kCmdReboot = 0x40;

bool is_run_pid(std::uint16_t pid)
{
    return pid == kPidRun || pid == kPidRun2;
}

} // namespace

// Events reach the model's thread through this; the device's listeners hold a
// reference, so a late call after the Reader is gone is harmless.
struct Inbox {
    // Guards the queues below and also the model state in Reader::Impl, so one lock orders the
    // listeners, the public methods and the model's thread.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<OutUrb> outs;
    // Plugged flag and product ID of each event, oldest first. The thread replays them in order,
    // so an unplug followed at once by a plug still resets the model twice.
    std::deque<std::pair<bool, std::uint16_t>> plugs;
    bool relay_done = false;
    // Set by the destructor; from then on the listeners drop their events.
    bool closed = false;
};

struct Reader::Impl {
    explicit Impl(const Options &o);

    Options options;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    // The emulated device, when the Reader made it: owned as a Transport, so
    // that this firmware code, which the gadget links too, never needs the
    // emulated bus's Device (its destructor, its type information); seen as
    // a Device through own_device.
    std::unique_ptr<Transport> own;
    // Null when the caller supplied the transport; Reader::device() aborts in that case.
    Device *own_device = nullptr;
    Transport *device = nullptr;

    // Model state, guarded by inbox->mutex.
    std::map<std::uint8_t, Answer> answers;
    std::vector<FrameRecord> frames;
    std::size_t host_frames = 0;
    Bytes rx; // run mode: the OUT message being gathered
    BootOptions boot_options;
    std::unique_ptr<YmodemReceiver> receiver;
    std::unique_ptr<RbRelay> relay;
    BootReport last_report; // of the latest session, kept after it ends
    // A transfer ended and the receiver waits for the next: its report
    // replaces last_report once a header came.
    bool restarted = false;
    int reboots = 0;
    bool stop = false;

    struct Send {
        Clock::time_point due;
        Bytes message;
    };
    std::deque<Send> sends;
    Clock::time_point last_due;
    // Timed device actions.
    enum class Action { None, Unplug, PlugBoot, PlugRun };
    Action action = Action::None;
    Clock::time_point action_due;
    Clock::time_point next_c = Clock::time_point::max();
    Clock::time_point restart_due = Clock::time_point::max();

    std::thread thread;

    void run();
    void schedule(const BootReply &reply, Clock::time_point now);
    void on_plug(bool plugged, std::uint16_t pid, Clock::time_point now,
                 std::unique_ptr<RbRelay> &retired);
    void on_out(const OutUrb &u, Clock::time_point now);
    void on_message(const Bytes &m, Clock::time_point now);
    void update_report();
    void boot_finished(Clock::time_point now);
    void boot_start(Clock::time_point now);
    void perform(Action a);
    BootReport report_locked() const;
};

Reader::Impl::Impl(const Options &o) : options(o), boot_options(o.boot) {}

// The order matters: the listeners are set before the plug, so the model gets the event that
// starts its run mode or boot loader. The listeners hold a weak reference, which leaves the
// inbox's lifetime to the Reader.
Reader::Reader(Options options, Transport &transport) : impl_(std::make_unique<Impl>(options))
{
    impl_->device = &transport;
    transport.set_serial(0, options.serial);
    transport.set_serial(kPidBoot, options.boot_serial);
    std::weak_ptr<Inbox> weak = impl_->inbox;
    transport.set_out_listener([weak](const OutUrb &u) {
        if (auto in = weak.lock()) {
            std::lock_guard<std::mutex> lock(in->mutex);
            // Data for other OUT endpoints is not part of the model and is dropped here.
            if (!in->closed && u.endpoint == kEpDataOut) {
                in->outs.push_back(u);
                in->cv.notify_all();
            }
        }
    });
    transport.set_plug_listener([weak](bool plugged, std::uint16_t pid) {
        if (auto in = weak.lock()) {
            std::lock_guard<std::mutex> lock(in->mutex);
            if (!in->closed) {
                in->plugs.emplace_back(plugged, pid);
                in->cv.notify_all();
            }
        }
    });
    impl_->thread = std::thread([d = impl_.get()] { d->run(); });
    if (options.plug)
        transport.plug(options.pid);
}

// The delegated constructor uses *own while the parameter still owns the device. Ownership moves
// to impl_ afterwards, when the model's thread is already running on the same object.
Reader::Reader(Options options, std::unique_ptr<Device> own) : Reader(options, *own)
{
    impl_->own_device = own.get();
    impl_->own = std::move(own);
}

// The thread is joined first, so nothing else uses the model while it is taken apart. The relay
// goes after the lock is released, because its done callback takes that same mutex.
Reader::~Reader()
{
    {
        std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
        impl_->stop = true;
        impl_->inbox->closed = true;
        impl_->inbox->cv.notify_all();
    }
    impl_->thread.join();
    impl_->relay.reset();
    impl_->device->set_out_listener({});
    impl_->device->set_plug_listener({});
    if (impl_->own)
        impl_->own.reset();
    else
        impl_->device->unplug();
}

Device &Reader::device()
{
    if (!impl_->own_device)
        std::abort();
    return *impl_->own_device;
}

Transport &Reader::transport()
{
    return *impl_->device;
}

// Keeps replies in order: one may not overtake an earlier one with a longer delay. If a reply at 0
// ms has a delay of 100 ms and the next comes at 10 ms with none, both are due at 100 ms. All
// messages of one reply share a due time.
void Reader::Impl::schedule(const BootReply &reply, Clock::time_point now)
{
    Clock::time_point due = std::max(now + reply.delay, last_due);
    for (const auto &m : reply.messages)
        sends.push_back(Send{due, m});
    last_due = due;
    inbox->cv.notify_all();
}

// Called without inbox->mutex: plugging and unplugging lead to the plug listener, which locks it.
void Reader::Impl::perform(Action a)
{
    switch (a) {
    case Action::None:
        break;
    case Action::Unplug:
        // Let a reply still on its way reach the host first.
        device->wait_in_delivered(kEpDataIn, milliseconds(1000));
        device->unplug();
        break;
    case Action::PlugBoot:
        device->plug(kPidBoot);
        break;
    case Action::PlugRun:
        device->plug(boot_options.run_pid);
        break;
    }
}

void Reader::Impl::on_plug(bool plugged, std::uint16_t pid, Clock::time_point now,
                           std::unique_ptr<RbRelay> &retired)
{
    sends.clear();
    last_due = now;
    rx.clear();
    next_c = restart_due = Clock::time_point::max();
    restarted = false;
    retired = std::move(relay);
    receiver.reset();
    if (!plugged || pid != kPidBoot)
        return;
    // The boot loader starts.
    last_report = BootReport{};
    if (boot_options.relay_rb) {
        std::weak_ptr<Inbox> weak = inbox;
        Transport *dev = device;
        relay = std::make_unique<RbRelay>([dev](const Bytes &m) { dev->send_message(m); },
                                          [weak] {
                                              if (auto in = weak.lock()) {
                                                  std::lock_guard<std::mutex> l(in->mutex);
                                                  in->relay_done = true;
                                                  in->cv.notify_all();
                                              }
                                          });
        std::string error;
        if (!relay->start(error)) {
            std::fprintf(stderr, "vantrel-emu: can't start rb: %s\n", error.c_str());
            last_report.cancelled = true;
            retired = std::move(relay);
        }
        return;
    }
    receiver = std::make_unique<YmodemReceiver>(boot_options);
    boot_start(now);
}

// The receiver's opening 'C', then again every repeat_c until a header comes.
void Reader::Impl::boot_start(Clock::time_point now)
{
    const BootReply first = receiver->start();
    schedule(first, now);
    if (boot_options.repeat_c.count() > 0)
        next_c = now + first.delay + boot_options.repeat_c;
    update_report();
}

void Reader::Impl::update_report()
{
    if (receiver && (!restarted || receiver->report().header))
        last_report = receiver->report();
    else if (relay)
        last_report = relay->report();
}

// Starts the reboot into the firmware just received, unless a reboot is already under way.
void Reader::Impl::boot_finished(Clock::time_point now)
{
    if (boot_options.reboot_after && action == Action::None) {
        action = Action::Unplug;
        action_due = now;
    }
}

void Reader::Impl::on_out(const OutUrb &u, Clock::time_point now)
{
    const std::uint16_t pid = device->pid();
    if (pid == kPidBoot) {
        if (relay) {
            relay->host_bytes(u.data);
            return;
        }
        if (!receiver)
            return;
        const bool was_finished = receiver->finished();
        for (const auto &reply : receiver->feed(u.data, u.time))
            schedule(reply, now);
        if (receiver->report().header)
            next_c = Clock::time_point::max();
        update_report();
        if (!was_finished && receiver->finished())
            boot_finished(now);
        // A boot loader that stays waits for the next transfer, as after a
        // cancel; the host may still repeat what ended this one meanwhile.
        if (receiver->ended() && boot_options.repeat_c.count() > 0 &&
            !(receiver->finished() && boot_options.reboot_after) &&
            restart_due == Clock::time_point::max())
            restart_due = now + boot_options.repeat_c;
        return;
    }
    if (!is_run_pid(pid))
        return;
    rx.insert(rx.end(), u.data.begin(), u.data.end());
    if (rx.size() > kMaxMessage) {
        rx.clear();
        return;
    }
    if (u.data.empty() || u.data.size() % kPacketSize != 0) {
        Bytes m;
        m.swap(rx);
        on_message(m, now);
    }
}

void Reader::Impl::on_message(const Bytes &m, Clock::time_point now)
{
    FrameRecord rec;
    rec.raw = m;
    const auto frame = decode_frame(m);
    rec.valid = frame.has_value();
    if (frame)
        rec.frame = *frame;
    // Undecodable messages are recorded and counted as well, so wait_host_frames() sees them.
    frames.push_back(rec);
    host_frames++;
    inbox->cv.notify_all();
    if (!frame)
        return;
    // A reboot command gets no reply, even if an answer is set for it; the device just leaves the
    // bus.
    if (frame->cmd == kCmdReboot) {
        if (action == Action::None) {
            action = Action::Unplug;
            action_due = now;
        }
        return;
    }
    BootReply reply;
    auto it = answers.find(frame->cmd);
    // A set answer wins over the echo. An answer without messages therefore silences its command
    // even while echo is on.
    if (it != answers.end()) {
        reply.messages = it->second.messages;
        reply.delay = it->second.delay;
    } else if (options.echo) {
        reply.messages = {m};
    }
    // Replies are logged when they are scheduled, not when they are sent: frames() can show one
    // whose delay has not passed, or one that a plug event then discards.
    for (const auto &out : reply.messages) {
        FrameRecord sent;
        sent.from_host = false;
        sent.raw = out;
        const auto f = decode_frame(out);
        sent.valid = f.has_value();
        if (f)
            sent.frame = *f;
        frames.push_back(sent);
    }
    schedule(reply, now);
}

void Reader::Impl::run()
{
    std::unique_lock<std::mutex> lock(inbox->mutex);
    while (!stop) {
        const auto now = Clock::now();
        // Plug events first: they reset what was scheduled for the old device.
        while (!inbox->plugs.empty()) {
            auto [plugged, pid] = inbox->plugs.front();
            inbox->plugs.pop_front();
            std::unique_ptr<RbRelay> retired;
            on_plug(plugged, pid, now, retired);
            if (retired) {
                lock.unlock();
                retired.reset(); // stops rb, which may call back into the inbox
                lock.lock();
            }
        }
        while (!inbox->outs.empty()) {
            OutUrb u = std::move(inbox->outs.front());
            inbox->outs.pop_front();
            on_out(u, now);
        }
        if (inbox->relay_done) {
            inbox->relay_done = false;
            update_report();
            if (last_report.complete)
                boot_finished(now);
        }
        while (!sends.empty() && sends.front().due <= now) {
            Bytes m = std::move(sends.front().message);
            sends.pop_front();
            device->send_message(m);
        }
        if (now >= restart_due && receiver) {
            restart_due = Clock::time_point::max();
            receiver->restart();
            restarted = true;
            boot_start(now);
        }
        if (now >= next_c && receiver && !receiver->report().header) {
            // Not into an unplugged device, whose next plug would send it on
            // (the plug event that ends this boot loader may still be coming).
            if (device->plugged() && device->pid() == kPidBoot)
                device->send_message(Bytes{kC});
            next_c = now + boot_options.repeat_c;
        }
        if (action != Action::None && now >= action_due) {
            const Action a = action;
            if (a == Action::Unplug) {
                reboots++;
                action = device->pid() == kPidBoot ? Action::PlugRun : Action::PlugBoot;
                action_due = now + options.reboot_delay;
            } else {
                action = Action::None;
            }
            lock.unlock();
            perform(a);
            lock.lock();
            continue; // the plug events are waiting
        }
        Clock::time_point wake = std::min(next_c, restart_due);
        if (!sends.empty())
            wake = std::min(wake, sends.front().due);
        if (action != Action::None)
            wake = std::min(wake, action_due);
        auto ready = [&] {
            return stop || !inbox->plugs.empty() || !inbox->outs.empty() || inbox->relay_done;
        };
        if (wake == Clock::time_point::max())
            inbox->cv.wait(lock, ready);
        else
            inbox->cv.wait_until(lock, wake, ready);
    }
}

// --- run mode ------------------------------------------------------------------

void Reader::set_answer(std::uint8_t cmd, Answer answer)
{
    std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
    // Replaces an earlier answer for cmd. Replies already scheduled keep their old content.
    impl_->answers[cmd] = std::move(answer);
}

void Reader::clear_answers()
{
    std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
    impl_->answers.clear();
}

void Reader::set_echo(bool echo)
{
    std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
    impl_->options.echo = echo;
}

void Reader::set_reboot_delay(milliseconds delay)
{
    std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
    // Read when the unplug step begins, so a change in the middle of a reboot applies to the next
    // one.
    impl_->options.reboot_delay = delay;
}

std::vector<FrameRecord> Reader::frames() const
{
    std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
    return impl_->frames;
}

// n is a total since the Reader was made, not a number of new frames: after 3 messages, waiting
// for one more takes n = 4.
bool Reader::wait_host_frames(std::size_t n, milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->inbox->mutex);
    return impl_->inbox->cv.wait_for(lock, timeout, [&] { return impl_->host_frames >= n; });
}

// --- boot loader ---------------------------------------------------------------

void Reader::set_boot_options(BootOptions options)
{
    std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
    // relay_rb is looked at when the boot loader next starts; reboot_after, repeat_c and run_pid
    // are read when needed and so affect a running session too.
    impl_->boot_options = std::move(options);
}

BootReport Reader::boot_report() const
{
    std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
    // The relay's report is current even before the model's thread hears of rb's exit.
    return impl_->relay ? impl_->relay->report() : impl_->last_report;
}

// False means cancelled or timed out; boot_report() tells which. A finished session keeps its
// result until the boot loader starts again, so a later call returns at once.
bool Reader::wait_boot_complete(milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->inbox->mutex);
    impl_->inbox->cv.wait_for(
        lock, timeout, [&] { return impl_->last_report.complete || impl_->last_report.cancelled; });
    return impl_->last_report.complete;
}

void Reader::restart_boot()
{
    // A fresh start of the boot loader, as after a plug under 0x2330.
    std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
    if (impl_->device->pid() == kPidBoot && impl_->device->plugged()) {
        // Queues a plug event without touching the bus: the host sees no disconnect, and the model
        // resets itself a little later on its own thread.
        impl_->inbox->plugs.emplace_back(true, kPidBoot);
        impl_->inbox->cv.notify_all();
    }
}

// Asks the device itself and relies on the plug listener's notify to look again. The deadline is
// fixed once, so wakeups for other events don't extend the wait.
bool Reader::wait_pid(std::uint16_t pid, milliseconds timeout) const
{
    const auto until = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(impl_->inbox->mutex);
    for (;;) {
        if (impl_->device->plugged() && impl_->device->pid() == pid)
            return true;
        if (impl_->inbox->cv.wait_until(lock, until) == std::cv_status::timeout)
            return impl_->device->plugged() && impl_->device->pid() == pid;
    }
}

// Counts unplug steps: a reboot command followed by a completed boot session that reboots gives 2.
int Reader::reboots() const
{
    std::lock_guard<std::mutex> lock(impl_->inbox->mutex);
    return impl_->reboots;
}

} // namespace vantrel_emu
