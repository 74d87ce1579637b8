// The debug and settings object: construction, the settings file, getters
// and setters.
#include <cstring>

#include "common/buffer.h"
#include "common/lock.h"
#include "common/text.h"
#include "diag/debug.h"
#include "quorix/quorix.h"
#include "registry/system.h"

namespace qx {

// Keeps the library's debug and tuning settings in one global object plus five integers, and fills
// them from a text file of KEY=value lines. CQXDebug_Init resets the log defaults, runs
// CQXDebug_ParseSettings and creates the log mutex last; until that mutex is stored, the log
// writer drops its messages. Each line passes from SplitLine to ApplyLine, which hands unknown
// keys to ApplyExtendedKey when extended settings are enabled. The log directory is settled after
// the last line, because it depends on several keys together. CQXDebug_DeInit releases the device
// id list and the mutex but leaves the other settings as they are.
CQXDebug g_debug;

// These defaults are repeated in CQXDebug_ResetForTests, so change both places together.
// CQXDebug_ctor does not restore them: a value read from the file stays in force on a later
// initialisation even if its key has been removed.
int32_t g_recvTimeout = 1;
int32_t g_recvSleep = 1;
int32_t g_fwDownloadSize = 32768;
int32_t g_oobSleepInterval = 8;
int32_t g_eidListCallbackInterval = 30;

namespace {

constexpr const char* kConfigFileName = "quorixconf.ini";
constexpr const char* kLogFileName = "quorixdebug.txt";
constexpr size_t kTextMax = 1023;      // characters kept in a 1024-byte text member
constexpr size_t kWinDirLimit = 260;   // the Windows directory's own buffer limit

// The tab matters because SplitLine does not end a word at one: a word of "5" followed by a tab
// still parses as 5.
bool IsNumberSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* SkipNumberSpace(const char* p) {
    while (IsNumberSpace(*p)) ++p;
    return p;
}

// The 99 lies above both the decimal and the hexadecimal base, so the terminator or any other
// non-digit ends the loop in ReadDigits.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Reads digits of `base` from p into *out; false on overflow past `limit` or
// when no digit is found. *end is set after the last digit.
bool ReadDigits(const char* p, unsigned base, uint64_t limit, uint64_t* out, const char** end) {
    uint64_t v = 0;
    const char* start = p;
    for (;; ++p) {
        int dv = DigitValue(*p);
        // A digit too large for the base ends the number instead of failing here. In octal "09"
        // the scan stops at the 9, and the caller's check for trailing text then refuses the word.
        if (dv < 0 || static_cast<unsigned>(dv) >= base) break;
        v = v * base + static_cast<unsigned>(dv);
        // Testing after each digit keeps v at or below a 32-bit limit before the next
        // multiplication, so the 64-bit sum cannot wrap however long the digit string is.
        if (v > limit) return false;
    }
    if (p == start) return false;
    *out = v;
    *end = p;
    return true;
}

// dir + separator (unless dir already ends in one) + file, into out[1024].
// False, with out untouched, when the result would not fit.
bool JoinPath(char* out, size_t outSize, const char* dir, const char* file) {
    const char sep = plat::PathSeparator();
    size_t dl = std::strlen(dir);
    size_t fl = std::strlen(file);
    // An empty directory also gets a separator, so the result is then the separator followed by
    // the file name.
    bool addSep = dl == 0 || dir[dl - 1] != sep;
    size_t total = dl + (addSep ? 1 : 0) + fl;
    // The extra 1 is the terminator. For "/tmp" and "quorixdebug.txt" the total is 4 + 1 + 15 =
    // 20, which needs 21 bytes.
    if (total + 1 > outSize) return false;
    std::memcpy(out, dir, dl);
    size_t pos = dl;
    if (addSep) out[pos++] = sep;
    std::memcpy(out + pos, file, fl);
    out[total] = '\0';
    return true;
}

// A directory is usable for the log when it exists and its log path fits.
bool LogPathFor(const char* dir, char (&path)[1024]) {
    // Bounds the text before JoinPath calls strlen on it, as SetDebugDir passes on a caller's
    // string. Only the length is tested in this function; both callers check separately that the
    // directory exists.
    if (strnlen(dir, sizeof path) >= sizeof path) return false;
    return JoinPath(path, sizeof path, dir, kLogFileName);
}

// Out-of-range settings are pulled to the nearest limit instead of being refused: -5 becomes 0 and
// 300 becomes 255.
uint8_t ClampU8(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v); }
uint16_t ClampU16(int32_t v) { return v < 0 ? 0 : v > 65535 ? 65535 : static_cast<uint16_t>(v); }

// Settings keys whose value is a signed decimal clamped into a byte or word.
struct ClampedKey {
    const char* key;
    uint8_t CQXDebug::*byteField;   // null for the 16-bit field
};

// ApplyLine uses byteField without a null test, so each entry in these tables must name a byte
// member. The 16-bit OOBCOMMANDRETRYCOUNT is therefore handled by a branch of its own.
constexpr ClampedKey kOobByteKeys[] = {
    {"OOBPOLLINTERVAL", &CQXDebug::m_oobPollInterval},
    {"OOBMAXWRITESIZE", &CQXDebug::m_oobMaxWriteSize},
    {"OOBMAXREADSIZE", &CQXDebug::m_oobMaxReadSize},
    {"OOBMAXREADWRITESIZE", &CQXDebug::m_oobMaxReadWriteSize},
};

constexpr ClampedKey kRetryByteKeys[] = {
    {"OOBAPPMSGTAGMISMATCHRETRYCOUNT", &CQXDebug::m_oobAppMsgTagRetryCount},
    {"OOBSEQNOMISMATCHRETRYCOUNT", &CQXDebug::m_oobSeqNoRetryCount},
    {"OOBCRCMISMATCHRETRYCOUNT", &CQXDebug::m_oobCrcRetryCount},
    {"OOBI2CERRRETRYCOUNT", &CQXDebug::m_oobI2cErrRetryCount},
};

// Unlike ClampedKey, the target takes the parsed number unclamped, so negative values are stored
// as given.
struct WideKey {
    const char* key;
    int32_t* target;
};

const WideKey kExtWideKeys[] = {
    {"RECVTIMEOUT", &g_recvTimeout},
    {"RECVSLEEP", &g_recvSleep},
    {"FWDOWNLOADSIZE", &g_fwDownloadSize},
    {"OOBSLEEPINTERVAL", &g_oobSleepInterval},
    {"EIDLISTCALLBACKINTERVAL", &g_eidListCallbackInterval},
};

// One settings line split into its key and the rest after the "=".
struct Line {
    // Both key and rest point into the caller's text buffer and become stale when the next line is
    // read into it; word is a copy.
    const char* key = nullptr;    // not terminated; keyLen characters
    size_t keyLen = 0;
    const char* rest = nullptr;   // text after the "=", terminated
    char word[1024] = {};         // first word of rest
    bool hasWord = false;

    // The length is compared first because key is not terminated; it also keeps "OOB" from
    // matching "OOBPOLLINTERVAL". The match is case-sensitive, and a blank before the "=" counts
    // as part of the key, so "OOB =1" is not recognised.
    bool Is(const char* name) const {
        return std::strlen(name) == keyLen && std::memcmp(key, name, keyLen) == 0;
    }
};

// False for comments and lines without "=" (one long unrecognised key).
bool SplitLine(const char* text, Line* line) {
    if (text[0] == '#') return false;
    // Leading equals signs are skipped, so "==OOB=1" still gives the key "OOB".
    const char* p = text;
    while (*p == '=') ++p;
    const char* eq = std::strchr(p, '=');
    if (eq == nullptr || eq == p) return false;
    line->key = p;
    line->keyLen = static_cast<size_t>(eq - p);
    line->rest = eq + 1;
    const char* w = line->rest;
    while (*w == ' ') ++w;  // a carriage return or line feed ends the (empty) word
    // The word ends at the first space, so a path containing blanks is cut: "DEBUGDIR=/opt/my
    // logs" yields "/opt/my". Keys that need the whole text use rest instead.
    size_t n = std::strcspn(w, " \r\n");
    if (n > kTextMax) n = kTextMax;
    std::memcpy(line->word, w, n);
    line->word[n] = '\0';
    line->hasWord = n > 0;
    return true;
}

// Replaces the list with the comma-separated ids in rest. It reads rest and not word because
// blanks may follow the commas: "0x10, 0x11" gives two ids. The old list goes first, so the last
// DEVICEIDS line wins and an empty value just clears it.
void ParseDeviceIds(CQXDebug* d, const char* rest) {
    CQXDebug_FreeDeviceIds(d);
    const char* item = rest;
    for (;;) {
        const char* comma = std::strchr(item, ',');
        size_t n = comma ? static_cast<size_t>(comma - item) : std::strlen(item);
        char buf[1024];
        if (n > kTextMax) n = kTextMax;
        std::memcpy(buf, item, n);
        buf[n] = '\0';
        uint32_t id = 0;
        // The first item that is empty, malformed or 0xFFFFFFFF ends the list, and the ids before
        // it stay: "0x10,abc,0x12" keeps only 0x10.
        if (!ParseUnsignedValue(buf, &id, true) || id == 0xFFFFFFFFu) return;
        // A node that cannot be allocated is skipped; the rest of the list still counts.
        (void)CQXDebug_AddDeviceId(d, static_cast<uint16_t>(id & 0xFFFFu));
        if (comma == nullptr) return;
        item = comma + 1;
    }
}

// Returns true when the key was recognised (whatever its value did).
bool ApplyExtendedKey(CQXDebug* d, const Line& ln) {
    if (ln.Is("MAXDRVRBUFSIZE")) {
        uint32_t v;
        // This number is decimal only. With "0x100" the scan stops at the x, the trailing text is
        // refused and the old value remains.
        if (ln.hasWord && ParseUnsignedValue(ln.word, &v, false)) d->m_maxDrvrBufSize = v;
        return true;
    }
    if (ln.Is("VENDORID")) {
        uint32_t v;
        // All ones is stored as 0; otherwise only the low 16 bits are kept, so 0x11234 becomes
        // 0x1234. A malformed number leaves the old id in place.
        if (ln.hasWord && ParseUnsignedValue(ln.word, &v, true))
            d->m_vendorId = v == 0xFFFFFFFFu ? 0 : (v & 0xFFFFu);
        return true;
    }
    if (ln.Is("DEVICEIDS")) {
        ParseDeviceIds(d, ln.rest);
        return true;
    }
    for (const WideKey& k : kExtWideKeys) {
        if (!ln.Is(k.key)) continue;
        int32_t v;
        if (ln.hasWord && ParseSignedValue(ln.word, &v)) *k.target = v;
        return true;
    }
    return false;
}

// Carries DEBUGDIR from the line loop to the end of CQXDebug_ParseSettings, where it is checked
// and stored once. If the key appears twice, the later one wins.
struct ParseState {
    char logDir[1024] = {};
    bool logDirGiven = false;
};

// Compares the key with one name after another and returns at the first match, so a recognised key
// does not reach the extended ones. A missing or malformed value leaves the setting as it was,
// which is why each branch tests hasWord and the parse result before storing.
void ApplyLine(CQXDebug* d, const Line& ln, ParseState* st) {
    int32_t sv;
    uint32_t uv;
    if (ln.Is("DEBUGLEVEL")) {
        // A well-formed number outside 0 to 2 does change the level: 3 selects 0, not the nearest
        // limit.
        if (ln.hasWord && ParseSignedValue(ln.word, &sv))
            d->m_debugLevel = (sv >= 0 && sv <= 2) ? static_cast<uint8_t>(sv) : 0;
        return;
    }
    if (ln.Is("DEBUGLEVEL2MASK")) {
        if (ln.hasWord && ParseUnsignedValue(ln.word, &uv, true)) d->m_debugLevel2Mask = uv;
        return;
    }
    if (ln.Is("OVERWRITE")) {
        // The stored flag has the opposite sense of the key: OVERWRITE=1 stores 0 in m_appendLog,
        // and any other valid number stores 1.
        if (ln.hasWord && ParseSignedValue(ln.word, &sv)) diag::Store(d->m_appendLog, uint8_t{sv == 1 ? uint8_t{0} : uint8_t{1}});
        return;
    }
    if (ln.Is("DEBUGDIR")) {
        if (ln.hasWord) {
            CopyText(st->logDir, ln.word);
            st->logDirGiven = true;
        }
        return;
    }
    if (ln.Is("LIBPATH")) {
        if (ln.hasWord) CopyText(g_system.m_libPath, ln.word);
        return;
    }
    if (ln.Is("ROTATELOGSIZE")) {
        if (ln.hasWord && ParseUnsignedValue(ln.word, &uv, false)) d->m_rotateLogSize = uv;
        return;
    }
    if (ln.Is("DISABLELOG")) {
        // The log code tests for exactly 1, so DISABLELOG=2 is stored but leaves logging on, and a
        // negative number becomes 0.
        if (ln.hasWord && ParseSignedValue(ln.word, &sv)) d->m_disableLog = ClampU8(sv);
        return;
    }
    if (ln.Is("OOB")) {
        if (ln.hasWord && ParseSignedValue(ln.word, &sv)) StoreFlag(g_system.m_oobFlag, ClampU8(sv));
        return;
    }
    for (const ClampedKey& k : kOobByteKeys) {
        if (!ln.Is(k.key)) continue;
        if (ln.hasWord && ParseSignedValue(ln.word, &sv)) diag::Store(d->*k.byteField, ClampU8(sv));
        return;
    }
    if (ln.Is("OOB_DRIVER_NAME")) {
        if (ln.hasWord) CopyText(d->m_oobDriverName, ln.word);
        return;
    }
    for (const ClampedKey& k : kRetryByteKeys) {
        if (!ln.Is(k.key)) continue;
        if (ln.hasWord && ParseSignedValue(ln.word, &sv)) diag::Store(d->*k.byteField, ClampU8(sv));
        return;
    }
    if (ln.Is("OOBCOMMANDRETRYCOUNT")) {
        if (ln.hasWord && ParseSignedValue(ln.word, &sv)) d->m_oobCommandRetryCount = ClampU16(sv);
        return;
    }
    // The flag has to be set before the settings are parsed; otherwise the extended keys are
    // skipped without any message.
    if (g_system.g_extSettingsEnabled == 1) (void)ApplyExtendedKey(d, ln);
}

// Directory and full path are stored together so that they stay in step. The path is copied as a
// whole array, so m_logFilePath must hold at least 1024 bytes.
void StoreLogDir(CQXDebug* d, const char* dir, const char (&path)[1024]) {
    CopyText(d->m_debugDir, dir);
    std::memcpy(d->m_logFilePath, path, sizeof path);
}

}  // namespace

// ---- Numbers -------------------------------------------------------------------

bool ParseSignedValue(const char* word, int32_t* value) {
    if (word == nullptr || value == nullptr) return false;
    const char* p = SkipNumberSpace(word);
    bool negative = false;
    // Steps over either sign, but only a minus sets the flag.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t magnitude;
    const char* end;
    // The negative range reaches one further: -2147483648 is accepted while 2147483648 is refused.
    // The negation is done in 64 bits because that magnitude does not fit in an int32_t.
    const uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
    if (!ReadDigits(p, 10, limit, &magnitude, &end)) return false;
    // Only blanks may follow the digits, so "12ab" is refused as a whole and *value stays
    // untouched.
    if (*SkipNumberSpace(end) != '\0') return false;
    *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                      : static_cast<int32_t>(magnitude);
    return true;
}

// With anyBase the prefix picks the base as in C: "0x1F" is 31 and "017" is 15. Without it "017"
// is decimal 17. A plus sign is accepted, a minus sign is not, and *value is written only on
// success.
bool ParseUnsignedValue(const char* word, uint32_t* value, bool anyBase) {
    if (word == nullptr || value == nullptr) return false;
    const char* p = SkipNumberSpace(word);
    if (*p == '+') ++p;
    unsigned base = 10;
    if (anyBase && p[0] == '0') {
        if (p[1] == 'x' || p[1] == 'X') {
            base = 16;
            p += 2;
        } else {
            // The leading zero is left in place as an octal digit, so that a plain "0" still has a
            // digit to read.
            base = 8;
        }
    }
    uint64_t v;
    const char* end;
    if (!ReadDigits(p, base, 0xFFFFFFFFull, &v, &end)) return false;
    if (*SkipNumberSpace(end) != '\0') return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// ---- Construction ----------------------------------------------------------------

void CQXDebug_ctor(CQXDebug* d) {
    // The handle is dropped without being closed, so this must not run while a message has the log
    // file open.
    d->m_pLogFile = nullptr;
    // The log settings start from their defaults on every initialisation, so
    // that a key removed from the file no longer applies.
    diag::Store(d->m_debugLevel, uint8_t{0});
    diag::Store(d->m_appendLog, uint8_t{1});
    diag::Store(d->m_disableLog, uint8_t{0});
    // Bits set in the mask suppress hex dumps of those levels at debug level 2, so zero suppresses
    // none.
    diag::Store(d->m_debugLevel2Mask, uint32_t{0});
    // Zero makes the log writer use its built-in size limits.
    d->m_rotateLogSize = 0;
}

// Releases nothing; CQXDebug_DeInit does that and has to be called explicitly.
void CQXDebug_dtor(CQXDebug*) {}

uint32_t CQXDebug_Init(CQXDebug* d) {
    CQXDebug_ctor(d);
    (void)CQXDebug_ParseSettings(d);
    // A repeated initialisation keeps the lock it already has.
    if (diag::Load(d->m_logMutex) != nullptr) return 0;
    // Created after parsing, so on a first initialisation the settings are in place before a
    // message can be written.
    plat::Handle m = plat::CreateMutex();
    if (m == nullptr) return QX_ERR_MUTEX_INIT_FAILED;
    diag::Store(d->m_logMutex, m);
    return 0;
}

uint32_t CQXDebug_DeInit(CQXDebug* d) {
    plat::Handle m = diag::Load(d->m_logMutex);
    CQXDebug_FreeDeviceIds(d);
    if (m == nullptr) {
        d->m_pLogFile = nullptr;
        return 0;
    }
    {
        ScopedLock lock = LockQuietly(m);
        // The file is open only inside a message; close it rather than lose the handle.
        if (d->m_pLogFile != nullptr) plat::FileClose(d->m_pLogFile);
        d->m_pLogFile = nullptr;
        diag::Store(d->m_logMutex, plat::Handle{nullptr});
    }
    return plat::CloseHandle(m) ? 0 : QX_ERR_MUTEX_DESTROY_FAILED;
}

// Takes no lock, so no other thread may be using g_debug. List, file and mutex are released before
// the memset because it wipes the only pointers to them.
void CQXDebug_ResetForTests() {
    CQXDebug* d = &g_debug;
    CQXDebug_FreeDeviceIds(d);
    if (d->m_pLogFile != nullptr) plat::FileClose(d->m_pLogFile);
    if (d->m_logMutex != nullptr) plat::CloseHandle(d->m_logMutex);
    // This leaves m_appendLog at 0, whereas CQXDebug_ctor sets it to 1.
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    g_recvTimeout = 1;
    g_recvSleep = 1;
    g_fwDownloadSize = 32768;
    g_oobSleepInterval = 8;
    g_eidListCallbackInterval = 30;
}

// ---- The settings file -------------------------------------------------------------

int QX_GetConfigPath(char* buf, uint32_t size, int withFile) {
    // Here 1 means success and 0 failure, the reverse of the status codes used elsewhere. The
    // failing paths leave buf untouched, and callers that ignore the result rely on having zeroed
    // it first.
    if (buf == nullptr || size == 0) return 0;
    char dir[1024] = {};
    if (!plat::SystemDirectory(dir, sizeof dir)) return 0;
    // The Windows directory is read into a buffer of 260; a longer one
    // cannot be read at all.
    if (strnlen(dir, sizeof dir) >= kWinDirLimit) return 0;
    if (!withFile) {
        size_t n = std::strlen(dir);
        if (n + 1 > size) return 0;
        std::memcpy(buf, dir, n + 1);
        return 1;
    }
    return JoinPath(buf, size, dir, kConfigFileName) ? 1 : 0;
}

uint32_t CQXDebug_ParseSettings(CQXDebug* d) {
    diag::Store(d->m_appendLog, uint8_t{1});
    ParseState st;

    // The bare file name is looked up in the current directory first; the system directory is
    // tried only when that fails.
    plat::File* f = plat::FileOpen(kConfigFileName, plat::FileMode::ReadText);
    if (f == nullptr) {
        char cfg[1024];
        if (!QX_GetConfigPath(cfg, sizeof cfg, 1)) return 0;
        f = plat::FileOpen(cfg, plat::FileMode::ReadText);
    }
    if (f == nullptr) {
        char winDir[1024] = {};
        (void)QX_GetConfigPath(winDir, sizeof winDir, 0);
        // With no settings file the log goes to the system directory. If that is refused, logging
        // is switched off so that no message tries to open an unusable path.
        if (CQXDebug_SetDebugDir(d, winDir) != 0) {
            diag::Store(d->m_disableLog, uint8_t{1});
            return QX_ERR_INVALID_PARAM;
        }
        return 0;
    }

    char text[1024];
    while (plat::FileReadLine(f, text, sizeof text)) {
        Line ln;
        if (SplitLine(text, &ln)) ApplyLine(d, ln, &st);
    }
    plat::FileClose(f);

    // The system directory is only a default: it is not fetched when DEBUGDIR was given or logging
    // is off.
    if (d->m_disableLog != 1 && !st.logDirGiven)
        (void)QX_GetConfigPath(st.logDir, sizeof st.logDir, 0);

    char path[1024];
    // A usable DEBUGDIR is stored even with DISABLELOG=1, so logging can be switched on later
    // through CQXDebug_SetDisableLog. An empty, overlong or missing directory disables the log.
    if (st.logDir[0] != '\0' && LogPathFor(st.logDir, path) && plat::DirectoryExists(st.logDir))
        StoreLogDir(d, st.logDir, path);
    else
        d->m_disableLog = 1;

    // Done after the last line, so the order of OVERWRITE, DEBUGDIR and DISABLELOG in the file
    // does not matter. The old log is removed once per parse; messages themselves append.
    if (d->m_disableLog != 1 && d->m_appendLog == 0) (void)plat::FileDelete(d->m_logFilePath);
    return 0;
}

// ---- Getters and setters -------------------------------------------------------------

uint8_t CQXDebug_GetDebugLevel(const CQXDebug* d) { return diag::Load(d->m_debugLevel); }

// Refuses a level above 2 and keeps the old one, whereas the settings file turns such a level into
// 0.
uint32_t CQXDebug_SetDebugLevel(CQXDebug* d, uint8_t level) {
    if (level >= 3) return QX_ERR_INVALID_PARAM;
    diag::Store(d->m_debugLevel, level);
    return 0;
}

uint8_t CQXDebug_GetAppendLog(const CQXDebug* d) { return diag::Load(d->m_appendLog); }

uint32_t CQXDebug_SetOverwrite(CQXDebug* d, uint8_t overwrite) {
    if (overwrite > 1) return QX_ERR_INVALID_PARAM;
    diag::Store(d->m_appendLog, uint8_t{overwrite == 0 ? uint8_t{1} : uint8_t{0}});
    return 0;
}

// Returns a pointer into the object, not a copy; a later CQXDebug_SetDebugDir changes the text
// behind it.
const char* CQXDebug_GetDebugDir(const CQXDebug* d) { return d->m_debugDir; }

uint32_t CQXDebug_SetDebugDir(CQXDebug* d, const char* dir) {
    if (dir == nullptr) return QX_ERR_INVALID_PARAM;
    // A directory whose log path would not fit is refused rather than cut, so
    // the log never lands in a different, truncated location.
    char path[1024];
    if (!LogPathFor(dir, path)) return QX_ERR_INVALID_PARAM;
    if (!plat::DirectoryExists(dir)) return QX_ERR_INVALID_PARAM;
    // The writer reads the path under the log lock; change it under the same lock.
    ScopedLock lock = LockQuietly(diag::Load(d->m_logMutex));
    StoreLogDir(d, dir, path);
    return 0;
}

void CQXDebug_SetDisableLog(CQXDebug* d, uint8_t value) { diag::Store(d->m_disableLog, value); }
uint8_t CQXDebug_GetDisableLog(const CQXDebug* d) { return diag::Load(d->m_disableLog); }

// The log writer closes the file at the end of each message, so between messages this is null.
plat::File* CQXDebug_GetLogFile(const CQXDebug* d) { return d->m_pLogFile; }
plat::Handle CQXDebug_GetMutex(const CQXDebug* d) { return diag::Load(d->m_logMutex); }

uint32_t CQXDebug_GetDebugLevel2Mask(const CQXDebug* d) { return diag::Load(d->m_debugLevel2Mask); }
void CQXDebug_SetDebugLevel2Mask(CQXDebug* d, uint32_t mask) { diag::Store(d->m_debugLevel2Mask, mask); }
uint32_t CQXDebug_GetRotateLogSize(const CQXDebug* d) { return diag::Load(d->m_rotateLogSize); }

// Set library parameters stores these while other threads run the same
// command or read them: single bytes, accessed atomically.
void CQXDebug_SetOobPollInterval(CQXDebug* d, uint8_t v) { diag::Store(d->m_oobPollInterval, v); }
void CQXDebug_SetOobMaxWriteSize(CQXDebug* d, uint8_t v) { diag::Store(d->m_oobMaxWriteSize, v); }
void CQXDebug_SetOobMaxReadSize(CQXDebug* d, uint8_t v) { diag::Store(d->m_oobMaxReadSize, v); }
void CQXDebug_SetOobMaxReadWriteSize(CQXDebug* d, uint8_t v) { diag::Store(d->m_oobMaxReadWriteSize, v); }
uint8_t CQXDebug_GetOobPollInterval(const CQXDebug* d) { return diag::Load(d->m_oobPollInterval); }
uint8_t CQXDebug_GetOobMaxWriteSize(const CQXDebug* d) { return diag::Load(d->m_oobMaxWriteSize); }
uint8_t CQXDebug_GetOobMaxReadSize(const CQXDebug* d) { return diag::Load(d->m_oobMaxReadSize); }
uint8_t CQXDebug_GetOobMaxReadWriteSize(const CQXDebug* d) { return diag::Load(d->m_oobMaxReadWriteSize); }
const char* CQXDebug_GetOobDriverName(const CQXDebug* d) { return d->m_oobDriverName; }
// The retry counts are read and set here without diag::Load and diag::Store, so they should not be
// changed while another thread reads them.
uint8_t CQXDebug_GetOobAppMsgTagRetryCount(const CQXDebug* d) { return d->m_oobAppMsgTagRetryCount; }
uint8_t CQXDebug_GetOobSeqNoRetryCount(const CQXDebug* d) { return d->m_oobSeqNoRetryCount; }
uint8_t CQXDebug_GetOobCrcRetryCount(const CQXDebug* d) { return d->m_oobCrcRetryCount; }
uint8_t CQXDebug_GetOobI2cErrRetryCount(const CQXDebug* d) { return d->m_oobI2cErrRetryCount; }
uint16_t CQXDebug_GetOobCommandRetryCount(const CQXDebug* d) { return d->m_oobCommandRetryCount; }
void CQXDebug_SetOobAppMsgTagRetryCount(CQXDebug* d, uint8_t v) { d->m_oobAppMsgTagRetryCount = v; }
void CQXDebug_SetOobSeqNoRetryCount(CQXDebug* d, uint8_t v) { d->m_oobSeqNoRetryCount = v; }
void CQXDebug_SetOobCrcRetryCount(CQXDebug* d, uint8_t v) { d->m_oobCrcRetryCount = v; }
void CQXDebug_SetOobI2cErrRetryCount(CQXDebug* d, uint8_t v) { d->m_oobI2cErrRetryCount = v; }
void CQXDebug_SetOobCommandRetryCount(CQXDebug* d, uint16_t v) { d->m_oobCommandRetryCount = v; }

uint32_t CQXDebug_GetMaxDrvrBufSize(const CQXDebug* d) { return d->m_maxDrvrBufSize; }
uint32_t CQXDebug_SetMaxDrvrBufSize(CQXDebug* d, uint32_t v) {
    d->m_maxDrvrBufSize = v;
    return 0;
}
uint32_t CQXDebug_GetVendorId(const CQXDebug* d) { return d->m_vendorId; }
// Stores the value as given, without the 16-bit mask that the VENDORID key applies.
uint32_t CQXDebug_SetVendorId(CQXDebug* d, uint32_t v) {
    d->m_vendorId = v;
    return 0;
}
uint32_t CQXDebug_GetDeviceIdCount(const CQXDebug* d) { return d->m_deviceIdCount; }
// Changes only the number, not the list. CQXDebug_AddDeviceId counts on from it, and
// CQXDebug_FreeDeviceIds sets it back to 0.
uint32_t CQXDebug_SetDeviceIdCount(CQXDebug* d, uint32_t v) {
    d->m_deviceIdCount = v;
    return 0;
}

// ---- Device id list ---------------------------------------------------------------------

uint32_t CQXDebug_AddDeviceId(CQXDebug* d, uint16_t id) {
    // The list keeps the node until FreeDeviceIds gives it back.
    auto* node = Buffer(sizeof(DeviceIdNode)).Release<DeviceIdNode>();
    if (node == nullptr) return QX_ERR_MEMORY_ALLOC_FAILED;
    node->id = id;
    node->next = nullptr;
    DeviceIdNode** tail = &d->m_pDeviceIdList;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    ++d->m_deviceIdCount;
    return 0;
}

void CQXDebug_FreeDeviceIds(CQXDebug* d) {
    DeviceIdNode* n = d->m_pDeviceIdList;
    while (n != nullptr) {
        DeviceIdNode* next = n->next;
        Buffer::Adopt(n, sizeof *n).Reset();
        n = next;
    }
    d->m_pDeviceIdList = nullptr;
    d->m_deviceIdCount = 0;
}

}  // namespace qx
