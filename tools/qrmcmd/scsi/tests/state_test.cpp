// GetState, TestUnit and GetDeviceCapabilities over a model SCSI drive.
#include "scsi_fixture.h"

#include "api/api.h"
#include "scsi/scsi_ops.h"

#include <cstring>
#include <memory>

namespace {

// Hands back the result even when the call fails, since several tests check what a failed GetState
// leaves in it.
std::unique_ptr<qrmGetStateResult> getState(OperationResult* rc)
{
    auto r = std::make_unique<qrmGetStateResult>();
    qrmGetStateArgs args{};
    std::strcpy(args.target, "gen4sas:Drive0");
    *rc = qrmApiGetState(&args, r.get());
    return r;
}

// The return value is dropped because the tests read operationResult from the result itself.
qrmTestUnitResult testUnit()
{
    qrmTestUnitResult r;
    qrmTestUnitArgs args{};
    std::strcpy(args.target, "gen4sas:Drive0");
    qrmApiTestUnit(&args, &r);
    return r;
}

// Lists the thresholds in the order in which the drive's page holds them, so the result can be
// compared directly with the run of values from thresholdBytes.
std::vector<uint32_t> thresholds(const qrmGetStateResult& r)
{
    return {r.smartLowFreepagesThreshold,   r.smartWriteErrorRateThreshold, r.smartReadErrorRateThreshold,
            r.smartEraseErrorRateThreshold, r.smartTemperatureThreshold,    r.smartEccCorrectionThreshold};
}

// Offsets 18 to 23 are the first six data bytes of a page in a MODE SENSE(10) answer: 8 bytes of
// header, 8 of block descriptor and 2 of page code and length come before. With first at 20 the
// bytes are 20 to 25.
std::map<int, uint8_t> thresholdBytes(uint8_t first)
{
    std::map<int, uint8_t> m;
    for (int i = 0; i < 6; ++i)
        m[18 + i] = static_cast<uint8_t>(first + i);
    return m;
}

// Recognises a logged command dump by the start of one of its lines.
bool hasDump(const std::vector<std::string>& lines)
{
    for (const std::string& l : lines)
        if (l.rfind("  After  ", 0) == 0)
            return true;
    return false;
}

} // namespace

TEST_F(ScsiOpsTest, GetStateReadsTheStatePageAndThresholds)
{
    // The keys are byte offsets in log page 0x34. Nearly every value differs from its neighbours,
    // so a field read from the wrong offset shows. Power-on hours come from two separate bytes:
    // 0x12 at 42 and 0x34 at 38 give 0x1234.
    drive->page34 = {{5, 1},   {6, 11},    {13, 1},    {14, 12}, {21, 1},  {22, 13}, {29, 1},
                     {30, 14}, {38, 0x34}, {42, 0x12}, {46, 77}, {53, 1},  {54, 41}, {61, 1},
                     {62, 88}, {69, 1},    {77, 1},    {85, 1},  {102, 5}, {126, 97}};
    drive->mode0 = thresholdBytes(20);
    OperationResult rc;
    auto r = getState(&rc);
    EXPECT_EQ(rc, OperationResult::Success);
    EXPECT_EQ(r->deviceState, DeviceState::Ready);
    EXPECT_EQ(r->percentDone, 100u);
    EXPECT_EQ(std::vector<uint32_t>({r->smartReadErrorsExceeded, r->smartReadErrorsRate, r->smartWriteErrorsExceeded,
                                     r->smartWriteErrorsRate, r->smartEccCorrectionExceeded, r->smartEccCorrectionRate,
                                     r->smartEraseErrorExceeded, r->smartEraseErrorRate, r->smartPowerOnHours,
                                     r->smartPowerCycleCount, r->smartTemperatureExceeded, r->smartTemperature,
                                     r->smartFreeBlocksPercentageExceeded, r->smartFreeBlocksPercentage,
                                     r->smartPowerBackupConditionFault, r->smartTranslationTableRebuildRequired,
                                     r->smartRomCheckFault, r->smartTranslationTableRebuildCount,
                                     r->estimatedRemainingLifePercentage}),
              std::vector<uint32_t>({1, 11, 1, 12, 1, 13, 1, 14, 0x1234, 77, 1, 41, 1, 88, 1, 1, 1, 5, 97}));
    // No byte in the page above sets this flag, so it must stay 0 while the other flags are 1.
    EXPECT_EQ(r->smartWrongFirmwareFault, 0u);
    EXPECT_EQ(thresholds(*r), std::vector<uint32_t>({20, 21, 22, 23, 24, 25}));
    // Byte 17 is the length of page 0: it follows 16 bytes of header and block descriptor and the
    // page code. 0xe marks a drive whose thresholds are in page 0 itself, so no second mode page
    // is read.
    EXPECT_TRUE(logHas("non Ardo drive type modeSenseData[17] = 0xe"));
    EXPECT_EQ(labels(),
              (std::vector<std::string>{"qrmScsiGetState Test Unit Ready", "qrmScsiGetState Log Sense Page 34",
                                        "qrmScsiGetState Mode Sense Page 0"}));
    // 0x74 is page 0x34 with the bits for cumulative values. Both reads ask for 0x80, or 128,
    // bytes.
    EXPECT_EQ(cdbs(), (std::vector<std::string>{"00 00 00 00 00 00", "4d 00 74 00 00 00 00 00 80 00",
                                                "5a 00 00 00 00 00 00 00 80 00"}));
}

// Page 0 decides where the thresholds are: in that page, in page 0x30, or nowhere if the answer is
// too short to tell. A short answer or a refused page 0x30 gives zeros, while the row with page 0
// itself refused gives all ones.
TEST_F(ScsiOpsTest, GetStateThresholdCases)
{
    struct Row {
        const char* name;
        bool ardo, refusePage30, refuseMode, refuseLog;
        int modeResid; // bytes short of 128 in the page-0 answer
        std::vector<uint32_t> thresholds;
        const char* line;
        bool page30Sent;
    } rows[] = {
        {"non Ardo",
         false,
         false,
         false,
         false,
         0,
         {20, 21, 22, 23, 24, 25},
         "non Ardo drive type modeSenseData[17] = 0xe",
         false},
        {"Ardo",
         true,
         false,
         false,
         false,
         0,
         {60, 61, 62, 63, 64, 65},
         "Ardo drive type modeSenseData[17] = 0x10 get page 0x30",
         true},
        {"Ardo, page 0x30 refused",
         true,
         true,
         false,
         false,
         0,
         {0, 0, 0, 0, 0, 0},
         "Ardo drive type modeSenseData[17] = 0x10 get page 0x30",
         true},
        {"17-byte answer", false, false, false, false, 111, {0, 0, 0, 0, 0, 0}, "modeSenseDataLength < 18 = 17", false},
        {"mode page refused, log page refused",
         false,
         false,
         true,
         true,
         0,
         {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
         nullptr,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new drive, so the settings for the row must come after SetUp; the
        // previous drive is gone by then.
        TearDown();
        SetUp();
        drive->ardo = row.ardo;
        drive->modePage30 = !row.refusePage30;
        drive->modePage0 = !row.refuseMode;
        drive->logPage34 = !row.refuseLog;
        drive->mode0 = thresholdBytes(20);
        drive->mode30 = thresholdBytes(60);
        // A residual of 111 on a 128-byte request leaves 17 bytes, so the length at byte 17 is
        // just out of reach.
        if (row.modeResid)
            addFault(FaultKind::Resid, 0x5A, {}, 1, row.modeResid);
        // SetUp does not restart the log, so lines of earlier rows are still there. The counts
        // taken here limit the checks to this row's lines.
        auto before = labels().size();
        auto logBefore = log().size();
        OperationResult rc;
        auto r = getState(&rc);
        // Once the unit is ready, refused or short pages do not fail the call; they show only in
        // the values.
        EXPECT_EQ(rc, OperationResult::Success);
        EXPECT_EQ(thresholds(*r), row.thresholds);
        if (row.line) {
            EXPECT_TRUE(logHas(row.line, logBefore));
        }
        auto l = labels();
        bool sent = std::find(l.begin() + static_cast<long>(before), l.end(), "qrmScsiGetState Mode Sense Page 0x30") !=
                    l.end();
        EXPECT_EQ(sent, row.page30Sent);
        // With the log page refused, readings become all ones, meaning not known, but the exceeded
        // flag stays 0 so that no alarm is reported.
        if (row.refuseLog) {
            EXPECT_EQ(r->smartReadErrorsRate, 0xFFFFFFFFu);
            EXPECT_EQ(r->smartPowerOnHours, 0xFFFFFFFFu);
            EXPECT_EQ(r->estimatedRemainingLifePercentage, 0xFFFFFFFFu);
            EXPECT_EQ(r->smartReadErrorsExceeded, 0u);
        }
    }
}

// A unit that fails TEST UNIT READY is reported as Offline and is asked nothing further. The
// progress, if the sense data has it, still reaches percentDone.
TEST_F(ScsiOpsTest, GetStateOnAUnitThatIsNotReady)
{
    struct Row {
        const char* name;
        bool descriptor;
        int busy;
        std::vector<uint8_t> sense; // injected instead of the busy model when set
        uint32_t percent;
    } rows[] = {
        {"formatting, fixed sense", false, 1, {}, 50},
        {"formatting, descriptor sense", true, 1, {}, 50},
        {"8 sense bytes", false, 0, {0x70, 0, 0x02, 0, 0, 0, 0, 0}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        drive->descriptorSense = row.descriptor;
        drive->busyTurs = row.busy;
        // Progress is a fraction of 65536, so 0x8000 is one half and gives 50.
        drive->busyProgress = 0x8000;
        if (!row.sense.empty())
            addFault(FaultKind::Status, 0x00, row.sense);
        OperationResult rc;
        auto r = getState(&rc);
        EXPECT_EQ(rc, OperationResult::FailedOnDevice);
        EXPECT_EQ(r->deviceState, DeviceState::Offline);
        EXPECT_EQ(r->percentDone, row.percent);
        EXPECT_EQ(r->smartTemperature, 0xFFFFFFFFu);
        // Just the TEST UNIT READY: neither the log page nor the mode page is read, which is why
        // the temperature above is all ones.
        EXPECT_EQ(cdbs().size(), 1u);
    }
}

// TestUnit must not fill the log when nothing is wrong, so the test counts the lines it adds.
TEST_F(ScsiOpsTest, TestUnitProbesQuietly)
{
    auto before = log().size();
    qrmTestUnitResult r = testUnit();
    EXPECT_EQ(r.operationResult, OperationResult::Success);
    EXPECT_EQ(r.deviceState, DeviceState::Ready);
    EXPECT_EQ(r.hasAlert, 0u);
    auto lines = log();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    // Its API request and result only: no transaction, dump or extraction lines.
    ASSERT_EQ(added.size(), 5u) << ::testing::PrintToString(added);
    EXPECT_EQ(added[0], "API TestUnit target=gen4sas:Drive0");
    EXPECT_EQ(added[1], "API TestUnit result");
    EXPECT_EQ(added[2], "            operationResult=Success");
    // The alert comes from the same log page that GetState reads, but the thresholds are not
    // needed, so no MODE SENSE is sent.
    EXPECT_EQ(cdbs(), (std::vector<std::string>{"00 00 00 00 00 00", "4d 00 74 00 00 00 00 00 80 00"}));
}

// Three retries are allowed, so four attempts in all. Three power-on attentions are used up just
// in time for the fourth attempt to succeed; with four, the last attempt fails too.
TEST_F(ScsiOpsTest, TestUnitRetriesPowerOnResets)
{
    for (int attentions : {3, 4}) {
        SCOPED_TRACE(attentions);
        TearDown();
        SetUp();
        // Sense key 6 with code 0x29 is the unit attention a drive raises after a power-on or
        // reset.
        addFault(FaultKind::Status, 0x00, fixedSense(0x06, 0x29, 0x00), attentions);
        auto before = log().size();
        qrmTestUnitResult r = testUnit();
        auto c = cdbs();
        // The same number for both rows: one stops because it succeeded, the other because the
        // retries ran out.
        EXPECT_EQ(std::count(c.begin(), c.end(), "00 00 00 00 00 00"), 4);
        for (int n = 1; n <= 3; ++n)
            EXPECT_TRUE(logHas("Power On Reset Occurred, Do retry number " + std::to_string(n), before));
        EXPECT_FALSE(logHas("Power On Reset Occurred, Do retry number 4", before));
        EXPECT_EQ(r.deviceState, attentions == 3 ? DeviceState::Ready : DeviceState::Offline);
        EXPECT_EQ(r.operationResult, attentions == 3 ? OperationResult::Success : OperationResult::FailedOnDevice);
        auto lines = log();
        // The retried attentions are not dumped; a dump appears only when the last attempt has
        // failed.
        EXPECT_EQ(hasDump({lines.begin() + static_cast<long>(before), lines.end()}), attentions == 4);
    }
}

// Alerts and dumps are independent. A flag in the log page raises the alert without a dump, while
// an error on a command is dumped without an alert, and in none of these rows does the unit stop
// being Ready.
TEST_F(ScsiOpsTest, TestUnitAlertsAndSoftErrors)
{
    struct Row {
        const char* name;
        int flagOffset; // 0: none set
        uint16_t pageLength;
        bool refuseLog;
        uint8_t turSenseKey; // 0: a clean TEST UNIT READY
        bool alert, dump;
    } rows[] = {
        {"clean", 0, 124, false, 0, false, false},
        {"read errors exceeded", 5, 124, false, 0, true, false},
        {"ROM check fault", 85, 124, false, 0, true, false},
        {"80-byte page: flag at 85 reads all ones", 0, 76, false, 0, true, false},
        {"LOG SENSE refused", 5, 124, true, 0, false, true},
        {"recovered error on TUR", 0, 124, false, 0x01, false, true},
        {"medium error on TUR", 0, 124, false, 0x03, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        if (row.flagOffset)
            drive->page34[row.flagOffset] = 1;
        // The usual 124 plus the 4-byte header is 128, the length that LOG SENSE asks for.
        drive->page34Length = row.pageLength;
        drive->logPage34 = !row.refuseLog;
        if (row.turSenseKey)
            addFault(FaultKind::Status, 0x00, fixedSense(row.turSenseKey, 0x00, 0x00));
        auto before = log().size();
        qrmTestUnitResult r = testUnit();
        EXPECT_EQ(r.operationResult, OperationResult::Success);
        EXPECT_EQ(r.deviceState, DeviceState::Ready);
        EXPECT_EQ(r.hasAlert != 0, row.alert);
        auto lines = log();
        EXPECT_EQ(hasDump({lines.begin() + static_cast<long>(before), lines.end()}), row.dump);
    }
}

// Counts the unsupported capabilities for each family instead of naming them, so moving one from a
// field to another in the table would not fail this test.
TEST_F(ScsiOpsTest, CapabilitiesFollowTheFamilyTable)
{
    struct Row {
        const char* target;
        int unsupported;
    } rows[] = {{"gen4sas:Drive0", 0}, {"kest16:Drive1", 5}, {"kest16sasatt:Drive1", 5}, {"kest8:Drive1", 12}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        qrmGetDeviceCapabilitiesArgs args{};
        std::strcpy(args.target, row.target);
        qrmGetDeviceCapabilitiesResult r;
        EXPECT_EQ(qrmApiGetDeviceCapabilities(&args, &r), OperationResult::Success);
        int unsupported = 0, slots = 0;
        // Walks the result's field descriptions up to the entry with a null name, so a new
        // capability field is found without changing the loop.
        for (const QrmFieldDesc* f = qrmGetDeviceCapabilitiesResultFields; f->name; ++f) {
            if (std::strncmp(f->name, "capa", 4) != 0)
                continue;
            Capability c;
            // Copies the value out by its offset, which avoids reading the struct through a
            // pointer of another type.
            std::memcpy(&c, reinterpret_cast<const char*>(&r) + f->offset, sizeof c);
            EXPECT_TRUE(c == Capability::Allowed || c == Capability::Unsupported) << f->name;
            unsupported += c == Capability::Unsupported;
            ++slots;
        }
        // Without this count, the row that expects 0 unsupported would pass even if no field had
        // matched the prefix.
        EXPECT_EQ(slots, 23);
        EXPECT_EQ(unsupported, row.unsupported);
    }
}

// Calls the SCSI operations directly with a target that did not resolve, so each must check the
// target itself before it sends anything.
TEST_F(ScsiOpsTest, AnUnresolvableTargetSendsNothing)
{
    const char* target = "gen4sas:/dev/skd3";
    auto info = std::make_unique<qrmGetInfoResult>();
    auto state = std::make_unique<qrmGetStateResult>();
    qrmTestUnitResult unit;
    qrmGetDeviceCapabilitiesResult capa;
    qrmGetInfoArgs a1{};
    qrmGetStateArgs a2{};
    qrmTestUnitArgs a3{};
    qrmGetDeviceCapabilitiesArgs a4{};
    std::strcpy(a1.target, target);
    std::strcpy(a2.target, target);
    std::strcpy(a3.target, target);
    std::strcpy(a4.target, target);
    DriveTarget t;
    // The outcome is not checked here; t carries it into the four calls below.
    qrmDevRefResolve(target, &t);
    EXPECT_EQ(qrmScsiGetInfo(&t, &a1, info.get()), OperationResult::FailedBadDeviceReference);
    EXPECT_EQ(qrmScsiGetState(&t, &a2, state.get()), OperationResult::FailedBadDeviceReference);
    EXPECT_EQ(qrmScsiTestUnit(&t, &a3, &unit), OperationResult::FailedBadDeviceReference);
    EXPECT_EQ(qrmScsiGetDeviceCapabilities(&t, &a4, &capa), OperationResult::FailedBadDeviceReference);
    // SetUp emptied the transcript, so a single command from any of the four calls would show.
    EXPECT_TRUE(sgModel().transcript.empty());
}
