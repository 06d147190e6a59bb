/* Which libusb-1.0.dll vantrel.dll runs when a host loads it from another
 * folder by its full path with a plain LoadLibrary, the way a careless host
 * does: the one beside vantrel.dll, not the one in the program's folder nor
 * the one in the working folder.
 *   libusb_search_test FOLDER
 * copies vantrel.dll and libusb-1.0.dll from the program's folder into FOLDER
 * (made when missing), copies libusb-1.0.dll into the working folder too, loads
 * FOLDER\vantrel.dll, lists the readers (the first call into libusb) and
 * checks the folder of the libusb-1.0.dll that is loaded then.  Exit status 0
 * when it is FOLDER. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef int (*list_fn)(void *, int);

/* `path` cut after its last backslash: the folder, with the backslash. */
static void folder_of(char *path)
{
    char *slash = strrchr(path, '\\');
    if (slash)
        slash[1] = '\0';
}

static int copy(const char *from_folder, const char *name, const char *to)
{
    char from[MAX_PATH];
    snprintf(from, sizeof from, "%s%s", from_folder, name);
    if (!CopyFileA(from, to, FALSE)) {
        printf("FAILED: copying %s to %s, error %lu\n", from, to, (unsigned long)GetLastError());
        return 0;
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: libusb_search_test FOLDER\n");
        return 2;
    }
    char program[MAX_PATH], target[MAX_PATH], dll_path[MAX_PATH];
    if (!GetModuleFileNameA(NULL, program, sizeof program))
        return 1;
    folder_of(program);
    CreateDirectoryA(argv[1], NULL);
    snprintf(dll_path, sizeof dll_path, "%s\\vantrel.dll", argv[1]);
    snprintf(target, sizeof target, "%s\\libusb-1.0.dll", argv[1]);
    if (!copy(program, "vantrel.dll", dll_path) || !copy(program, "libusb-1.0.dll", target) ||
        !copy(program, "libusb-1.0.dll", "libusb-1.0.dll"))
        return 1;

    HMODULE dll = LoadLibraryA(dll_path);
    if (!dll) {
        printf("FAILED: LoadLibrary(%s), error %lu\n", dll_path, (unsigned long)GetLastError());
        return 1;
    }
    list_fn list = (list_fn)(void (*)(void))GetProcAddress(dll, "wcid_reader_list");
    if (!list) {
        printf("FAILED: GetProcAddress(wcid_reader_list)\n");
        return 1;
    }
    printf("readers: %d\n", list(NULL, 0));
    HMODULE usb = GetModuleHandleA("libusb-1.0.dll");
    char dll_folder[MAX_PATH], usb_folder[MAX_PATH];
    if (!usb || !GetModuleFileNameA(usb, usb_folder, sizeof usb_folder) ||
        !GetModuleFileNameA(dll, dll_folder, sizeof dll_folder)) {
        printf("FAILED: no libusb-1.0.dll loaded\n");
        return 1;
    }
    printf("vantrel.dll:    %s\nlibusb-1.0.dll: %s\n", dll_folder, usb_folder);
    folder_of(dll_folder);
    folder_of(usb_folder);
    if (_stricmp(dll_folder, usb_folder) != 0) {
        printf("FAILED: libusb-1.0.dll is not the one beside vantrel.dll\n");
        return 1;
    }
    printf("ok: libusb-1.0.dll from vantrel.dll's folder\n");
    return 0;
}
