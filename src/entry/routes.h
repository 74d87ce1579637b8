// The routing tables: for each command type one row per code, saying where
// the code goes and what the dispatcher checks before it gets there. Rows
// that send a catalogue row (commands/catalogue_rows.h) say so; routes.cpp
// makes the rows of plain catalogue commands from the catalogue and checks
// the result with the functions below at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commands/catalogue_rows.h"
#include "quorix/quorix.h"

namespace qx {

using Handler = uint32_t (*)(QX_CMD_PACKET* packet);

struct Route {
    uint8_t cmd = 0;            // the code of this row: row N serves code N
    Handler handler = nullptr;  // null: the code does not exist (default hit)
    uint32_t minSize = 0;       // 0: no inline size test
    bool needData = false;      // a null pData gives QX_ERR_NULL_DATA_PTR (after the size test)
    uint8_t writeByte16 = 0;    // non-zero: written into packet byte 16 before the handler
    bool runsRow = false;       // the handler sends the catalogue row of this code

    constexpr Route Min(uint32_t size) const {
        Route r = *this;
        r.minSize = size;
        return r;
    }
    constexpr Route NeedsData() const {
        Route r = *this;
        r.needData = true;
        return r;
    }
    constexpr Route WritesByte16(uint8_t value) const {
        Route r = *this;
        r.writeByte16 = value;
        return r;
    }
    constexpr Route RunsRow() const {
        Route r = *this;
        r.runsRow = true;
        return r;
    }
};

struct RouteTable {
    const Route* rows;
    uint32_t count;
    const char* defaultHitFormat;
};

// Routing table of a command type, or null for types without one.
const RouteTable* RoutesFor(uint8_t cmdType);

namespace routes {

// What the checks below return when nothing is wrong; otherwise they return
// the first offending (type, code) as type << 8 | code.
inline constexpr int kAgree = -1;

constexpr int Key(uint32_t type, uint32_t cmd) { return static_cast<int>((type << 8) | cmd); }

// Each row stands at the position of its code.
constexpr int MisplacedRow(const RouteTable* tables, size_t typeCount) {
    for (size_t t = 0; t < typeCount; ++t)
        for (uint32_t i = 0; i < tables[t].count; ++i)
            if (tables[t].rows[i].cmd != i) return Key(static_cast<uint32_t>(t), i);
    return kAgree;
}

// A code is routed to a catalogue row exactly when the catalogue describes
// it: every row marked as running its catalogue row has a description, and
// every description is run by the row of its code.
constexpr int Disagreement(const RouteTable* tables, size_t typeCount, const catalogue::Row* cat, size_t catCount) {
    auto described = [&](uint32_t type, uint32_t cmd) {
        for (size_t k = 0; k < catCount; ++k)
            if (cat[k].cmdType == type && cat[k].cmd == cmd) return true;
        return false;
    };
    for (size_t t = 0; t < typeCount; ++t) {
        for (uint32_t i = 0; i < tables[t].count; ++i) {
            const Route& r = tables[t].rows[i];
            const uint32_t type = static_cast<uint32_t>(t);
            if (r.runsRow != described(type, r.cmd)) return Key(type, r.cmd);
        }
    }
    for (size_t k = 0; k < catCount; ++k) {
        const catalogue::Row& c = cat[k];
        if (c.cmdType >= typeCount || c.cmd >= tables[c.cmdType].count || !tables[c.cmdType].rows[c.cmd].runsRow)
            return Key(c.cmdType, c.cmd);
    }
    return kAgree;
}

// A row that runs its catalogue row has a handler, and the generic catalogue
// handler serves only such rows. It compares function addresses, which the
// sanitizer builds do not accept in a constant expression: the tests run it.
inline int HandlerMismatch(const RouteTable* tables, size_t typeCount, Handler catalogueHandler) {
    for (size_t t = 0; t < typeCount; ++t) {
        for (uint32_t i = 0; i < tables[t].count; ++i) {
            const Route& r = tables[t].rows[i];
            if ((r.runsRow && r.handler == nullptr) || (r.handler == catalogueHandler && !r.runsRow))
                return Key(static_cast<uint32_t>(t), r.cmd);
        }
    }
    return kAgree;
}

}  // namespace routes

}  // namespace qx
