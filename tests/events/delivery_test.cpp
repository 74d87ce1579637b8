// Retrieval and delivery: order and exactly-once across bursts, filters,
// sequence wrap, not-found and timeout paths, failure records.
#include "events_fixture.h"

namespace qxevt {
namespace {

// Start preloads ten events numbered from 1, so the registration begins at 10 while the newest
// number is also 10. Both ends count as pending, 10 - 10 + 1 = 1, which is enough to start a
// delivery without a new notification.
TEST_F(EventsTest, StartAtTheNewestDeliversExactlyThatOneAtOnce) {
    Start(1);
    const uint32_t newest = Newest(0);
    ASSERT_EQ(RegisterOne(Ctrl(0), newest), 0u);
    ASSERT_TRUE(Events().WaitFor(1));
    ASSERT_TRUE(WaitQuiet());
    const auto seen = Events().Get();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].seq, newest);
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_EQ(seen[0].regId, 0u);
    EXPECT_EQ(seen[0].ctrlId, Ctrl(0));
    // The record has to come from a delivery thread, not from within the Register call on the
    // test's own thread.
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());

    // From newest + 1: nothing pending, no thread.
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 1u);
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Get().size(), 1u);
}

// Registration 0 hears controller 0 and registration 1 hears both. Five rounds log 5 * 7 = 35
// events on one controller and 5 * 3 = 15 on the other, so 35 + 35 + 15 = 85 callbacks are due.
// Order is compared per registration and controller, since callbacks for different registrations
// may interleave.
TEST_F(EventsTest, LoggedEventsReachEveryRegistrationInOrder) {
    Start(2);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    RegInput both;
    both.Add(Ctrl(0), kAll, Newest(0) + 1).Add(Ctrl(1), kAll, Newest(1) + 1);
    ASSERT_EQ(Register(both), 0u);
    const uint32_t first0 = Newest(0) + 1, first1 = Newest(1) + 1;
    for (int round = 0; round < 5; ++round) {
        LogEvents(0, 7);
        LogEvents(1, 3);
    }
    ASSERT_TRUE(Events().WaitFor(35 + 35 + 15));
    // WaitFor returns as soon as the count is reached. Waiting for quiet as well lets a surplus
    // callback arrive before the exact comparisons.
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first0, 35));
    EXPECT_EQ(Events().Seqs(1, Ctrl(0)), Range(first0, 35));
    EXPECT_EQ(Events().Seqs(1, Ctrl(1)), Range(first1, 15));
    // Seqs leaves out records with a nonzero status, so the total is what would reveal a stray
    // failure record.
    EXPECT_EQ(Events().Get().size(), 85u);
}

TEST_F(EventsTest, ABurstBeyondTheClampIsDeliveredWholeAndOnce) {
    EnableFullLog();
    Start(1, 1, 0);
    const uint32_t first = Newest(0) + 1;
    ASSERT_EQ(RegisterOne(Ctrl(0), first), 0u);
    // Logged without a notification per event: one notification finds 5000.
    src_->SetMuted(true);
    LogEvents(0, 5000);
    ASSERT_EQ(qx::gAenReg.m_regCount, 1u);
    // With the source muted, this direct call stands in for the notification and runs on the
    // test's thread.
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(Events().WaitFor(5000));
    ASSERT_TRUE(WaitQuiet());
    // The clamp bounds one burst, not the delivery: all 5000 numbers still arrive, in order and
    // once each.
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first, 5000));
    EXPECT_NE(Log().find("count 5000 clamped to QX_AEN_MAX_EVT_BURST"), std::string::npos);
}

// The filter asks for class 3 and locale bit 0x0002. Most events carry that bit but have class 2,
// and the extra ones have class 4 but only bit 0x0001, so each half of the filter has to reject
// something by itself. Of the 6000 main events, 62 match (i = 5, 102, 199 and so on).
TEST_F(EventsTest, AFilterThatExcludesMostEventsLosesNone) {
    Start(1, 1, 0);
    const uint32_t first = Newest(0) + 1;
    ASSERT_EQ(RegisterOne(Ctrl(0), first, QX_CLASS_LOCALE(3, 0x0002)), 0u);
    std::vector<uint32_t> want;
    src_->SetMuted(true);
    for (int i = 0; i < 6000; ++i) {
        const bool match = i % 97 == 5;
        const uint32_t seq = LogEvents(0, 1, match ? 3 : 2, match ? 0x0002 : 0x0003);
        // The number is taken from the log because the extra events shift the count: i = 5 gets
        // number 7, after the extra event logged at i = 0.
        if (match) want.push_back(seq);
        if (i % 13 == 0) LogEvents(0, 1, 4, 0x0001);  // high class, other locale: excluded
    }
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(Events().WaitFor(want.size()));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), want);
    for (const Seen& s : Events().Get()) EXPECT_GE(s.cls, 3);
}

// From 0xFFFFFF00 there are 256 numbers up to 0xFFFFFFFF, so the fifth batch of 60 crosses to 0.
// The 480 events end at first + 479 = 0xDF. Range adds in uint32_t and wraps the same way, so the
// expected list needs no special case.
TEST_F(EventsTest, SequenceNumbersWrapWithoutLossOrRepeat) {
    Start(1, 0xFFFFFF00u, 0);
    const uint32_t first = Newest(0) + 1;  // 0xFFFFFF00
    ASSERT_EQ(RegisterOne(Ctrl(0), first), 0u);
    for (int i = 0; i < 8; ++i) LogEvents(0, 60);  // crosses 0xFFFFFFFF
    ASSERT_TRUE(Events().WaitFor(480));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first, 480));
    EXPECT_EQ(Newest(0), first + 479);
}

TEST_F(EventsTest, EntriesNewerThanTheNoticeAcrossTheWrapAreNotDeliveredTwice) {
    // The firmware's sequence information lags its log: the fetch returns
    // entries past the number the notification took note of, beyond the wrap.
    Start(1, 0xFFFFFFE0u, 0);
    const uint32_t first = Newest(0) + 1;
    ASSERT_EQ(RegisterOne(Ctrl(0), first, QX_CLASS_LOCALE(1, 0xFFFF)), 0u);
    src_->SetMuted(true);
    std::vector<uint32_t> want;
    for (int i = 0; i < 64; ++i) {  // 0xFFFFFFE0 .. 0x1F, every other one matching
        const uint32_t seq = LogEvents(0, 1, i % 2 ? 1 : 0);
        if (i % 2) want.push_back(seq);
    }
    uint8_t stale[20] = {};
    // The notice claims 0xFFFFFFF0 as the newest, which makes 17 numbers pending from 0xFFFFFFE0.
    // Seventeen matching entries, at every other number, would reach from 0xFFFFFFE1 to
    // 0x00000001, past both the notice and the wrap.
    Wr32(stale, 0, 0xFFFFFFF0u);
    sim_->At(0)->ReadRecord(QX_OP_EVT_SEQ_INFO, std::vector<uint8_t>(stale, stale + 20));
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(WaitQuiet());
    sim_->At(0)->OnDcmd(QX_OP_EVT_SEQ_INFO, nullptr);  // the log's own answer again
    // The true newest number, 0x1F, now covers entries the first pass may already have delivered.
    // The final comparison fails if one is repeated, and equally if one is missed.
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), want);
}

// With room for 100 entries, 150 events leave first + 50 to first + 149 in the log. The
// registration still starts at first, so each of the 50 missing numbers costs one not-found answer
// before the kept entries are reached.
TEST_F(EventsTest, DroppedEntriesAreSteppedOverAndTheKeptOnesDelivered) {
    EnableFullLog();
    Start(1, 1, 0);
    sim_->At(0)->Edit([](qx::sim::FirmwareState& fw) { fw.Events().SetCapacity(100); });
    const uint32_t first = Newest(0) + 1;
    ASSERT_EQ(RegisterOne(Ctrl(0), first), 0u);
    src_->SetMuted(true);
    LogEvents(0, 150);  // the first 50 drop out
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(Events().WaitFor(100));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first + 50, 100));
    EXPECT_EQ(CountInLog("TVI_STAT_NOT_FOUND\n"), 50u);
}

TEST_F(EventsTest, NothingFoundSkipsToTheNewestWithoutACallback) {
    Start(1, 1, 0);
    const uint32_t first = Newest(0) + 1;
    ASSERT_EQ(RegisterOne(Ctrl(0), first), 0u);
    src_->SetMuted(true);
    LogEvents(0, 20);
    sim_->At(0)->Edit([](qx::sim::FirmwareState& fw) { fw.Events().Clear(); });
    // Frames from the start and the registration are dropped here, so the fetch count below
    // belongs to this pass alone.
    sim_->ClearFrames();
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(WaitQuiet());
    // Get returns failure records too, so an empty list shows that not-found is not reported to
    // the application as an error.
    EXPECT_TRUE(Events().Get().empty());
    size_t fetches = 0;
    for (const auto& f : sim_->Frames()) fetches += f.opcode == QX_OP_EVT_GET;
    EXPECT_EQ(fetches, 20u);  // one not-found answer per pending number, then the pass ends
    // The next event is delivered from after the skipped ones.
    const uint32_t next = LogEvents(0, 1);
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(Events().WaitFor(1));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), std::vector<uint32_t>{next});
}

TEST_F(EventsTest, TimeoutsGiveOneFailureRecordAfterTwentyAttempts) {
    Start(1, 1, 0);
    const uint32_t first = Newest(0) + 1;
    ASSERT_EQ(RegisterOne(Ctrl(0), first), 0u);
    src_->SetMuted(true);
    LogEvents(0, 5);
    // Each attempt's frame is left incomplete until the channel gives up (0x8009).
    sim_->InjectFault(0, qx::sim::Fault::Incomplete().ForOpcode(QX_OP_EVT_GET).Times(90 * 20));
    qx::plat::testing::ClearSleeps();
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(Events().WaitFor(1));
    ASSERT_TRUE(WaitQuiet());
    const auto seen = Events().Get();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, QX_ERR_CMD_TIMEDOUT);
    EXPECT_EQ(seen[0].regId, 0u);
    EXPECT_EQ(seen[0].ctrlId, Ctrl(0));
    // A failure record belongs to no single event, so its sequence number is 0.
    EXPECT_EQ(seen[0].seq, 0u);
    EXPECT_EQ(SleepsOf(500), 20u);  // about ten seconds
    EXPECT_EQ(sim_->PendingFaults(0), 0u);
    // The five were skipped; the next one arrives.
    const uint32_t next = LogEvents(0, 1);
    qx::QX_RetrieveNewAens();
    // The failure record is still in the collector, so the new event is the second one.
    ASSERT_TRUE(Events().WaitFor(2));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), std::vector<uint32_t>{next});
}

TEST_F(EventsTest, AFirmwareRefusalGivesAFailureRecordWithItsStatus) {
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    src_->SetMuted(true);
    LogEvents(0, 3);
    sim_->InjectFault(0, qx::sim::Fault::FirmwareStatus(0x03).ForOpcode(QX_OP_EVT_GET));
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(Events().WaitFor(1));
    ASSERT_TRUE(WaitQuiet());
    const auto seen = Events().Get();
    ASSERT_EQ(seen.size(), 1u);
    // The firmware's status reaches the application unchanged. This is the single record of the
    // pass: none of the three pending events follows it.
    EXPECT_EQ(seen[0].status, 0x03u);
    EXPECT_EQ(seen[0].regId, 0u);
}

TEST_F(EventsTest, AListCountBeyondTheRequestIsCut) {
    Start(1, 1, 0);
    const uint32_t first = Newest(0) + 1;
    ASSERT_EQ(RegisterOne(Ctrl(0), first), 0u);
    src_->SetMuted(true);
    LogEvents(0, 3);
    // The handler replaces the log's answer. It fills as many 256-byte entries as fit after the
    // 8-byte header, so a request for three (776 bytes) gets three real entries under a claimed
    // count of 1000. Trusting that count would read past the buffer.
    sim_->At(0)->OnDcmd(QX_OP_EVT_GET, [first](qx::sim::DcmdCall& c) {
        std::fill(c.data.begin(), c.data.end(), uint8_t{0});
        const size_t room = (c.data.size() - 8) / 256;
        qx::sim::Put32(c.data, 0, 1000);  // claims more than was asked for
        for (size_t i = 0; i < room; ++i) qx::sim::Put32(c.data, 8 + i * 256, first + static_cast<uint32_t>(i));
        return qx::sim::DcmdResult{0, static_cast<uint32_t>(c.data.size())};
    });
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(Events().WaitFor(3));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first, 3));
}

TEST_F(EventsTest, ATimedOutFetchLetsOtherCommandsInBetweenAttempts) {
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    src_->SetMuted(true);
    LogEvents(0, 1);
    sim_->InjectFault(0, qx::sim::Fault::Incomplete().ForOpcode(QX_OP_EVT_GET).Times(90 * 20));
    sim_->SetFrameDelay(0, std::chrono::milliseconds(1));
    sim_->ClearFrames();
    qx::QX_RetrieveNewAens();
    // Wait until the first attempt is under way, then send a command of our own.
    while (sim_->PendingFaults(0) != 0 && sim_->FramesOn(0).size() < 50) std::this_thread::sleep_for(1ms);
    uint8_t seq[20];
    QX_CMD_PACKET p = qxtest::Packet(QX_EVENT_CMD_TYPE, QX_EVT_GET_SEQ_INFO, Ctrl(0), seq, sizeof seq);
    ASSERT_EQ(ProcessLibCommand(&p), 0u);
    // Served while attempts were still to come, not after all twenty.
    EXPECT_GT(sim_->PendingFaults(0), 0u);
    ASSERT_TRUE(WaitQuiet(60s));
}

TEST_F(EventsTest, ACallbackResultChangesNothingAndMayCallTheLibrary) {
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    std::atomic<uint32_t> inner{0xFFFFFFFFu};
    Events().hook = [&](const Seen& s) {
        uint8_t seq[20];
        QX_CMD_PACKET p = qxtest::Packet(QX_EVENT_CMD_TYPE, QX_EVT_GET_SEQ_INFO, s.ctrlId, seq, sizeof seq);
        inner = ProcessLibCommand(&p);
        // Removing its own registration from inside the callback is refused.
        EXPECT_EQ(Unregister(s.regId), QX_ERR_REGISTRATION_NOT_FOUND);
    };
    const uint32_t first = Newest(0) + 1;
    LogEvents(0, 4);
    ASSERT_TRUE(Events().WaitFor(4));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(inner.load(), 0u);
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first, 4));
    Events().hook = nullptr;
    EXPECT_EQ(Unregister(0), 0u);
}

}  // namespace
}  // namespace qxevt

namespace qxevt {
namespace {

// The source stays muted and QX_RetrieveNewAens is not called, so only the second Register call
// can set off the delivery to registration 0. Without that, taking note of the newest number would
// hide the six events from it.
TEST_F(EventsTest, ARegistrationThatMovesTheNewestNumberTellsTheOthersOfWhatItCovered) {
    Start(1, 1, 0);
    const uint32_t first = Newest(0) + 1;
    ASSERT_EQ(RegisterOne(Ctrl(0), first), 0u);
    src_->SetMuted(true);  // logged, but the notification is not handled yet
    LogEvents(0, 6);
    // The second registration takes note of the newest number for both.
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 1u);
    ASSERT_TRUE(Events().WaitFor(6));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first, 6));
    EXPECT_TRUE(Events().Seqs(1, Ctrl(0)).empty());
}

}  // namespace
}  // namespace qxevt
