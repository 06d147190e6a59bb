// A host whose standard output is a pipe that nobody reads any more (the
// program that read it has gone), with SIGPIPE at its default action, which
// ends a process that writes to such a pipe.  The library's lines must not
// end the host, whichever thread prints them: "wcid_device_connect" comes
// from the manager thread, the update's "filename = ..." from the thread
// inside fw_update_send.  Exits 0 when the host lived through both and the
// update went through.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "vantrel.h"
#include "vantrel_emu.h"

namespace
{

int fail(int code, const char *what)
{
    std::fprintf(stderr, "sigpipe host: %s\n", what);
    return code;
}

bool wait_state(int32_t state)
{
    for (int i = 0; i < 1000 && wcid_device_connect_state() != state; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return wcid_device_connect_state() == state;
}

} // namespace

int main(int argc, char **argv)
{
    vantrel_emu::ensure_preloaded(argc, argv);
    vantrel_emu::Bus::create();

    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return fail(1, "no pipe");
    close(fds[0]); // the reading end goes: writes to the pipe raise SIGPIPE
    if (dup2(fds[1], STDOUT_FILENO) < 0)
        return fail(1, "no dup2");
    close(fds[1]);

    vantrel_emu::Reader::Options opt;
    opt.pid = vantrel_emu::kPidBoot;
    vantrel_emu::Reader reader(opt);
    if (wcid_manage_thread_init(nullptr, nullptr) != 0)
        return fail(2, "the manager did not start");
    if (!wait_state(vantrel_emu::kPidBoot))
        return fail(3, "the boot loader never connected");
    std::fprintf(stderr, "sigpipe host: connected\n");

    uint8_t image[100];
    for (int i = 0; i < 100; i++)
        image[i] = static_cast<uint8_t>(i * 3);
    if (fw_update_send("fw.bin", image, 100) != 0)
        return fail(4, "the update failed");
    if (!reader.wait_boot_complete(std::chrono::milliseconds(3000)) || !reader.boot_report().ok())
        return fail(5, "the boot loader has no clean image");
    std::fprintf(stderr, "sigpipe host: updated\n");
    if (wcid_manage_thread_stop() != 0)
        return fail(6, "the stop failed");
    return 0;
}
