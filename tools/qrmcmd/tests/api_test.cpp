// The API layer: simulated drives, device references, operation tables,
// capabilities and the scan.
#include "api/api.h"
#include "core/alloc.h"
#include "core/fmt.h"
#include "fake_platform.h"
#include "log/log.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace {

// For plain structs only, since memset writes over the whole object. It clears padding as well as
// fields, and the heap keeps large results off the stack.
template <class T>
std::unique_ptr<T> zeroed()
{
    auto p = std::make_unique<T>();
    std::memset(p.get(), 0, sizeof *p);
    return p;
}

// Counts lines equal to the whole text, so leading spaces matter and a partial match does not
// count.
int countLines(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

} // namespace

TEST(DevStub, CountFromTheEnvironment)
{
    struct Case {
        const char* value; // nullptr: unset
        // Leading digits are used and the rest is ignored, so "2abc" gives 2, while "x3" has no
        // leading digit and gives 0.
        int expected;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"x3", 0}, {"3", 3}, {"2abc", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            fakePlatform().env["QRMDEVSTUB_COUNT"] = c.value;
        else
            fakePlatform().env.erase("QRMDEVSTUB_COUNT");
        std::unique_ptr<StrVec, SvDeleter> sv(qrmDevStubScanLocal());
        ASSERT_TRUE(sv);
        // Stops the test on a wrong count, because the loop below indexes items by it.
        ASSERT_EQ(sv->count, c.expected);
        for (int i = 0; i < sv->count; ++i)
            EXPECT_EQ(std::string(sv->items[i]), "devstub:unit" + std::to_string(i));
    }
}

TEST(DevStub, ScanLogsEachDriveAndCapsHugeCounts)
{
    LoggedTest t;
    fakePlatform().env["QRMDEVSTUB_COUNT"] = "3";
    std::unique_ptr<StrVec, SvDeleter> three(qrmDevStubScanLocal());
    auto lines = messages(t.log);
    EXPECT_EQ(countLines(lines, "  found devstub[0] = devstub:unit0"), 1);
    EXPECT_EQ(countLines(lines, "  found devstub[2] = devstub:unit2"), 1);

    // Twenty nines do not fit in 64 bits, so the count has to end at the cap and not wrap round to
    // some smaller number.
    fakePlatform().env["QRMDEVSTUB_COUNT"] = "99999999999999999999";
    std::unique_ptr<StrVec, SvDeleter> many(qrmDevStubScanLocal());
    EXPECT_EQ(many->count, 1000);
    // The log still holds the first scan's lines, so a count of 1 also shows that three drives did
    // not trigger the cap message.
    EXPECT_EQ(countLines(messages(t.log), "QRMDEVSTUB_COUNT capped at 1000"), 1);
}

TEST(DevStub, GetInfoReportsTheTargetsPath)
{
    qrmGetInfoArgs a{};
    std::strcpy(a.target, "devstub:unit1");
    qrmGetInfoResult r{};
    EXPECT_EQ(qrmApiGetInfo(&a, &r), OperationResult::Success);
    // The path is the part of the target after the colon. It is the one value checked here that
    // comes from the request; the numbers and the model name are fixed.
    EXPECT_STREQ(r.logicalPath, "unit1");
    EXPECT_EQ(r.capacityInSectors, 4444u);
    EXPECT_EQ(r.sectorSize, 5555u);
    EXPECT_STREQ(r.modelName, "modelName");
    EXPECT_EQ(r.supportedSectorSizesCount, 1u);
    EXPECT_EQ(r.firmwareType, 20202020u);
}

TEST(DevStub, FixedValuesOfTheOtherOperations)
{
    qrmGetStatisticsArgs sa{};
    std::strcpy(sa.target, "devstub:unit0");
    sa.level = StatisticsLevel::SinceMade;
    qrmGetStatisticsResult sr{};
    EXPECT_EQ(qrmApiGetStatistics(&sa, &sr), OperationResult::Success);
    // The request asked for SinceMade, but the stub answers Unknown: it does not echo the level.
    EXPECT_EQ(sr.level, StatisticsLevel::Unknown);
    EXPECT_EQ(sr.totalEraseCount, 10101010u);
    EXPECT_EQ(sr.nandReadBefWrite, 18181818u);

    qrmGetStateArgs ga{};
    std::strcpy(ga.target, "devstub:unit0");
    auto gr = zeroed<qrmGetStateResult>();
    EXPECT_EQ(qrmApiGetState(&ga, gr.get()), OperationResult::Success);
    EXPECT_EQ(gr->deviceState, DeviceState::Ready);
    EXPECT_EQ(gr->smartLowFreepagesThreshold, 23232323u);
    EXPECT_EQ(gr->smartWrongFirmwareFault, 1u);
    EXPECT_EQ(gr->sataSmartLinkErrorEventsAttr, 0u);

    qrmFinishTraceArgs fa{};
    std::strcpy(fa.target, "devstub:unit0");
    auto fr = zeroed<qrmFinishTraceResult>();
    EXPECT_EQ(qrmApiFinishTrace(&fa, fr.get()), OperationResult::Success);
    EXPECT_EQ(fr->traceLogDataCount, 1u);
    EXPECT_EQ(fr->traceLogData[0], 't');
}

TEST(DevStub, CapabilityPattern)
{
    qrmGetDeviceCapabilitiesArgs a{};
    std::strcpy(a.target, "devstub:unit0");
    qrmGetDeviceCapabilitiesResult r{};
    EXPECT_EQ(qrmApiGetDeviceCapabilities(&a, &r), OperationResult::Success);
    // The formatter turns the result into name and value pairs, which lets the test walk all
    // capabilities without naming each field. Pair 0 is not a capability, so the loops over these
    // pairs start at 1.
    NvvPtr v(qrmFmtGetDeviceCapabilitiesResult(&r));
    Pairs p = toPairs(v.get());
    ASSERT_EQ(p.size(), 24u);
    for (size_t i = 1; i <= 20; ++i)
        EXPECT_EQ(p[i].second, "Allowed") << p[i].first;
    // Pins the order of the pairs: this is the last Allowed entry, and the three after it are
    // Unknown.
    EXPECT_EQ(p[20].first, "capaGetDriveSize");
    for (size_t i = 21; i < 24; ++i)
        EXPECT_EQ(p[i].second, "Unknown") << p[i].first;
}

TEST(References, DriveAndNodeFormsResolveToTheSameTableAndNode)
{
    // The third form shows that letter case matters neither in the family name nor in the word
    // Drive. All three must give the same table, compared by address, and the same node.
    for (const char* ref : {"gen4sas:Drive3", "gen4sas:/dev/sg3", "GEN4SAS:drive3"}) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(qrmOpsLookupByDeviceReference(ref), &qrmGen4SasOperations);
        char path[QRM_DEVICE_PATH_SIZE];
        ASSERT_TRUE(qrmDevRefExtractPath(ref, path));
        EXPECT_STREQ(path, "/dev/sg3");
    }
}

// A drive number alone does not fix the node name. With the /dev/skd directory present, Drive1
// becomes c1d0 inside it, even if /dev/skd0 exists too; with only /dev/skd0 it becomes /dev/skd1;
// with neither it falls back to /dev/sg1.
TEST(References, PcieNodeDependsOnWhichNodesExist)
{
    struct Case {
        std::set<std::string> present;
        const char* node;
    } cases[] = {
        {{"/dev/skd/.", "/dev/skd0"}, "/dev/skd/c1d0"},
        {{"/dev/skd0"}, "/dev/skd1"},
        {{}, "/dev/sg1"},
    };
    for (const Case& c : cases) {
        // Replaces the whole set, so nodes of the case before do not leak into this one.
        fakePlatform().accessible = c.present;
        char path[QRM_DEVICE_PATH_SIZE];
        ASSERT_TRUE(qrmDevRefExtractPath("gen4pcie:Drive1", path));
        EXPECT_STREQ(path, c.node);
    }
}

TEST(References, NodePathsAreBounded)
{
    const char* bad[] = {
        "gen4pcie:Drive123456789012345678901234",   // too many digits
        "gen4sas:Drive",                            // no number
        "gen4sas:Drive3x",                          // not a number
        "gen4sas:/dev/sg../../etc",                 // not a number
        "gen4sas:Drive1234",                        // four digits
        "gen4sas:unit3",                            // no stop character
        "gen4sas/dev/sg3",                          // no colon
        "gen4sas:/very/long/path/part/over/29/sg1", // path part too long
    };
    for (const char* ref : bad) {
        char path[QRM_DEVICE_PATH_SIZE];
        EXPECT_EQ(qrmDevRefExtractPath(ref, path), nullptr) << ref;
    }
    // The accepted side of the digit limit: three digits pass, while Drive1234 above fails.
    char path[QRM_DEVICE_PATH_SIZE];
    EXPECT_STREQ(qrmDevRefExtractPath("gen4sas:Drive999", path), "/dev/sg999");
}

TEST(References, OpsTypeOfTheSataFamilies)
{
    // The type follows from the family name alone, so "kest16:bogus" still gives 1 although its
    // path does not resolve.
    struct Case {
        const char* ref;
        int type;
    } cases[] = {{"kest16:Drive1", 1},
                 {"KEST8:Drive1", 1},
                 {"kest16sasatt:Drive1", 2},
                 {"gen4sas:Drive1", 0},
                 {"kest16:bogus", 1}};
    for (const Case& c : cases) {
        char path[QRM_DEVICE_PATH_SIZE];
        // Starts at a value no case expects, so the 0 for gen4sas must have been written by the
        // call.
        int type = -1;
        qrmDevRefExtractPathOpsType(c.ref, path, &type);
        EXPECT_EQ(type, c.type) << c.ref;
    }
}

// Turns a node back into its drive number. In c3d0 the number is the 3 after the c, not the
// trailing 0. The refused forms either lack a number or, like sg12345, have too many digits.
TEST(References, PhysicalToDriveForms)
{
    struct Case {
        const char* ref;
        const char* drive; // nullptr: fails
    } cases[] = {
        {"gen4pcie:/dev/skd/c3d0", "gen4pcie:Drive3"},
        {"gen4sas:/dev/sg3", "gen4sas:Drive3"},
        {"gen4pcie:/dev/skd3", "gen4pcie:Drive3"},
        {"devstub:unit2", "devstub:Drive2"},
        {"gen4sas:x", nullptr},
        {"gen4sas:/", nullptr},
        {"gen4sas:/dev/s", nullptr},
        {"gen4sas:unit", nullptr},
        {"gen4sas", nullptr},
        {"kest16sasatt:/dev/sg12345", nullptr},
    };
    for (const Case& c : cases) {
        // "kest16sasatt:Drive12345" would take 23 characters and a terminator, so that case is not
        // refused for lack of room here.
        char out[32];
        char* got = qrmDevRefPhysicalToDrive(c.ref, out, sizeof out);
        if (c.drive) {
            EXPECT_STREQ(got, c.drive) << c.ref;
        } else {
            EXPECT_EQ(got, nullptr) << c.ref;
        }
    }
}

TEST(References, NameAndPathExtractionLimits)
{
    char out[32];
    EXPECT_STREQ(qrmDevRefExtractOpsName("gen4sas:Drive1", out, sizeof out), "gen4sas");
    EXPECT_STREQ(qrmDevRefExtractLogicalPath("gen4sas:Drive1", out, sizeof out), "Drive1");
    // The name limit is 29 characters whatever the buffer size: 30 and a terminator would fit into
    // the 32 bytes of out, yet the call must fail.
    std::string name29(29, 'n');
    std::string name30(30, 'n');
    EXPECT_TRUE(qrmDevRefExtractOpsName((name29 + ":x").c_str(), out, sizeof out));
    EXPECT_EQ(qrmDevRefExtractOpsName((name30 + ":x").c_str(), out, sizeof out), nullptr);
    EXPECT_EQ(qrmDevRefExtractLogicalPath("nocolon", out, sizeof out), nullptr);
}

namespace {

// Every drive operation through the API on one reference: its results.
std::vector<std::pair<std::string, OperationResult>> runAllDriveOps(const char* target, bool* allZeroed)
{
    std::vector<std::pair<std::string, OperationResult>> out;
    *allZeroed = true;
// Each result starts filled with 0x5a, so bytes that an operation leaves untouched show up as
// non-zero. The check skips the leading operation result and covers padding too. One flag serves
// all operations: once false, it stays false for the whole run.
#define QRM_RUN_OP(Op) \
    { \
        auto a = zeroed<qrm##Op##Args>(); \
        std::snprintf(a->target, sizeof a->target, "%s", target); \
        auto r = std::make_unique<qrm##Op##Result>(); \
        std::memset(r.get(), 0x5a, sizeof *r); \
        OperationResult rc = qrmApi##Op(a.get(), r.get()); \
        out.emplace_back(#Op, rc); \
        const auto* bytes = reinterpret_cast<const unsigned char*>(r.get()); \
        for (size_t i = sizeof(OperationResult); i < sizeof *r; ++i) \
            if (bytes[i] != 0) { \
                *allZeroed = false; \
                break; \
            } \
    }
    // The list macro expands the block once per operation. The stringified name goes into the
    // output, where callers match it against capability names such as "capa" + "Format".
    QRM_DRIVE_OPS(QRM_RUN_OP)
#undef QRM_RUN_OP
    return out;
}

} // namespace

// A bad reference must fail with a bad-reference code, unless the family has no such operation, in
// which case that answer comes first. The expectation is therefore worked out from the family's
// own capabilities instead of being listed per case.
TEST(ApiRouting, MalformedReferencesFailEveryDriveOperationWithAZeroedResult)
{
    struct Case {
        std::string ref;
        bool capabilitiesToo; // the capability slot never resolves a path
    } cases[] = {
        {"nocolon", true},
        {"foo:Drive1", true},
        {std::string(30, 'g') + ":Drive1", true},
        {"", true},
        {"gen4pcie:Drive123456789012345678901234", false},
        {"gen4sas:Drive1x", false},
        {"kest16:Drive", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        // An empty slot of the family answers before the path is looked at.
        qrmGetDeviceCapabilitiesResult capa{};
        // For an unknown family or an empty reference this reports everything as Allowed, so those
        // cases expect FailedBadDeviceReference throughout.
        qrmGetDeviceCapabilities(c.ref.c_str(), &capa);
        NvvPtr capaPairs(qrmFmtGetDeviceCapabilitiesResult(&capa));
        std::map<std::string, std::string> capability;
        for (auto& [name, value] : toPairs(capaPairs.get()))
            capability[name] = value;
        bool allZeroed = false;
        for (auto& [op, rc] : runAllDriveOps(c.ref.c_str(), &allZeroed)) {
            // With a known family the capability request succeeds even if the drive part is
            // malformed, so it has no failure to check.
            if (op == "GetDeviceCapabilities" && !c.capabilitiesToo)
                continue;
            // For "kest16:Drive", RunDiagnostic is an empty slot and gives the unsupported code,
            // while Format has a slot and fails on the missing drive number.
            if (capability["capa" + op] == "Unsupported") {
                EXPECT_EQ(rc, OperationResult::FailedUnsupportedOperation) << op;
            } else {
                EXPECT_EQ(rc, OperationResult::FailedBadDeviceReference) << op;
            }
        }
        // In the other cases the capability request answers with real content, which may clear the
        // shared flag, so zeroing is checked only where every operation fails.
        if (c.capabilitiesToo) {
            EXPECT_TRUE(allZeroed);
        }
    }
}

// Checks the same fact from two sides: what the capability result says about a family, and what
// the operation returns when called. A slot added to or removed from a family's table needs the
// matching change in these sets.
TEST(ApiRouting, EmptySlotsAnswerUnsupportedAndCapabilitiesMatchThem)
{
    qrmFormatArgs fa{};
    std::strcpy(fa.target, "kest8:/dev/sg2");
    qrmFormatResult fr{};
    EXPECT_EQ(qrmApiFormat(&fa, &fr), OperationResult::FailedUnsupportedOperation);

    struct Case {
        const char* ref;
        std::set<std::string> unsupported;
    } cases[] = {
        {"kest16:Drive0", {"RunDiagnostic", "SetFactoryDefaults", "SetSmartThresholds", "StartTrace", "FinishTrace"}},
        {"kest16sasatt:Drive0",
         {"RunDiagnostic", "SetFactoryDefaults", "SetSmartThresholds", "StartTrace", "FinishTrace"}},
        {"kest8:/dev/sg2",
         {"Format", "Sanitize", "GetStatistics", "CaptureFieldData", "RunDiagnostic", "SetFactoryDefaults",
          "SetSmartThresholds", "GetLog", "GetDefects", "StartTrace", "FinishTrace", "SetModel"}},
        {"gen4sas:Drive0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        qrmGetDeviceCapabilitiesArgs a{};
        std::strcpy(a.target, c.ref);
        qrmGetDeviceCapabilitiesResult r{};
        EXPECT_EQ(qrmApiGetDeviceCapabilities(&a, &r), OperationResult::Success);
        NvvPtr v(qrmFmtGetDeviceCapabilitiesResult(&r));
        Pairs p = toPairs(v.get());
        for (size_t i = 1; i < p.size(); ++i) {
            // Drops the four letters of "capa", so "capaFormat" is looked up as "Format".
            std::string op = p[i].first.substr(4);
            EXPECT_EQ(p[i].second, c.unsupported.count(op) ? "Unsupported" : "Allowed") << op;
        }
        // The family's slots say the same when the op is called directly.
        bool allZeroed;
        // Only the unsupported operations have their result checked; the outcome of the others is
        // not part of this test. The flag is set by the helper and not read here.
        for (auto& [op, rc] : runAllDriveOps(c.ref, &allZeroed))
            if (c.unsupported.count(op)) {
                EXPECT_EQ(rc, OperationResult::FailedUnsupportedOperation) << op;
            }
    }
}

// This is the direct function, not the API call. For the same two references
// qrmApiGetDeviceCapabilities fails with FailedBadDeviceReference, as the malformed reference test
// expects.
TEST(Capabilities, UnknownOrEmptyReferenceAllowsEverything)
{
    for (const char* ref : {"", "foo:Drive1"}) {
        qrmGetDeviceCapabilitiesResult r{};
        EXPECT_EQ(qrmGetDeviceCapabilities(ref, &r), OperationResult::Success);
        EXPECT_EQ(r.capaFormat, Capability::Allowed);
        EXPECT_EQ(r.capaGetDeviceCapabilities, Capability::Allowed);
    }
}

TEST(ScanLocal, StubDrivesInDriveForm)
{
    fakePlatform().env["QRMDEVSTUB_COUNT"] = "2";
    qrmScanLocalArgs a{};
    auto r = zeroed<qrmScanLocalResult>();
    EXPECT_EQ(qrmApiScanLocal(&a, r.get()), OperationResult::Success);
    ASSERT_EQ(r->devicesCount, 2u);
    // The stub's own scan names this drive devstub:unit0; the API returns the Drive form, so
    // callers see the same style for all families.
    EXPECT_STREQ(r->devices[0], "devstub:Drive0");
    EXPECT_STREQ(r->devices[1], "devstub:Drive1");
    EXPECT_FALSE(driveTypeOnlyOther(r.get()));
}

TEST(ScanLocal, NeverMoreThan100)
{
    LoggedTest t;
    fakePlatform().env["QRMDEVSTUB_COUNT"] = "150";
    qrmScanLocalArgs a{};
    auto r = zeroed<qrmScanLocalResult>();
    EXPECT_EQ(qrmApiScanLocal(&a, r.get()), OperationResult::Success);
    EXPECT_EQ(r->devicesCount, 100u);
    EXPECT_STREQ(r->devices[99], "devstub:Drive99");
    // One line per dropped drive and not one per scan: 150 found less 100 kept gives 50.
    EXPECT_EQ(countLines(messages(t.log), "qrmDevStubLocal attempt to add more than 100 devices"), 50);
}

TEST(ScanLocal, NoDrivesOrOnlyOtherDrivesWarn)
{
    fakePlatform().env.erase("QRMDEVSTUB_COUNT");
    qrmScanLocalArgs a{};
    auto r = zeroed<qrmScanLocalResult>();
    EXPECT_EQ(qrmApiScanLocal(&a, r.get()), OperationResult::Success);
    EXPECT_EQ(r->devicesCount, 0u);
    // An empty list counts as "only other", so the same check covers both finding nothing and
    // finding only other makers' drives.
    EXPECT_TRUE(driveTypeOnlyOther(r.get()));
    // The list is edited by hand from here on, so devicesCount has to be raised along with it. The
    // mixed case shows that the family name is compared without regard to letter case.
    std::strcpy(r->devices[0], "OTHER:Drive1");
    std::strcpy(r->devices[1], "other:Drive2");
    r->devicesCount = 2;
    EXPECT_TRUE(driveTypeOnlyOther(r.get()));
    // A single drive of another family is enough to turn the answer to false.
    std::strcpy(r->devices[1], "gen4sas:Drive2");
    EXPECT_FALSE(driveTypeOnlyOther(r.get()));
}

TEST(ScanLocal, MemoryExhaustedIsReported)
{
    qrmScanLocalArgs a{};
    auto r = zeroed<qrmScanLocalResult>();
    // The scan must report the failed allocation: Success with no devices would look just like a
    // machine without drives.
    qrmAllocFailNth(1);
    EXPECT_EQ(qrmApiScanLocal(&a, r.get()), OperationResult::FailedInsufficientResources);
}

TEST(DevicelessApi, FixedAnswers)
{
    qrmGetVersionArgs va{};
    qrmGetVersionResult vr{};
    EXPECT_EQ(qrmApiGetVersion(&va, &vr), OperationResult::Success);
    EXPECT_STREQ(vr.version, "1.6.0.101");
    qrmGetChecksumArgs ca{};
    qrmGetChecksumResult cr{};
    qrmApiGetChecksum(&ca, &cr);
    EXPECT_EQ(cr.checksum, 0xd073d021u);
    qrmGetSystemNameArgs sa{};
    qrmGetSystemNameResult sr{};
    qrmApiGetSystemName(&sa, &sr);
    EXPECT_EQ(sr.majorName, 1u);
    EXPECT_EQ(sr.minorName, 0u);
    EXPECT_EQ(sr.version, 0u);
    qrmDelayArgs da{};
    da.delay = 16;
    qrmDelayResult dr{};
    EXPECT_EQ(qrmApiDelay(&da, &dr), OperationResult::Success);
    // The fake platform records the sleep, so the test can check for exactly one request of 16,
    // passed on unchanged.
    EXPECT_EQ(fakePlatform().sleeps, std::vector<uint32_t>{16});
}

TEST(ApiLog, EveryCallIsLoggedWithRequestAndResult)
{
    LoggedTest t;
    qrmGetDriveSizeArgs a{};
    std::strcpy(a.target, "devstub:unit0");
    qrmGetDriveSizeResult r{};
    qrmApiGetDriveSize(&a, &r);
    auto got = messages(t.log);
    // Takes the last five messages, so lines logged earlier do not matter. The call must have
    // logged at least five, or the range would start before the vector.
    std::vector<std::string> tail(got.end() - 5, got.end());
    // Names are right-aligned to 27 columns, and numbers appear in decimal and then hex: 2222 is
    // 0x8ae and 3333 is 0xd05.
    EXPECT_EQ(tail,
              (std::vector<std::string>{"API GetDriveSize target=devstub:unit0", "API GetDriveSize result",
                                        "            operationResult=Success", "                 hostBlocks=2222 0x8ae",
                                        "                 userBlocks=3333 0xd05"}));
}

TEST(ApiRouting, OtherMakersDrivesRefuseEveryOperationButIdentification)
{
    // Whether the path resolves or not, nothing is looked at and the result is zeroed.
    for (const char* target : {"other:/dev/sg4", "other:Drive1x"}) {
        SCOPED_TRACE(target);
// Fills the result with 0x5a first, then expects every byte after the operation result to be zero,
// padding included. A refusal that only set the code would leave 0x5a behind and fail.
#define QRM_REFUSED(Op) \
    { \
        auto a = zeroed<qrm##Op##Args>(); \
        std::snprintf(a->target, sizeof a->target, "%s", target); \
        auto r = std::make_unique<qrm##Op##Result>(); \
        std::memset(r.get(), 0x5a, sizeof *r); \
        EXPECT_EQ(qrmApi##Op(a.get(), r.get()), OperationResult::FailedUnsupportedOperation) << #Op; \
        const auto* bytes = reinterpret_cast<const unsigned char*>(r.get()); \
        EXPECT_EQ(std::count(bytes + sizeof(OperationResult), bytes + sizeof *r, 0), \
                  static_cast<long>(sizeof *r - sizeof(OperationResult))) \
            << #Op; \
    }
        // GetInfo, GetDriveSize and GetDeviceCapabilities are left out: the first is the
        // identification that stays allowed, the second refuses but fills in numbers, and the
        // third succeeds.
        QRM_REFUSED(GetState)
        QRM_REFUSED(FirmwareUpgrade)
        QRM_REFUSED(Format)
        QRM_REFUSED(Sanitize)
        QRM_REFUSED(GetStatistics)
        QRM_REFUSED(CaptureFieldData)
        QRM_REFUSED(RunDiagnostic)
        QRM_REFUSED(SetFactoryDefaults)
        QRM_REFUSED(SetSmartThresholds)
        QRM_REFUSED(Resize)
        QRM_REFUSED(GetLog)
        QRM_REFUSED(GetDefects)
        QRM_REFUSED(StartTrace)
        QRM_REFUSED(FinishTrace)
        QRM_REFUSED(WriteConfig)
        QRM_REFUSED(SetSerial)
        QRM_REFUSED(SetWwnn)
        QRM_REFUSED(SetModel)
        QRM_REFUSED(ResizeGb)
        QRM_REFUSED(TestUnit)
#undef QRM_REFUSED
        auto size = zeroed<qrmGetDriveSizeArgs>();
        std::snprintf(size->target, sizeof size->target, "%s", target);
        qrmGetDriveSizeResult sr{};
        // This refusal does not zero its result: both block counts carry the same fixed numbers as
        // the stub drive's answer.
        EXPECT_EQ(qrmApiGetDriveSize(size.get(), &sr), OperationResult::FailedUnsupportedOperation);
        EXPECT_EQ(sr.hostBlocks, 2222u);
        EXPECT_EQ(sr.userBlocks, 3333u);
        auto test = zeroed<qrmTestUnitArgs>();
        std::snprintf(test->target, sizeof test->target, "%s", target);
        qrmTestUnitResult tr;
        // The zeroing is already covered by the list above; this run checks how the zeroed fields
        // read, namely as an Unknown state without an alert.
        std::memset(&tr, 0x5a, sizeof tr);
        EXPECT_EQ(qrmApiTestUnit(test.get(), &tr), OperationResult::FailedUnsupportedOperation);
        EXPECT_EQ(tr.deviceState, DeviceState::Unknown);
        EXPECT_EQ(tr.hasAlert, 0);

        qrmGetDeviceCapabilitiesArgs a{};
        std::snprintf(a.target, sizeof a.target, "%s", target);
        qrmGetDeviceCapabilitiesResult r{};
        EXPECT_EQ(qrmApiGetDeviceCapabilities(&a, &r), OperationResult::Success);
        NvvPtr v(qrmFmtGetDeviceCapabilitiesResult(&r));
        Pairs p = toPairs(v.get());
        // Unknown here does not mean that the call works: ResizeGb, TestUnit and GetDriveSize are
        // all refused above, whereas GetDeviceCapabilities is answering at this moment.
        const std::set<std::string> unknown = {"GetDriveSize", "ResizeGb", "TestUnit", "GetDeviceCapabilities"};
        for (size_t i = 1; i < p.size(); ++i) {
            std::string op = p[i].first.substr(4);
            // The 23 capabilities split into one Allowed, the four Unknown ones and 18
            // Unsupported. A new operation falls into the last group unless it is added to the
            // set.
            EXPECT_EQ(p[i].second, op == "GetInfo" ? "Allowed" : unknown.count(op) ? "Unknown" : "Unsupported") << op;
        }
    }
}
