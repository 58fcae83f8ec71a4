// Loads the DLL named on the command line, searching only the DLL's own
// folder and System32, and exits with the loader's error code (0 if the
// DLL loaded). It imports nothing but the system, so an import of the DLL
// cannot be satisfied by a module this process already holds.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return -1;
    HMODULE module = LoadLibraryExW(argv[1], nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return static_cast<int>(GetLastError());
    FreeLibrary(module);
    return 0;
}
