/*
 * An application that unloads quorix.dll while one of its threads that
 * called the library is still alive: FreeLibrary must really unload it (the
 * DLL holds no reference to itself), and that thread's end afterwards must
 * neither hang nor reach the unloaded code. Then the DLL loads and answers
 * again, and unloads a second time.
 *
 * The calling thread must have allocated through the library (the counters
 * of a thread's allocations are what once pinned the DLL): a settings file
 * in the working directory (the test's own) keeps the debug log there, with a
 * 1 KiB limit, and a longer log left there makes initialise rotate it, which
 * allocates.
 *
 * Exit codes: 0 passed, 1 failed (a hang ends the process with 1 as well).
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quorix/quorix.h"

typedef uint32_t (*ProcessLibCommandFn)(QX_CMD_PACKET*);

/* Generous for Wine on a loaded machine; each step takes milliseconds. */
#define STEP_TIMEOUT_MS 30000

static int g_failures;

static void Fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("FAIL: ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
    ++g_failures;
}

/* A thread stuck in its exit holds the loader lock: ExitProcess would wait
   for it too, so a hang ends the process at once. */
static void Hung(const char* what) {
    Fail("%s did not end within %d s", what, STEP_TIMEOUT_MS / 1000);
    TerminateProcess(GetCurrentProcess(), 1);
}

static uint32_t SystemCommand(ProcessLibCommandFn fn, uint8_t cmd, void* data, uint32_t size) {
    QX_CMD_PACKET p;
    memset(&p, 0, sizeof p);
    p.cmdType = QX_SYSTEM_CMD_TYPE;
    p.cmd = cmd;
    p.dataSize = size;
    p.pData = data;
    return fn(&p);
}

struct Worker {
    ProcessLibCommandFn fn;
    HANDLE called; /* set once the library calls are done */
    HANDLE go;     /* set by the main thread after FreeLibrary */
    uint32_t initStatus, listStatus, cleanupStatus;
};

/* Brings the library up, asks it something, shuts it down; then stays alive
   until told to end. */
static DWORD WINAPI WorkerMain(void* arg) {
    struct Worker* w = (struct Worker*)arg;
    uint8_t list[QX_CTRL_LIST_SIZE];
    w->initStatus = SystemCommand(w->fn, QX_SYS_INIT_LIB, list, sizeof list);
    w->listStatus = SystemCommand(w->fn, QX_SYS_GET_CTRL_LIST, list, sizeof list);
    w->cleanupStatus = SystemCommand(w->fn, QX_SYS_CLEANUP, NULL, 0);
    SetEvent(w->called);
    WaitForSingleObject(w->go, INFINITE);
    return 0;
}

static ProcessLibCommandFn Entry(HMODULE dll) {
    return (ProcessLibCommandFn)(void (*)(void))GetProcAddress(dll, "ProcessLibCommand");
}

/* The log and its rotated copies (at most eight), from this run or a
   stopped earlier one. */
static void RemoveLogs(void) {
    char name[32];
    DeleteFileA("quorixdebug.txt");
    for (int k = 1; k <= 8; ++k) {
        snprintf(name, sizeof name, "quorixdebug.txt.%d", k);
        DeleteFileA(name);
    }
}

static int WriteFile_(const char* path, const char* text, size_t repeat) {
    FILE* f = fopen(path, "w");
    if (f == NULL) return 0;
    for (size_t i = 0; i < repeat; ++i) fputs(text, f);
    return fclose(f) == 0;
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);

    char dir[MAX_PATH], ini[MAX_PATH + 512];
    DWORD n = GetCurrentDirectoryA(MAX_PATH, dir);
    if (n == 0 || n >= MAX_PATH) {
        printf("FAIL: GetCurrentDirectoryA: %lu\n", GetLastError());
        return 1;
    }
    RemoveLogs();
    snprintf(ini, sizeof ini, "DEBUGDIR=%s\nDEBUGLEVEL=1\nOVERWRITE=0\nROTATELOGSIZE=1\n", dir);
    if (!WriteFile_("quorixconf.ini", ini, 1) ||
        !WriteFile_("quorixdebug.txt", "a line of an earlier run's log, long enough\n", 100)) {
        printf("FAIL: cannot write the settings and the log into %s\n", dir);
        return 1;
    }

    HMODULE dll = LoadLibraryA("quorix.dll");
    if (dll == NULL) {
        printf("FAIL: LoadLibraryA(quorix.dll) failed: %lu\n", GetLastError());
        return 1;
    }
    struct Worker w;
    memset(&w, 0, sizeof w);
    w.fn = Entry(dll);
    w.called = CreateEventA(NULL, TRUE, FALSE, NULL);
    w.go = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (w.fn == NULL || w.called == NULL || w.go == NULL) {
        printf("FAIL: set-up (export %p, events %p %p, error %lu)\n", (void*)w.fn, w.called, w.go,
               GetLastError());
        return 1;
    }
    HANDLE thread = CreateThread(NULL, 0, WorkerMain, &w, 0, NULL);
    if (thread == NULL) {
        printf("FAIL: CreateThread: %lu\n", GetLastError());
        return 1;
    }
    if (WaitForSingleObject(w.called, STEP_TIMEOUT_MS) != WAIT_OBJECT_0) Hung("the library calls");
    if (w.initStatus != QX_SUCCESS || w.listStatus != QX_SUCCESS || w.cleanupStatus != QX_SUCCESS)
        Fail("initialise 0x%x, controller list 0x%x, clean-up 0x%x", w.initStatus, w.listStatus,
             w.cleanupStatus);

    if (!FreeLibrary(dll)) Fail("FreeLibrary failed: %lu", GetLastError());
    /* The only reference was ours: the DLL is gone while the thread lives. */
    if (GetModuleHandleA("quorix.dll") != NULL)
        Fail("quorix.dll is still loaded after FreeLibrary while the calling thread lives");

    SetEvent(w.go);
    if (WaitForSingleObject(thread, STEP_TIMEOUT_MS) != WAIT_OBJECT_0)
        Hung("the calling thread's exit after FreeLibrary");
    CloseHandle(thread);
    if (GetModuleHandleA("quorix.dll") != NULL) Fail("quorix.dll is still loaded after the thread ended");

    /* Loaded again, it starts from scratch and answers. */
    dll = LoadLibraryA("quorix.dll");
    if (dll == NULL) {
        Fail("LoadLibraryA(quorix.dll) a second time failed: %lu", GetLastError());
    } else {
        ProcessLibCommandFn fn = Entry(dll);
        char version[28];
        uint32_t rv = fn != NULL ? SystemCommand(fn, QX_SYS_GET_LIB_VERSION, version, sizeof version) : 0xFFFFFFFFu;
        if (rv != QX_SUCCESS || memcmp(version, "07.", 3) != 0)
            Fail("system command 12 after reloading returned 0x%x", rv);
        uint8_t list[QX_CTRL_LIST_SIZE];
        if (fn != NULL && SystemCommand(fn, QX_SYS_GET_CTRL_LIST, list, sizeof list) != QX_ERR_LIB_NOT_READY)
            Fail("the reloaded library was not back to uninitialised");
        if (!FreeLibrary(dll)) Fail("second FreeLibrary failed: %lu", GetLastError());
        if (GetModuleHandleA("quorix.dll") != NULL) Fail("quorix.dll is still loaded after the second FreeLibrary");
    }

    CloseHandle(w.called);
    CloseHandle(w.go);
    /* The rotation happened, so the calling thread did allocate. */
    if (GetFileAttributesA("quorixdebug.txt.1") == INVALID_FILE_ATTRIBUTES)
        Fail("initialise did not rotate the log: the thread made no allocation");
    DeleteFileA("quorixconf.ini");
    RemoveLogs();
    printf("%s: %d failure(s)\n", g_failures == 0 ? "PASS" : "FAIL", g_failures);
    return g_failures == 0 ? 0 : 1;
}
