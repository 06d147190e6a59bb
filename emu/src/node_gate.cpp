// The host's open() of a device node, as the kernel answers it.
//
// libusb opens /dev/bus/usb/BBB/DDD with open() (or __open_2(), the checked
// variant) and reads a refusal from its errno: EACCES is LIBUSB_ERROR_ACCESS.
// umockdev's preload sends that open to the node in the testbed, a file that
// root may always open whatever its permission bits.  So the emulator, which
// is linked into the program, defines open() itself: the program's own
// definitions come first in the dynamic linker's lookup order, before
// umockdev's preload.  A call for a node whose gate refuses fails with the
// gate's errno and reaches nothing else; every other call goes on to the
// next definition, the preload's (or a sanitizer's), then libc's.  That the
// preload never sees a refused open matters: it records every open of an
// emulated node, a failed one too, in a table of 50 entries that a failed
// open never leaves, and aborts the process once it is full.
#undef _FORTIFY_SOURCE // the checked open() variants of the headers would clash
#include "node_gate.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>

namespace vantrel_emu
{

namespace
{

struct Gates {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<NodeGate>> nodes;
};

// Never destroyed: open() may be called while the program's statics are
// being torn down.
Gates &gates()
{
    static Gates *const g = new Gates;
    return *g;
}

std::atomic<bool> armed{false};

constexpr char kNodePrefix[] = "/dev/bus/usb/";

} // namespace

void gate_node(const std::string &node, std::shared_ptr<NodeGate> gate)
{
    std::lock_guard<std::mutex> lock(gates().mutex);
    gates().nodes[node] = std::move(gate);
}

void ungate_node(const std::string &node)
{
    std::lock_guard<std::mutex> lock(gates().mutex);
    gates().nodes.erase(node);
}

void gates_armed()
{
    armed = true;
}

// The errno an open of `path` fails with, counted; 0 when it goes through.
static int refusal(const char *path)
{
    if (!armed || !path || std::strncmp(path, kNodePrefix, sizeof kNodePrefix - 1) != 0)
        return 0;
    std::lock_guard<std::mutex> lock(gates().mutex);
    const auto it = gates().nodes.find(path);
    if (it == gates().nodes.end())
        return 0;
    const int err = it->second->error;
    if (err != 0)
        it->second->refused++;
    return err;
}

} // namespace vantrel_emu

namespace
{

// The next definition of `name` after the program's own.
template <class Fn> Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);
using checked_open_fn = int (*)(const char *, int);

// Fails an open of a refused node: true with errno set.
bool refused(const char *path)
{
    const int err = vantrel_emu::refusal(path);
    if (err != 0)
        errno = err;
    return err != 0;
}

} // namespace

// The mode argument is there only with O_CREAT or O_TMPFILE.
#define VANTREL_EMU_OPEN_MODE(flags, mode)                                                         \
    mode_t mode = 0;                                                                               \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                         \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));                                      \
        va_end(ap);                                                                                \
    }

extern "C" int open(const char *path, int flags, ...)
{
    VANTREL_EMU_OPEN_MODE(flags, mode)
    static const auto next = next_definition<open_fn>("open");
    return refused(path) ? -1 : next(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    VANTREL_EMU_OPEN_MODE(flags, mode)
    static const auto next = next_definition<open_fn>("open64");
    return refused(path) ? -1 : next(path, flags, mode);
}

extern "C" int __open_2(const char *path, int flags)
{
    static const auto next = next_definition<checked_open_fn>("__open_2");
    return refused(path) ? -1 : next(path, flags);
}

extern "C" int __open64_2(const char *path, int flags)
{
    static const auto next = next_definition<checked_open_fn>("__open64_2");
    return refused(path) ? -1 : next(path, flags);
}
