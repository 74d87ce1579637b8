// Output helpers: JSON forms of the decoded records and plain-text tables.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records.h"

namespace qxctl {

std::string Hex(uint64_t v, int digits = 0);  // "0x001F"
std::string SasAddressText(uint64_t v);        // "0x5000c50012345678", "-" for 0
// A SAS address as JSON text ("0x5000c50012345678", 0 too): as a number it
// would lose its low bits in readers that hold numbers as doubles.
std::string SasAddressJson(uint64_t v);
std::string HexBytes(const std::vector<uint8_t>& bytes);

// Indented JSON text. Strings that are not valid UTF-8 (a file name, say) are
// written with U+FFFD in place of the bad bytes instead of failing the dump.
std::string DumpJson(const nlohmann::json& j);

// ---- The JSON contract (docs/json-contract.md) ---------------------------------
// Every document qxctl writes with --json is built here: the envelope, and the
// shapes several commands share (statuses, enumerations, RAID levels, sizes).

// Raised when a key is renamed or removed or changes its type; new keys
// leave it alone.
inline constexpr int kJsonFormatVersion = 2;

// The tool's version, the build's.
std::string_view ToolVersion();

// {"formatVersion", "tool", "toolVersion", "command", "data"}: the document of
// a command that ran. `command` is the command's words ("drive list").
nlohmann::json ResultDocument(std::string_view command, nlohmann::json data);
// The same envelope around "error" in place of "data"; `command` is null
// when the arguments named none.
nlohmann::json ErrorDocument(std::optional<std::string_view> command, nlohmann::json error);

// {"name", "code"}: a code with the name it stands for, or, for a code
// without one, the placeholder the text output shows ("unknown (0x05)").
nlohmann::json EnumJson(std::string_view name, uint64_t code);

// A status as an enumeration: {"name", "code", "description"}; the name is
// the library's or the firmware's, null for a code neither defines.
nlohmann::json StatusJson(uint32_t status);

// A RAID level as a person names it: a primary level of 1, 5 or 6 striped
// over more than one span is RAID 10, 50 or 60. Without the span count the
// spanned levels cannot be told apart, so there is no name.
std::optional<std::string> RaidLevelName(uint8_t level, std::optional<unsigned> spanCount);
nlohmann::json RaidLevelJson(uint8_t level, std::optional<unsigned> spanCount);
// The name for a table: "RAID 1 (spans unknown)" where there is none.
std::string RaidLevelText(uint8_t level, std::optional<unsigned> spanCount);

// Bytes of `blocks` blocks, or null when the block size is unknown or the
// product does not fit 64 bits.
nlohmann::json BytesJson(uint64_t blocks, std::optional<uint32_t> blockSize);
// Sets `<stem>Blocks` and its `<stem>Bytes` sibling.
void PutBlocks(nlohmann::json& j, const std::string& stem, uint64_t blocks, std::optional<uint32_t> blockSize);

nlohmann::json ToJson(const VersionShort& v);
nlohmann::json ToJson(const LibVersion& v);
nlohmann::json ToJson(const LibParams& p);
nlohmann::json ToJson(const CtrlInfo& c);
nlohmann::json ToJson(const PciLocation& p);
nlohmann::json ToJson(const PciInfo& p);
nlohmann::json ToJson(const DriverInfo& d);
nlohmann::json ToJson(const PdListEntry& e);
nlohmann::json ToJson(const PdInfo& p);
nlohmann::json ToJson(const LdInfo& l);
nlohmann::json ToJson(const BbuStatus& b);

// The width a terminal has unless the user asks for every column (--wide).
inline constexpr size_t kTextWidth = 80;

// Columns in bytes as a terminal shows them: UTF-8 sequences count once.
size_t DisplayWidth(std::string_view text);
// `text` within `width` columns: cut, with "~" as its last character, when it
// is wider.
std::string Shorten(std::string_view text, size_t width);

// Columns sized to their widest cell, two blanks apart, a dashed rule under
// the header. Within a width (kTextWidth unless the caller says otherwise, 0
// for no limit) columns marked WideOnly are left out, and columns marked
// Shortenable are cut, the widest first, down to their title; in a table
// still too wide the last column, when it is not marked, continues on the
// next lines under itself, and failing that lines are cut at the width. With
// no limit every column shows whole.
class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)), fit_(header_.size(), Fit::Whole) {}
    // By title; an unknown title is a programming error and is ignored.
    Table& Shortenable(std::string_view title) { return Mark(title, Fit::Shortenable); }
    Table& WideOnly(std::string_view title) { return Mark(title, Fit::WideOnly); }
    void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    size_t RowCount() const { return rows_.size(); }
    void Print(std::ostream& os, size_t width = kTextWidth) const;

private:
    enum class Fit { Whole, Shortenable, WideOnly };
    Table& Mark(std::string_view title, Fit f);

    std::vector<std::string> header_;
    std::vector<Fit> fit_;
    std::vector<std::vector<std::string>> rows_;
};

// "Key ........ value" lines for one object. A value wider than the width
// left beside its key continues on the next lines, under itself.
class KeyValues {
public:
    void Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
    void Print(std::ostream& os, const std::string& indent = "  ", size_t width = kTextWidth) const;

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// `text` after `first`, continued on lines that begin with `rest` where it
// is wider than `width` (0: no limit).
void PrintWrapped(std::ostream& os, const std::string& first, const std::string& rest, std::string_view text,
                  size_t width = kTextWidth);

std::string YesNo(bool b);

// Text from outside (a file name, an argument, a name a device reports) made
// safe to print on a terminal: control characters, C1 controls and bytes that
// are not UTF-8 are written as \xNN, so no escape sequence reaches the
// terminal; a backslash is doubled so that the notation cannot be forged.
std::string Printable(std::string_view text);

}  // namespace qxctl
