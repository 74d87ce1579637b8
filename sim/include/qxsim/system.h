// The simulated controller system behind the device seam: SCSI port devices
// holding adapters, the controller driver answering the miniport IOCTL and its
// driver-level requests, and the firmware behind it.
//
//   auto sys = std::make_shared<qx::sim::System>();
//   sys->AddHardwareRaid(0).Pci(5, 0, 0).SortKey(7);
//   sys->SetPortOpenError(3, qx::sim::kErrAccessDenied);
//   sys->InjectFault(0, qx::sim::Fault::IoctlError(170).Times(2));
//   qx::plat::InstallDeviceBackend(sys.get());
//   ... sys->Frames() ...
//
// Every public member is thread-safe; frames for different ports are served
// in parallel, frames for one controller one at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qxplat/device_backend.h"
#include "qxsim/event_source.h"
#include "qxsim/firmware.h"
#include "qxsim/host_disk.h"
#include "qxsim/wire.h"

namespace qx::sim {

// Events a controller logs by itself, one copy of `entry` at a time.
struct EventSchedule {
    std::chrono::milliseconds every{0};  // 0: none
    EventEntry entry;
    std::optional<std::chrono::system_clock::time_point> start;
    std::optional<uint64_t> count;  // none: without end
};

inline constexpr uint32_t kMaxPorts = 256;
// The bus count and each bus's unit count are bytes in the bus information.
inline constexpr size_t kMaxBuses = 255;
inline constexpr size_t kMaxBusEntries = 255;
// What Prepare answers when preparing threw, and what the default system's
// hook answers for a scenario it cannot load: the library's QX_ERR_INVALID_PARAM.
inline constexpr uint32_t kPrepareFailed = 0x8019;

// ---- Adapter bus information ----------------------------------------------------
struct InquiryEntry {
    uint8_t path = 0;
    uint8_t target = 0;
    uint8_t lun = 0;
    bool claimed = false;
    std::vector<uint8_t> inquiry;  // standard inquiry bytes; empty = 36 bytes generated

    static InquiryEntry At(uint8_t path, uint8_t target, uint8_t lun = 0) {
        InquiryEntry e;
        e.path = path;
        e.target = target;
        e.lun = lun;
        return e;
    }
};
struct Bus {
    uint8_t initiatorId = 7;
    std::vector<InquiryEntry> entries;
};

// Serialises buses the way the port driver publishes them: bus count at 0,
// 8-byte bus records from 4, then 8-byte aligned inquiry-data entries chained
// by offsets from the start of the buffer. Throws std::length_error beyond
// kMaxBuses or kMaxBusEntries (Controller::Buses refuses those up front).
std::vector<uint8_t> BuildAdapterBusInfo(const std::vector<Bus>& buses);

// Standard layouts for the three classes of adapter.
std::vector<Bus> HardwareRaidBuses(uint8_t target = 0x40);  // path 1, target 0x40 or 0xFE
std::vector<Bus> SoftwareRaidBuses();                       // path 3, target 3
std::vector<Bus> ForeignBuses();                            // disks only

// ---- Controller (adapter + driver + firmware) -------------------------------------
class System;

class Controller {
public:
    enum class Kind { HardwareRaid, SoftwareRaid, Foreign };

    Controller(uint32_t port, Kind kind);
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    uint32_t Port() const { return port_; }
    Kind GetKind() const { return kind_; }

    // ---- Driver view -----------------------------------------------------------
    Controller& Pci(uint32_t bus, uint32_t device, uint32_t function);
    Controller& PciLocation(uint32_t packed);
    Controller& SortKey(uint32_t key);                    // u32 at 80 of the PCI information
    Controller& PciInfo(std::vector<uint8_t> record);     // whole record, cut or padded to 112
    Controller& DriverInfo(std::string_view osName, std::string_view osVersion,
                           std::string_view driverName, std::string_view driverVersion);
    Controller& DriverInfoRecord(std::vector<uint8_t> record);  // at least 112 bytes kept
    // false: the miniport IOCTL fails with kErrInvalidFunction, as a foreign
    // adapter's driver would answer it.
    Controller& AnswersMiniport(bool on);

    // ---- Port view -------------------------------------------------------------
    // Throws std::length_error beyond kMaxBuses buses or kMaxBusEntries
    // entries on a bus, so that the mistake shows where it is made.
    Controller& Buses(std::vector<Bus> buses);
    // Non-zero: IOCTL_SCSI_GET_INQUIRY_DATA fails with this error.
    Controller& InquiryError(uint32_t err);
    // The bus information answered as these bytes, whatever they hold (a
    // broken entry chain, counts beyond the data); nullopt: built from Buses.
    Controller& RawBusInfo(std::optional<std::vector<uint8_t>> bytes);

    // ---- Firmware ---------------------------------------------------------------
    // Per-controller answer for an opcode, consulted before the registry. It runs
    // with the controller locked: it must not call this controller's methods.
    Controller& OnDcmd(uint32_t opcode, DcmdHandler handler);
    // Per-call answer for a driver-level request (0xF0...), consulted before
    // the driver's own records; same rules as OnDcmd. Null removes it.
    Controller& OnDriver(uint32_t opcode, DcmdHandler handler);
    // Per-controller answer for a pass-through frame command (SCSI, SMP, STP,
    // NVMe, toolbox), consulted before the registry, so that a test can answer
    // with hostile device data. Runs with the controller locked, after the
    // frame's scatter-gather entries were resolved (FrameCall). An empty
    // handler removes the override.
    Controller& OnFrame(uint8_t frameCommand, FrameHandler handler);
    // Serves a read of `opcode` with this record (cut to the transfer length).
    Controller& ReadRecord(uint32_t opcode, std::vector<uint8_t> record, uint8_t status = kStatusOk);
    // Locked change of the firmware state; safe while frames flow. Events it
    // logs that the driver's event mask admits raise a driver notification
    // (NotifyDriverEvent) once the lock is released.
    Controller& Edit(const std::function<void(FirmwareState&)>& change);
    // Logs one event in the firmware's event log; returns its number.
    uint32_t LogEvent(EventEntry e);
    // Logs a copy of `entry` every `every` (real time) on a thread of the
    // controller's own, until called again (0 stops) or the controller goes.
    Controller& GenerateEvents(std::chrono::milliseconds every, EventEntry entry);
    // The same on a schedule (EventSchedule): at most `count` copies, and with
    // a `start` the k-th copy (k from 1) is due at start + k × every on the
    // wall clock and carries that time. The copies already due are logged at
    // once, so that every system built from one schedule holds the same log
    // at the same moment, as one controller's log would be seen by several
    // programs.
    Controller& GenerateEvents(EventSchedule schedule);
    // Unlocked access, for setting a controller up before frames flow (or
    // before System::Replace installs it).
    FirmwareState& Firmware() { return fw_; }

    // ---- Observation ---------------------------------------------------------------
    uint32_t PciLocationValue() const;
    std::vector<uint8_t> PciInfoRecord() const;
    std::vector<uint8_t> DriverInfoBytes() const;
    std::vector<uint8_t> AdapterBusInfo() const;
    // Last event class/locale word the driver was given (request 0xF0020200).
    std::optional<uint32_t> AenMask() const;
    std::vector<uint8_t> CtrlInfoSnapshot() const;

    // ---- Snapshot -------------------------------------------------------------------
    // Everything the controller answers from: driver records, bus information,
    // the firmware state and its model. Answer overrides (OnDcmd, OnDriver)
    // are not part of it. Restoring is a copy, far cheaper than building the
    // controller again (a fuzzer restores one between inputs).
    struct State {
        uint32_t pciLocation = 0;
        std::vector<uint8_t> pciInfo, driverInfo;
        bool answersMiniport = true;
        std::vector<Bus> buses;
        std::optional<std::vector<uint8_t>> rawBusInfo;
        uint32_t inquiryError = 0;
        std::optional<uint32_t> aenMask;
        FirmwareState fw;
    };
    State Save() const;
    void Restore(const State& state);

private:
    friend class System;

    struct Answer {
        uint8_t status = kStatusOk;
        uint32_t returned = 0;
        bool lowerLength = false;  // reads: frame length lowered to `returned`
    };
    // Serves one completed-to-be frame; buffer is the working copy of the whole
    // IOCTL buffer, already checked to hold header, frame and data area, and
    // `base` the address the caller's buffer had (the one its scatter-gather
    // entries name). A forced status answers the frame without running the
    // firmware.
    uint8_t Serve(uint32_t controlCode, std::span<uint8_t> buffer, uint64_t base, std::optional<uint8_t> forcedStatus);
    uint8_t ServeFrame(std::span<uint8_t> buffer, uint64_t base);
    Answer ServeDriver(uint32_t controlCode, uint32_t opcode, std::span<uint8_t, kMailboxSize> mbox,
                       uint16_t flags, std::span<uint8_t> data);
    Answer ServeDcmd(uint32_t opcode, std::span<uint8_t, kMailboxSize> mbox, uint16_t flags,
                     std::span<uint8_t> data);

    const uint32_t port_;
    const Kind kind_;
    mutable std::mutex mu_;  // guards everything below
    uint32_t pciLocation_ = 0;
    std::vector<uint8_t> pciInfo_;
    std::vector<uint8_t> driverInfo_;
    std::atomic<bool> answersMiniport_{true};  // read by every frame without mu_
    std::vector<Bus> buses_;
    uint32_t inquiryError_ = 0;
    std::optional<std::vector<uint8_t>> rawBusInfo_;
    std::map<uint32_t, DcmdHandler> overrides_;
    std::map<uint32_t, DcmdHandler> driverOverrides_;
    std::map<uint8_t, FrameHandler> frameOverrides_;
    std::optional<uint32_t> aenMask_;
    FirmwareState fw_;
    // Last: stopped and joined before anything it uses goes.
    std::jthread generator_;
};

// ---- Fault injection ------------------------------------------------------------------
// One fault, consumed once per matching frame, `Times` times (-1: for ever).
// Faults apply to miniport frames, optionally only to one direct-command
// opcode (driver-level opcodes included) or one frame command.
struct Fault {
    enum class Kind {
        IoctlError,      // DeviceIoControl fails with `value`; buffer untouched
        ReturnCode,      // completed, header return code = `value`, firmware not run
        Incomplete,      // DeviceIoControl succeeds but the buffer is left as sent
        FirmwareStatus,  // completed, firmware refuses with status `value`, handler not run
        ReturnedLength,  // handler runs, then the frame's transfer length is set to `value`
        Latency,         // served `value` ms late (real time), as by a slow firmware; combines with the others
        Patch,           // handler runs, then `bytes` overwrite the data from `offset` on; combines with the others
    };
    Kind kind = Kind::IoctlError;
    uint32_t value = 0;
    int times = 1;
    std::optional<uint32_t> opcode;
    std::optional<uint8_t> frameCommand;
    // Patch: where in the frame's data (from buffer byte 188) and what; the
    // part past the buffer is not written.
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;

    static Fault Make(Kind k, uint32_t v) {
        Fault f;
        f.kind = k;
        f.value = v;
        return f;
    }
    static Fault IoctlError(uint32_t err) { return Make(Kind::IoctlError, err); }
    static Fault ReturnCode(uint32_t rc) { return Make(Kind::ReturnCode, rc); }
    static Fault Incomplete() { return Make(Kind::Incomplete, 0); }
    static Fault FirmwareStatus(uint8_t status) { return Make(Kind::FirmwareStatus, status); }
    static Fault ReturnedLength(uint32_t len) { return Make(Kind::ReturnedLength, len); }
    static Fault Latency(uint32_t ms) { return Make(Kind::Latency, ms); }
    static Fault Patch(uint32_t at, std::vector<uint8_t> with) {
        Fault f = Make(Kind::Patch, 0);
        f.offset = at;
        f.bytes = std::move(with);
        return f;
    }
    Fault& Times(int n) {
        times = n;
        return *this;
    }
    Fault& Always() { return Times(-1); }
    Fault& ForOpcode(uint32_t op) {
        opcode = op;
        return *this;
    }
    Fault& ForFrameCommand(uint8_t cmd) {
        frameCommand = cmd;
        return *this;
    }
};

// ---- Observation records -----------------------------------------------------------
// One miniport IOCTL call as it arrived. Fields that the buffer was too short
// to hold read 0; `buffer` is the whole input as received. The fields follow
// the frame's own layout: `transferLength` and `returnedLength` are read where
// the frame command keeps its length (NVMe: frame offset 24), `opcode`,
// `mbox`, `dataAddress` and `sgLength` are the direct command's (0 for other
// frames), and `sges` holds the entries of a pass-through frame's layout.
struct FrameSge {
    uint64_t address = 0;
    uint32_t length = 0;
    bool operator==(const FrameSge&) const = default;
};
struct FrameRecord {
    enum class Outcome {
        Completed,   // firmware or driver answered; signature cleared
        Refused,     // malformed buffer: call failed with kErrInvalidParameter
        Failed,      // call failed with an injected or device error
        Busy,        // completed with a non-zero header return code
        Incomplete,  // succeeded, buffer left as sent
    };
    uint32_t port = 0;
    uint32_t threadId = 0;
    uint32_t inLen = 0, outLen = 0;
    uint32_t headerLength = 0, headerTimeout = 0, headerControlCode = 0, headerDataLength = 0;
    bool signatureOk = false;
    uint8_t frameCommand = 0;
    uint8_t sgCount = 0;
    uint16_t flags = 0, frameTimeout = 0;
    uint32_t transferLength = 0, opcode = 0, sgLength = 0;
    uint64_t dataAddress = 0;
    std::array<uint8_t, kMailboxSize> mbox{};
    std::vector<FrameSge> sges;  // pass-through frames: every entry slot of the layout
    uint64_t bufferAddress = 0;  // where the caller's buffer was: an entry's offset is address - this
    std::vector<uint8_t> buffer;
    Outcome outcome = Outcome::Completed;
    uint64_t sequence = 0;     // system-wide order in which calls finished
    uint32_t error = 0;        // Windows error of a failed call
    uint8_t status = 0;        // firmware status of a completed call
    uint32_t returnedLength = 0;  // frame transfer length after completion
};

struct OpenRecord {
    std::string name;
    uint32_t access = 0, share = 0;
    std::optional<uint32_t> port;  // when the name is a SCSI port
    std::optional<uint32_t> disk;  // when the name is a host disk
    uint32_t error = 0;            // 0: opened
};

struct PortStats {
    uint32_t inFlight = 0;
    uint32_t maxInFlight = 0;
    uint64_t frames = 0;
    uint32_t openHandles = 0;
    uint64_t inquiryCalls = 0;
};

// ---- The system -------------------------------------------------------------------------
class System : public plat::DeviceBackend {
public:
    System();
    ~System() override;

    // ---- Building ---------------------------------------------------------------
    // Each replaces whatever the port held. References stay valid until the
    // port is changed again or the system is reset.
    Controller& AddHardwareRaid(uint32_t port, uint8_t target = 0x40);
    Controller& AddSoftwareRaid(uint32_t port);
    Controller& AddForeignAdapter(uint32_t port);
    // Persistent open failure with a Windows error (0 clears it).
    void SetPortOpenError(uint32_t port, uint32_t err);
    // The next `count` opens of the port fail with `err`.
    void FailNextOpens(uint32_t port, uint32_t err, int count);
    void RemovePort(uint32_t port);
    Controller* At(uint32_t port);  // null when the port holds no adapter
    // Empties every port and forgets faults, records and counters.
    void Reset();

    // What one port holds, built completely before it is installed.
    struct PortContents {
        std::shared_ptr<Controller> ctrl;  // null: no adapter
        uint32_t openError = 0;
        std::vector<Fault> faults;
    };
    // A controller of the kind Add* would install, not installed yet: set it
    // up through its unlocked members, then hand it to Replace.
    static std::shared_ptr<Controller> MakeController(uint32_t port, Controller::Kind kind, uint8_t target = 0x40);
    // Reset followed by installing `ports`, done port by port under each
    // port's lock: a frame sees a port as it was or as it becomes, never
    // empty in between nor half-built. Ports not named are emptied.
    void Replace(std::map<uint32_t, PortContents> ports);

    // ---- Host disks ------------------------------------------------------------------
    // With no table set, the host sees one disk per presented volume (not
    // hidden, not withheld from the host, not a cache or internal volume),
    // numbered from 0 in port order and, per controller, in target order, as
    // the models hold them at the moment of each call: a volume created or
    // deleted shows at once. A table set here replaces that with exactly the
    // disks listed (gaps, any order, several disks for one volume); its
    // visibility delays count from now on the platform clock. Throws
    // std::invalid_argument for a disk number listed twice or above 65535.
    void SetHostDisks(std::vector<HostDisk> disks);
    void PresentModelDisks();
    // The disks the host sees now, by number, with what they present resolved
    // (sector size and count filled in). Disks whose volume, view or drive is
    // gone, or that are not visible yet, are left out.
    std::vector<HostDisk> HostDisks() const;

    // Called by Prepare (once per library initialisation); the default
    // system uses it to (re)load its scenario.
    void SetPrepareHook(std::function<uint32_t(System&)> hook);

    // ---- Faults and timing ---------------------------------------------------------
    void InjectFault(uint32_t port, Fault fault);
    void ClearFaults();
    size_t PendingFaults(uint32_t port) const;
    // Real-time delay before each frame of the port is served, so that
    // concurrency tests can see calls overlap and benchmarks can stand in
    // for a firmware's latency. The calling thread sleeps, as one waiting for
    // a firmware would, holding no lock of the system.
    void SetFrameDelay(uint32_t port, std::chrono::microseconds delay);
    // While held, frames of the port wait (counted as in flight) before they
    // are served: concurrency tests make overlap certain instead of likely.
    void HoldFrames(uint32_t port, bool hold);
    // Waits (real time) until at least `n` frames of the port are in flight.
    bool WaitInFlight(uint32_t port, uint32_t n, std::chrono::milliseconds timeout);

    // ---- Observation --------------------------------------------------------------------
    // Records kept: the oldest are dropped beyond the limit (default
    // kDefaultRecordLimit), so a long-running process does not grow for ever.
    static constexpr size_t kDefaultRecordLimit = 10000;
    void SetRecordLimit(size_t frames);
    // Off: frames are served without being copied into records (counters
    // still count). On by default; benchmarks and long runs turn it off.
    void SetRecording(bool on);
    bool Recording() const { return recording_.load(std::memory_order_relaxed); }
    std::vector<FrameRecord> Frames() const;
    std::vector<FrameRecord> FramesOn(uint32_t port) const;
    void ClearFrames();
    std::vector<OpenRecord> Opens() const;
    void ClearOpens();
    PortStats Stats(uint32_t port) const;
    void ResetMaxInFlight();

    // ---- DeviceBackend ---------------------------------------------------------------------
    void* Open(const char* name, uint32_t access, uint32_t share, uint32_t* err) override;
    bool Ioctl(void* h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
               uint32_t* bytesReturned, uint32_t* err) override;
    bool Read(void* h, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override;
    bool ReadAt(void* h, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override;
    bool Close(void* h) override;
    uint32_t Prepare() override;
    // The simulated driver's event notifications for this system.
    plat::EventSource* Events() override { return &events_; }
    EventSource& Notifications() { return events_; }

    // Parses "\\.\scsiN:" (also written with doubled backslashes); N 0..255.
    static std::optional<uint32_t> ParseScsiPortName(const char* name);
    // Parses "\\.\PhysicalDriveN".
    static std::optional<uint32_t> ParsePhysicalDriveName(const char* name);

private:
    struct Handle;
    struct HandleTable;
    // Everything about one port, under the port's own lock: frames for
    // different ports never meet on a shared lock, nor on a cache line.
    struct alignas(64) PortSlot {
        mutable std::mutex mu;
        std::condition_variable cv;  // in-flight changes and hold releases
        std::shared_ptr<Controller> ctrl;
        uint32_t openError = 0;
        uint32_t transientOpenError = 0;
        int transientOpens = 0;
        std::vector<Fault> faults;
        std::chrono::microseconds delay{0};
        bool hold = false;
        PortStats stats;
        std::deque<std::pair<uint64_t, FrameRecord>> frames;  // with the system-wide sequence number
        // The working copy of a frame, kept between frames so that serving
        // one allocates nothing; a frame that finds it taken (frames of one
        // port can overlap) uses one of its own.
        std::vector<uint8_t> scratch;
        bool scratchTaken = false;
        void Clear();  // with mu held; keeps the open-handle count
    };

    bool Miniport(const Handle& h, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                  uint32_t* bytesReturned, uint32_t* err);
    bool Inquiry(const Handle& h, void* out, uint32_t outLen, uint32_t* bytesReturned, uint32_t* err);
    struct ResolvedDisk;
    void* OpenHostDisk(uint32_t number, uint32_t access, uint32_t* err);
    std::optional<ResolvedDisk> ResolveDisk(uint32_t number) const;
    // The models' presentation, kept while no model and no port changes
    // (ModelEpoch), so that a disk's read does not walk every controller.
    std::shared_ptr<const std::vector<HostDisk>> ModelDisks() const;
    bool DiskIoctl(const Handle& h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                   uint32_t* bytesReturned, uint32_t* err);
    bool DiskPassThrough(const Handle& h, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                         uint32_t* bytesReturned, uint32_t* err);
    bool DiskRead(void* hv, const Handle& h, std::optional<uint64_t> offset, void* buf, uint32_t len,
                  uint32_t* bytesRead, uint32_t* err);
    std::optional<Handle> Find(void* h) const;
    std::optional<Fault> TakeFault(PortSlot& slot, uint8_t frameCommand, uint32_t opcode,
                                   bool isDcmd, bool (*kindFilter)(Fault::Kind));
    // Every due fault `kindFilter` accepts, each used once.
    std::vector<Fault> TakeFaults(PortSlot& slot, uint8_t frameCommand, uint32_t opcode, bool isDcmd,
                                  bool (*kindFilter)(Fault::Kind));
    PortSlot& Slot(uint32_t port) { return ports_.at(port); }
    const PortSlot& Slot(uint32_t port) const { return ports_.at(port); }
    // Puts a new controller on a port (the Add* calls).
    Controller& Install(uint32_t port, std::shared_ptr<Controller> c);
    void AddOpen(OpenRecord rec);

    std::array<PortSlot, kMaxPorts> ports_;
    std::unique_ptr<HandleTable> handles_;  // looked up without a lock
    mutable std::mutex opensMu_;
    std::deque<OpenRecord> opens_;
    std::atomic<size_t> recordLimit_{kDefaultRecordLimit};
    std::atomic<bool> recording_{true};
    std::atomic<uint64_t> frameSeq_{0};
    mutable std::mutex hookMu_;
    std::function<uint32_t(System&)> prepareHook_;
    // Host disks: the table set (none: the models' presentation), when it was
    // set, and the file position of each open disk handle.
    mutable std::mutex disksMu_;
    std::optional<std::vector<HostDisk>> hostDisks_;
    uint64_t hostDisksSetMs_ = 0;
    std::map<void*, uint64_t> diskPositions_;
    mutable std::mutex modelDisksMu_;
    mutable std::shared_ptr<const std::vector<HostDisk>> modelDisks_;
    mutable uint64_t modelDisksEpoch_ = 0;
    EventSource events_;
};

}  // namespace qx::sim
