// A host that has used up its file descriptors when it starts the manager:
// libusb cannot make its context then.  The library must live through it
// (no reader, the link state stays -1) and find the reader by itself once
// the host has descriptors to spare again.  Exits 0 when it did.
//
// Runs under vantrel-emu, which serves the emulated reader (running
// firmware, 0x2331) from a process of its own: the emulator's server must
// not run out of descriptors with the host.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "vantrel.h"

namespace
{

constexpr int32_t kPidRun = 0x2331; // vantrel-emu's reader

int fail(int code, const char *what)
{
    std::fprintf(stderr, "fd host: %s\n", what);
    return code;
}

bool wait_connected()
{
    for (int i = 0; i < 1000 && wcid_device_connect_state() != kPidRun; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return wcid_device_connect_state() == kPidRun;
}

} // namespace

int main()
{
    using namespace std::chrono_literals;
    // The host has had the link once, with descriptors to spare.  (This also
    // lets UndefinedBehaviorSanitizer check the types of the library's
    // threads while it can still make the pipe it probes memory with.)
    if (wcid_manage_thread_init(nullptr, nullptr) != 0 || !wait_connected() ||
        wcid_manage_thread_stop() != 0)
        return fail(1, "no link to begin with");

    // The library's lines go to a file for the count below.
    std::fflush(stdout);
    std::FILE *lines = std::tmpfile();
    const int saved_stdout = dup(STDOUT_FILENO);
    if (!lines || saved_stdout < 0 || dup2(fileno(lines), STDOUT_FILENO) < 0)
        return fail(1, "can't capture standard output");

    rlimit original{};
    if (getrlimit(RLIMIT_NOFILE, &original) != 0)
        return fail(1, "no descriptor limit");
    rlimit low = original;
    low.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0)
        return fail(1, "can't lower the descriptor limit");
    std::vector<int> spare;
    int fd;
    while ((fd = open("/dev/null", O_RDONLY)) >= 0)
        spare.push_back(fd);
    if (errno != EMFILE)
        return fail(1, "open failed, but not for want of descriptors");

    if (wcid_manage_thread_init(nullptr, nullptr) != 0)
        return fail(2, "the manager did not start");
    // Three of the manager's half-second tries with no descriptor to spare.
    const auto starved_until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < starved_until) {
        if (wcid_device_connect_state() != -1)
            return fail(3, "a reader was opened without descriptors");
        std::this_thread::sleep_for(10ms);
    }

    for (int f : spare)
        close(f);
    setrlimit(RLIMIT_NOFILE, &original);
    if (!wait_connected())
        return fail(4, "the reader was not found once descriptors were free");
    if (wcid_manage_thread_stop() != 0)
        return fail(5, "the stop failed");

    // The failure was logged once, not at every try.
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    std::rewind(lines);
    char line[256];
    int failures = 0;
    while (std::fgets(line, sizeof line, lines)) {
        std::fputs(line, stdout);
        failures += std::strncmp(line, "error libusb_init : ", 20) == 0;
    }
    if (failures != 1)
        return fail(6, "the failing libusb_init was not logged exactly once");
    return 0;
}
