// The population behind one simulated controller: drives, volumes, battery,
// enclosures and the firmware image. The firmware records (drive list, drive
// information, volume list and information, configuration, battery status,
// enclosure list) are generated from it at the offsets of
// quorix/quorix_records.h, so a change made by a command shows in every
// record that reports it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qxsim/derived.h"
#include "qxsim/host_disk.h"
#include "quorix/quorix_records.h"

namespace qx::sim {

inline constexpr uint16_t kNoEnclosure = 0xFFFF;
// The IEEE company id (OUI) of the simulated parts: it heads the names they
// give (volume identifiers, the NAA names the controller derives) and is the
// IEEE field of an NVMe drive's Identify Controller data.
inline constexpr uint32_t kCompanyId = 0x00A5E7;
// In a volume's drive list: a slot whose drive is gone. The array reports it
// as a missing member (device id 0xFFFF, sequence 0) and the volume counts
// it as down.
inline constexpr uint16_t kMissingDrive = 0xFFFF;

// Drive state codes the firmware itself sets (QX_PD_STATE_*).
inline constexpr bool IsKnownDriveState(uint16_t state) {
    switch (state) {
        case QX_PD_STATE_UNCONFIGURED_GOOD:
        case QX_PD_STATE_UNCONFIGURED_BAD:
        case QX_PD_STATE_HOT_SPARE:
        case QX_PD_STATE_OFFLINE:
        case QX_PD_STATE_FAILED:
        case QX_PD_STATE_REBUILD:
        case QX_PD_STATE_ONLINE: return true;
        default: return false;
    }
}

// RAID levels a volume may have; spans make 10, 50 and 60 of 1, 5 and 6.
inline constexpr bool SupportedRaidLevel(uint8_t level) { return level == 0 || level == 1 || level == 5 || level == 6; }
// Smallest drives per span of a level.
inline constexpr size_t MinDrivesPerSpan(uint8_t level) {
    return level == 1 ? 2 : level == 5 ? 3 : level == 6 ? 4 : 1;
}

struct Drive {
    uint16_t deviceId = 0;
    uint16_t seqNum = 1;
    uint16_t state = QX_PD_STATE_UNCONFIGURED_GOOD;  // fwState
    uint64_t rawSize = 0;                            // blocks
    uint64_t coercedSize = 0;                        // blocks; 0: rawSize rounded down to 1 GiB
    uint16_t enclDeviceId = kNoEnclosure;
    uint8_t slot = 0;
    uint16_t blockSize = 512;  // userDataBlockSize
    uint64_t sasAddress[2] = {0, 0};
    uint8_t interface = QX_PD_INTF_SAS;
    uint8_t mediaType = 0;  // 0 rotating, 1 solid state
    uint16_t temperature = 30;
    uint32_t mediaErrors = 0, otherErrors = 0, predictiveFailures = 0;
    bool foreign = false;   // byte 165
    bool notADisk = false;  // byte 358
    std::string vendor, product, revision, serial;
    // World wide name: the logical unit's and the device's NAA name in SCSI
    // identification data, the ATA world wide name, the NVMe EUI-64; 0: the
    // first SAS address.
    uint64_t wwn = 0;
    // The NVMe namespace's globally unique identifier; all zero: none.
    std::array<uint8_t, 16> nguid{};

    uint64_t CoercedSize() const;
    uint64_t Wwn() const { return wwn ? wwn : sasAddress[0]; }
    bool IsSas() const { return interface == QX_PD_INTF_SAS; }
    bool IsSata() const { return interface == QX_PD_INTF_SATA; }
    bool IsNvme() const { return interface == QX_PD_INTF_NVME; }
};

struct Volume {
    uint8_t targetId = 0;
    uint16_t seqNum = 1;
    uint8_t raidLevel = 0;
    uint8_t spanCount = 1;       // member drives are split evenly into spans
    uint8_t stripeSizeExp = 7;   // 2^7 blocks = 64 KiB at 512-byte blocks
    std::optional<uint8_t> state;  // unset: derived from the member drives
    uint32_t activity = 0;       // ldActivity
    uint16_t progress = 0;       // per mille
    uint8_t kind = 0;            // volume information byte 21
    bool hidden = false;         // byte 52 bit 2
    bool notPresented = false;   // byte 303 bit 0
    bool sscd = false;
    std::string name;
    uint64_t blocksPerDrive = 0;  // 0: the rest of the array
    std::vector<uint16_t> drives;
    // Where each span lies on its array, fixed once the volume is placed
    // (Population::Place), so that removing a neighbour never moves it.
    struct Extent {
        uint64_t start = 0, blocks = 0;
    };
    std::vector<Extent> extents;  // empty: not placed yet
    // What the host has written on the volume (partition tables); null:
    // zeros. Every host disk presenting the volume reads it.
    std::shared_ptr<const SparseImage> hostImage;
};

// A view: one more identity under which the host sees a volume, with an
// identification page of its own. Named on the controller by its index.
struct View {
    uint8_t index = 0;
    uint8_t targetId = 0;  // the volume shown
    std::string name;
};

struct Battery {
    bool present = false;
    uint8_t type = 1;
    uint16_t voltageMv = 4100;
    int16_t currentMa = 0;
    uint16_t temperature = 28;
    uint32_t status = 0;  // QX_BBU_STATUS_* bits
    uint8_t chargePercent = 100;
    uint16_t capacityMah = 1200, remainingMah = 1200, cycleCount = 12;
    uint16_t designMah = 0;  // 0: the full-charge capacity
    std::string name, serial;
};

// Controller-level state the firmware keeps outside its records.
struct ControllerState {
    // 2024-06-03 08:00:00 UTC in seconds since 2000-01-01 00:00:00 UTC. The
    // simulated clock does not run, so every read of it answers the same.
    uint32_t clockSeconds = 770716800;
    uint32_t uptimeSeconds = 86400;
    uint8_t alarm = 1;  // 0 disabled, 1 enabled, 2 silenced
    // The allowed-operation opcodes (0x020A0000, 0x030B0000, 0x030B0100,
    // 0x04070000) are answered from the model; off, they are unknown.
    bool answersAllowedOps = false;
    // The controller's own SAS address: what its phys show to the fabric and
    // the base of its volumes' identifiers. Every controller gets its own
    // (DefaultControllerSasAddress) unless the scenario names one.
    uint64_t sasAddress = 0;
};

// A distinct SAS address per port, for controllers nobody gave one.
inline constexpr uint64_t DefaultControllerSasAddress(uint32_t port) {
    return 0x500A0B2C00000000ull | (static_cast<uint64_t>(port + 1) << 12);
}

// ---- What an enclosure's SES processor reports beyond the element counts ------
// Elements are named by (SES element type, index within the type); an element
// without an entry here is installed and OK. Slots report the drives in them.
inline constexpr uint8_t kSesDeviceSlot = 1, kSesPowerSupply = 2, kSesCooling = 3, kSesTemperature = 4,
                         kSesAlarm = 6, kSesEscElectronics = 7, kSesVoltage = 18, kSesCurrent = 19,
                         kSesArrayDeviceSlot = 23;

// SES threshold order: high critical, high warning, low warning, low critical;
// the bytes as SES carries them (temperatures as degrees C + 20).
struct SesThresholds {
    uint8_t highCritical = 0, highWarning = 0, lowWarning = 0, lowCritical = 0;
    bool Zero() const { return !highCritical && !highWarning && !lowWarning && !lowCritical; }
};

// A secondary subenclosure: element types of its own, all OK.
struct SesSubenclosure {
    uint8_t powerSupplies = 0, fans = 0, tempSensors = 0, voltageSensors = 0, currentSensors = 0;
};

struct EnclosureSes {
    // Changes with every change of the configuration page (the scenario, or a
    // test through BumpGeneration).
    uint32_t generation = 1;
    bool arraySlots = false;           // slots reported as array device slots (type 23)
    uint8_t voltageSensors = 0, currentSensors = 0;
    std::vector<SesSubenclosure> secondaries;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> status;   // SES status code other than OK
    std::map<uint8_t, uint16_t> fanRpm;                      // by fan; absent: 5000
    std::map<std::pair<uint8_t, uint8_t>, int16_t> reading;  // sensors: degrees C, 10 mV, 10 mA
    // Thresholds by (type, index); index 0xFF is the overall element. Absent:
    // the kind's defaults (SesDefaultThresholds).
    std::map<std::pair<uint8_t, uint8_t>, SesThresholds> thresholds;
    std::vector<uint8_t> psOff;        // power supplies switched off by a control page (by index)
    std::vector<uint8_t> identify;     // slots with their identify light on
    // Pages answered as stored instead of generated (hostile tests); `uses`
    // answers left, negative: for ever.
    struct RawPage {
        std::vector<uint8_t> bytes;
        int uses = -1;
    };
    std::map<uint8_t, RawPage> rawPages;
};

inline constexpr uint8_t kSesOverall = 0xFF;
SesThresholds SesDefaultThresholds(uint8_t type);
int16_t SesDefaultReading(uint8_t type);

struct Enclosure {
    uint16_t deviceId = 0;
    uint8_t powerSupplies = 2, fans = 3, tempSensors = 2, alarms = 1, esms = 1, slots = 8;
    std::string vendor, product, revision;
    std::string serial;  // unit serial number of its SCSI device
    uint64_t sasAddress = 0;
    EnclosureSes ses;

    void BumpGeneration() { ++ses.generation; }
    // Every power supply switched off: the enclosure's device stops answering.
    bool PoweredOff() const;
};

// ---- The SAS fabric behind a controller -------------------------------------------
// One graph: expanders with their phys, and the cables between two ends, each
// declared once and seen from both of its ends. Cascades and loops are just
// more links.
struct Expander {
    uint64_t sasAddress = 0;
    uint8_t phys = 12;
    bool fanout = false;  // DISCOVER and the phy configuration report edge (2) or fanout (3)
    std::vector<uint8_t> vacantPhys;  // exist, but DISCOVER answers "phy vacant"
    uint16_t changeCount = 1;
    uint64_t enclosureLogicalId = 0;
    std::string vendor = "QXSIM", product = "QXE12 Expander", revision = "0100";
    std::string componentVendor = "QXSIM";
    uint16_t componentId = 0x0012;
    uint8_t componentRevision = 1;

    bool Vacant(uint8_t phy) const;
};

// A managed PCIe switch: its slots hold NVMe drives, the controller reaches
// it over PCIe lanes, and the firmware lists it in the extended enclosure
// list. Its device handle is a firmware device id whose drive information
// carries the switch's SAS address (it is not a drive of the drive list).
struct PcieSwitch {
    uint64_t sasAddress = 0;
    uint16_t deviceHandle = 0;
    uint16_t slots = 8;
    std::string vendor = "QXSIM", product = "QXP8 PCIe Switch", revision = "0100";
};

// One end of a link. A controller end names its phy; an expander end its SAS
// address and phy; a drive end its device id and port (0 or 1); an enclosure
// end the device id of the enclosure's SCSI device; a switch slot the
// switch's SAS address and the slot; a switch's upstream end its SAS address
// and the lane of its upstream port (several lanes make a wide link). A
// controller phy cabled to an NVMe drive or a switch is a PCIe lane.
struct FabricEnd {
    enum class Kind : uint8_t { Controller, Expander, Drive, Enclosure, SwitchSlot, SwitchUpstream };
    Kind kind = Kind::Controller;
    uint64_t expander = 0;  // Expander, SwitchSlot, SwitchUpstream: its SAS address
    uint16_t deviceId = 0;  // Drive, Enclosure
    uint8_t phy = 0;        // Controller, Expander: phy; Drive: port; SwitchSlot: slot; SwitchUpstream: lane
    bool operator==(const FabricEnd&) const = default;
};

// SAS device types as DISCOVER and the phy configuration report them.
inline constexpr uint8_t kSasDeviceNone = 0, kSasDeviceEnd = 1, kSasDeviceEdge = 2, kSasDeviceFanout = 3;
// PCIe device types of the PCIe lane connections.
inline constexpr uint8_t kPcieDeviceSwitch = 1, kPcieDeviceEnd = 3;

// What one end shows to the phy it is cabled to: the identity DISCOVER and
// the controller's phy configuration both report.
struct EndIdentity {
    uint8_t sasType = kSasDeviceNone;  // kSasDevice*; PCIe ends: none
    uint8_t pcieType = 0;              // kPcieDevice*; SAS ends: 0
    uint8_t initiators = 0;            // DISCOVER byte 14: bit 1 SMP, 2 STP, 3 SSP
    uint8_t targets = 0;               // DISCOVER byte 15: bit 0 SATA, 1 SMP, 2 STP, 3 SSP
    uint8_t phy = 0;                   // the phy (or lane, or port) on the far device
    uint64_t address = 0;
    uint64_t name = 0;                 // device name (SAS drives)
    bool Pcie() const { return pcieType != 0; }
};

// Negotiated link rates as SMP reports them.
inline constexpr uint8_t kLinkRate1G5 = 0x08;
inline constexpr uint8_t kLinkRate3G = 0x09;
inline constexpr uint8_t kLinkRate6G = 0x0A;
inline constexpr uint8_t kLinkRate12G = 0x0B;

struct FabricLink {
    FabricEnd a, b;
    uint8_t rate = kLinkRate12G;
};

struct Fabric {
    // Phys the controller has: entries of the phy configuration that can
    // carry an attachment (at most 24).
    static constexpr uint8_t kMaxControllerPhys = 24;
    uint8_t controllerPhys = kMaxControllerPhys;
    std::vector<Expander> expanders;
    std::vector<PcieSwitch> switches;
    std::vector<FabricLink> links;

    const Expander* FindExpander(uint64_t sasAddress) const;
    const PcieSwitch* FindSwitch(uint64_t sasAddress) const;
    const PcieSwitch* FindSwitchByHandle(uint16_t deviceHandle) const;
    // The end cabled to `end`, with the link's rate; nullopt: nothing.
    std::optional<std::pair<FabricEnd, uint8_t>> Peer(const FabricEnd& end) const;
    // Expanders a controller's frames reach: those connected to one of its
    // phys through links, directly or through other expanders.
    bool Reachable(uint64_t expanderSasAddress) const;
    // Hops from the controller (0: cabled to a controller phy); nullopt when
    // not reachable. Decides which way a phy routes.
    std::optional<size_t> Depth(uint64_t expanderSasAddress) const;
    // Expanders reached through the controller phys of one port (a set of
    // phys of the phy configuration's port number).
    bool ReachableThrough(uint64_t expanderSasAddress, const std::vector<uint8_t>& ctrlPhys) const;

    // The queries above use an index of the links, built on first use and
    // again whenever a vector above is resized or reallocated or Touch() was
    // called; FirmwareState::Model() (non-const) touches, as does the end of
    // every change the controller knows of. Code that keeps a Population&
    // and edits a link in place calls Touch() itself. The index has a lock
    // of its own: queries may come from several threads.
    void Touch() { ++epoch_; }

    struct Index;

private:
    template <typename F>
    auto WithIndex(F&& f) const;
    // Belongs to one fabric: a copy starts without one.
    struct IndexCache {
        std::mutex mu;
        std::unique_ptr<Index> index;
        std::array<uintptr_t, 6> key{};  // links are keyed apart: appending extends the index
        size_t links = 0;                // links indexed
        const void* linksData = nullptr;
        IndexCache();
        ~IndexCache();
        IndexCache(const IndexCache&);
        IndexCache& operator=(const IndexCache&);
    };
    mutable IndexCache cache_;
    uint64_t epoch_ = 0;
};

// ---- Devices on the controller's two-wire bus ----------------------------------
struct TwoWireDevice {
    enum class Kind : uint8_t { Eeprom, TemperatureSensor };
    static constexpr size_t kEepromSize = 256;
    uint8_t index = 0;
    Kind kind = Kind::Eeprom;
    bool answers = true;        // false: the device never acknowledges its address
    std::vector<uint8_t> memory = std::vector<uint8_t>(kEepromSize, 0xFF);  // EEPROM contents
    uint8_t pointer = 0;        // EEPROM address or sensor register the next transfer starts at
    int16_t temperatureHalfC = 2 * 35;  // sensor reading in 0.5 °C steps
};

// The flash sequence: open, consecutive pieces, program; close abandons.
struct FlashState {
    static constexpr uint32_t kMaxImage = 64u << 20;
    bool open = false;
    uint32_t size = 0;
    uint32_t received = 0;
    std::vector<uint8_t> image;
    uint32_t programs = 0;  // completed program steps
};

// Arrays and spans as the configuration record reports them, derived from the
// volumes: each span of a volume is one array of drives; volumes on the same
// drives share the array. A placed volume keeps its extents; one not yet
// placed follows whatever its array already holds.
struct ArrayLayout {
    struct Member {
        uint16_t deviceId;
        uint16_t seqNum;
        uint16_t state;
        bool operator==(const Member&) const = default;
    };
    struct Span {
        uint64_t start = 0, blocks = 0;
        uint16_t arrayRef = 0;
        bool operator==(const Span&) const = default;
    };
    struct Array {
        uint16_t ref = 0;
        uint64_t driveSize = 0;
        std::vector<Member> members;
        uint64_t used = 0;  // end of the last extent on the array
        bool operator==(const Array&) const = default;
    };
    std::vector<Array> arrays;
    std::map<uint8_t, std::vector<Span>> spans;  // by targetId
    bool operator==(const ArrayLayout&) const = default;
};

class Population {
public:
    std::vector<Drive> drives;
    std::vector<Volume> volumes;
    std::vector<View> views;
    Battery battery;
    std::vector<Enclosure> enclosures;
    Fabric fabric;
    std::vector<TwoWireDevice> twoWire;
    FlashState flash;
    ControllerState ctrl;
    // Last data written with the set half of an opaque get/set pair, by
    // (pair, variant or target).
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> stored;

    bool Empty() const { return drives.empty() && volumes.empty() && enclosures.empty() && !battery.present; }
    // Lookups by id: through an index while the population keeps its
    // derived values (derived.h), else a search.
    Drive* FindDrive(uint16_t deviceId);
    const Drive* FindDrive(uint16_t deviceId) const;
    Volume* FindVolume(uint8_t targetId);
    const Volume* FindVolume(uint8_t targetId) const;
    const Enclosure* FindEnclosure(uint16_t deviceId) const;
    Enclosure* FindEnclosure(uint16_t deviceId);
    TwoWireDevice* FindTwoWire(uint8_t index);

    // The 16-byte NAA-6 identifier of a volume: unique per controller (from
    // its SAS address) and volume. The volume information record's page 0x83
    // image and the volume's own identification page both carry it.
    std::array<uint8_t, 16> VolumeNaa(const Volume& v) const;
    // A view's own: the same form, marked as a view, from its index.
    std::array<uint8_t, 16> ViewNaa(const View& v) const;
    // The NAA-6 name the controller gives a drive it translates when the
    // drive names itself by nothing a host knows (an NVMe namespace without
    // NGUID or EUI-64): the same form, marked as a drive, from its device id.
    std::array<uint8_t, 16> DriveNaa(const Drive& d) const;
    const View* FindView(uint8_t index) const;

    ArrayLayout Layout() const;
    // The same without a copy: what the records are generated from.
    std::shared_ptr<const ArrayLayout> SharedLayout() const;
    // Fixes the extents of every volume not placed yet where Layout puts it.
    void Place();
    // Derived per span: a span is lost when more of its drives are down than
    // its level tolerates; the volume is offline when a span is lost.
    uint8_t VolumeState(const Volume& v) const;
    // Blocks the host sees: per-drive blocks times the data drives of all
    // spans; UINT64_MAX when that does not fit 64 bits.
    uint64_t VolumeSize(const Volume& v, const ArrayLayout& layout) const;

    // Record generation; each returns the whole record.
    std::vector<uint8_t> DriveList() const;
    std::vector<uint8_t> DriveInfo(const Drive& d) const;
    // Drive information as a switch's device handle answers it: device id,
    // SAS address at 200, texts, "not a disk", no enclosure.
    std::vector<uint8_t> SwitchInfo(const PcieSwitch& s) const;
    std::vector<uint8_t> VolumeList() const;
    std::vector<uint8_t> VolumeInfo(const Volume& v) const;
    std::vector<uint8_t> ViewList() const;                     // 0x030F0A00
    std::vector<uint8_t> Config() const;
    // The three records that grow with the population, without a copy.
    std::shared_ptr<const std::vector<uint8_t>> SharedDriveList() const;
    std::shared_ptr<const std::vector<uint8_t>> SharedVolumeList() const;
    std::shared_ptr<const std::vector<uint8_t>> SharedConfig() const;
    std::vector<uint8_t> BatteryStatus() const;
    std::vector<uint8_t> EnclosureList() const;
    std::vector<uint8_t> EnclosureListExt() const;  // mailbox byte 0 = 1
    // Records of docs/firmware-records.md, "Records the library passes through".
    std::vector<uint8_t> AlarmRecord() const;                  // 0x01030100
    std::vector<uint8_t> ClockRecord() const;                  // 0x01070100
    std::vector<uint8_t> BatteryCapacity() const;              // 0x05020000
    std::vector<uint8_t> BatteryDesign(uint8_t variant) const; // 0x05030000, variant 0 or 1
    std::vector<uint8_t> DriveErrors(const Drive& d) const;    // 0x02060000
    std::vector<uint8_t> VolumeProgress(const Volume& v) const; // 0x03080000
    // Every foreign drive belongs to the one foreign configuration this
    // firmware recognises; there is none while no drive is foreign.
    std::vector<const Drive*> ForeignDrives() const;
    size_t ForeignConfigCount() const { return ForeignDrives().empty() ? 0 : 1; }
    std::vector<uint8_t> ForeignSummary() const;               // 0x04060100
    std::vector<uint8_t> ForeignConfig(size_t index) const;    // 0x04060200, empty: no such index
    std::vector<uint8_t> ForeignDriveList(size_t index) const; // 0x04060300, empty: no such index
    // True while some volume needs attention or a drive failed: the alarm
    // sounds then, unless disabled or silenced.
    bool NeedsAttention() const;
    // Writes the health counters and battery presence that the population
    // implies into a controller information record.
    void FillCtrlInfo(std::span<uint8_t> ctrlInfo) const;

    // ---- The fabric as the firmware reports it (fabric.cpp, fabric_records.cpp) ----
    // What `far` shows to the phy cabled to it.
    EndIdentity Identify(const FabricEnd& far) const;
    // The controller's port number of each of its phys: phys cabled to the
    // same address share one (a wide port), numbered in the order of their
    // first phy; nullopt for a phy with nothing attached.
    std::vector<std::optional<uint8_t>> ControllerPorts() const;
    // The controller phys of port `port`.
    std::vector<uint8_t> PhysOfPort(uint8_t port) const;
    // Some controller phy is a PCIe lane: controller information byte 2120 bit 4.
    bool ReportsPcieTopology() const;
    // Cables a population that has no fabric yet: one expander per
    // enclosure on four controller phys each (0-3, 4-7, ...), its drives on
    // the expander phys after those in slot order and the enclosure's device
    // on the phy after the last slot; drives outside any enclosure, and NVMe
    // drives, directly on the controller phys left. Drives, enclosures and
    // expanders without a SAS address get one derived from the controller's.
    void DeriveFabric();
    std::vector<uint8_t> PhyConfig() const;  // 0x07010000
    std::vector<uint8_t> PcieLanes() const;  // 0x0C010000

    // Values derived from the population, kept until it changes; devices
    // keep theirs here too (one slot each, DerivedCache::Slot).
    const DerivedCache& Derived() const { return derived_; }

private:
    friend class FirmwareState;
    ArrayLayout ComputeLayout() const;
    std::vector<uint8_t> ComputeVolumeList() const;
    std::vector<uint8_t> ComputeConfig() const;
    std::vector<uint8_t> ComputeDriveList() const;
    std::vector<std::optional<uint8_t>> ComputeControllerPorts() const;

    DerivedCache derived_;
};

}  // namespace qx::sim
