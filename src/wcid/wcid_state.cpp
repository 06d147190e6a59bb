// The link's state machine: see wcid_state.h for the diagram.
#include "wcid/wcid_state.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "wcid/wcid_registry.h"

vantrel_mutex wcid_link_lock;

namespace
{

// Never destroyed: a thread that outlives the statics at exit, or a forked
// child, must not meet a destroyed mutex.
struct link_machine {
    std::condition_variable cv; // with wcid_link_lock
    wcid_link state GUARDED_BY(wcid_link_lock);
    // The host's progress callback: an update runs with the one set when it
    // began, and it can't change while one runs.
    fw_progress_cb progress GUARDED_BY(wcid_link_lock) = nullptr;
    // The same state, packed, for readers that take no lock.
    std::atomic<uint64_t> published{0};
};

// Made when the library loads, not at its first use: a child forked while
// another thread was making it would wait in the child for the making to end.
link_machine *const the_machine = new link_machine;

link_machine &machine()
{
    return *the_machine;
}

uint64_t pack(const wcid_link &s)
{
    return static_cast<uint64_t>(s.phase) | static_cast<uint64_t>(s.pid) << 8 |
           static_cast<uint64_t>(s.stopping) << 24 | static_cast<uint64_t>(s.usb) << 25 |
           static_cast<uint64_t>(s.update) << 26 | static_cast<uint64_t>(s.problem & 0x1F) << 28 |
           static_cast<uint64_t>(s.session) << 33;
}

wcid_link unpack(uint64_t v)
{
    wcid_link s;
    s.phase = static_cast<wcid_phase>(v & 0xFF);
    s.pid = static_cast<uint16_t>(v >> 8);
    s.stopping = (v >> 24) & 1;
    s.usb = (v >> 25) & 1;
    s.update = static_cast<wcid_update>((v >> 26) & 3);
    s.problem = static_cast<uint8_t>((v >> 28) & 0x1F);
    s.session = static_cast<uint32_t>(v >> 33);
    return s;
}

// A state with nothing set but its phase and session.
wcid_link fresh(wcid_phase phase, uint32_t session)
{
    wcid_link s;
    s.phase = phase;
    s.session = session;
    return s;
}

// The transition table: changes `s` and returns true, or returns false when
// `event` is not allowed in `s` (which then stays as it was).
bool next_state(wcid_link &s, wcid_event event, uint32_t arg)
{
    switch (event) {
    case WCID_EV_START:
        if (s.phase != WCID_STOPPED)
            return false;
        s = fresh(WCID_STARTING, s.session + 1);
        return true;
    case WCID_EV_STARTED:
        if (s.phase != WCID_STARTING)
            return false;
        s.phase = WCID_WAITING;
        return true;
    case WCID_EV_START_FAILED:
        if (s.phase != WCID_STARTING)
            return false;
        s = fresh(WCID_STOPPED, s.session);
        return true;
    case WCID_EV_USB_UP:
        if (s.phase != WCID_WAITING || s.usb)
            return false;
        s.usb = true;
        return true;
    case WCID_EV_USB_DOWN:
        if (!s.usb || s.phase == WCID_OPEN || s.phase == WCID_CLOSING)
            return false;
        s.usb = false;
        return true;
    case WCID_EV_OPENED:
        if (s.phase != WCID_WAITING || s.stopping || !s.usb || arg == 0 || arg > 0xFFFF)
            return false;
        s.phase = WCID_OPEN;
        s.pid = static_cast<uint16_t>(arg);
        s.problem = WCID_OK;
        return true;
    case WCID_EV_CLOSE:
        if (s.phase == WCID_CLOSING)
            return true; // a stop began the close already
        if (s.phase != WCID_OPEN)
            return false;
        s.phase = WCID_CLOSING;
        return true;
    case WCID_EV_CLOSED:
        if (s.phase != WCID_CLOSING)
            return false;
        s.phase = WCID_WAITING;
        s.pid = 0;
        s.problem = WCID_ERR_NO_READER;
        return true;
    case WCID_EV_STOP:
        if (s.stopping ||
            (s.phase != WCID_WAITING && s.phase != WCID_OPEN && s.phase != WCID_CLOSING))
            return false;
        s.stopping = true;
        s.update = WCID_UPDATE_NONE; // the stop ends an update at once
        if (s.phase == WCID_OPEN)
            s.phase = WCID_CLOSING;
        return true;
    case WCID_EV_END:
        if (s.phase != WCID_WAITING || !s.stopping || s.usb)
            return false;
        s.phase = WCID_ENDED;
        return true;
    case WCID_EV_STOPPED:
        if (s.phase != WCID_ENDED)
            return false;
        s = fresh(WCID_STOPPED, s.session);
        return true;
    case WCID_EV_FORK_CHILD:
        if (s.phase == WCID_STOPPED || s.phase == WCID_FORKED)
            return false;
        s = fresh(WCID_FORKED, s.session);
        return true;
    case WCID_EV_UPDATE_BEGIN:
        if (s.update != WCID_UPDATE_NONE || s.stopping ||
            (s.phase != WCID_WAITING && s.phase != WCID_OPEN && s.phase != WCID_CLOSING))
            return false;
        s.update = WCID_UPDATE_RUNNING;
        return true;
    case WCID_EV_UPDATE_CANCEL:
        if (s.update != WCID_UPDATE_RUNNING || (arg != 0 && s.session != arg))
            return false;
        s.update = WCID_UPDATE_CANCELLING;
        return true;
    case WCID_EV_UPDATE_END:
        if (s.update == WCID_UPDATE_NONE || s.session != arg)
            return false;
        s.update = WCID_UPDATE_NONE;
        return true;
    case WCID_EV_PROBLEM:
        if (s.phase != WCID_WAITING || arg > 0x1F)
            return false;
        s.problem = static_cast<uint8_t>(arg);
        return true;
    }
    return false;
}

} // namespace

bool wcid_link_change(wcid_event event, uint32_t arg, wcid_link *after)
{
    link_machine &m = machine();
    bool changed;
    {
        vantrel_guard lock(wcid_link_lock);
        changed = next_state(m.state, event, arg);
        if (changed)
            m.published.store(pack(m.state), std::memory_order_seq_cst);
        if (after)
            *after = m.state;
    }
    if (changed && event == WCID_EV_FORK_CHILD) {
        // The child has only the forking thread: nobody waits here.  The
        // condition may still count waiters of the parent's that were waking
        // at the fork, and a broadcast (or its destruction) would wait for
        // them for ever: a new one is made over it.
        new (&m.cv) std::condition_variable;
        return changed;
    }
    if (changed)
        m.cv.notify_all();
    return changed;
}

wcid_link wcid_link_now()
{
    return unpack(machine().published.load(std::memory_order_seq_cst));
}

wcid_link wcid_link_wait(bool (*done)(const wcid_link &), std::chrono::milliseconds timeout)
{
    link_machine &m = machine();
    vantrel_guard lock(wcid_link_lock);
    m.cv.wait_for(lock.std(), timeout, [&]() REQUIRES(wcid_link_lock) { return done(m.state); });
    return m.state;
}

bool wcid_link_locked(bool (*when)(const wcid_link &), void (*fn)())
{
    link_machine &m = machine();
    vantrel_guard lock(wcid_link_lock);
    if (!when(m.state))
        return false;
    fn();
    return true;
}

bool wcid_update_begin(wcid_link *after, fw_progress_cb *progress)
{
    link_machine &m = machine();
    bool changed;
    {
        vantrel_guard lock(wcid_link_lock);
        changed = next_state(m.state, WCID_EV_UPDATE_BEGIN, 0);
        if (changed)
            m.published.store(pack(m.state), std::memory_order_seq_cst);
        *after = m.state;
        *progress = m.progress;
    }
    if (changed)
        m.cv.notify_all();
    return changed;
}

bool wcid_update_progress_set(fw_progress_cb progress)
{
    link_machine &m = machine();
    vantrel_guard lock(wcid_link_lock);
    if (m.state.update != WCID_UPDATE_NONE)
        return false;
    m.progress = progress;
    return true;
}

void wcid_link_reset_for_test()
{
    link_machine &m = machine();
    vantrel_guard lock(wcid_link_lock);
    m.state = wcid_link{};
    m.published.store(pack(m.state));
}
