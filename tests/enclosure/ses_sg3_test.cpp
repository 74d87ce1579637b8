// The SES pages of the simulated enclosure, and those the library sends,
// decoded by sg3-utils' sg_ses (--inhex): a decoder nobody here wrote must
// agree with the scenario and with what the library reports. A missing tool
// fails these tests.
#include <cstdio>
#include <fstream>

#include "enclosure_fixture.h"
#include "support/inhex_tool.h"

namespace {

using namespace encltest;

// Seeds a simulated enclosure with recognisable readings, runs sg_ses over its pages and compares
// the decoded text or bytes with expected values. Customise sets the scenario, SgSes returns the
// tool's whole output and InnerHex cuts one element's four bytes out of it. The configuration page
// goes first in each run because it describes the element types that give the other pages their
// meaning. Two tests decode pages read from the enclosure with ReadPage, and two decode pages the
// library sent, captured with Sent after a command.
class SesSg3 : public EnclosureTest {
protected:
    void Customise(Population& p) override {
        Enclosure& e = p.enclosures[0];
        // A non-zero generation code shows that it is carried through: it must appear in the
        // configuration page and again in the page the library sends for shutdown.
        e.ses.generation = 5;
        e.ses.reading[{kTemp, 0}] = 41;
        e.ses.reading[{kTemp, 1}] = 27;
        // Status 2 is the SES code for critical; this one fan raises the CRIT flag in the status
        // page header.
        e.ses.status[{kFan, 1}] = 2;
        // SES stores fan speed in units of 10 rpm, so a multiple of ten survives the round trip
        // exactly.
        e.ses.fanRpm[0] = 7200;
    }

    // sg_ses's status decode of the pages.
    std::string SgSes(const std::vector<std::vector<uint8_t>>& pages, const std::string& options) {
        return qxtest::RunInhexTool("sg_ses", pages, "--status " + options, "pages.hex");
    }
    // The four bytes sg_ses prints for one element (--inner-hex).
    std::vector<uint8_t> InnerHex(const std::vector<std::vector<uint8_t>>& pages, const std::string& page,
                                  const std::string& index) {
        const std::string out = SgSes(pages, "--page=" + page + " --index=" + index + " --inner-hex");
        const size_t at = out.find("descriptor:");
        std::vector<uint8_t> b;
        // The failure is not fatal and the result is empty, so callers must check the size before
        // they index it.
        if (at == std::string::npos) {
            ADD_FAILURE() << out;
            return b;
        }
        unsigned v[4];
        // The label "descriptor:" is 11 characters long, so parsing starts right behind it.
        if (std::sscanf(out.c_str() + at + 11, " %x %x %x %x", &v[0], &v[1], &v[2], &v[3]) == 4)
            b = {uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3])};
        else
            ADD_FAILURE() << out;
        return b;
    }
};

TEST_F(SesSg3, ConfigurationAndStatusAgreeWithTheScenario) {
    const auto cf = ReadPage(kEncl, 1), es = ReadPage(kEncl, 2);
    const std::string conf = SgSes({cf}, "--page=cf");
    EXPECT_NE(conf.find("generation code: 0x5"), std::string::npos) << conf;
    EXPECT_NE(conf.find("Element type: Device slot, subenclosure id: 0"), std::string::npos) << conf;
    EXPECT_NE(conf.find("number of possible elements: 12"), std::string::npos) << conf;
    EXPECT_NE(conf.find("Element type: Voltage sensor"), std::string::npos) << conf;
    EXPECT_NE(conf.find("vendor: QXSIM"), std::string::npos) << conf;
    const std::string st = SgSes({cf, es}, "--page=es");
    EXPECT_NE(st.find("Temperature=41 C"), std::string::npos) << st;
    EXPECT_NE(st.find("Temperature=27 C"), std::string::npos) << st;
    EXPECT_NE(st.find("Actual speed=7200 rpm"), std::string::npos) << st;
    EXPECT_NE(st.find("Voltage: 12.00 volts"), std::string::npos) << st;
    EXPECT_NE(st.find("CRIT=1"), std::string::npos) << st;  // the failed fan
}

// Entry k of each status group is sg_ses's element k of that type.
TEST_F(SesSg3, StatusEntriesAreSgSesElements) {
    std::vector<uint8_t> rec(2048);
    ASSERT_EQ(Encl(QX_ENCL_GET_STATUS, kEncl, rec), 0u);
    const auto cf = ReadPage(kEncl, 1), es = ReadPage(kEncl, 2);
    struct Group {
        const char* abbrev;
        // The record lists all elements in one flat sequence; first is where the group starts in
        // it, while sg_ses counts from 0 within each type.
        size_t first, count;
    };
    // 12 slots, 2 power supplies, 3 fans, 2 sensors, 1 alarm, 1 controller.
    for (Group g : {Group{"dev", 0, 12}, Group{"ps", 12, 2}, Group{"coo", 14, 3}, Group{"ts", 17, 2},
                    Group{"aa", 19, 1}, Group{"esc", 20, 1}}) {
        // Each step runs the tool, so the slots are sampled at 0, 5 and 10, and the smaller groups
        // are checked in full.
        for (size_t k = 0; k < g.count; k += (g.count > 3 ? 5 : 1)) {
            SCOPED_TRACE(std::string(g.abbrev) + "," + std::to_string(k));
            const auto want = InnerHex({cf, es}, "es", std::string(g.abbrev) + "," + std::to_string(k));
            // A 28-byte header precedes 8-byte entries. Fan 1 is entry 14 + 1 = 15 and starts at
            // 28 + 8 * 15 = 148.
            const size_t at = 28 + 8 * (g.first + k);
            EXPECT_EQ(std::vector<uint8_t>(rec.begin() + at, rec.begin() + at + 4), want);
            ASSERT_EQ(want.size(), 4u);
            // The low four bits of the first status byte are the element status code; the entry
            // repeats it as a 32-bit value after the four raw bytes.
            EXPECT_EQ(Le32(&rec[at + 4]), want[0] & 0x0Fu);
        }
    }
}

TEST_F(SesSg3, ThresholdOutAsSgSesReadsIt) {
    const auto cf = ReadPage(kEncl, 1);
    std::vector<uint8_t> in(32, 0);
    // SES temperatures are offset by 20 so that they can go below zero: 46 + 20 = 66 and 11 + 20 =
    // 31.
    in[0] = 66;  // 46 C
    in[1] = 31;  // 11 C
    ASSERT_EQ(Encl(QX_ENCL_SET_ELEMENT, kEncl, in, kTemp), 0u);
    auto sent = Sent(0x1D);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& out = sent[0].data;
    // Overall temperature threshold: high critical, high warning, low warning, low critical.
    EXPECT_EQ(InnerHex({cf, out}, "th", "ts,-1"), (std::vector<uint8_t>{80, 66, 31, 25}));
    // The single sensor keeps its own warnings, 50 C and 10 C, instead of the requested 46 C and
    // 11 C.
    EXPECT_EQ(InnerHex({cf, out}, "th", "ts,1"), (std::vector<uint8_t>{80, 70, 30, 25}));
    const std::string th = SgSes({cf, out}, "--page=th");
    EXPECT_NE(th.find("high critical=60, high warning=46"), std::string::npos) << th;
    EXPECT_NE(th.find("low warning=11, low critical=5 (in Celsius)"), std::string::npos) << th;
    // What the library reports for the sensor after the change agrees.
    std::vector<uint8_t> now(32);
    ASSERT_EQ(Encl(QX_ENCL_GET_ELEMENT, kEncl, now, kTemp, 0), 0u);
    const auto th0 = InnerHex({cf, ReadPage(kEncl, 5)}, "th", "ts,0");
    ASSERT_EQ(th0.size(), 4u);
    // The library's record puts the two warnings before the two critical limits, whereas the page
    // runs from highest to lowest, hence the crossed indices.
    EXPECT_EQ(now[0], th0[1]);
    EXPECT_EQ(now[1], th0[2]);
    EXPECT_EQ(now[2], th0[0]);
    EXPECT_EQ(now[3], th0[3]);
}

TEST_F(SesSg3, ShutdownPageSelectsOnlyTheOverallPowerSupply) {
    const auto cf = ReadPage(kEncl, 1);
    std::vector<uint8_t> none;
    ASSERT_EQ(Encl(QX_ENCL_SHUTDOWN, kEncl, none), 0u);
    auto sent = Sent(0x1D);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& out = sent[0].data;
    // The control page has the same page code and layout as the status page, so sg_ses can decode
    // the sent bytes as "es".
    const std::string all = SgSes({cf, out}, "--page=es");
    EXPECT_NE(all.find("generation code: 0x5"), std::string::npos) << all;
    // 0x80 is the SELECT bit; an enclosure ignores control elements that do not have it set.
    EXPECT_EQ(InnerHex({cf, out}, "es", "ps,-1"), (std::vector<uint8_t>{0x80, 0, 0, 0}));
    for (const char* other : {"ps,0", "ps,1", "dev,-1", "dev,0", "coo,-1", "ts,-1", "esc,0"})
        EXPECT_EQ(InnerHex({cf, out}, "es", other), (std::vector<uint8_t>{0, 0, 0, 0})) << other;
}

}  // namespace
