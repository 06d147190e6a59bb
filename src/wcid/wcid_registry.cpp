// The list of the library's process-wide locks (see wcid_registry.h), and
// the fork handler that walks it.
#include "wcid/wcid_registry.h"

#include <pthread.h>

#include "log/log.h"
#include "wcid/wcid.h"

namespace
{
// The walk takes and lets go of each lock on its own, no scope holds them;
// and it goes straight to the mutex, so that letting go in a fork handler
// hands no waiting log line to the host.
template <vantrel_mutex *m> void take()
{
    m->native().lock();
}
template <vantrel_mutex *m> void give()
{
    m->native().unlock();
}
void take_log()
{
    vantrel_log_lock.native().lock();
}
void give_log()
{
    vantrel_log_lock.native().unlock();
}

const wcid_registry_entry the_registry[] = {
    {"writers", take<&wcid_write_lock>, give<&wcid_write_lock>},
    {"link state", take<&wcid_link_lock>, give<&wcid_link_lock>},
    {"reader choice", take<&wcid_choice_lock>, give<&wcid_choice_lock>},
    {"delivery queue", take<&wcid_delivery_lock>, give<&wcid_delivery_lock>},
    {"log sink", take_log, give_log},
};
constexpr size_t registry_size = sizeof the_registry / sizeof the_registry[0];

// Fork: every lock of the list is taken before the fork, in its order, and
// released after it in both processes.  In the child the marks of threads
// it does not have are cleared first (a link callback under way, a log line
// being handed over), and a child forked while a manager ran is FORKED: the
// manager, its context and the reader are the parent's.  Unused where
// threads know no fork (pthread_atfork is then a no-op macro).
[[maybe_unused]] void fork_prepare()
{
    for (const wcid_registry_entry &e : the_registry)
        e.lock();
}

[[maybe_unused]] void fork_parent()
{
    for (size_t i = registry_size; i-- > 0;)
        the_registry[i].unlock();
}

[[maybe_unused]] void fork_child() NO_THREAD_SAFETY_ANALYSIS
{
    wcid_deliver_forked_child();
    vantrel_log_forked_child();
    fork_parent();
    wcid_link_change(WCID_EV_FORK_CHILD);
}

// Registered when the library loads, so that no fork comes before it.
[[maybe_unused]] const int atfork_registered =
    pthread_atfork(fork_prepare, fork_parent, fork_child);
} // namespace

const wcid_registry_entry *wcid_registry(size_t *count)
{
    *count = registry_size;
    return the_registry;
}
