// The checks that hold the routing tables and the catalogue together, fed
// copies of the real tables with one row made wrong on purpose. routes.cpp
// runs the first two at compile time.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <vector>

#include "commands/catalogue.h"
#include "commands/catalogue_rows.h"
#include "entry/routes.h"
#include "host/os_drive_map.h"

namespace {

using qx::Route;
using qx::RouteTable;
namespace routes = qx::routes;
namespace catalogue = qx::catalogue;

struct Tables {
    std::vector<std::vector<Route>> rows;
    std::vector<catalogue::Row> cat;

    Tables() : cat(std::begin(catalogue::kRows), std::end(catalogue::kRows)) {
        for (uint8_t t = 0; t < QX_RESERVED_CMD_TYPE; ++t) {
            const RouteTable* table = qx::RoutesFor(t);
            rows.emplace_back(table->rows, table->rows + table->count);
        }
    }
    Route& At(uint8_t type, uint8_t cmd) { return rows.at(type).at(cmd); }
    std::vector<RouteTable> View() const {
        std::vector<RouteTable> v;
        for (const auto& r : rows) v.push_back(RouteTable{r.data(), static_cast<uint32_t>(r.size()), ""});
        return v;
    }
    int Disagreement() const {
        const std::vector<RouteTable> v = View();
        return routes::Disagreement(v.data(), v.size(), cat.data(), cat.size());
    }
    int HandlerMismatch() const {
        const std::vector<RouteTable> v = View();
        return routes::HandlerMismatch(v.data(), v.size(), qx::QX_CatalogueCommand);
    }
    int Misplaced() const {
        const std::vector<RouteTable> v = View();
        return routes::MisplacedRow(v.data(), v.size());
    }
};

catalogue::Row RunRowOf(uint8_t type, uint8_t cmd) {
    return catalogue::Row{type, cmd, 0x0F0F0000u, QX_DCMD_DIR_NONE, catalogue::MinRule::None, 0,
                          catalogue::LenRule::Zero, 0, catalogue::MboxRef::None, {}};
}

struct Case {
    const char* name;
    std::function<void(Tables&)> spoil;
    int misplaced;     // expected result of MisplacedRow
    int disagreement;  // of Disagreement
    int handlers;      // of HandlerMismatch
};

constexpr int kAgree = routes::kAgree;

const Case kCases[] = {
    // The real tables also stand here for the handler check, which the build
    // cannot make.
    {"the real tables", [](Tables&) {}, kAgree, kAgree, kAgree},
    {"a code sent to the catalogue that has no row for it",
     [](Tables& t) {
         t.At(QX_PD_CMD_TYPE, QX_PD_SEND_0404) = Route{QX_PD_SEND_0404, qx::QX_CatalogueCommand}.RunsRow();
     },
     kAgree, routes::Key(2, 10), kAgree},
    {"a catalogue row whose code goes to a handler that does not run it",
     [](Tables& t) { t.At(QX_CTRL_CMD_TYPE, QX_CTRL_RUN_0105) = Route{QX_CTRL_RUN_0105, qx::QX_GetPDDistribution}; },
     kAgree, routes::Key(1, 26), kAgree},
    {"the catalogue handler on a row not marked as running its row",
     [](Tables& t) { t.At(QX_BBU_CMD_TYPE, QX_BBU_GET_0505).runsRow = false; }, kAgree, routes::Key(5, 4),
     routes::Key(5, 4)},
    {"the catalogue handler on a code the catalogue does not describe",
     [](Tables& t) { t.At(QX_PD_CMD_TYPE, QX_PD_SEND_0404).handler = qx::QX_CatalogueCommand; }, kAgree, kAgree,
     routes::Key(2, 10)},
    {"a row marked as running its catalogue row without a handler",
     [](Tables& t) { t.At(QX_LD_CMD_TYPE, QX_LD_RUN_0309).handler = nullptr; }, kAgree, kAgree, routes::Key(3, 3)},
    {"a catalogue row past the end of its type's table",
     [](Tables& t) { t.cat.push_back(RunRowOf(QX_BBU_CMD_TYPE, QX_BBU_CMD_COUNT)); }, kAgree, routes::Key(5, 7),
     kAgree},
    {"a catalogue row of a type without a table",
     [](Tables& t) { t.cat.push_back(RunRowOf(QX_RESERVED_CMD_TYPE, 0)); }, kAgree, routes::Key(9, 0), kAgree},
    {"a catalogue row for a code served by its own handler",
     [](Tables& t) { t.cat.push_back(RunRowOf(QX_ENCL_CMD_TYPE, QX_ENCL_SHUTDOWN)); }, kAgree, routes::Key(8, 4),
     kAgree},
    {"two rows swapped",
     [](Tables& t) { std::swap(t.At(QX_LD_CMD_TYPE, QX_LD_RUN_0305_1), t.At(QX_LD_CMD_TYPE, QX_LD_RUN_0305_2)); },
     routes::Key(3, 6), kAgree, kAgree},
    {"a row naming the code of another",
     [](Tables& t) { t.At(QX_CONFIG_CMD_TYPE, QX_CFG_SET_0406).cmd = QX_CFG_GET_ALLOWED_OPS; }, routes::Key(4, 10),
     routes::Key(4, 9), kAgree},
};


TEST(RoutesTest, ChecksFindTheWrongRow) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Tables t;
        c.spoil(t);
        EXPECT_EQ(t.Misplaced(), c.misplaced);
        EXPECT_EQ(t.Disagreement(), c.disagreement);
        EXPECT_EQ(t.HandlerMismatch(), c.handlers);
    }
}

}  // namespace
