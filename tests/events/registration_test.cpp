// Registration, removal and shutdown: the table, ids, limits, filters, the
// driver mask, the pause under the registration lock and the subscription's
// life.
#include "events_fixture.h"

namespace qxevt {
namespace {

using Step = qx::plat::EventSource::Step;

// Adds up over everything sys.Frames() returns, across all ports, so a test that wants only its
// own frames calls ClearFrames first.
size_t FramesWithOpcode(const qx::sim::System& sys, uint32_t opcode) {
    size_t n = 0;
    for (const auto& f : sys.Frames()) n += f.opcode == opcode;
    return n;
}

TEST_F(EventsTest, OutputAtItsOffsetsAndIdsReused) {
    Start(2);
    RegInput in;
    // Ports go in reversed, 1 before 0, so the output can show input order and not merely
    // ascending port order.
    in.Add(Ctrl(1), kAll, Newest(1) + 1).Add(Ctrl(0), kAll, Newest(0) + 1);
    uint8_t out[264];
    // The fill makes unwritten bytes visible: the zeros expected at 12 and 260 can only be there
    // if the library wrote them. Offset 260 follows the count and 64 controller ids: 4 + 64 * 4.
    std::memset(out, 0xAA, sizeof out);
    in.Fn(Callback);
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_REGISTER_AEN, 0, out, sizeof out);
    p.cmdParam.ptr = in.Data();
    ASSERT_EQ(ProcessLibCommand(&p), 0u);
    EXPECT_EQ(Rd32(out, 0), 2u);          // regCtrlCount
    EXPECT_EQ(Rd32(out, 4), Ctrl(1));     // input order
    EXPECT_EQ(Rd32(out, 8), Ctrl(0));
    EXPECT_EQ(Rd32(out, 12), 0u);         // the rest zeroed
    EXPECT_EQ(Rd32(out, 260), 0u);        // regId

    // Here RegisterOne yields ids while Unregister yields statuses. With 0 and 1 taken the next id
    // is already 2, and freeing 0 does not change that. Once 2 is taken, the freed 0 is handed out
    // again instead of 3.
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 1u);
    EXPECT_EQ(Unregister(0), 0u);
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 2u);
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    // Id 7 was never given out, while the second removal of 2 names one that has just gone. Both
    // get the same status.
    EXPECT_EQ(Unregister(7), QX_ERR_REGISTRATION_NOT_FOUND);
    EXPECT_EQ(Unregister(2), 0u);
    EXPECT_EQ(Unregister(2), QX_ERR_REGISTRATION_NOT_FOUND);
}

TEST_F(EventsTest, SixtyFourRegistrationsThenTheTableIsFullBeforeAnythingIsRead) {
    Start(1);
    // Each registration starts one past the newest event, so nothing is pending and no event
    // reaches the collector. That matters below, where the collector must still be empty. The loop
    // index doubles as the expected id, 0 to 63.
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), i);
    // Both recorders are cleared after the 64 successful calls, so the counts below belong to the
    // refused call alone.
    sim_->ClearFrames();
    qx::plat::testing::ClearSleeps();
    RegInput in;
    in.Add(Ctrl(0), kAll, Newest(0));  // would start a thread
    EXPECT_EQ(Register(in), QX_ERR_EVENT_REGISTRATION_FAILED);
    // Refused at once: no controller was asked, no thread started, and the
    // call still lasted its pause.
    EXPECT_EQ(FramesWithOpcode(*sim_, QX_OP_EVT_SEQ_INFO), 0u);
    EXPECT_EQ(SleepsOf(5000), 1u);
    // An event delivered by mistake would arrive on another thread, so the collector is checked
    // only after things are quiet.
    EXPECT_TRUE(WaitQuiet());
    EXPECT_TRUE(Events().Get().empty());
    EXPECT_EQ(qx::gAenReg.m_regCount, 64u);
}

TEST_F(EventsTest, ControllersOutOfRangeUnknownOrWithInvalidFiltersAreSkipped) {
    EnableFullLog();
    Start(2);
    struct Case {
        uint32_t ctrlId;
        uint32_t classLocale;
        bool registered;
    } cases[] = {
        {40, kAll, false},                            // beyond the 32 event controllers
        {9, kAll, false},                             // no such controller
        {Ctrl(0), QX_CLASS_LOCALE(5, 0xFFFF), false}, // class above 4
        {Ctrl(0), QX_CLASS_LOCALE(-3, 0xFFFF), false},// class below -2
        {Ctrl(0), QX_CLASS_LOCALE(0, 0x0100), false}, // locale neither all nor below 256
        {Ctrl(0), QX_CLASS_LOCALE(4, 0x00FF), true},
        {Ctrl(0), QX_CLASS_LOCALE(-2, 0xFFFF), true},
    };
    for (const Case& c : cases) {
        RegInput in;
        // The log holds events 1 to 10, so 1000 is past its end and the pending limit cannot
        // decide a case: 10 - 1000 + 1 is negative. Only the controller id and the filter differ
        // between the cases.
        in.Add(c.ctrlId, c.classLocale, 1000);
        QX_REG_AEN_OUTPUT out{};
        const uint32_t st = Register(in, &out);
        EXPECT_EQ(st, c.registered ? 0u : QX_ERR_INVALID_CTRL) << std::hex << c.ctrlId << " " << c.classLocale;
        EXPECT_EQ(out.regCtrlCount, c.registered ? 1u : 0u);
    }
    EXPECT_NE(Log().find("ctrlId 40 >= QX_MAX_HBA_COUNT 32, skipping"), std::string::npos);

    // A known controller beside one out of range: only the known one.
    RegInput mixed;
    // One usable controller is enough for status 0. The output lists accepted controllers only, so
    // its count is 1 although the input held 2.
    mixed.Add(Ctrl(1), kAll, 1000).Add(40, kAll, 1000);
    QX_REG_AEN_OUTPUT out{};
    EXPECT_EQ(Register(mixed, &out), 0u);
    EXPECT_EQ(out.regCtrlCount, 1u);
    EXPECT_EQ(out.ctrlId[0], Ctrl(1));
}

// The filter pairs a signed class from -2 to 4 with a locale that is either exactly 0xFFFF or
// below 0x100, which is why 0xFFFE fails. A union takes the lower class and ORs the locales:
// classes 2 and 0 give 0, locales 0x04 and 0x01 give 0x05. The class comparison has to be signed,
// or -1 would rank above 3 in the last line.
TEST(ClassLocale, ValidityAndUnion) {
    EXPECT_TRUE(qx::IsValidClassLocale(QX_CLASS_LOCALE(-2, 0xFFFF)));
    EXPECT_TRUE(qx::IsValidClassLocale(QX_CLASS_LOCALE(4, 0xFF)));
    EXPECT_FALSE(qx::IsValidClassLocale(QX_CLASS_LOCALE(5, 1)));
    EXPECT_FALSE(qx::IsValidClassLocale(QX_CLASS_LOCALE(-3, 1)));
    EXPECT_FALSE(qx::IsValidClassLocale(QX_CLASS_LOCALE(0, 0x100)));
    EXPECT_FALSE(qx::IsValidClassLocale(QX_CLASS_LOCALE(0, 0xFFFE)));
    EXPECT_EQ(qx::UnionClassLocale(QX_CLASS_LOCALE(2, 0x04), QX_CLASS_LOCALE(0, 0x01)), QX_CLASS_LOCALE(0, 0x05));
    EXPECT_EQ(qx::UnionClassLocale(QX_CLASS_LOCALE(-1, 0xFFFF), QX_CLASS_LOCALE(3, 0x01)), QX_CLASS_LOCALE(-1, 0xFFFF));
}

// The older number is itself pending, so the usual result is newer - older + 1: 10 - 1 + 1 = 10,
// and 10 - 11 + 1 = 0. Unsigned subtraction carries this across the wrap: 5 - 0xFFFFFFF0 is 21,
// plus 1 is 22. The sixth case pins the exception without the + 1; folding both branches into one
// formula would turn it into 0x70000007.
TEST(EventCount, BothWrapBranches) {
    struct {
        uint32_t newer, older;
        int32_t count;
    } cases[] = {
        {10, 10, 1},                   // the newest itself is pending
        {10, 11, 0},                   // nothing after the newest
        {10, 1, 10},
        {5, 0xFFFFFFF0u, 22},          // wrapped: 16 before 0, 6 from 0
        {0x80000005u, 0x7FFFFFFFu, 7}, // top bit differs, older high: +1
        {0x80000005u, 0x0FFFFFFFu, 0x70000006},  // older below 0x10000000: without +1
        {0xFFFFFFFFu, 0x80000000u, INT32_MIN},  // same top bit: 0x80000000, negative as signed
    };
    for (const auto& c : cases) EXPECT_EQ(qx::GetEvtCount(c.newer, c.older), c.count) << std::hex << c.newer << " " << c.older;
}

TEST_F(EventsTest, FiveHundredTwelvePendingAcceptedFiveHundredThirteenRefused) {
    Start(1, 1, 0);
    // The log starts empty at number 1, so the newest is 600. Starting at 88 leaves 600 - 88 + 1 =
    // 513 pending, one over the limit; starting at 89 leaves exactly 512.
    LogEvents(0, 600);
    const uint32_t newest = Newest(0);
    RegInput over;
    over.Add(Ctrl(0), kAll, newest - 512);  // 513 pending
    EXPECT_EQ(Register(over), QX_ERR_TOO_MANY_EVENTS);
    EXPECT_FALSE(src_->Subscribed());  // nothing left to deliver to
    EXPECT_EQ(RegisterOne(Ctrl(0), newest - 511), 0u);
    // WaitFor returns as soon as 512 callbacks are recorded. WaitQuiet then lets any surplus
    // delivery arrive, so the comparison with 89 to 600 would catch duplicates as well as gaps.
    // The refused attempt used up no id, hence registration 0.
    ASSERT_TRUE(Events().WaitFor(512));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(newest - 511, 512));
}

TEST_F(EventsTest, EveryCallAfterTheLockLastsTheFiveSecondPause) {
    Start(1);
    qx::plat::testing::ClearSleeps();
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);  // success
    EXPECT_EQ(RegisterOne(9, 1), 0xFFFFFFFFu);             // nothing registered
    // Refused before the lock: no pause.
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_REGISTER_AEN, 0, nullptr, 264);
    // Called directly, not through ProcessLibCommand, so the refusal is the command's own and not
    // the dispatcher's. The expected two pauses come from the two calls above.
    EXPECT_EQ(qx::QX_RegisterAenCmd(&p), QX_ERR_INVALID_PARAM);
    EXPECT_EQ(SleepsOf(5000), 2u);
}

TEST_F(EventsTest, NullInputAndOversizedCountAreRefusedBeforeAnythingIsRead) {
    Start(1);
    qx::plat::testing::ClearSleeps();
    QX_REG_AEN_OUTPUT out{};
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_REGISTER_AEN, 0, &out, sizeof out);
    p.cmdParam.ptr = nullptr;
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_NULL_DATA_PTR);
    RegInput in;
    // Only one entry is filled; Count then overwrites the stored number. The input has room for 64
    // entries of 12 bytes after the 4-byte count, so a 65th would start at 4 + 64 * 12 = 772, on
    // top of the callback pointer.
    in.Add(Ctrl(0), kAll, 1).Count(65);
    EXPECT_EQ(Register(in), QX_ERR_INVALID_PARAM);
    EXPECT_TRUE(src_->Subscriptions().empty());
    EXPECT_EQ(SleepsOf(5000), 0u);
    // A short output buffer is the dispatcher's refusal.
    p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_REGISTER_AEN, 0, &out, 263);
    p.cmdParam.ptr = in.Data();
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_INCORRECT_DATA_SIZE);
}

TEST_F(EventsTest, EachSubscriptionStepFailsWithItsStatusAndLeavesNothing) {
    EnableFullLog();
    Start(1);
    struct {
        Step step;
        uint32_t status;
        const char* line;
    } cases[] = {
        {Step::Thread, QX_ERR_THREAD_CREATE_FAILED, "subscription thread not started, error 0x80040154"},
        {Step::SinkAllocation, QX_ERR_MEMORY_ALLOC_FAILED, "[CAenWbemObjectSink] memory allocation failed"},
        {Step::Locator, QX_ERR_COM_INIT_FAILED, "CoCreateInstance failed 0x80040154"},
        {Step::Context, QX_ERR_COM_INIT_FAILED, "Failed to create IWbemContext object. Error: 0x80040154"},
        {Step::ProviderArchitecture, QX_ERR_WMI_CONTEXT_FAILED,
         "Failed to set the value of __ProviderArchitecture. Error: 0x80040154"},
        {Step::RequiredArchitecture, QX_ERR_WMI_CONTEXT_FAILED,
         "Failed to set the value of __RequiredArchitecture. Error: 0x80040154"},
        {Step::Connect, QX_ERR_WMI_CONNECT_FAILED, "ConnectServer failed 0x80040154"},
        {Step::ProxySecurity, QX_ERR_WMI_CONNECT_FAILED, "CoSetProxyBlanket failed 0x80040154"},
        {Step::Query, QX_ERR_EVENT_REGISTRATION_FAILED, "WMI event notification failed!! nResult 0x80040154, GetLastError() 0x5"},
    };
    for (const auto& c : cases) {
        // Arms one failure at the chosen step, with the result code and last-error value that the
        // expected log lines quote. Only the Query line shows both.
        src_->FailNextSubscribe(c.step, static_cast<int32_t>(0x80040154u), 5);
        RegInput in;
        in.Add(Ctrl(0), kAll, Newest(0) + 1);
        EXPECT_EQ(Register(in), c.status);
        // Each round must end with no subscription and the set-up flag cleared. Otherwise the next
        // registration would not subscribe again and its armed failure would never be reached.
        EXPECT_FALSE(src_->Subscribed());
        EXPECT_EQ(qx::gAenReg.m_aenHandlerSetUp, 0u);
        EXPECT_EQ(qx::gAenReg.m_regCount, 0u);
        EXPECT_NE(Log().find(c.line), std::string::npos) << c.line;
    }
    // A later registration starts from nothing and subscribes.
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    EXPECT_TRUE(src_->Subscribed());
    // Failed attempts are recorded too: nine cases plus the final success make ten.
    EXPECT_EQ(src_->Subscriptions().size(), std::size(cases) + 1);
}

TEST_F(EventsTest, AFailedRegistrationThatLeavesNoneCancelsTheSubscription) {
    Start(1);
    // Subscribed first, then nothing registered: the subscription must go.
    EXPECT_EQ(RegisterOne(9, 1), 0xFFFFFFFFu);
    // Cancelled subscriptions stay in the source's list, so the entry can still be inspected after
    // it has ended. Its presence shows that subscribing comes before the controllers are judged.
    ASSERT_EQ(src_->Subscriptions().size(), 1u);
    EXPECT_TRUE(src_->Subscriptions()[0].cancelled);
    EXPECT_FALSE(src_->Subscribed());
    EXPECT_EQ(qx::gAenReg.m_aenHandlerSetUp, 0u);
    // A failure while others remain keeps it.
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    EXPECT_EQ(RegisterOne(9, 1), 0xFFFFFFFFu);
    EXPECT_TRUE(src_->Subscribed());
}

TEST_F(EventsTest, LastRemovalCancelsAndTheNextRegistrationSubscribesAfresh) {
    Start(1);
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 1u);
    EXPECT_EQ(Unregister(0), 0u);
    EXPECT_TRUE(src_->Subscribed());
    EXPECT_EQ(Unregister(1), 0u);
    EXPECT_FALSE(src_->Subscribed());
    // One cancel for two removals: taking away id 0 while id 1 remained must not touch the
    // subscription.
    EXPECT_EQ(src_->Cancels(), 1);
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 2u);  // removal does not move the next id
    EXPECT_TRUE(src_->Subscribed());
    EXPECT_EQ(src_->Subscriptions().size(), 2u);
}

TEST_F(EventsTest, CleanUpAlwaysCancelsAndLaterRegistrationsAreRefused) {
    Start(1);
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP);
    // The registration is deliberately still live here, so clean-up itself has to empty the table
    // and cancel.
    EXPECT_EQ(ProcessLibCommand(&p), 0u);
    EXPECT_FALSE(src_->Subscribed());
    EXPECT_EQ(src_->Cancels(), 1);
    EXPECT_EQ(qx::gAenReg.m_regCount, 0u);
    RegInput in;
    in.Add(0, kAll, 1).Fn(Callback);
    QX_REG_AEN_OUTPUT out{};
    // Goes straight to the registration object, bypassing the command dispatcher, to show that the
    // object itself refuses once it has been shut down.
    EXPECT_EQ(qx::QX_CAenRegistration_Register(&qx::gAenReg, reinterpret_cast<QX_REG_AEN_INPUT*>(in.Data()), &out),
              QX_ERR_NOT_INITIALIZED);
}

TEST_F(EventsTest, OutOfBandModeNeverSubscribes) {
    // Has to be written before Start, which runs the initialisation. If the flag still reads zero
    // afterwards, the test skips, since it would otherwise exercise the ordinary mode.
    WriteSettings("OOB=1\n");
    Start(1);
    if (qx::g_system.m_oobFlag == 0) GTEST_SKIP() << "settings key OOB not served in this build";
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    EXPECT_TRUE(src_->Subscriptions().empty());
}

TEST_F(EventsTest, DriverMaskIsTheUnionOfTheRegistrationsFilters) {
    Start(1);
    sim_->ClearFrames();
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1, QX_CLASS_LOCALE(0, 0x0001)), 0u);
    EXPECT_EQ(sim_->At(0)->AenMask(), QX_CLASS_LOCALE(0, 0x0001));
    // The request as the driver receives it.
    std::vector<qx::sim::FrameRecord> masks;
    for (const auto& f : sim_->Frames())
        if (f.opcode == 0xF0020200u) masks.push_back(f);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0].headerControlCode, 0xF0020000u);
    EXPECT_EQ(masks[0].transferLength, 4u);
    // Guards the read below: four bytes at offset 188 need a buffer of at least 192.
    ASSERT_GE(masks[0].buffer.size(), 192u);
    EXPECT_EQ(Rd32(masks[0].buffer.data(), 188), QX_CLASS_LOCALE(0, 0x0001));

    // A narrower registration does not narrow what the first one hears.
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1, QX_CLASS_LOCALE(2, 0x0004)), 1u);
    // Lower class of 0 and 2 is 0, and locales 0x0001 and 0x0004 combine to 0x0005.
    EXPECT_EQ(sim_->At(0)->AenMask(), QX_CLASS_LOCALE(0, 0x0005));
    // Removal leaves the mask as it is.
    EXPECT_EQ(Unregister(0), 0u);
    EXPECT_EQ(sim_->At(0)->AenMask(), QX_CLASS_LOCALE(0, 0x0005));
}

TEST_F(EventsTest, AControllerListedTwiceIsRegisteredOnce) {
    Start(1);
    RegInput in;
    // Both entries start at the newest event, so each would have one event to deliver. A duplicate
    // that slipped through would show as a second callback.
    in.Add(Ctrl(0), kAll, Newest(0)).Add(Ctrl(0), kAll, Newest(0));
    QX_REG_AEN_OUTPUT out{};
    ASSERT_EQ(Register(in, &out), 0u);
    EXPECT_EQ(out.regCtrlCount, 1u);
    ASSERT_TRUE(Events().WaitFor(1));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Get().size(), 1u);  // the newest once, not twice
}

TEST_F(EventsTest, EventCommandsSendTheirFrames) {
    Start(1);
    sim_->ClearFrames();
    uint8_t seq[20];
    QX_CMD_PACKET p = qxtest::Packet(QX_EVENT_CMD_TYPE, QX_EVT_GET_SEQ_INFO, Ctrl(0), seq, 19);
    // Refused commands must not reach the controller. Of the six commands up to the frame check,
    // only three are accepted, and exactly three frames are expected.
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_INCORRECT_DATA_SIZE);
    p = qxtest::Packet(QX_EVENT_CMD_TYPE, QX_EVT_GET_SEQ_INFO, Ctrl(0), nullptr, 20);
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_NULL_DATA_PTR);
    p = qxtest::Packet(QX_EVENT_CMD_TYPE, QX_EVT_GET_SEQ_INFO, Ctrl(0), seq, 20);
    ASSERT_EQ(ProcessLibCommand(&p), 0u);
    EXPECT_EQ(Rd32(seq, 0), Newest(0));

    // An 8-byte header followed by room for four records of 256 bytes. A fetch from number 3
    // therefore returns 3 to 6, and the fourth record, at 8 + 3 * 256, starts with 6.
    std::vector<uint8_t> list(8 + 256 * 4);
    p = qxtest::Packet(QX_EVENT_CMD_TYPE, QX_EVT_GET_EVENTS, Ctrl(0), list.data(), static_cast<uint32_t>(list.size()));
    // The start number and filter are written into the packet by offset; they reappear below as
    // the first two words of the frame's mailbox.
    qxevt::Wr32(reinterpret_cast<uint8_t*>(&p), 8, 3);                        // first sequence number
    qxevt::Wr32(reinterpret_cast<uint8_t*>(&p), 16, QX_CLASS_LOCALE(-2, 0xFFFF));
    ASSERT_EQ(ProcessLibCommand(&p), 0u);
    EXPECT_EQ(Rd32(list.data(), 0), 4u);
    EXPECT_EQ(Rd32(list.data(), 8), 3u);
    EXPECT_EQ(Rd32(list.data(), 8 + 3 * 256), 6u);

    p = qxtest::Packet(QX_EVENT_CMD_TYPE, QX_EVT_RUN_0104_2, Ctrl(0));
    EXPECT_EQ(ProcessLibCommand(&p), 0u);
    p = qxtest::Packet(QX_EVENT_CMD_TYPE, 3, Ctrl(0));
    EXPECT_EQ(ProcessLibCommand(&p), QX_ERR_INVALID_CMD);

    const auto frames = sim_->Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].opcode, 0x01040100u);
    EXPECT_EQ(frames[0].transferLength, 20u);
    EXPECT_EQ(frames[1].opcode, 0x01040300u);
    EXPECT_EQ(Rd32(frames[1].mbox.data(), 0), 3u);
    EXPECT_EQ(Rd32(frames[1].mbox.data(), 4), QX_CLASS_LOCALE(-2, 0xFFFF));
    EXPECT_EQ(frames[1].transferLength, 8u + 256 * 4);
    EXPECT_EQ(frames[2].opcode, 0x01040200u);
    EXPECT_EQ(frames[2].transferLength, 0u);
    // Clearing emptied the log: a fetch from any number is not found.
    p = qxtest::Packet(QX_EVENT_CMD_TYPE, QX_EVT_GET_EVENTS, Ctrl(0), list.data(), static_cast<uint32_t>(list.size()));
    qxevt::Wr32(reinterpret_cast<uint8_t*>(&p), 8, 3);
    EXPECT_EQ(ProcessLibCommand(&p), TVI_STAT_NOT_FOUND);
}

}  // namespace
}  // namespace qxevt

namespace qxevt {
namespace {

TEST_F(EventsTest, ADeliveryThreadThatCannotStartFailsTheRegistrationAndKeepsNothing) {
    Start(1);
    qx::plat::testing::FailThreadStarts(1, 8);
    RegInput in;
    in.Add(Ctrl(0), kAll, Newest(0));  // one pending: a thread is needed at once
    QX_REG_AEN_OUTPUT out{};
    EXPECT_EQ(Register(in, &out), QX_ERR_EVENT_REGISTRATION_FAILED);
    // The controller itself was acceptable, but the whole registration is undone when its thread
    // fails: count zero, table empty, subscription gone.
    EXPECT_EQ(out.regCtrlCount, 0u);
    EXPECT_EQ(qx::gAenReg.m_regCount, 0u);
    EXPECT_FALSE(src_->Subscribed());
    // The id was not taken.
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
}

TEST_F(EventsTest, AProcessorThatCannotBeAllocatedFailsWithoutLeaks) {
    Start(1);
    // Taken after Start, so the library's standing allocations are in both readings and only what
    // the failed registrations leave behind could make them differ.
    const int64_t before = qx::plat::testing::LiveAllocations();
    qx::plat::testing::FailAllocOfSize(sizeof(qx::CAenProcessor), 1);
    EXPECT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0xFFFFFFFFu);
    // The second failure hits a mutex instead of the processor object, yet is reported as a memory
    // failure too. Register is used here because RegisterOne hides the status.
    qx::plat::testing::FailMutexCreates(1);
    RegInput in;
    in.Add(Ctrl(0), kAll, Newest(0) + 1);
    EXPECT_EQ(Register(in), QX_ERR_MEMORY_ALLOC_FAILED);
    EXPECT_EQ(qx::plat::testing::LiveAllocations(), before);
    EXPECT_FALSE(src_->Subscribed());
}

TEST_F(EventsTest, ANotificationWhoseThreadCannotStartIsRetriedByTheNext) {
    Start(1, 1, 0);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    // With the source muted, the new events are not announced, so the explicit QX_RetrieveNewAens
    // calls decide when delivery is attempted and the armed failure meets the first of them.
    src_->SetMuted(true);
    // LogEvents returns the last number, 3 in this fresh log, so the first of the three is 3 - 2 =
    // 1.
    const uint32_t first = LogEvents(0, 3) - 2;
    qx::plat::testing::FailThreadStarts(1, 8);
    qx::QX_RetrieveNewAens();
    ASSERT_TRUE(WaitQuiet());
    EXPECT_TRUE(Events().Get().empty());
    qx::QX_RetrieveNewAens();  // nothing new, but the raised count is still there
    ASSERT_TRUE(Events().WaitFor(3));
    ASSERT_TRUE(WaitQuiet());
    EXPECT_EQ(Events().Seqs(0, Ctrl(0)), Range(first, 3));
}

TEST_F(EventsTest, ACancelFailureIsLoggedAndTheSubscriptionStillGoes) {
    EnableFullLog();
    Start(1);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    src_->FailNextCancel(static_cast<int32_t>(0x80041001u));
    // The caller still gets success: a failed cancel shows up only in the log and does not keep
    // the subscription alive.
    EXPECT_EQ(Unregister(0), 0u);
    EXPECT_FALSE(src_->Subscribed());
    EXPECT_NE(Log().find("CancelAsyncCall returned: 0x80041001"), std::string::npos);
}

TEST_F(EventsTest, RegistrationsOnANativeSixtyFourBitSystemAskForThatView) {
    // Set ahead of Start so that initialisation already runs with this architecture.
    qx::plat::testing::SetNativeArchitecture(9);
    Start(1);
    ASSERT_EQ(RegisterOne(Ctrl(0), Newest(0) + 1), 0u);
    ASSERT_EQ(src_->Subscriptions().size(), 1u);
    // This line alone would also pass if both sides were false; the next one rules that out.
    EXPECT_EQ(src_->Subscriptions()[0].native64, qx::g_system.m_native64 != 0);
    EXPECT_TRUE(src_->Subscriptions()[0].native64);
}

}  // namespace
}  // namespace qxevt
