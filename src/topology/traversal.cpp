// The depth-first walk behind the controller's phys: SAS expanders phy by
// phy with SMP DISCOVER (REPORT GENERAL for their phy counts), managed PCIe
// switches slot by slot from the extended enclosure list.
#include "topology/traversal.h"

#include <cstddef>
#include <cstring>
#include <optional>

#include "commands/catalogue.h"
#include "commands/passthrough.h"
#include "common/buffer.h"
#include "diag/debug.h"
#include "enclosure/ses_pages.h"
#include "quorix/quorix_records.h"
#include "registry/system.h"

namespace qx {

namespace {

// SMP requests in the second record layout.
constexpr uint32_t kSmpResponseLen = 1032;
// The record holds the request structure, then the response area, then the request frame: 24 +
// 1032 = 1056. The frame comes last, so its length alone changes the size of the record.
constexpr uint32_t kSmpRequestAt = QX_SMP_REQUEST_SIZE + kSmpResponseLen;  // 1056
constexpr uint32_t kReportGeneralLen = 4;
// Long enough for byte 9 of the frame, which carries the number of the phy asked about.
constexpr uint32_t kDiscoverLen = 12;
constexpr uint8_t kSmpRequestFrame = 0x40;
constexpr uint8_t kSmpResponseFrame = 0x41;
constexpr uint8_t kFnReportGeneral = 0x00;
constexpr uint8_t kFnDiscover = 0x10;
constexpr uint8_t kResultAccepted = 0x00;
constexpr uint8_t kResultPhyDoesNotExist = 0x10;
constexpr uint8_t kResultPhyVacant = 0x16;
// Response bytes read (SMP response frame offsets).
constexpr uint32_t kRgNumPhys = 9;
constexpr uint32_t kDiscDeviceType = 12;
constexpr uint32_t kDiscInitiators = 14;
constexpr uint32_t kDiscTargets = 15;
constexpr uint32_t kDiscAddress = 24;
constexpr uint32_t kDiscPhy = 32;

// This describes what the expander replied and means something just when the pass-through returned
// 0. NothingThere can come from DISCOVER alone; the other function has no phy to be vacant.
enum class Answer : uint8_t { Accepted, NothingThere, Refused };

// One SMP request through the pass-through entry; its own record, freed here.
class SmpRequest {
public:
    explicit SmpRequest(uint32_t requestLen) : len_(kSmpRequestAt + requestLen), rec_(len_) {}
    bool ok() const { return static_cast<bool>(rec_); }

    // The pass-through's status; *answer says what the response holds when it is 0.
    uint32_t Send(uint32_t ctrlId, uint64_t sasAddress, uint8_t port, uint8_t function, uint8_t phy,
                  Answer* answer, const char* fn) {
        uint8_t* r = rec_.bytes();
        // One object serves all the phys of an expander, so the previous response and its length
        // must be wiped before the next request.
        std::memset(r, 0, len_);
        PutU64(r + offsetof(QX_SMP_REQUEST_EXT, sasAddress), sasAddress);
        r[offsetof(QX_SMP_REQUEST_EXT, dataDirection)] = QX_PT_DIR_TO_DEVICE | QX_PT_DIR_FROM_DEVICE;
        // The port goes into the structure's phyIdentifier field. The phy to be described is a
        // different number and travels inside the DISCOVER frame.
        r[offsetof(QX_SMP_REQUEST_EXT, phyIdentifier)] = port;
        PutU32(r + offsetof(QX_SMP_REQUEST_EXT, responseLen), kSmpResponseLen);
        // Gives back the frame length passed to the constructor: for DISCOVER the record has 1056
        // + 12 = 1068 bytes, and 1068 - 1056 = 12.
        PutU32(r + offsetof(QX_SMP_REQUEST_EXT, requestLen), len_ - kSmpRequestAt);
        r[kSmpRequestAt] = kSmpRequestFrame;
        r[kSmpRequestAt + 1] = function;
        if (function == kFnDiscover) r[kSmpRequestAt + 9] = phy;
        QX_CMD_PACKET p;
        std::memset(&p, 0, sizeof p);
        p.cmdType = QX_PASSTHRU_CMD_TYPE;
        p.cmd = QX_PT_SMP_EXT;
        p.ctrlId = ctrlId;
        p.dataSize = len_;  // the whole record: the entry then checks every area against it
        p.pData = r;
        const uint32_t rv = QX_SMPPassthru(&p, 1);
        if (rv != 0) {
            if (rv == QX_ERR_INVALID_CTRL) DebugLog(ERR, "%s:Invalid controller", fn);
            else DebugLog(ERR, "%s ProcessLibCommand failed; rval = 0x%x", fn, rv);
            // A transport failure leaves *answer as the caller set it, so the return value has to
            // be tested first.
            return rv;
        }
        *answer = Judge(function, fn, sasAddress, phy);
        return 0;
    }

    // The response as received, never more than its area.
    ByteView Response() const {
        const ByteView rec = rec_.View();
        // The length field is read back after the call, as it may then tell how much was received.
        // It is capped so that the view cannot reach into the request frame behind the response
        // area.
        uint32_t n = rec.u32(offsetof(QX_SMP_REQUEST_EXT, responseLen));
        if (n > kSmpResponseLen) n = kSmpResponseLen;
        return rec.sub(QX_SMP_REQUEST_SIZE, n);
    }

private:
    // "Phy vacant" and "phy does not exist" mean nothing is attached; any
    // other result, a frame that is not this function's response, one too
    // short for the fields read, or an SMP status that differs from the
    // response's own result is a refusal.
    Answer Judge(uint8_t function, const char* fn, uint64_t sasAddress, uint8_t phy) const {
        const ByteView resp = Response();
        const uint8_t smpStatus = rec_.View().u8(offsetof(QX_SMP_REQUEST_EXT, smpStatus));
        // The highest byte read later decides the length: byte 32 for DISCOVER, so 33 bytes, and
        // byte 9 for REPORT GENERAL, so 10 bytes.
        const uint32_t needed = function == kFnDiscover ? kDiscPhy + 1 : kRgNumPhys + 1;
        const uint8_t result = resp.u8(2);
        Answer a = Answer::Refused;
        if (resp.size() < 4 || resp.u8(0) != kSmpResponseFrame || resp.u8(1) != function) {
            DebugLog(ERR, "%s: SAS addr 0x%llX phy %u: not an SMP response to function 0x%x (%u bytes)", fn,
                     static_cast<unsigned long long>(sasAddress), phy, function, static_cast<unsigned>(resp.size()));
            return a;
        }
        // A status equal to the frame's result is no contradiction and is judged by the result
        // below. Status 0x16 with result 0x16 on a DISCOVER ends as NothingThere, but status 0x16
        // with result 0x00 is a refusal.
        if (smpStatus != 0 && smpStatus != result) {
            DebugLog(ERR, "%s: SAS addr 0x%llX phy %u: SMP status 0x%x", fn,
                     static_cast<unsigned long long>(sasAddress), phy, smpStatus);
            return a;
        }
        // Tested before the length, because a reply about a vacant or missing phy need not carry
        // the fields of a full response.
        if (function == kFnDiscover && (result == kResultPhyVacant || result == kResultPhyDoesNotExist))
            return Answer::NothingThere;
        if (result != kResultAccepted) {
            DebugLog(ERR, "%s: SAS addr 0x%llX phy %u: SMP function 0x%x failed, result 0x%x", fn,
                     static_cast<unsigned long long>(sasAddress), phy, function, result);
            return a;
        }
        if (resp.size() < needed) {
            DebugLog(ERR, "%s: SAS addr 0x%llX phy %u: SMP response of %u bytes, %u needed", fn,
                     static_cast<unsigned long long>(sasAddress), phy, static_cast<unsigned>(resp.size()), needed);
            return a;
        }
        return Answer::Accepted;
    }

    // Must stay declared before rec_: members are initialised in the order of declaration, and the
    // buffer is sized from this value.
    uint32_t len_;
    Buffer rec_;
};

// Reads a SAS address from a response. Wire bytes 50 00 00 00 00 00 00 01 are reversed to 01 00 00
// 00 00 00 00 50, and reading those least significant byte first gives 0x5000000000000001.
uint64_t BigEndian64(const ByteView& v, size_t off) {
    uint8_t raw[8];
    uint64_t out = 0;
    (void)v.copy(off, raw, sizeof raw);
    QX_SwapBytes(raw, &out, sizeof raw);  // most significant byte first on the wire
    uint8_t le[8];
    std::memcpy(le, &out, sizeof le);
    return ByteView(le, sizeof le).u64(0);
}

// The extended enclosure list, read twice: its first bytes tell the size of
// the whole.
class EnclListExt {
public:
    // The caller supplies allocMsg as a format with one %s for fn, which keeps each caller's own
    // wording in the log. On failure the view is not set.
    uint32_t Read(uint32_t ctrlId, const char* fn, const char* allocMsg) {
        if (!first_) {
            DebugLog(ERR, allocMsg, fn);
            return QX_ERR_MEMORY_ALLOC_FAILED;
        }
        QX_CMD_PACKET p;
        std::memset(&p, 0, sizeof p);
        p.cmdType = QX_CTRL_CMD_TYPE;
        p.cmd = QX_CTRL_GET_ENCL_LIST;
        p.cmdParam.u8[0] = 1;
        p.ctrlId = ctrlId;
        p.dataSize = kEnclExtFirstRead;
        uint32_t rv = GetEnclListExtFunc(&p, first_.get());
        if (rv != 0) return rv;
        const uint32_t total = first_.View().u32(QX_ENCL_LIST_EXT_OFF_TOTAL_SIZE);
        // The view is trimmed to the reported size, so that the unused rest of the first buffer is
        // not taken for entries.
        if (total <= kEnclExtFirstRead) {  // all of it came with the first read
            view_ = first_.View().sub(0, total);
            return 0;
        }
        whole_.emplace(total);
        if (!*whole_) {
            DebugLog(ERR, allocMsg, fn);
            return QX_ERR_MEMORY_ALLOC_FAILED;
        }
        // The second call fetches the list again from its start, not just the missing part, so the
        // first buffer is no longer used for the view.
        p.dataSize = total;
        rv = GetEnclListExtFunc(&p, whole_->get());
        if (rv == 0) view_ = whole_->View();
        return rv;
    }
    ByteView View() const { return view_; }

private:
    // The view points into one of these buffers. Entries handed out by the walk are therefore
    // valid just as long as this object exists.
    Buffer first_{kEnclExtFirstRead};
    std::optional<Buffer> whole_;
    ByteView view_;
};

// Calls f(entry view) for each entry that lies whole inside the list, in
// order, up to the entry count; the walk stops at the first malformed entry.
template <class F>
void WalkEnclListExt(const ByteView& list, const char* fn, F f) {
    const uint32_t count = list.u32(QX_ENCL_LIST_EXT_OFF_COUNT);
    size_t off = QX_ENCL_LIST_EXT_OFF_ENTRIES;
    for (uint32_t k = 0; k < count; ++k) {
        // The fixed part has to lie inside the list before the size field in it can be read.
        if (!list.has(off, QX_ENCLX_E_MIN_SIZE)) {
            DebugLog(ERR, "%s: encl entry %u overruns buffer; aborting", fn, k);
            return;
        }
        const uint32_t size = list.u32(off + QX_ENCLX_E_OFF_SIZE);
        // A size below the minimum, such as 0, would leave the next entry overlapping this one, so
        // the walk ends instead of guessing where the next begins.
        if (size < QX_ENCLX_E_MIN_SIZE) {
            DebugLog(ERR, "%s: sizeOfThisEnclInfo %u < struct size %u at entry %u; aborting", fn, size,
                     QX_ENCLX_E_MIN_SIZE, k);
            return;
        }
        if (!list.has(off, size)) {
            DebugLog(ERR, "%s: advance past buffer end at entry %u; aborting", fn, k);
            return;
        }
        // The callback gets a view of its own entry alone. Returning from it moves on to the next
        // entry; it has no way to end the walk, so callers keep a flag when they have seen enough.
        f(list.sub(off, size));
        off += size;
    }
}

// The SAS address a device handle's drive information carries.
uint32_t HandleAddress(uint32_t ctrlId, uint16_t handle, uint64_t* address) {
    // Returns before *address is written when the buffer cannot be allocated, which is why the
    // callers set their variable to 0 first.
    Buffer info(QX_PD_INFO_SIZE);
    if (!info) return QX_ERR_MEMORY_ALLOC_FAILED;
    const uint32_t rv = QX_GetPDInfoFunc(ctrlId, handle, info.get());
    *address = rv == 0 ? info.View().u64(QX_PD_INFO_OFF_SAS_ADDR0) : 0;
    return rv;
}

// A SAS expander cabled to phy `phy` of the element `elem`: the child's
// element, recorded with its link back. 0 when it is not recorded.
uint32_t AttachChild(CTopologyDiscovery* t, uint32_t elem, uint32_t phy, uint8_t port, const ByteView& resp,
                     uint8_t type, bool* answered) {
    static const char* const fn = "CTopologyDiscovery_VisitExpander";
    const uint64_t address = BigEndian64(resp, kDiscAddress);
    bool added = false;
    const int index = CTopologyDiscovery_findExpander(t, address, port, &added);
    // The list is full. *answered stays true, so the phy keeps its expander type but has no link.
    if (index < 0) return 0;
    // For an expander that is already listed, this is the element made earlier, for instance by
    // another phy of the same wide link or by a path that loops back.
    uint32_t child = t->m_expList[index].m_elemOffset;
    if (added) {
        uint8_t numPhy = 0;
        const uint32_t rv = CTopologyDiscovery_GetExpanderNumPhy(t, address, port, &numPhy);
        if (rv != 0) {
            // The phy becomes "nothing attached", but the failure is kept for the command's
            // status. Removing the entry lets another phy that leads to the same expander ask
            // again.
            CTopologyDiscovery_Fail(t, rv);
            CTopologyDiscovery_DropLastExpander(t);
            *answered = false;
            return 0;
        }
        child = CTopologyDiscovery_CreateElement(
            t, index, type, numPhy, CTopologyDiscovery_CopySmpDevInfo(resp.u8(kDiscInitiators), resp.u8(kDiscTargets)));
        // CTopologyDiscovery_CreateElement has already noted the failure and removed the list
        // entry, so nothing is left to undo.
        if (child == 0) return 0;
    }
    // Records the link from the child's side: its phy names this element, its type and the phy it
    // came from. The child's phy is not marked visited, so its own walk may still query it and
    // write the link again.
    const uint8_t myType = CTopologyDiscovery_Head(t)[elem + offsetof(QX_TOPO_EXPANDER, type)];
    (void)CTopologyDiscovery_SetElemPhy(t, child, resp.u8(kDiscPhy), myType, static_cast<uint8_t>(phy),
                                        static_cast<uint16_t>(elem), fn);
    return child;
}

uint32_t VisitSas(CTopologyDiscovery* t, uint32_t elem, uint8_t port, uint64_t self) {
    static const char* const fn = "CTopologyDiscovery_VisitExpander";
    const uint8_t numPhy = CTopologyDiscovery_Head(t)[elem + offsetof(QX_TOPO_EXPANDER, numPhy)];
    // One request object is used for the whole loop, so running out of memory can show up before
    // the first phy but not between phys.
    SmpRequest req(kDiscoverLen);
    if (!req.ok()) {
        DebugLog(ERR, "%s: pSMPPassthru Memory Alloc failed", fn);
        CTopologyDiscovery_Fail(t, QX_ERR_MEMORY_ALLOC_FAILED);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    for (uint32_t phy = 0; phy < numPhy; ++phy) {
        // Skips the phys the controller-level pass has already linked to the controller.
        if (CTopologyDiscovery_IsExpPhyVisited(t, self, port, phy)) continue;
        Answer answer = Answer::Refused;
        const uint32_t rv = req.Send(t->m_ctrlId, self, port, kFnDiscover, static_cast<uint8_t>(phy), &answer, fn);
        if (rv != 0) {
            // The transport failed: this element's other phys stay unexplored.
            CTopologyDiscovery_Fail(t, rv);
            return rv;
        }
        // Marked as soon as the expander has replied, whatever the reply says. A refused phy is
        // not asked again.
        CTopologyDiscovery_SetExpanderPhyVisited(t, self, port, phy);
        if (answer != Answer::Accepted) {
            // A refusal counts as a failure of the walk, while a vacant phy is normal. In both
            // cases the phy is shown with nothing attached and the loop continues.
            if (answer == Answer::Refused) CTopologyDiscovery_Fail(t, QX_ERR_INVALID_FW_DATA);
            (void)CTopologyDiscovery_SetElemPhy(t, elem, phy, QX_TOPO_TYPE_NONE, 0, 0, fn);
            continue;
        }
        const ByteView resp = req.Response();
        // The device type sits above the low four bits: a byte of 0x20 gives 2, an edge expander.
        uint8_t type = CTopologyDiscovery_getDeviceType(static_cast<uint8_t>(resp.u8(kDiscDeviceType) >> 4), false);
        // An end device that is only an initiator is a host port: the way
        // back to the controller, not a drive.
        if (type == QX_TOPO_TYPE_END_DEVICE && resp.u8(kDiscTargets) == 0 && resp.u8(kDiscInitiators) != 0)
            type = QX_TOPO_TYPE_CONTROLLER;
        // Stays 0 for a host port and for anything that could not be recorded, so the phy then
        // shows a type without a link.
        uint32_t linked = 0;
        if (type == QX_TOPO_TYPE_EDGE_EXPANDER || type == QX_TOPO_TYPE_FANOUT_EXPANDER) {
            bool answered = true;
            linked = AttachChild(t, elem, phy, port, resp, type, &answered);
            if (!answered) type = QX_TOPO_TYPE_NONE;
        } else if (type == QX_TOPO_TYPE_END_DEVICE) {
            linked = CTopologyDiscovery_AttachEndDevice(
                t, BigEndian64(resp, kDiscAddress),
                CTopologyDiscovery_CopySmpDevInfo(resp.u8(kDiscInitiators), resp.u8(kDiscTargets)));
        }
        (void)CTopologyDiscovery_SetElemPhy(t, elem, phy, type, type == QX_TOPO_TYPE_NONE ? 0 : resp.u8(kDiscPhy),
                                            static_cast<uint16_t>(linked), fn);
    }
    return 0;
}

uint32_t VisitSwitch(CTopologyDiscovery* t, uint32_t elem, uint8_t port, uint64_t self) {
    static const char* const fn = "CTopologyDiscovery_VisitExpander";
    // The element's phy count was set from the slot count when it was created. The list is read
    // anew here and may not agree with it.
    const uint8_t numPhy = CTopologyDiscovery_Head(t)[elem + offsetof(QX_TOPO_EXPANDER, numPhy)];
    EnclListExt list;
    const uint32_t rv = list.Read(t->m_ctrlId, fn, "%s: [pTmpEnclListExt] Memory allocation failed");
    if (rv != 0) {
        if (rv != QX_ERR_MEMORY_ALLOC_FAILED) DebugLog(ERR, "%s: GetEnclListExtFunc failed", fn);
        CTopologyDiscovery_Fail(t, rv);
        return rv;
    }
    // Keeps the first failure while the remaining entries and slots are still tried. An unreadable
    // drive costs its own link but not those of its neighbours.
    uint32_t visit = 0;
    WalkEnclListExt(list.View(), fn, [&](const ByteView& entry) {
        if (entry.u8(QX_ENCLX_E_OFF_TYPE) != QX_ENCLX_TYPE_PCIE_SWITCH) return;
        const uint16_t handle = entry.u16(QX_ENCLX_E_OFF_DEVICE_HANDLE);
        uint64_t address = 0;
        const uint32_t st = HandleAddress(t->m_ctrlId, handle, &address);
        // Without an address the entry cannot be compared with this switch, so the failure is
        // noted even though the entry might belong to another one.
        if (st != 0) {
            DebugLog(ERR, "%s: QX_GetPDInfoFunc failed for switch handle 0x%x: 0x%x", fn, handle, st);
            CTopologyDiscovery_Fail(t, st);
            if (visit == 0) visit = st;
            return;
        }
        if (address != self) return;  // another switch's slots
        uint32_t slots = entry.u16(QX_ENCLX_E_OFF_SLOT_COUNT);
        if (slots > QX_TOPO_EXPANDER_MAX_PHY) {
            DebugLog(ERR, "%s: slotCount %u exceeds QX_TOPO_EXPANDER_MAX_PHY (%u); clamping", fn, slots,
                     QX_TOPO_EXPANDER_MAX_PHY);
            slots = QX_TOPO_EXPANDER_MAX_PHY;
        }
        // The element cannot grow, so slots beyond it are left out: 24 listed slots against an
        // element of 16 phys leaves 16 to explore.
        if (slots > numPhy) {
            DebugLog(WARN, "%s: expanderDevHandle 0x%x lists %u slots, its element holds %u; the rest not recorded",
                     fn, handle, slots, numPhy);
            slots = numPhy;
        }
        DebugLog(INFO, "%s: expanderDevHandle 0x%x pTopoEx->numPhy=%d", fn, handle, slots);
        if (slots == 0) DebugLog(INFO, "%s: no slots to explore for DevHandle: 0x%x", fn, handle);
        // Counts the two-byte slot ids the entry really contains behind its fixed part. 32 bytes
        // there hold 16 ids, whatever slot count the entry claims.
        const uint32_t held = entry.size() > QX_ENCLX_E_OFF_SLOTS ? (uint32_t(entry.size()) - QX_ENCLX_E_OFF_SLOTS) / 2 : 0;
        for (uint32_t slot = 0; slot < slots; ++slot) {
            DebugLog(INFO, "%s: slotNumCounter=%d", fn, slot);
            if (CTopologyDiscovery_IsExpPhyVisited(t, self, port, slot)) continue;
            DebugLog(INFO, "%s: Expander not visited: slot 0x%x", fn, slot);
            // Ends the loop instead of skipping the slot, since the higher slots lie past the end
            // of the entry as well.
            if (slot >= held) {
                DebugLog(WARN, "%s: entry of %u bytes holds %u slot ids; slots from %u not recorded", fn,
                         static_cast<unsigned>(entry.size()), held, slot);
                break;
            }
            const uint16_t id = entry.u16(QX_ENCLX_E_OFF_SLOTS + 2 * slot);
            // Marks an empty slot: its phy entry keeps the zeros it was created with and it is not
            // marked visited.
            if (id == 0xFFFF) continue;
            uint64_t dev = 0;
            const uint32_t st = HandleAddress(t->m_ctrlId, id, &dev);
            // Set before the status is looked at, so a slot whose drive could not be read is not
            // queried a second time.
            CTopologyDiscovery_SetExpanderPhyVisited(t, self, port, slot);
            if (st != 0) {
                // Something is in the slot, but without its address the
                // record cannot name it.
                DebugLog(ERR, "%s: QX_GetPDInfoFunc failed for device Id %d: 0x%x", fn, id, st);
                CTopologyDiscovery_Fail(t, st);
                if (visit == 0) visit = st;
                (void)CTopologyDiscovery_SetElemPhy(t, elem, slot, QX_TOPO_TYPE_PCIE_DEVICE,
                                                    static_cast<uint8_t>(slot), 0, fn);
                continue;
            }
            DebugLog(INFO, "%s: device Id found %d", fn, id);
            DebugLog(INFO, "%s: tmpSasAddr 0x%llX", fn, static_cast<unsigned long long>(dev));
            DebugLog(INFO, "%s: AttachedDeviceType 0x%x", fn, QX_TOPO_TYPE_PCIE_DEVICE);
            // The offset can be 0 when the record is full. The slot then still shows a PCIe
            // device, without a link.
            const uint32_t d = CTopologyDiscovery_AttachEndDevice(t, dev, 0);
            (void)CTopologyDiscovery_SetElemPhy(t, elem, slot, QX_TOPO_TYPE_PCIE_DEVICE, static_cast<uint8_t>(slot),
                                                static_cast<uint16_t>(d), fn);
        }
    });
    return visit;
}

}  // namespace

void QX_SwapBytes(const void* src, void* dst, uint32_t length) {
    // src and dst must not overlap, as the bytes are written while the source is still being read:
    // reversing {1, 2} in place would give {2, 2}. With a null pointer or length 0, dst is left as
    // it was.
    if (src == nullptr || dst == nullptr || length == 0) return;
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < length; ++i) d[i] = s[length - 1 - i];
}

uint32_t CTopologyDiscovery_GetExpanderNumPhy(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port,
                                              uint8_t* numPhy) {
    static const char* const fn = "CTopologyDiscovery_GetExpanderNumPhy";
    *numPhy = 0;
    SmpRequest req(kReportGeneralLen);
    if (!req.ok()) {
        DebugLog(ERR, "%s: Memory Alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    Answer answer = Answer::Refused;
    const uint32_t rv = req.Send(t->m_ctrlId, sasAddress, port, kFnReportGeneral, 0, &answer, fn);
    if (rv != 0) return rv;
    // A reply that is no usable answer becomes an error here, so the callers have one value to
    // test. They also note it with CTopologyDiscovery_Fail, which this function does not do
    // itself.
    if (answer != Answer::Accepted) return QX_ERR_INVALID_FW_DATA;
    *numPhy = req.Response().u8(kRgNumPhys);
    return 0;
}

uint32_t CTopologyDiscovery_VisitExpander(CTopologyDiscovery* t, uint32_t elem, uint8_t port) {
    static const char* const fn = "CTopologyDiscovery_VisitExpander";
    DebugLog(LEVEL1, "%s: Entry", fn);
    // The pointer and the views made from it can be kept across the recursion: the record buffer
    // has a fixed size, and new elements are appended without moving the old ones.
    const uint8_t* const head = CTopologyDiscovery_Head(t);
    const ByteView x(head + elem, QX_TOPO_EXPANDER_HDR_SIZE);
    const uint8_t type = x.u8(offsetof(QX_TOPO_EXPANDER, type));
    const uint64_t self = x.u64(offsetof(QX_TOPO_EXPANDER, sasAddress));
    // Marked before anything behind it is explored. In a fabric with a loop, the walk would
    // otherwise come back here and recurse without end.
    CTopologyDiscovery_SetExpanderVisited(t, self, port);
    uint32_t rv = type == QX_TOPO_TYPE_PCIE_SWITCH ? VisitSwitch(t, elem, port, self) : VisitSas(t, elem, port, self);
    // A switch with failures runs on to the loop below, but its phys hold PCIe devices and not
    // expanders, so there is nothing to descend into.
    if (rv != 0 && type != QX_TOPO_TYPE_PCIE_SWITCH) return rv;  // transport failure: no recursion, no exit trace

    // Depth first into every expander found behind this element.
    const uint8_t numPhy = x.u8(offsetof(QX_TOPO_EXPANDER, numPhy));
    // The recursion starts after all phys of this element have been handled, so children found at
    // this level are listed before the walk goes deeper. A child reached through several phys is
    // entered once.
    for (uint32_t phy = 0; phy < numPhy; ++phy) {
        const ByteView e(head + ElemPhyAt(elem, phy), QX_TOPO_EXPANDER_PHY_SIZE);
        const uint8_t childType = e.u8(offsetof(QX_TOPO_EXPANDER_PHY, attachedDeviceType));
        const uint16_t child = e.u16(offsetof(QX_TOPO_EXPANDER_PHY, elemOffset));
        if ((childType != QX_TOPO_TYPE_EDGE_EXPANDER && childType != QX_TOPO_TYPE_FANOUT_EXPANDER) || child == 0)
            continue;
        const uint64_t address =
            ByteView(head + child, QX_TOPO_EXPANDER_HDR_SIZE).u64(offsetof(QX_TOPO_EXPANDER, sasAddress));
        if (CTopologyDiscovery_IsExpanderVisited(t, address, port)) continue;
        const uint32_t nested = CTopologyDiscovery_VisitExpander(t, child, port);
        // The last failure below wins in the return value. The status the command reports is kept
        // separately and is the first one.
        if (nested != 0) rv = nested;
    }
    DebugLog(LEVEL1, "%s: Exit rval 0x%x", fn, rv);
    return rv;
}

uint32_t QX_GetManagedSwitch(uint32_t ctrlId, uint64_t wanted, uint64_t* sasAddress, uint16_t* slotCount) {
    static const char* const fn = "QX_GetManagedSwitch";
    DebugLog(LEVEL1, "%s: Entry", fn);
    *sasAddress = 0;
    *slotCount = 0;
    // Both outputs are already 0 here, so an unknown controller does not leave old values with the
    // caller.
    if (CQXSystem_GetCtrl(&g_system, ctrlId) == nullptr) {
        DebugLog(ERR, "%s: Invalid ctrlID: 0x%x", fn, ctrlId);
        return QX_ERR_INVALID_CTRL;
    }
    EnclListExt list;
    uint32_t rv = list.Read(ctrlId, fn, "%s: Memory allocation failed");
    if (rv != 0) return rv;
    bool matched = false;
    WalkEnclListExt(list.View(), fn, [&](const ByteView& entry) {
        // The walk cannot be ended from inside, so after a failure or a match the remaining
        // entries fall through here without another drive information request.
        if (rv != 0 || matched || entry.u8(QX_ENCLX_E_OFF_TYPE) != QX_ENCLX_TYPE_PCIE_SWITCH) return;
        const uint16_t slots = entry.u16(QX_ENCLX_E_OFF_SLOT_COUNT);
        DebugLog(INFO, "%s: slotCount %d", fn, slots);
        uint64_t address = 0;
        rv = HandleAddress(ctrlId, entry.u16(QX_ENCLX_E_OFF_DEVICE_HANDLE), &address);
        if (rv != 0) {
            DebugLog(ERR, "%s: QX_GetPDInfoFunc failed: 0x%x", fn, rv);
            return;
        }
        // The entry of the switch the lane leads to; without one, the last.
        *sasAddress = address;
        *slotCount = slots;
        // With switches A, B and C listed and B wanted, the search settles on B. If wanted is 0 or
        // not listed, each entry overwrites the one before and C remains. A list without switches
        // leaves both outputs at 0 and still returns 0.
        matched = wanted != 0 && address == wanted;
    });
    // A failure can follow entries that were read well, so the outputs may hold an earlier switch
    // and should be used just when the result is 0.
    if (rv != 0) return rv;
    DebugLog(LEVEL1, "%s: Exit", fn);
    return 0;
}

}  // namespace qx
