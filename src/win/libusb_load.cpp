// Where vantrel.dll takes libusb-1.0.dll from (Windows).
//
// A static import of libusb-1.0.dll would be resolved by the loader when
// vantrel.dll loads, with the flags of whoever loads it: for a host that calls
// LoadLibraryW with vantrel.dll's full path, from the host program's folder,
// the system folders, the working folder and PATH, not from vantrel.dll's own
// folder.  A libusb-1.0.dll planted in the working folder would run in the
// host.  So vantrel.dll imports libusb-1.0.dll delay-loaded (the import
// library made with dlltool --output-delaylib, see src/CMakeLists.txt): the
// first call into libusb loads it, through the hook below, by its full path
// in vantrel.dll's folder, else from the system's safe folders (the program's
// folder, System32 and what the host added with AddDllDirectory), never from
// the working folder or PATH.
#if defined(_WIN32)

#include <windows.h>

#include <delayimp.h>
#include <cstring>
#include <cwchar>

namespace
{

const char kLibusb[] = "libusb-1.0.dll";
const wchar_t kLibusbW[] = L"libusb-1.0.dll";

// The full path of libusb-1.0.dll beside this DLL; false when it does not fit.
bool path_beside_this_dll(wchar_t *path, DWORD size)
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&path_beside_this_dll), &self))
        return false;
    const DWORD n = GetModuleFileNameW(self, path, size);
    if (n == 0 || n >= size)
        return false;
    wchar_t *slash = std::wcsrchr(path, L'\\');
    const size_t folder = slash ? static_cast<size_t>(slash - path + 1) : 0;
    if (folder + std::wcslen(kLibusbW) + 1 > size)
        return false;
    std::wcscpy(path + folder, kLibusbW);
    return true;
}

HMODULE load_libusb()
{
    wchar_t path[MAX_PATH * 4];
    if (path_beside_this_dll(path, sizeof path / sizeof path[0])) {
        // Its own imports (system DLLs) from the system's folders.
        if (HMODULE m = LoadLibraryExW(
                path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
            return m;
    }
    return LoadLibraryExW(kLibusbW, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

FARPROC WINAPI on_delay_load(unsigned notification, PDelayLoadInfo info)
{
    if (notification != dliNotePreLoadLibrary || info == nullptr ||
        _stricmp(info->szDll, kLibusb) != 0)
        return nullptr;
    if (HMODULE m = load_libusb())
        return reinterpret_cast<FARPROC>(m);
    // Not found where it may come from.  The delay-load helper would now try
    // the name with the loader's whole search, the working folder and PATH
    // included: the name it tries is one no folder can hold, so the load
    // fails as it would have without libusb.
    static const char kNowhere[] = "\\\\?\\nowhere\\libusb-1.0.dll";
    info->szDll = kNowhere;
    return nullptr;
}

} // namespace

// The delay-load helper's hook (declared in delayimp.h): called before it
// loads a DLL.
PfnDliHook __pfnDliNotifyHook2 = on_delay_load;

#endif
