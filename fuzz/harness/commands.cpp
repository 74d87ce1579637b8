/*
 * Turns fuzz input into command packets for the library, together with the buffers those packets
 * point to, and sorts the status codes that come back. A table written by hand is joined on first
 * use with rows derived from the library's command catalogue, and lookups and well-formed calls
 * work from that joined list. MakeCall starts from one row and hands the data part to a builder
 * for that kind of data, while MakeRawCall picks type, command and size freely and falls back on
 * MakeCall where an arbitrary address or length would be the caller's fault. The returned Call
 * owns its buffers, so it has to outlive the library's use of the packet. Choices are drawn from
 * the input in a fixed order, so adding or moving a draw changes what a stored input means.
 */
#include "fuzz/harness/commands.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "commands/catalogue.h"
#include "commands/catalogue_rows.h"
#include "commands/flash.h"
#include "entry/dispatch.h"
#include "qxsim/firmware.h"
#include "transport/dcmd.h"
#include "transport/ioctl.h"
#include "transport/discovery.h"

namespace qx::fuzz {

namespace {

using D = DataKind;
using W = PacketWrites;
using E = Effect;

constexpr uint8_t kSys = QX_SYSTEM_CMD_TYPE, kCtrl = QX_CTRL_CMD_TYPE, kPd = QX_PD_CMD_TYPE,
                  kLd = QX_LD_CMD_TYPE, kCfg = QX_CONFIG_CMD_TYPE, kPass = QX_PASSTHRU_CMD_TYPE,
                  kEvt = QX_EVENT_CMD_TYPE, kEncl = QX_ENCL_CMD_TYPE;

// Commands with a handler of their own (or a catalogue row whose data the
// handler treats apart). A new command group adds its rows here: the request
// record it takes, its size, the opcodes and frames whose answers it parses.
constexpr CommandRow kExplicit[] = {
    {kSys, QX_SYS_INIT_LIB, D::Out, QX_CTRL_LIST_SIZE, {QX_OP_CTRL_INFO, kOpDriverPciLocation, kOpDriverPciInfo}, {},
     {}, W::Nothing, E::Init, "initialise: discovery, the controller list"},
    {kSys, QX_SYS_GET_CTRL_LIST, D::Out, QX_CTRL_LIST_SIZE, {}, {}, {}, W::Nothing, E::None, "controller list"},
    {kSys, QX_SYS_GET_VERSION_SHORT, D::Out, 15, {}, {}, {}, W::Nothing, E::None, "short version record"},
    {kSys, QX_SYS_GET_LIB_PARAMS, D::Out, QX_LIB_PARAMS_SIZE, {}, {}, {}, W::Nothing, E::None,
     "get library parameters"},
    {kSys, QX_SYS_SET_LIB_PARAMS, D::LibParams, QX_LIB_PARAMS_SIZE, {}, {}, {}, W::Nothing, E::Params,
     "set library parameters"},
    {kSys, QX_SYS_CLEANUP, D::None, 0, {}, {}, {}, W::Nothing, E::CleanUp, "clean-up"},
    {kSys, QX_SYS_GET_LIB_VERSION, D::Out, 28, {}, {}, {}, W::Nothing, E::None, "library version record"},
    {kCtrl, QX_CTRL_GET_INFO, D::Out, QX_CTRL_INFO_SIZE, {QX_OP_CTRL_INFO}, {}, {}, W::Nothing, E::None,
     "controller information"},
    {kCtrl, QX_CTRL_FLASH_FW, D::In, 32768, {QX_OP_FLASH_OPEN, QX_OP_FLASH_DOWNLOAD, QX_OP_FLASH_PROGRAM}, {}, {},
     W::Nothing, E::None, "firmware flash: image chunks"},
    {kCtrl, QX_CTRL_GET_TOPOLOGY, D::Out, 4096, {QX_OP_IOC_PHY_CONFIG, QX_OP_PCIE_LANE_CONFIG, QX_OP_ENCL_LIST},
     {kFrameSmp}, {}, W::Size, E::None,
     "topology: phy configuration, PCIe lanes, the extended enclosure list and SMP along the walk; the size "
     "needed written back (out of memory: what was copied)"},
    {kCtrl, QX_CTRL_GET_PCI_INFO, D::Out, QX_PCI_INFO_SIZE, {kOpDriverPciInfo}, {}, {}, W::Nothing, E::None,
     "PCI information"},
    {kCtrl, QX_CTRL_GET_LD_LIST, D::Out, QX_LD_LIST_SIZE, {QX_OP_LD_LIST}, {}, {}, W::Nothing, E::None, "volume list"},
    {kCtrl, QX_CTRL_GET_DRIVER_INFO, D::Out, QX_DRIVER_INFO_SIZE, {kOpDriverInfo}, {}, {}, W::Nothing, E::None,
     "driver information"},
    {kCtrl, QX_CTRL_RUN_0112, D::None, 0, {QX_OP_CTRL_RUN_0112}, {}, {}, W::SizeAndData, E::None,
     "0x0112 run with its own scratch"},
    {kPd, QX_PD_GET_INFO, D::Out, QX_PD_INFO_SIZE, {QX_OP_PD_INFO}, {}, {}, W::Nothing, E::None, "drive information"},
    {kPd, QX_PD_SET_STATE_24, D::None, 0, {QX_OP_PD_SET_STATE}, {}, {}, W::Byte16, E::None, "drive state 0x18"},
    {kPd, QX_PD_SET_STATE_16, D::None, 0, {QX_OP_PD_SET_STATE}, {}, {}, W::Byte16, E::None, "drive state 0x10"},
    {kPd, QX_PD_SEND_0404, D::None, 0, {QX_OP_PD_SEND_0404}, {}, {}, W::Nothing, E::None,
     "0x0404 record from the packet"},
    {kPd, QX_PD_SEND_0404_DATA, D::In, 33, {QX_OP_PD_SEND_0404}, {}, {}, W::Nothing, E::None,
     "0x0404 record with a length and data"},
    {kPd, QX_PD_SEND_0404_RAW, D::In, kPd0404RecordSize, {QX_OP_PD_SEND_0404}, {}, {}, W::Nothing, E::None,
     "0x0404 record as given"},
    {kLd, QX_LD_GET_INFO, D::Out, QX_LD_INFO_SIZE, {QX_OP_LD_INFO}, {}, {}, W::Nothing, E::None, "volume information"},
    {kSys, QX_SYS_REGISTER_AEN, D::AenRegister, QX_REG_AEN_OUTPUT_SIZE,
     {QX_OP_EVT_SEQ_INFO, QX_OP_EVT_GET, kOpDriverAenMask}, {}, {},
     W::Nothing, E::Events, "event registration: sequence information, then deliveries of event-log entries"},
    {kSys, QX_SYS_UNREGISTER_AEN, D::None, 0, {}, {}, {}, W::Nothing, E::Events, "event unregistration"},
    {kCtrl, QX_CTRL_GET_ALL_LD_ALLOWED_OPS, D::Out, QX_ALL_LD_ALLOWED_OPS_SIZE,
     {QX_OP_ALL_LD_ALLOWED_OPS, QX_OP_LD_LIST, QX_OP_CONFIG_GET}, {}, {},
     W::Nothing, E::None, "allowed operations of all volumes: firmware's or from the configuration", true, true},
    {kPd, QX_PD_GET_SPARE, D::Out, QX_SPARE_RECORD_SIZE, {QX_OP_CONFIG_GET}, {}, {}, W::Nothing, E::None,
     "a drive's hot-spare record from the configuration"},
    {kPd, QX_PD_GET_LDS, D::Out, QX_LD_OF_PD_LIST_SIZE, {QX_OP_CONFIG_GET}, {}, {}, W::Nothing, E::None,
     "volumes of a drive"},
    {kPd, QX_PD_GET_ALLOWED_OPS, D::Out, QX_ALLOWED_OPS_SIZE, {QX_OP_PD_ALLOWED_OPS, QX_OP_PD_INFO, QX_OP_CONFIG_GET},
     {}, {}, W::Nothing, E::None, "allowed operations of a drive", true, true},
    {kLd, QX_LD_GET_PDS, D::Out, QX_PD_OF_LD_LIST_SIZE, {QX_OP_CONFIG_GET, QX_OP_PD_LIST}, {}, {}, W::Nothing, E::None,
     "drives of a volume"},
    {kLd, QX_LD_GET_ALLOWED_OPS, D::Out, QX_ALLOWED_OPS_SIZE, {QX_OP_LD_ALLOWED_OPS, QX_OP_LD_INFO, QX_OP_CONFIG_GET},
     {}, {}, W::Nothing, E::None, "allowed operations of a volume", true, true},
    {kCfg, QX_CFG_IMPORT_FOREIGN, D::None, 0, {QX_OP_CONFIG_IMPORT}, {}, {}, W::Nothing, E::None,
     "foreign configuration import"},
    {kCfg, QX_CFG_GET_ARRAY_INFO, D::Out, QX_ARRAY_INFO_SIZE, {QX_OP_CONFIG_GET, QX_OP_CTRL_INFO}, {}, {}, W::Nothing,
     E::None, "array information: spans, volumes, free space", true},
    {kCfg, QX_CFG_GET_ALLOWED_OPS, D::Out, QX_ALLOWED_OPS_SIZE, {QX_OP_CONFIG_ALLOWED_OPS, QX_OP_CONFIG_GET}, {}, {},
     W::Nothing, E::None, "allowed configuration operations", true, true},
    {kEvt, QX_EVT_GET_SEQ_INFO, D::Out, QX_EVT_SEQ_INFO_SIZE, {QX_OP_EVT_SEQ_INFO}, {}, {}, W::Nothing, E::None,
     "event sequence information"},
    {kEvt, QX_EVT_GET_EVENTS, D::Out, 4 * QX_EVT_DET_SIZE, {QX_OP_EVT_GET}, {}, {}, W::Nothing, E::None,
     "event-log entries"},
    {kEvt, QX_EVT_RUN_0104_2, D::None, 0, {QX_OP_EVT_CLEAR}, {}, {}, W::Nothing, E::None, "event log cleared"},
    {kSys, QX_SYS_GET_HEALTH, D::Out, QX_SYSTEM_HEALTH_SIZE, {QX_OP_CTRL_INFO, QX_OP_CONFIG_GET, QX_OP_LD_LIST}, {},
     {}, W::Nothing, E::None, "system health of every controller", true, true},
    {kCtrl, QX_CTRL_GET_HEALTH, D::Out, QX_CTRL_HEALTH_SIZE, {QX_OP_CTRL_INFO, QX_OP_CONFIG_GET, QX_OP_LD_LIST}, {},
     {}, W::Nothing, E::None, "controller health", true, true},
    {kEncl, QX_ENCL_GET_CONFIG, D::Out, QX_ENCL_CONFIG_SIZE, {QX_OP_ENCL_LIST}, {kFrameScsiPd}, {}, W::Nothing, E::None,
     "enclosure configuration: SES page 1"},
    {kEncl, QX_ENCL_GET_STATUS, D::Out, 1024, {QX_OP_ENCL_LIST}, {kFrameScsiPd}, {}, W::Size, E::None,
     "enclosure status: SES pages 1 and 2, the size written back"},
    {kEncl, QX_ENCL_SET_ELEMENT, D::In, 64, {QX_OP_ENCL_LIST}, {kFrameScsiPd}, {}, W::Nothing, E::None,
     "enclosure element control: SES pages 1, 2 and the control page"},
    {kEncl, QX_ENCL_SHUTDOWN, D::None, 0, {QX_OP_ENCL_LIST}, {kFrameScsiPd}, {}, W::Nothing, E::None,
     "enclosure shutdown"},
    {kEncl, QX_ENCL_GET_STATUS_EX, D::Out, 2048, {QX_OP_ENCL_LIST}, {kFrameScsiPd}, {}, W::Size, E::None,
     "extended enclosure status, the size written back"},
    {kEncl, QX_ENCL_GET_ELEMENT, D::Out, 64, {QX_OP_ENCL_LIST}, {kFrameScsiPd}, {}, W::Nothing, E::None,
     "enclosure element"},
    {kSys, QX_SYS_GET_PARTITIONS, D::Out, QX_MIN_PART_SIZE + QX_PARTITION_ENTRY_SIZE * QX_PARTITION_GPT_MAX,
     {QX_OP_CONFIG_GET, QX_OP_LD_PROGRESS, QX_OP_PD_INFO}, {}, {}, W::Nothing, E::None,
     "partitions on a volume's host disk: MBR or GPT read block by block"},
    {kCtrl, QX_CTRL_GET_LD_DISTRIBUTION, D::Out, QX_OS_DRIVE_MAP_SIZE, {QX_OP_CTRL_INFO, QX_OP_LD_LIST, QX_OP_LD_INFO},
     {}, {}, W::Nothing, E::None, "volume map: host disks matched to volume identifiers and views"},
    {kCtrl, QX_CTRL_GET_PD_DISTRIBUTION, D::Out, QX_OS_DRIVE_MAP_SIZE, {QX_OP_PD_LIST, QX_OP_PD_INFO}, {kFrameScsiPd},
     {}, W::Nothing, E::None, "drive map: host disks matched to drive identifiers from INQUIRY"},
    {kCtrl, QX_CTRL_GET_EXT_PD_DISTRIBUTION, D::Out, QX_EXT_PD_MAP_SIZE, {QX_OP_PD_LIST, QX_OP_PD_INFO},
     {kFrameScsiPd}, {}, W::Nothing, E::None, "extended drive map: refused once a drive exists"},
    {kPass, QX_PT_SCSI, D::Record, QX_DCDB_REQUEST_SIZE, {}, {kFrameScsiVolume, kFrameScsiPd}, {60}, W::Nothing,
     E::None, "SCSI pass-through: data in and out, sense, SCSI status"},
    {kPass, QX_PT_SMP, D::Record, QX_SMP_REQUEST_SIZE, {}, {kFrameSmp}, {16, 20}, W::Nothing, E::None,
     "SMP pass-through: the response frame and its length"},
    {kPass, QX_PT_STP, D::Record, QX_STP_REQUEST_SIZE, {}, {kFrameStp}, {32, 36}, W::Nothing, E::None,
     "STP pass-through: FIS response and data"},
    {kPass, QX_PT_DCMD, D::Dcmd, 65536, {}, {}, {}, W::Nothing, E::None,
     "direct-command pass-through: a whole request"},
    {kPass, QX_PT_NVME, D::Record, QX_NVME_REQUEST_SIZE, {}, {kFrameNvme}, {224}, W::Nothing, E::None,
     "NVMe pass-through: completion entry, error reply and data"},
    {kPass, QX_PT_SMP_EXT, D::Record, QX_SMP_REQUEST_SIZE, {}, {kFrameSmp}, {16, 20}, W::Nothing, E::None,
     "SMP pass-through, second layout"},
    {kPass, QX_PT_ISTWI, D::Istwi, QX_ISTWI_REQUEST_SIZE, {}, {kFrameToolbox}, {}, W::Nothing, E::None,
     "two-wire transfer: received bytes and counts"},
};

// BuildRows asks this before it adds a catalogue row, so a row in kExplicit takes the place of the
// catalogue's description of the same command.
bool Listed(uint8_t type, uint8_t cmd) {
    for (const CommandRow& r : kExplicit)
        if (r.cmdType == type && r.cmd == cmd) return true;
    return false;
}

// The count is checked before the index, because route tables differ in length. A slot that holds
// the not-available handler counts as unrouted, just like an empty one.
bool Routed(uint8_t type, uint8_t cmd) {
    const RouteTable* t = RoutesFor(type);
    return t != nullptr && cmd < t->count && t->rows[cmd].handler != nullptr &&
           t->rows[cmd].handler != QX_HandlerNotAvailable;
}

// A catalogue row's data: its direction and its documented size.
CommandRow FromCatalogue(const catalogue::Row& c) {
    // The row starts as a command without data; only a size other than 0 at the end turns it into
    // In or Out.
    CommandRow r{c.cmdType, c.cmd, D::None, 0, {c.opcode}, {}, {}, W::Nothing, E::None, "catalogue row"};
    uint32_t size = 0;
    // The minimum the handler demands comes first, and the length rules below can raise it or
    // cancel it.
    switch (c.min) {
        case catalogue::MinRule::None: break;
        case catalogue::MinRule::Fixed: size = c.minSize; break;
        case catalogue::MinRule::Param1Wide: size = 128; break;
        case catalogue::MinRule::ExtNarrow: size = 208; break;
    }
    // The larger of minimum and fixed length wins: a minimum of 16 with a length of 64 gives 64,
    // and a minimum of 128 with the same length stays 128.
    if (c.len == catalogue::LenRule::Fixed && c.length > size) size = c.length;
    // Here the transfer takes its length from the packet, so without a minimum there is no size to
    // go by; 512 gives the command a buffer to work on.
    if (c.len == catalogue::LenRule::DataSize && size == 0) size = 512;
    // This has to follow the minimum rules, since it overrides them: a row with a minimum of 128
    // and the Zero rule ends as size 0 and is offered without data.
    if (c.len == catalogue::LenRule::Zero) size = 0;
    // The to-controller bit decides, so a row that has it along with other direction bits is
    // treated as input and gets chosen bytes.
    if (size != 0) r.data = (c.direction & QX_DCMD_DIR_TO_CTRL) != 0 ? D::In : D::Out;
    r.size = size;
    return r;
}

// Hand-written rows come first, then catalogue rows by type and command number. A command needs a
// route and a catalogue entry to be added here; one that has only a route is left out and can be
// reached only through MakeRawCall.
std::vector<CommandRow> BuildRows() {
    std::vector<CommandRow> rows(std::begin(kExplicit), std::end(kExplicit));
    for (uint8_t type = QX_CTRL_CMD_TYPE; type < QX_RESERVED_CMD_TYPE; ++type) {
        // Command numbers from 64 up are not looked at, so a catalogue row there would need this
        // bound raised or a row of its own in kExplicit.
        for (uint8_t cmd = 0; cmd < 64; ++cmd) {
            if (Listed(type, cmd) || !Routed(type, cmd)) continue;
            if (const catalogue::Row* c = catalogue::FindRow(type, cmd)) rows.push_back(FromCatalogue(*c));
        }
    }
    return rows;
}

// Built once, on first use, and not changed afterwards. Calls keep pointers to these rows and
// Commands returns a span over them, so adding a row later could move the storage and leave both
// dangling.
const std::vector<CommandRow>& Rows() {
    static const std::vector<CommandRow> rows = BuildRows();
    return rows;
}

// Opcodes a chosen request picks from most of the time: what the simulated
// firmware serves and the driver-level requests.
const std::vector<uint32_t>& KnownOpcodes() {
    // The registry is read once, at the first request; opcodes registered after that are not in
    // this list and turn up only as arbitrary values.
    static const std::vector<uint32_t> ops = [] {
        std::vector<uint32_t> v = sim::Registry::Global().DcmdOpcodes();
        for (uint32_t op : {kOpDriverPciLocation, kOpDriverPciInfo, kOpDriverInfo, kOpDriverAenMask}) v.push_back(op);
        return v;
    }();
    return ops;
}

// The block is exactly n bytes, without slack, so a sanitizer build can catch an access one byte
// past the end. Its contents are uninitialised, so each caller has to fill it before use. A length
// of 0 still gives a non-null pointer.
std::unique_ptr<uint8_t[]> Buffer(uint32_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n]); }

// Builds a direct-command request in two buffers: the request record that the packet points to,
// and the transfer data that the record points to. The packet's dataSize is left to MakeCall.
void ChooseRequest(Call& c, Input& in, uint32_t maxLen) {
    QX_DCMD_REQUEST r;
    std::memset(&r, 0, sizeof r);
    const auto& ops = KnownOpcodes();
    // The empty test also keeps below() from being called with 0. An arbitrary opcode exercises
    // the answer to commands the simulated firmware does not know.
    r.opcode = in.flag() || ops.empty() ? in.u32() : ops[in.below(static_cast<uint32_t>(ops.size()))];
    switch (in.u8() % 4) {
        case 0: r.controlCode = 0; break;
        case 1: r.controlCode = kCtlDriverInfo; break;
        case 2: r.controlCode = kCtlDriverCtrl; break;
        default: r.controlCode = in.u32(); break;
    }
    r.dataDirection = static_cast<uint8_t>(in.u8() % 4);
    in.fill(r.mbox, sizeof r.mbox);
    // The bound is inclusive: with the row's 65536 the transfer length runs from 0 to 65536.
    r.dataTransferLength = in.below(maxLen + 1);
    // In one case of eight the record announces its length but carries a null pointer. The buffer
    // is allocated all the same, so the remaining draws do not depend on this choice.
    const bool nullData = (in.u8() % 8) == 0;
    c.innerLen = r.dataTransferLength;
    c.inner = Buffer(c.innerLen);
    std::memset(c.inner.get(), kFill, c.innerLen);
    // Only data meant for the controller is taken from the input; a buffer for a read keeps the
    // fill byte until the library writes to it.
    if ((r.dataDirection & QX_DCMD_DIR_TO_CTRL) != 0) in.fill(c.inner.get(), c.innerLen);
    r.pData = nullData ? nullptr : c.inner.get();
    c.dataLen = sizeof r;
    c.data = Buffer(c.dataLen);
    // The record is copied once all its fields are set, pData included; a later change to r would
    // not reach the packet.
    std::memcpy(c.data.get(), &r, sizeof r);
    c.packet.pData = c.data.get();
}

// Writes byte by byte, lowest first, so neither alignment of the offset nor the host's byte order
// matters: 0x0102 becomes 02 01 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A pass-through record: header bytes chosen, the announced area lengths
// mostly small and the buffer as large as header and areas together. The
// packet's dataSize is the whole record, the header alone (which the
// commands accept, trusting the record), or now and then something else,
// with the buffer then exactly that large.
void ChooseRecord(Call& c, const CommandRow& row, Input& in) {
    std::vector<uint8_t> header(row.size, 0);
    in.fill(header.data(), header.size());
    // The sum is 64 bits wide because an announced length can be any 32-bit value; two large ones
    // would wrap a 32-bit sum and make a huge record look small.
    uint64_t whole = row.size;
    for (uint8_t at : row.lengths) {
        // A row that names fewer length fields than the array holds leaves zeros behind, so offset
        // 0 means unused. The second test keeps the four bytes inside the header.
        if (at == 0 || at + 4u > row.size) continue;
        const uint32_t len = (in.u8() % 8) == 0 ? in.u32() : in.below(kMaxArea + 1);
        PutLe32(header.data() + at, len);
        whole += len;
    }
    // With a header of 64 bytes and areas of 10 and 20, whole is 94: one draw in eight gives 64,
    // one gives something from 0 to 94, and the other six leave 94.
    uint64_t size = whole;
    switch (in.u8() % 8) {
        case 0: size = row.size; break;
        case 1: size = in.below(static_cast<uint32_t>(whole < kMaxRawSize ? whole : kMaxRawSize) + 1); break;
        default: break;
    }
    // Lengths beyond what a buffer here may hold are offered with the header
    // alone as dataSize would promise them: such a record cannot be given.
    if (whole > kMaxRawSize) size = size > kMaxRawSize ? row.size : size;
    // With dataSize equal to the header alone, the buffer must still hold the areas, because the
    // command goes by the lengths in the record. In the example above dataSize is 64 and the
    // buffer 94 bytes.
    const uint64_t alloc = size == row.size ? (whole <= kMaxRawSize ? whole : row.size) : size;
    // No buffer backs these lengths, so they are set to 0. Otherwise a command that accepts the
    // bare header would follow them past the end of the allocation, and the harness would be to
    // blame for it.
    if (size == row.size && whole > kMaxRawSize) {
        for (uint8_t at : row.lengths)
            if (at != 0 && at + 4u <= row.size) PutLe32(header.data() + at, 0);
    }
    c.dataLen = static_cast<uint32_t>(alloc);
    c.data = Buffer(c.dataLen);
    std::memset(c.data.get(), kFill, c.dataLen);
    // The chosen size may be smaller than the header, in which case the header is cut off: a
    // buffer of 10 bytes gets its first 10.
    std::memcpy(c.data.get(), header.data(), std::min<size_t>(header.size(), c.dataLen));
    // At most 256 bytes behind the header come from the input, so a large area does not use it up;
    // the rest keeps the fill byte.
    if (c.dataLen > row.size) in.fill(c.data.get() + row.size, std::min<size_t>(c.dataLen - row.size, 256));
    c.packet.pData = c.data.get();
    // This is the size the packet claims, which is less than dataLen when only the header is
    // announced.
    c.packet.dataSize = static_cast<uint32_t>(size);
}

// A two-wire request: its lengths chosen, its pointers its own buffers of
// exactly those lengths (or null now and then).
void ChooseIstwi(Call& c, Input& in) {
    QX_ISTWI_REQUEST r;
    std::memset(&r, 0, sizeof r);
    // The fill stops before the first buffer pointer, so no pointer is ever made from input bytes.
    // Lengths and pointers are set after it, which keeps each length in step with the buffer
    // allocated for it.
    in.fill(&r, offsetof(QX_ISTWI_REQUEST, RxDataBuffer));
    r.RxDataLength = static_cast<uint16_t>(in.below(kMaxArea + 1));
    r.TxDataLength = static_cast<uint16_t>(in.below(kMaxArea + 1));
    c.innerLen = r.RxDataLength;
    c.inner = Buffer(c.innerLen);
    std::memset(c.inner.get(), kFill, c.innerLen);
    c.inner2Len = r.TxDataLength;
    c.inner2 = Buffer(c.inner2Len);
    in.fill(c.inner2.get(), c.inner2Len);
    // Each pointer is null in one case of eight, independently of the other, while its length
    // stays as announced.
    r.RxDataBuffer = (in.u8() % 8) == 0 ? nullptr : c.inner.get();
    r.TxDataBuffer = (in.u8() % 8) == 0 ? nullptr : c.inner2.get();
    c.dataLen = sizeof r;
    c.data = Buffer(c.dataLen);
    std::memcpy(c.data.get(), &r, sizeof r);
    c.packet.pData = c.data.get();
    c.packet.dataSize = c.dataLen;
}

// Counts over the whole process and is not reset here, so a caller interested in one run has to
// compare two readings. Relaxed order is enough, as the number guards no other data.
std::atomic<uint64_t> g_callbackEvents{0};

// Looks at nothing in the event, so a delivery is counted whatever it carries.
uint32_t CountEvent(QX_AEN_EVENT*) {
    g_callbackEvents.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// An event registration: the input record the packet's parameter addresses,
// its controllers mostly ones that exist, and the harness's callback.
void ChooseRegistration(Call& c, const CommandRow& row, Input& in) {
    QX_REG_AEN_INPUT r;
    std::memset(&r, 0, sizeof r);
    // Normally 0 to 4, but any 32-bit value in one case of eight, so the count can go far beyond
    // the entries the array has. It is not tied to how many entries the loop below fills.
    r.count = (in.u8() % 8) == 0 ? in.u32() : in.u8() % 5;
    for (auto& e : r.regAenInfo) {
        e.ctrlId = in.flag() ? in.u32() : in.u8() % 4;
        // The modulo gives 0 to 6, so the event class runs from -2 to 4, here with all locales.
        e.classLocale = in.flag() ? in.u32() : QX_CLASS_LOCALE(in.u8() % 7 - 2, QX_LOCALE_ALL);
        e.evtSeqNum = in.u32();
        // Once the input runs out, the remaining entries stay zero from the memset above.
        if (in.empty()) break;
    }
    // The library calls through this pointer, so it must be a real function and is not left to the
    // input.
    r.pfnAenCallback = CountEvent;
    c.innerLen = sizeof r;
    c.inner = Buffer(c.innerLen);
    std::memcpy(c.inner.get(), &r, sizeof r);
    // Replaces the parameter bytes ChooseArea wrote, so it must run after it. One registration in
    // sixteen gets a null record.
    c.packet.cmdParam.ptr = (in.u8() % 16) == 0 ? nullptr : c.inner.get();
    c.dataLen = row.size;
    c.data = Buffer(c.dataLen);
    std::memset(c.data.get(), kFill, c.dataLen);
    c.packet.pData = c.data.get();
    c.packet.dataSize = c.dataLen;
}

// Overwrites the packet by offset, not by field, so any field in this range that needs a definite
// value has to be set afterwards.
void ChooseArea(QX_CMD_PACKET& p, Input& in) {
    // Bytes 8..27: references and parameters, every one chosen.
    in.fill(reinterpret_cast<uint8_t*>(&p) + 8, 20);
}

}  // namespace

// The span looks into the static list and stays valid while the program runs.
std::span<const CommandRow> Commands() { return Rows(); }

uint64_t CallbackEvents() { return g_callbackEvents.load(std::memory_order_relaxed); }

// Returns null for a command that has neither a hand-written nor a catalogue row; callers have to
// expect that. The pointer may be kept, as the list does not change.
const CommandRow* FindCommand(uint8_t cmdType, uint8_t cmd) {
    for (const CommandRow& r : Rows())
        if (r.cmdType == cmdType && r.cmd == cmd) return &r;
    return nullptr;
}

// Builds a packet whose data fits what the row describes. The Call stores the address of the row,
// so pass one from Commands or FindCommand and not a temporary copy.
std::unique_ptr<Call> MakeCall(const CommandRow& row, uint32_t ctrlId, Input& in, const std::string& logDir) {
    auto c = std::make_unique<Call>();
    c->row = &row;
    QX_CMD_PACKET& p = c->packet;
    std::memset(&p, 0, sizeof p);
    p.cmdType = row.cmdType;
    p.cmd = row.cmd;
    p.ctrlId = ctrlId;
    p.extSupport = static_cast<uint8_t>(in.u8() & 1);
    ChooseArea(p, in);
    switch (row.data) {
        // The packet was zeroed, so it goes out with a null pointer and a size of 0.
        case D::None: break;
        case D::Out:
        case D::In:
        case D::LibParams:
            c->dataLen = row.size;
            c->data = Buffer(c->dataLen);
            // An output buffer starts with the fill byte. Input starts as zeros, and the next line
            // puts chosen bytes over at most the first 64, so a 32768-byte flash image is zeros
            // after that point.
            std::memset(c->data.get(), row.data == D::Out ? kFill : 0, c->dataLen);
            if (row.data != D::Out) in.fill(c->data.get(), c->dataLen < 64 ? c->dataLen : 64);
            // Three times in four the parameters are made plausible: a debug level of 0 to 2, one
            // flag bit and the harness's log directory. Otherwise the chosen bytes stand as they
            // are.
            if (row.data == D::LibParams && (in.u8() % 4) != 0) {
                auto* b = reinterpret_cast<QX_LIB_PARAMS*>(c->data.get());
                b->debugLevel = static_cast<uint8_t>(b->debugLevel % 3);
                b->flags &= 1;
                std::memset(b->logDir, 0, sizeof b->logDir);
                // A path is copied only if it is shorter than the field, so the zero after it
                // survives from the memset. A path that is too long leaves the field empty instead
                // of being cut to some other directory.
                std::memcpy(b->logDir, logDir.data(), logDir.size() < sizeof b->logDir ? logDir.size() : 0);
            }
            p.pData = c->data.get();
            p.dataSize = c->dataLen;
            break;
        case D::Dcmd:
            // For this kind row.size limits the transfer inside the request; the packet's own
            // buffer is just the request record.
            ChooseRequest(*c, in, row.size);
            p.dataSize = c->dataLen;
            break;
        case D::Record: ChooseRecord(*c, row, in); break;
        case D::Istwi: ChooseIstwi(*c, in); break;
        case D::AenRegister: ChooseRegistration(*c, row, in); break;
    }
    return c;
}

// Builds a packet with little regard to what the command expects, to exercise the checks on type,
// command, size and null data. Types run from 0 to 10; commands stay below 32 unless the flag asks
// for any byte.
std::unique_ptr<Call> MakeRawCall(Input& in, uint32_t ctrlIdBound, const std::string& logDir) {
    const uint8_t type = static_cast<uint8_t>(in.u8() % 11);
    const uint8_t cmd = static_cast<uint8_t>(in.flag() ? in.u8() : in.u8() % 32);
    // Most packets name a controller that exists.
    const uint32_t ctrlId = in.flag() ? in.u32() : in.below(ctrlIdBound != 0 ? ctrlIdBound : 1);
    // Commands that trust a record (pass-through) or read an address from
    // the packet (event registration) are given well-formed ones: a chosen
    // address would be the caller's fault, not the library's.
    if ((type == QX_PASSTHRU_CMD_TYPE || (type == QX_SYSTEM_CMD_TYPE && cmd == QX_SYS_REGISTER_AEN)) &&
        FindCommand(type, cmd) != nullptr) {
        // The command keeps its well-formed data, but the row is cleared afterwards, so the Call
        // does not point to a description as one from MakeCall does.
        auto c = MakeCall(*FindCommand(type, cmd), ctrlId, in, logDir);
        c->row = nullptr;
        return c;
    }
    auto c = std::make_unique<Call>();
    QX_CMD_PACKET& p = c->packet;
    std::memset(&p, 0, sizeof p);
    p.cmdType = type;
    p.cmd = cmd;
    p.ctrlId = ctrlId;
    // Any byte is allowed here, where MakeCall keeps to 0 or 1.
    p.extSupport = in.u8();
    p.reserved = in.u8();
    ChooseArea(p, in);
    const uint8_t sizeKind = in.u8();
    uint32_t size = 0;
    // Mostly sizes around what commands take; now and then a large one.
    switch (sizeKind % 16) {
        case 0: case 1: case 2: case 3: case 4: size = in.u8(); break;
        case 5: case 6: case 7: size = in.u16() % 8192; break;
        case 15: size = in.below(kMaxRawSize + 1); break;
        default: {
            const CommandRow* r = FindCommand(type, cmd);
            // Lands one below, on or one above the size the row gives: 28 becomes 27, 28 or 29.
            // For a row of size 0 the lowest draw wraps to 0xFFFFFFFF, which the limit below
            // brings down to kMaxRawSize.
            size = r != nullptr ? r->size + (in.u8() % 3) - 1 : in.u16() % 8192;
            break;
        }
    }
    if (size > kMaxRawSize) size = kMaxRawSize;
    p.dataSize = size;
    // One packet in eight keeps its dataSize but has a null pointer, which is how the null check
    // is reached with a size that may be right.
    if ((in.u8() % 8) != 0) {
        c->dataLen = size;
        c->data = Buffer(size);
        std::memset(c->data.get(), kFill, size);
        in.fill(c->data.get(), size < 256 ? size : 256);
        p.pData = c->data.get();
    }
    // The length test comes before the cast, since a raw size may be too short for the structure.
    // Only the log directory is replaced here; debug level and flags stay as chosen.
    if (type == QX_SYSTEM_CMD_TYPE && cmd == QX_SYS_SET_LIB_PARAMS && c->dataLen >= QX_LIB_PARAMS_SIZE &&
        (in.u8() % 4) != 0) {
        auto* b = reinterpret_cast<QX_LIB_PARAMS*>(c->data.get());
        std::memset(b->logDir, 0, sizeof b->logDir);
        std::memcpy(b->logDir, logDir.data(), logDir.size() < sizeof b->logDir ? logDir.size() : 0);
    }
    return c;
}

// Values up to 0xFF pass without being listed; anything above must be named in the switch. A
// status newly added to the library therefore has to be added here too, or it counts as
// undocumented.
bool IsDocumentedStatus(uint32_t s) {
    if (s <= 0xFF) return true;
    switch (s) {
        case QX_ERR_NOT_INITIALIZED: case QX_ERR_WMI_CONNECT_FAILED: case QX_ERR_EVENT_REGISTRATION_FAILED:
        case QX_ERR_REGISTRATION_NOT_FOUND: case QX_ERR_COM_INIT_FAILED: case QX_ERR_CMD_TIMEDOUT:
        case QX_ERR_INVALID_CTRL: case QX_ERR_NULL_DATA_PTR: case QX_ERR_INCORRECT_DATA_SIZE:
        case QX_ERR_INVALID_CMD: case QX_ERR_FW_IMAGE_TOO_SMALL: case QX_ERR_MEMORY_ALLOC_FAILED:
        case QX_ERR_OS_IOCTL_FAILED: case QX_ERR_MUTEX_INIT_FAILED: case QX_ERR_INVALID_PARAM:
        case QX_ERR_LIB_NOT_READY: case QX_ERR_TOO_MANY_EVENTS: case QX_ERR_OS_DRIVE_COUNT_MISMATCH:
        case QX_ERR_THREAD_CREATE_FAILED: case QX_ERR_DEVICE_READ_FAILED: case QX_ERR_MUTEX_DESTROY_FAILED:
        case QX_ERR_MUTEX_RELEASE_FAILED: case QX_ERR_MUTEX_ACQUIRE_FAILED: case QX_ERR_WMI_CONTEXT_FAILED:
        case QX_ERR_ACCESS_DENIED: case QX_ERR_LIB_SUSPENDED: case QX_ERR_LD_IS_SSCD:
        case QX_ERR_INVALID_FW_DATA: case QX_ERR_DRIVER_BUSY:
            return true;
        default:
            return false;
    }
}

// These six are a subset of the statuses accepted above. Other errors, such as
// QX_ERR_INVALID_PARAM or QX_ERR_NOT_INITIALIZED, do not count as refusals.
bool IsRefusal(uint32_t s) {
    switch (s) {
        case QX_ERR_INVALID_CTRL: case QX_ERR_NULL_DATA_PTR: case QX_ERR_INCORRECT_DATA_SIZE:
        case QX_ERR_INVALID_CMD: case QX_ERR_LIB_NOT_READY: case QX_ERR_LIB_SUSPENDED:
            return true;
        default:
            return false;
    }
}

}  // namespace qx::fuzz
