/*
 * Smoke test of the shipped quorix.dll, used the way an application uses it:
 * loaded at run time, reached through its one export, brought up and shut
 * down with the system commands, with the debug log switched on through a
 * quorixconf.ini in the Windows directory.
 *
 * Exit codes: 0 passed, 1 failed, 77 skipped (the Windows directory cannot be
 * written, as on a real machine without administrator rights).
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quorix/quorix.h"

#define SKIP_CODE 77

typedef uint32_t (*ProcessLibCommandFn)(QX_CMD_PACKET*);

/* Raised by Fail and read at the end of main, where it decides the verdict, the exit code and
   whether the log is kept. */
static int g_failures;

/* Only records the failure and returns, so a caller that cannot go on has to return by itself. */
static void Fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("FAIL: ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
    ++g_failures;
}

/* The loop makes the macro one statement that takes a semicolon. The message arguments are
   evaluated only after the condition has failed, so a GetLastError() among them reads the error of
   the call just tested. */
#define CHECK(cond, ...)          \
    do {                          \
        if (!(cond)) Fail(__VA_ARGS__); \
    } while (0)

static int FileExistsA(const char* path) {
    DWORD attrs = GetFileAttributesA(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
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

/* The version resource carries the library version in both forms. */
static void CheckVersionResource(HMODULE dll) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(dll, path, MAX_PATH);
    /* A path that does not fit is cut and reported as MAX_PATH, so the upper test rejects a
       truncated name. */
    if (n == 0 || n >= MAX_PATH) {
        Fail("GetModuleFileNameA failed: %lu", GetLastError());
        return;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) {
        Fail("quorix.dll has no version resource (error %lu)", GetLastError());
        return;
    }
    static char info[16384];
    if (size > sizeof info || !GetFileVersionInfoA(path, 0, size, info)) {
        Fail("GetFileVersionInfoA failed (size %lu)", size);
        return;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT len = 0;
    /* The pointers handed back here and for the string below point into info; there is nothing to
       free. */
    if (!VerQueryValueA(info, "\\", (void**)&fixed, &len) || fixed == NULL) {
        Fail("no fixed version information");
    } else {
        /* MAKELONG takes the low word first: MAKELONG(38, 7) is 0x00070026, whose high word 7 and
           low word 38 print as 7.38. */
        CHECK(fixed->dwFileVersionMS == MAKELONG(38, 7) && fixed->dwFileVersionLS == MAKELONG(1, 6),
              "file version %lu.%lu.%lu.%lu, expected 7.38.6.1",
              (unsigned long)HIWORD(fixed->dwFileVersionMS), (unsigned long)LOWORD(fixed->dwFileVersionMS),
              (unsigned long)HIWORD(fixed->dwFileVersionLS), (unsigned long)LOWORD(fixed->dwFileVersionLS));
    }
    char* text = NULL;
    /* The block name is language 0409 and code page 04b0 in hexadecimal; a string stored under
       another pair would not be found. */
    if (!VerQueryValueA(info, "\\StringFileInfo\\040904b0\\FileVersion", (void**)&text, &len) ||
        text == NULL) {
        Fail("no FileVersion string");
    } else {
        CHECK(strcmp(text, "07.38.06.01") == 0, "FileVersion string \"%s\"", text);
    }
}

/* Returns -1 if the log cannot be opened and then leaves both flags untouched, so the caller has
   to clear them first. A line longer than 2047 characters counts as several. */
static int CountLogLines(const char* path, int* sawInitEntry, int* sawVersion) {
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    char line[2048];
    int lines = 0;
    *sawInitEntry = 0;
    *sawVersion = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        if (lines < 3) printf("log: %s", line);
        ++lines;
        if (strstr(line, "QX_InitLib: Entry") != NULL) *sawInitEntry = 1;
        if (strstr(line, "Library version : 07.3806.0100.0000") != NULL) *sawVersion = 1;
    }
    fclose(f);
    return lines;
}

static void RunLibrary(HMODULE dll, const char* windowsDir) {
    ProcessLibCommandFn fn =
        (ProcessLibCommandFn)(void (*)(void))GetProcAddress(dll, "ProcessLibCommand");
    if (fn == NULL) {
        Fail("ProcessLibCommand is not exported");
        return;
    }
    CHECK(GetProcAddress(dll, "QX_InitLib") == NULL, "internal function QX_InitLib is exported");
    CHECK(GetProcAddress(dll, "DllMain") == NULL, "DllMain is exported");

    /* A fresh library answers only the gate's few packets. */
    char shortVersion[15];
    CHECK(SystemCommand(fn, QX_SYS_GET_VERSION_SHORT, shortVersion, sizeof shortVersion) ==
              QX_ERR_LIB_NOT_READY,
          "system command 4 before initialise was not refused");

    uint8_t list[QX_CTRL_LIST_SIZE];
    /* The filler exposes bytes the library leaves unwritten: they would read 0xAA where zero is
       expected below. */
    memset(list, 0xAA, sizeof list);
    uint32_t rv = SystemCommand(fn, QX_SYS_INIT_LIB, list, sizeof list);
    CHECK(rv == QX_SUCCESS, "initialise returned 0x%x", rv);
    /* A failed initialise ends the run here, without the later queries or the clean-up. */
    if (rv != QX_SUCCESS) return;
    for (size_t i = 0; i < sizeof list; ++i) {
        if (list[i] != 0) {
            Fail("controller list byte %u is 0x%02x on a machine without controllers",
                 (unsigned)i, list[i]);
            break;
        }
    }

    memset(shortVersion, 0xAA, sizeof shortVersion);
    rv = SystemCommand(fn, QX_SYS_GET_VERSION_SHORT, shortVersion, sizeof shortVersion);
    CHECK(rv == QX_SUCCESS, "system command 4 returned 0x%x", rv);
    /* Seven bytes for the first field and eight for the second, zero padding included, so the
       comparison also covers the bytes behind the text. */
    static const char kShort[15] = {'0', '6', '-', 0, 0, 0, 0, '0', '7', 0, 0, 0, 0, 0, 0};
    CHECK(memcmp(shortVersion, kShort, sizeof kShort) == 0, "short version record \"%.7s\" \"%.8s\"",
          shortVersion, shortVersion + 7);

    char libVersion[28];
    memset(libVersion, 0xAA, sizeof libVersion);
    rv = SystemCommand(fn, QX_SYS_GET_LIB_VERSION, libVersion, sizeof libVersion);
    CHECK(rv == QX_SUCCESS, "system command 12 returned 0x%x", rv);
    /* Seven fields of four bytes make up the 28-byte record. "38" is followed by two zero bytes,
       and the message prints the first four fields from offsets 0, 4, 8 and 12. */
    static const char kFields[7][4] = {"07.", "38", "06.", "01", "00.", "00", "00"};
    CHECK(memcmp(libVersion, kFields, sizeof kFields) == 0, "library version record %.3s%.3s%.3s%.3s",
          libVersion, libVersion + 4, libVersion + 8, libVersion + 12);

    static QX_LIB_PARAMS params;
    memset(&params, 0xAA, sizeof params);
    rv = SystemCommand(fn, QX_SYS_GET_LIB_PARAMS, &params, QX_LIB_PARAMS_SIZE);
    CHECK(rv == QX_SUCCESS, "system command 6 returned 0x%x", rv);
    CHECK(params.debugLevel == 2, "debug level %u, the settings file asked for 2", params.debugLevel);
    CHECK((params.flags & QX_LIB_PARAM_FLAG_OVERWRITE) != 0, "overwrite flag not reported");
    /* With the 0xAA filler in place, zero here means the library wrote the field. */
    CHECK(params.disableLog == 0, "log reported disabled");
    /* The settings file names no directory, so the log is expected in the Windows directory, where
       main looks for it. */
    CHECK(strncmp(params.logDir, windowsDir, sizeof params.logDir) == 0,
          "log directory \"%.1023s\", expected the Windows directory \"%s\"", params.logDir,
          windowsDir);
    CHECK(SystemCommand(fn, QX_SYS_GET_LIB_PARAMS, &params, QX_LIB_PARAMS_SIZE - 1) ==
              QX_ERR_INCORRECT_DATA_SIZE,
          "system command 6 accepted a short buffer");

    uint8_t list2[QX_CTRL_LIST_SIZE];
    memset(list2, 0xAA, sizeof list2);
    rv = SystemCommand(fn, QX_SYS_GET_CTRL_LIST, list2, sizeof list2);
    /* The count is read low byte first: bytes 01 00 would give 1, and 00 01 would give 256. */
    CHECK(rv == QX_SUCCESS && list2[0] == 0 && list2[1] == 0,
          "system command 3 returned 0x%x with count %u", rv, (unsigned)(list2[0] | list2[1] << 8));

    rv = SystemCommand(fn, QX_SYS_CLEANUP, NULL, 0);
    CHECK(rv == QX_SUCCESS, "clean-up returned 0x%x", rv);
}

int main(void) {
    /* Unbuffered output keeps the messages printed so far even if the library brings the process
       down. */
    setvbuf(stdout, NULL, _IONBF, 0);

    char windowsDir[MAX_PATH];
    UINT n = GetWindowsDirectoryA(windowsDir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        printf("FAIL: GetWindowsDirectoryA: %lu\n", GetLastError());
        return 1;
    }
    /* A settings file in the working directory would win over ours. */
    if (FileExistsA("quorixconf.ini")) {
        printf("FAIL: a quorixconf.ini in the working directory would shadow the test's\n");
        return 1;
    }

    /* The longest name added, \quorixconf.ini.smoke, has 21 characters, so 32 spare bytes hold it
       and the terminator. */
    char iniPath[MAX_PATH + 32], iniBackup[MAX_PATH + 32], logPath[MAX_PATH + 32];
    snprintf(iniPath, sizeof iniPath, "%s\\quorixconf.ini", windowsDir);
    snprintf(iniBackup, sizeof iniBackup, "%s\\quorixconf.ini.smoke", windowsDir);
    snprintf(logPath, sizeof logPath, "%s\\quorixdebug.txt", windowsDir);

    int hadIni = FileExistsA(iniPath);
    /* An existing settings file is moved, not overwritten, so that it can be put back at the end.
       A refused move counts as missing rights and skips the test. */
    if (hadIni && !MoveFileExA(iniPath, iniBackup, MOVEFILE_REPLACE_EXISTING)) {
        printf("SKIP: cannot move the existing %s aside (error %lu)\n", iniPath, GetLastError());
        return SKIP_CODE;
    }
    FILE* ini = fopen(iniPath, "w");
    if (ini == NULL) {
        printf("SKIP: cannot write %s\n", iniPath);
        if (hadIni) MoveFileExA(iniBackup, iniPath, 0);
        return SKIP_CODE;
    }
    fputs("# written by the quorix DLL smoke test\nDEBUGLEVEL=2\nOVERWRITE=1\n", ini);
    fclose(ini);
    /* A stale log from an earlier run must not make the log checks pass. */
    DeleteFileA(logPath);

    HMODULE dll = LoadLibraryA("quorix.dll");
    if (dll == NULL) {
        Fail("LoadLibraryA(quorix.dll) failed: %lu", GetLastError());
    } else {
        CheckVersionResource(dll);
        RunLibrary(dll, windowsDir);
        CHECK(FreeLibrary(dll), "FreeLibrary failed: %lu", GetLastError());
    }

    int sawInitEntry = 0, sawVersion = 0;
    /* A missing log gives -1 and fails all four checks below, since both flags stay 0. That is
       also the outcome when the DLL did not load, because the old log was deleted. */
    int lines = CountLogLines(logPath, &sawInitEntry, &sawVersion);
    CHECK(lines >= 0, "no debug log at %s", logPath);
    printf("log: %d lines in %s\n", lines, logPath);
    CHECK(lines >= 2, "debug log has %d lines", lines);
    CHECK(sawInitEntry, "debug log lacks the initialise entry line");
    CHECK(sawVersion, "debug log lacks the version banner");

    /* The test's own file has to go first: a move without MOVEFILE_REPLACE_EXISTING fails while
       the target exists. */
    DeleteFileA(iniPath);
    if (hadIni) MoveFileExA(iniBackup, iniPath, 0);
    /* After a failure the log stays for inspection. */
    if (g_failures == 0) DeleteFileA(logPath);

    printf("%s: %d failure(s)\n", g_failures == 0 ? "PASS" : "FAIL", g_failures);
    return g_failures == 0 ? 0 : 1;
}
