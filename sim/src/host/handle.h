// What an open handle of the system is, shared by the files that serve calls
// on one: a port device or (later) a host disk.
//
// A handle is not a pointer. It encodes a slot of a table and the generation
// the slot had when the handle was handed out, so a stray, closed or made-up
// value is refused without anything being followed, and a lookup is two
// atomic loads: frames on different ports meet on no lock and write no
// shared line. Opening and closing take the table's mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "qxsim/system.h"

namespace qx::sim {

struct System::Handle {
    enum class Kind { ScsiPort, HostDisk };
    Kind kind = Kind::ScsiPort;
    uint32_t index = 0;  // port number, or host disk number
    bool read = false, write = false;  // access the handle was opened with
};

struct System::HandleTable {
    static constexpr uint32_t kChunkSlots = 1024;
    static constexpr uint32_t kChunks = 64;  // 65536 handles open at once

    // Slot state: generation (high 32 bits) | open | kind | write | read | index (low 16 bits).
    struct Chunk {
        std::array<std::atomic<uint64_t>, kChunkSlots> state{};
    };

    std::array<std::atomic<Chunk*>, kChunks> chunks{};
    std::mutex mu;                       // opening and closing only
    std::vector<uint32_t> freeSlots;     // closed slots, reused last-in first-out
    uint32_t used = 0;                   // slots ever handed out

    ~HandleTable();
    // A new handle for the object, or null when every slot is taken.
    void* Open(Handle h);
    std::optional<Handle> Find(void* value) const;
    // The object of a handle that was open; nullopt when it was not.
    std::optional<Handle> Close(void* value);

private:
    static uint64_t StateOf(uint32_t gen, const Handle& h);
};

}  // namespace qx::sim
