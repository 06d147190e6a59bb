/* Loads vantrel.dll at run time, as hosts written in other languages do, and
 * walks one path of its lifecycle with no reader attached:
 *   load_test cycle     state -1, init 0, stop 0, init 0, stop 0, FreeLibrary
 *   load_test unused    FreeLibrary of a DLL whose manager never started
 *                       really unloads it
 *   load_test running   FreeLibrary with the manager running returns and
 *                       leaves the DLL loaded; then main returns
 *   load_test exit      init, then main returns without a stop
 * Exit status 0 when every step gave what it should; CTest's timeout catches
 * a hang. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef int32_t (*init_fn)(void *, void *);
typedef int32_t (*void_fn)(void);

static int failures;

static void expect(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok)
        failures++;
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    HMODULE dll = LoadLibraryW(L"vantrel.dll");
    if (!dll) {
        printf("FAILED: LoadLibrary(vantrel.dll), error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    init_fn init = (init_fn)(void (*)(void))GetProcAddress(dll, "wcid_manage_thread_init");
    void_fn stop = (void_fn)(void (*)(void))GetProcAddress(dll, "wcid_manage_thread_stop");
    void_fn state = (void_fn)(void (*)(void))GetProcAddress(dll, "wcid_device_connect_state");
    if (!init || !stop || !state) {
        printf("FAILED: GetProcAddress\n");
        return 1;
    }
    expect(state() == -1, "state -1 before init");

    if (strcmp(mode, "cycle") == 0) {
        expect(init(NULL, NULL) == 0, "init");
        expect(state() == -1, "state -1 with no reader");
        expect(stop() == 0, "stop");
        expect(init(NULL, NULL) == 0, "init again");
        expect(stop() == 0, "stop again");
        expect(stop() == 0, "stop with nothing running");
        expect(FreeLibrary(dll) != 0, "FreeLibrary");
    } else if (strcmp(mode, "unused") == 0) {
        expect(FreeLibrary(dll) != 0, "FreeLibrary");
        expect(GetModuleHandleW(L"vantrel.dll") == NULL, "unloaded");
    } else if (strcmp(mode, "running") == 0) {
        expect(init(NULL, NULL) == 0, "init");
        expect(FreeLibrary(dll) != 0, "FreeLibrary with the manager running");
        expect(GetModuleHandleW(L"vantrel.dll") == dll, "still loaded");
        expect(state() == -1, "state after FreeLibrary");
    } else if (strcmp(mode, "exit") == 0) {
        expect(init(NULL, NULL) == 0, "init");
        /* Give the manager time to be inside libusb's event handling. */
        Sleep(300);
    } else {
        printf("usage: load_test cycle|unused|running|exit\n");
        return 2;
    }
    fflush(stdout);
    return failures ? 1 : 0;
}
