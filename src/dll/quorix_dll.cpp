// Loading and unloading the library run no library code: all start-up and
// shut-down work happens through the initialise and clean-up commands.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
