// SMP targets: the expanders of the fabric graph answer REPORT GENERAL,
// REPORT MANUFACTURER INFORMATION and DISCOVER from that graph. Responses
// carry four bytes of room for the CRC, which the controller's transport
// computes (zero here).
#include <algorithm>
#include <utility>
#include <vector>

#include "devices.h"

namespace qx::sim {

namespace {

constexpr uint8_t kRequestFrame = 0x40;
constexpr uint8_t kResponseFrame = 0x41;

constexpr uint8_t kFnReportGeneral = 0x00;
constexpr uint8_t kFnReportManufacturer = 0x01;
constexpr uint8_t kFnDiscover = 0x10;

constexpr uint8_t kAccepted = 0x00;
constexpr uint8_t kUnknownFunction = 0x01;
constexpr uint8_t kInvalidRequestLength = 0x03;
constexpr uint8_t kPhyDoesNotExist = 0x10;
constexpr uint8_t kPhyVacant = 0x16;

constexpr size_t kCrc = 4;
// Dwords after the header (the response length field) of each full answer,
// and of the short answers an allocated response length of 0 asks for.
constexpr uint8_t kGeneralDwords = 0x10, kGeneralLegacyBytes = 24;
constexpr uint8_t kManufacturerDwords = 0x0E;
constexpr uint8_t kDiscoverDwords = 0x18, kDiscoverLegacyBytes = 48;

constexpr uint8_t kRouteDirect = 0, kRouteSubtractive = 1, kRouteTable = 2;

std::vector<uint8_t> Header(uint8_t function, uint8_t result, size_t bodyBytes) {
    std::vector<uint8_t> r(4 + bodyBytes + kCrc, 0);
    r[0] = kResponseFrame;
    r[1] = function;
    r[2] = result;
    return r;
}

// A full answer (its response length field set) cut to what the request
// allocates, its CRC room kept at the end: an allocated length of 0 asks for
// the short form of the first SAS generation, `legacyBytes` after the header.
std::vector<uint8_t> Cut(std::vector<uint8_t> r, uint8_t alloc, size_t legacyBytes) {
    const size_t full = r[3];
    const size_t body = alloc == 0 ? legacyBytes : size_t{4} * std::min<size_t>(alloc, full);
    r.resize(4 + body);
    r[3] = alloc == 0 ? 0 : static_cast<uint8_t>(body / 4);
    r.insert(r.end(), kCrc, 0);
    return r;
}

std::vector<uint8_t> Full(uint8_t function, uint8_t dwords) {
    std::vector<uint8_t> r = Header(function, kAccepted, size_t{4} * dwords);
    r[3] = dwords;
    return r;
}

std::vector<uint8_t> ReportGeneral(const Expander& x, uint8_t alloc) {
    std::vector<uint8_t> r = Full(kFnReportGeneral, kGeneralDwords);
    PutBe16(r, 4, x.changeCount);
    r[8] = alloc ? 0x80 : 0;  // long responses, unknown to the first generation
    r[9] = x.phys;
    PutBe64(r, 12, x.enclosureLogicalId);
    return Cut(std::move(r), alloc, kGeneralLegacyBytes);
}

std::vector<uint8_t> ReportManufacturer(const Expander& x) {
    std::vector<uint8_t> r = Full(kFnReportManufacturer, kManufacturerDwords);
    r[8] = 0x01;  // the SAS-1.1 format of this page
    PutSpaced(r, 12, 8, x.vendor);
    PutSpaced(r, 20, 16, x.product);
    PutSpaced(r, 36, 4, x.revision);
    PutSpaced(r, 40, 8, x.componentVendor);
    PutBe16(r, 48, x.componentId);
    r[50] = x.componentRevision;
    return r;
}

// The route attribute of an expander phy: subtractive towards the
// controller (to the controller itself or to an expander nearer to it),
// table routing away from it.
uint8_t Route(const Fabric& f, const Expander& self, const FabricEnd& far) {
    if (far.kind == FabricEnd::Kind::Controller) return kRouteSubtractive;
    if (far.kind != FabricEnd::Kind::Expander) return kRouteDirect;
    const auto mine = f.Depth(self.sasAddress), theirs = f.Depth(far.expander);
    return mine && theirs && *theirs < *mine ? kRouteSubtractive : kRouteTable;
}

std::vector<uint8_t> Discover(const Population& pop, const Expander& x, uint8_t alloc, uint8_t phy) {
    if (phy >= x.phys) return Header(kFnDiscover, kPhyDoesNotExist, 0);
    if (x.Vacant(phy)) return Header(kFnDiscover, kPhyVacant, 0);
    std::vector<uint8_t> r = Full(kFnDiscover, kDiscoverDwords);
    PutBe16(r, 4, x.changeCount);
    r[9] = phy;
    PutBe64(r, 16, x.sasAddress);
    r[40] = 0x88;  // programmed and hardware minimum: 1.5 Gbit/s
    r[41] = 0xBB;  // programmed and hardware maximum: 12 Gbit/s
    const auto peer = pop.fabric.Peer(FabricEnd{FabricEnd::Kind::Expander, x.sasAddress, 0, phy});
    if (peer) {
        const EndIdentity a = pop.Identify(peer->first);
        r[12] = static_cast<uint8_t>(a.sasType << 4);
        r[13] = a.sasType == kSasDeviceNone ? 0 : peer->second;
        r[14] = a.initiators;
        r[15] = a.targets;
        PutBe64(r, 24, a.address);
        r[32] = a.phy;
        r[44] = Route(pop.fabric, x, peer->first);
        PutBe64(r, 52, a.name);
    }
    return Cut(std::move(r), alloc, kDiscoverLegacyBytes);
}

uint8_t Serve(FrameCall& call) {
    // Read only: a frame changes nothing, so the fabric's index stays.
    const Population& pop = std::as_const(call.fw).Model();
    const uint64_t address = Get64(call.frame, kSmpSasAddress);
    const Expander* x = pop.fabric.FindExpander(address);
    if (!x || !pop.fabric.Reachable(address)) return kStatusNotFound;
    // A request naming the controller port it leaves through (port × 2 + 1)
    // reaches only the expanders cabled behind that port's phys.
    if (const uint8_t hint = call.frame[kSmpPhyHint]; hint & 1) {
        const auto phys = pop.PhysOfPort(static_cast<uint8_t>(hint >> 1));
        if (!pop.fabric.ReachableThrough(address, phys)) return kStatusNotFound;
    }
    const std::span<const uint8_t> req = call.Area(1);
    if (req.size() < 4 || req[0] != kRequestFrame) return kStatusInvalidParameter;
    const uint8_t function = req[1], alloc = req[2];
    std::vector<uint8_t> r;
    switch (function) {
        case kFnReportGeneral: r = ReportGeneral(*x, alloc); break;
        case kFnReportManufacturer: r = ReportManufacturer(*x); break;
        case kFnDiscover:
            r = req.size() < 10 ? Header(function, kInvalidRequestLength, 0) : Discover(pop, *x, alloc, req[9]);
            break;
        default: r = Header(function, kUnknownFunction, 0); break;
    }
    call.SetDeviceStatus(r[2]);
    call.SetReturned(CopyOut(call.Area(0), r));
    return kStatusOk;
}

const FrameRegistration kSmp{kFrameSmp, Serve};

}  // namespace

}  // namespace qx::sim
