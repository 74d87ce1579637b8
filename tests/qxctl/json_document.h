// Reading qxctl's JSON documents in tests: the envelope around every document
// is checked once here (its rules are checked in full by the contract test),
// and the tests read what it carries.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace qxjson {

// What a document carries: its "data", or {"error": ...} for a failure.
// Output that is not a document is reported and gives null.
inline nlohmann::json Payload(const std::string& out) {
    nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "not JSON: " << out;
    if (doc.is_discarded() || !doc.is_object()) return nullptr;
    EXPECT_EQ(doc.value("formatVersion", 0), 2) << out;
    EXPECT_EQ(doc.value("tool", ""), "qxctl") << out;
    if (doc.contains("error")) {
        EXPECT_FALSE(doc.contains("data")) << out;
        return {{"error", doc["error"]}};
    }
    EXPECT_TRUE(doc.contains("data")) << out;
    return doc.value("data", nlohmann::json());
}

}  // namespace qxjson
