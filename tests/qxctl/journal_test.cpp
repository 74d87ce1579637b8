// The event journal's reading and writing (tools/qxctl/journal.h), on files in
// a private directory: what a writer resumes from, what a kill in the middle
// of a line leaves and how it is recovered, what a reader does with a line
// still being written, and the files it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "journal.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qxjournal::Reader;
using qxjournal::Record;
using qxjournal::Writer;

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qxctl_journal_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "events.jsonl").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    static Record Event(uint32_t ctrl, uint32_t seq) {
        return {"event", ctrl, seq, {{"controller", ctrl}, {"seqNum", seq}, {"description", "e" + std::to_string(seq)}}};
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(JournalTest, LinesHaveTheDocumentedShapeAndReadBack) {
    const std::string line = qxjournal::FormatLine({"gap", 3, 4294967295u, {{"oldestSeqNum", 0}}});
    EXPECT_EQ(line, "{\"record\":\"gap\",\"controller\":3,\"seqNum\":4294967295,\"data\":{\"oldestSeqNum\":0}}\n");
    const auto r = qxjournal::ParseLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, "gap");
    EXPECT_EQ(r->controller, 3u);
    EXPECT_EQ(r->seqNum, 4294967295u);
    EXPECT_EQ(r->data, json({{"oldestSeqNum", 0}}));
    // A text that is not UTF-8 still gives a line of JSON.
    const std::string odd = qxjournal::FormatLine({"event", 0, 1, {{"description", std::string("a\xff")}}});
    EXPECT_TRUE(qxjournal::ParseLine(odd.substr(0, odd.size() - 1)).has_value()) << odd;
    // Unknown keys and records are kept for readers that know them.
    EXPECT_EQ(qxjournal::ParseLine(R"({"record":"note","controller":1,"seqNum":2,"data":{},"extra":true})")->kind,
              "note");

    struct {
        const char* line;
        const char* why;
    } bad[] = {
        {"", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"controller":0,"seqNum":1,"data":{}})", "no 'record'"},
        {R"({"record":"","controller":0,"seqNum":1,"data":{}})", "no 'record'"},
        {R"({"record":"event","seqNum":1,"data":{}})", "no 'controller'"},
        {R"({"record":"event","controller":-1,"seqNum":1,"data":{}})", "no 'controller'"},
        {R"({"record":"event","controller":0,"seqNum":4294967296,"data":{}})", "no 'seqNum'"},
        {R"({"record":"event","controller":0,"seqNum":"7","data":{}})", "no 'seqNum'"},
        {R"({"record":"event","controller":0,"seqNum":1})", "no 'data' object"},
        {R"({"record":"event","controller":0,"seqNum":1,"data":[]})", "no 'data' object"},
    };
    for (const auto& b : bad) {
        std::string why;
        EXPECT_FALSE(qxjournal::ParseLine(b.line, &why).has_value()) << b.line;
        EXPECT_NE(why.find(b.why), std::string::npos) << b.line << ": " << why;
    }
}

TEST_F(JournalTest, AWriterResumesEachControllerAfterItsLastLine) {
    {
        auto w = Writer::Open(path_);
        EXPECT_TRUE(w->Created());
        EXPECT_FALSE(w->Last(0).has_value());
        w->Append({"start", 0, 4294967294u, json::object()});
        w->Append(Event(0, 4294967295u));
        w->Append(Event(1, 7));
        w->Append(Event(0, 0));  // across the wrap
        w->Append({"gap", 0, 9, json::object()});
    }
    auto w = Writer::Open(path_);
    EXPECT_FALSE(w->Created());
    EXPECT_EQ(w->Removed(), 0u);
    EXPECT_EQ(w->Last(0), 9u);
    EXPECT_EQ(w->Last(1), 7u);
    EXPECT_FALSE(w->Last(2).has_value());
    // The file is the lines, in order, nothing else.
    Reader r(path_);
    std::vector<std::pair<std::string, uint32_t>> seen;
    while (auto rec = r.Next()) seen.emplace_back(rec->kind, rec->seqNum);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{
                        {"start", 4294967294u}, {"event", 4294967295u}, {"event", 7}, {"event", 0}, {"gap", 9}}));
    EXPECT_EQ(r.Pending(), 0u);
    EXPECT_EQ(r.Offset(), fs::file_size(path_));

    EXPECT_TRUE(qxjournal::After(0, 4294967295u));
    EXPECT_FALSE(qxjournal::After(4294967295u, 0));
    EXPECT_FALSE(qxjournal::After(5, 5));
}

// A kill in the middle of a write leaves part of a line: the writer removes
// it (its event is read from the controller again), a reader never takes it
// for a record and sees it once it is complete.
TEST_F(JournalTest, AnIncompleteLastLineIsRemovedByTheWriterAndAwaitedByAReader) {
    {
        auto w = Writer::Open(path_);
        w->Append(Event(0, 1));
        w->Append(Event(0, 2));
    }
    const std::string whole = qxtool::ReadFile(path_);
    const std::string next = qxjournal::FormatLine(Event(0, 3));
    const std::string part = next.substr(0, next.size() / 2);
    std::ofstream(path_, std::ios::app | std::ios::binary) << part;

    Reader reader(path_);
    EXPECT_EQ(reader.Next()->seqNum, 1u);
    EXPECT_EQ(reader.Next()->seqNum, 2u);
    EXPECT_FALSE(reader.Next().has_value());
    EXPECT_EQ(reader.Pending(), part.size());
    std::ofstream(path_, std::ios::app | std::ios::binary) << next.substr(part.size());
    const auto late = reader.Next();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->seqNum, 3u);

    // The same part again, as a writer would find it after the kill.
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << whole << part;
    {
        auto w = Writer::Open(path_);
        EXPECT_EQ(w->Removed(), part.size());
        EXPECT_EQ(w->Last(0), 2u);
        EXPECT_EQ(qxtool::ReadFile(path_), whole);
        w->Append(Event(0, 3));
    }
    EXPECT_EQ(qxtool::ReadFile(path_), whole + next);
}

TEST_F(JournalTest, FilesThatAreNotAJournalAreRefusedAndLeftAlone) {
    // A complete line that is not a record is no torn write: the file is not
    // the watcher's to cut.
    const std::string text = qxjournal::FormatLine(Event(0, 1)) + "not json\n" + qxjournal::FormatLine(Event(0, 2));
    std::ofstream(path_, std::ios::binary) << text;
    try {
        Writer::Open(path_);
        ADD_FAILURE() << "opened";
    } catch (const qxjournal::Error& e) {
        EXPECT_NE(std::string(e.what()).find("line 2 is not a journal record"), std::string::npos) << e.what();
    }
    EXPECT_EQ(qxtool::ReadFile(path_), text);

    // One writer at a time.
    fs::remove(path_);
    auto first = Writer::Open(path_);
    try {
        Writer::Open(path_);
        ADD_FAILURE() << "opened twice";
    } catch (const qxjournal::Error& e) {
        EXPECT_NE(std::string(e.what()).find("another watcher is writing it"), std::string::npos) << e.what();
    }
    first.reset();
    EXPECT_NO_THROW(Writer::Open(path_));

    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct {
        std::string path;
        const char* why;
    } cases[] = {{fifo.string(), "it is a FIFO, not a regular file"},
                 {dir_.string(), "it is a directory, not a regular file"},
                 {"/dev/null", "it is a character device, not a regular file"},
                 {(dir_ / "missing" / "j.jsonl").string(), "No such file or directory"}};
    for (const auto& c : cases) {
        try {
            Writer::Open(c.path);
            ADD_FAILURE() << c.path << " opened";
        } catch (const qxjournal::Error& e) {
            EXPECT_NE(std::string(e.what()).find("journal '" + c.path + "': " + c.why), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(Reader(fifo.string()), qxjournal::Error);
    EXPECT_THROW(Reader((dir_ / "none").string()), qxjournal::Error);
    // A "line" without an end, far longer than any record, is not read into memory whole.
    std::ofstream((dir_ / "long").string(), std::ios::binary) << std::string((1u << 20) + 70000, 'x');
    Reader longer((dir_ / "long").string());
    EXPECT_THROW(longer.Next(), qxjournal::Error);
}

}  // namespace
