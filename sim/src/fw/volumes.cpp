// Volumes: the volume list, volume information, removal and the
// configuration record built from them.
#include <algorithm>

#include "fw_util.h"

namespace qx::sim {
namespace {

using fw::CheckVolume;

DcmdResult VolumeList(DcmdCall& c) { return AnswerRead(c, *fw::Read(c).SharedVolumeList()); }

DcmdResult ViewList(DcmdCall& c) {
    if (!c.FromController()) return {kStatusInvalidParameter, 0};
    return AnswerRead(c, fw::Read(c).ViewList());
}

DcmdResult VolumeInfo(DcmdCall& c) {
    if (!c.FromController()) return {kStatusInvalidParameter, 0};
    const Volume* v = nullptr;
    if (uint8_t st = fw::FindVolume(c, &v, false)) return {st, 0};
    return AnswerRead(c, fw::Read(c).VolumeInfo(*v));
}

// Removing a volume frees its drives once no other volume uses them.
DcmdResult RemoveVolume(DcmdCall& c) {
    Volume* v = nullptr;
    if (uint8_t st = CheckVolume(c, &v)) return {st, 0};
    Population& m = c.fw.Model();
    m.Place();  // the volumes that stay keep where they lie
    const std::vector<uint16_t> members = v->drives;
    const uint8_t target = v->targetId;
    m.volumes.erase(std::remove_if(m.volumes.begin(), m.volumes.end(),
                                   [&](const Volume& x) { return x.targetId == target; }),
                    m.volumes.end());
    // Its views go with it.
    m.views.erase(std::remove_if(m.views.begin(), m.views.end(), [&](const View& x) { return x.targetId == target; }),
                  m.views.end());
    for (uint16_t id : members) {
        bool used = false;
        for (const auto& x : m.volumes) used = used || std::count(x.drives.begin(), x.drives.end(), id) > 0;
        Drive* d = m.FindDrive(id);
        if (d && !used) fw::ReleaseDrive(*d);
    }
    return {kStatusOk, 0};
}

DcmdResult VolumeRef(DcmdCall& c) { return {fw::FindVolume(c, nullptr), 0}; }
DcmdResult VolumeIdOnly(DcmdCall& c) { return {fw::FindVolume(c, nullptr, false), 0}; }

// The configuration record is read whole or in part; a read longer than the
// record returns the record's length.
DcmdResult ReadConfig(DcmdCall& c) { return AnswerRead(c, *fw::Read(c).SharedConfig()); }

const DcmdRegistration kList{QX_OP_LD_LIST, VolumeList};
const DcmdRegistration kInfo{QX_OP_LD_INFO, VolumeInfo};
const DcmdRegistration kViews{QX_OP_VIEW_LIST, ViewList};
const DcmdRegistration kRemove{0x03090000u, RemoveVolume};
const DcmdRegistration kConfig{QX_OP_CONFIG_GET, ReadConfig};
const DcmdRegistration kRefOps[] = {
    {0x03050100u, VolumeRef}, {0x03050200u, VolumeRef}, {0x03060100u, VolumeRef}, {0x03060200u, VolumeRef},
};
const DcmdRegistration kIdOps[] = {{0x030A0100u, VolumeIdOnly}, {0x030A0200u, VolumeIdOnly}};

}  // namespace
}  // namespace qx::sim
