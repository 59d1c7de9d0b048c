// The transport over the model SCSI generic driver, with fault injection.
#include "models/sgmodel.h"
#include "test_util.h"
#include "transport/rcb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <scsi/sg.h>

namespace {

// Rebuilds the shared model from nothing for each case: a SCSI drive at sg0 and a SATA drive at
// sg1, with no faults and an empty transcript. Faults must therefore be added after construction,
// or they are wiped.
struct TransportTest : LoggedTest {
    TransportTest()
    {
        sgModel().nodes.clear();
        sgModel().faults.clear();
        sgModel().transcript.clear();
        sgModel().nodes["/dev/sg0"] = std::make_unique<ScsiDriveModel>();
        auto sat = std::make_unique<SatDriveModel>();
        sgModel().nodes["/dev/sg1"] = std::move(sat);
    }
    bool logHas(const std::string& text) const
    {
        auto m = messages(log);
        return std::find(m.begin(), m.end(), text) != m.end();
    }
    // Counts the requests that reached the driver, retries included. Opens and closes are in the
    // transcript too but don't have the "sg_io " prefix.
    int sends() const
    {
        return static_cast<int>(std::count_if(sgModel().transcript.begin(), sgModel().transcript.end(),
                                              [](const std::string& s) { return s.rfind("sg_io ", 0) == 0; }));
    }
};

uint8_t buffer[512];

// Builds a request block from zeros, which leaves state at SetUp and timeout at 0, meaning the
// default. INQUIRY (0x12) gets a 6-byte CDB with 255 as its allocation length in byte 4; other
// opcodes get 10 bytes. A length of 0 also means no buffer.
SSRCB scsi(uint8_t op, uint32_t direction, uint32_t length = 0)
{
    SSRCB r;
    std::memset(&r, 0, sizeof r);
    r.cdb[0] = op;
    r.cdbLength = op == 0x12 ? 6 : 10;
    if (op == 0x12)
        r.cdb[4] = 0xFF;
    r.dataDirection = direction;
    r.dataBuffer = length ? buffer : nullptr;
    r.dataLength = length;
    return r;
}

// An IDENTIFY DEVICE request: ide[6] holds the command and ide[1] the sector count, here one
// sector of 512 bytes.
SARCB identify()
{
    SARCB r;
    std::memset(&r, 0, sizeof r);
    r.ide[1] = 1;
    r.ide[6] = 0xEC;
    r.ideLength = 8;
    r.dataDirection = DeviceToHost;
    r.dataBuffer = buffer;
    r.dataLength = 512;
    return r;
}

// value is read according to the kind: an errno for the open and SG_IO faults, the number of bytes
// not transferred for Resid.
ModelFault fault(FaultKind kind, int value = 0)
{
    ModelFault f;
    f.kind = kind;
    f.value = value;
    return f;
}

// Status 2 is CHECK CONDITION, the status that comes with sense data. count says how many requests
// in a row are answered this way, which is what drives the retry rows.
ModelFault checkCondition(std::vector<uint8_t> sense, int count = 1)
{
    ModelFault f = fault(FaultKind::Status);
    f.status = 2;
    f.sense = std::move(sense);
    f.count = count;
    return f;
}

// Fixed-format sense (0x70) has the sense key in the low four bits of byte 2 and flags above it.
// Byte 7 says that 10 more bytes follow the first 8, hence 18 in all.
std::vector<uint8_t> fixedSense(uint8_t byte2)
{
    return {0x70, 0, byte2, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

} // namespace

// Each row sets up a fault, runs one request and checks return code, final state, number of sends
// and possibly a log line. A medium error counts as Done on a read but as a failure on a write.
// Sense byte 2 of 0x81 fails where 0x01 passes as a recovered error. Opens that fail, or a driver
// that is too old, end before anything is sent.
TEST(Transport, ScsiOutcomesUnderFaults)
{
    struct Row {
        const char* what;
        std::function<void()> setup;
        SSRCB rcb;
        const char* path;
        uint32_t state;
        int rc;
        const char* line; // a log line that must be there, or nullptr
        int sends;
    };
    ModelFault dataOut = checkCondition(fixedSense(0x03));
    ModelFault busy = fault(FaultKind::Status);
    busy.status = 0x08;
    ModelFault timeout = fault(FaultKind::HostDriver);
    // Host status 3 is the Linux code for a timeout and 7, below, for an internal adapter error.
    // The SCSI status stays 0 in both, so a check of that byte alone would take the request for a
    // success.
    timeout.hostStatus = 3;
    ModelFault adapter = fault(FaultKind::HostDriver);
    adapter.hostStatus = 7;
    ModelFault suggestion = checkCondition(fixedSense(0x01));
    suggestion.driverStatus = 0x20; // a suggestion in the high nibble, plus the sense flag set by the driver
    const Row rows[] = {
        {"node missing", [] {}, scsi(0x00, DirNone), "/dev/sg7", BadDevice, -1, "File open errno = 2", 0},
        {"open refused", [] { sgModel().faults.push_back(fault(FaultKind::OpenErrno, 13)); }, scsi(0x00, DirNone),
         "/dev/sg0", BadDevice, -1, "File open errno = 13", 0},
        {"old driver", [] { sgModel().faults.push_back(fault(FaultKind::LowVersion)); }, scsi(0x00, DirNone),
         "/dev/sg0", BadDevice, -1, nullptr, 0},
        {"SG_IO fails", [] { sgModel().faults.push_back(fault(FaultKind::SgIoErrno, 5)); }, scsi(0x00, DirNone),
         "/dev/sg0", RequestFailedInRoute, -1, "ioctl errno = 5", 1},
        {"good", [] {}, scsi(0x12, DeviceToHost, 255), "/dev/sg0", Done, 0, nullptr, 1},
        {"recovered error", [] { sgModel().faults.push_back(checkCondition(fixedSense(0x01))); }, scsi(0x00, DirNone),
         "/dev/sg0", Done, 0, "SCSI Recovered error encountered", 1},
        {"recovered error with a flag bit", [] { sgModel().faults.push_back(checkCondition(fixedSense(0x81))); },
         scsi(0x00, DirNone), "/dev/sg0", RequestFailedOnDevice, -1, nullptr, 1},
        {"medium error on a read", [] { sgModel().faults.push_back(checkCondition(fixedSense(0x03))); },
         scsi(0x28, DeviceToHost, 512), "/dev/sg0", Done, 0, "SCSI Medium error encountered", 1},
        {"medium error on a write", [&] { sgModel().faults.push_back(dataOut); }, scsi(0x2A, HostToDevice, 512),
         "/dev/sg0", RequestFailedOnDevice, -1, nullptr, 1},
        {"busy", [&] { sgModel().faults.push_back(busy); }, scsi(0x00, DirNone), "/dev/sg0", RequestFailedOnDevice, -1,
         nullptr, 1},
        {"power-on reset four times", [] { sgModel().faults.push_back(checkCondition(fixedSense(0x06), 4)); },
         scsi(0x00, DirNone), "/dev/sg0", RequestFailedOnDevice, -1, "Power On Reset Occurred, Do retry number 3", 4},
        {"descriptor power-on reset",
         [] {
             // Descriptor-format sense (0x72) keeps the key in byte 1 and the additional code in
             // byte 2, here unit attention with code 0x29, a reset. The fault applies once, so the
             // first retry succeeds and makes two sends. The fixed-format row above repeats it
             // four times: one send plus three retries, after which the request fails.
             sgModel().faults.push_back(checkCondition({0x72, 0x06, 0x29, 0x01, 0, 0, 0, 0}));
         },
         scsi(0x00, DirNone), "/dev/sg0", Done, 0, "Power On Reset Occurred, Do retry number 1", 2},
        {"timeout with status 0", [&] { sgModel().faults.push_back(timeout); }, scsi(0x12, DeviceToHost, 255),
         "/dev/sg0", RequestFailedTimeout, -1, nullptr, 1},
        {"adapter error with status 0", [&] { sgModel().faults.push_back(adapter); }, scsi(0x9E, DeviceToHost, 32),
         "/dev/sg0", RequestFailedInRoute, -1, nullptr, 1},
        {"sense flag with a suggestion", [&] { sgModel().faults.push_back(suggestion); }, scsi(0x00, DirNone),
         "/dev/sg0", Done, 0, "SCSI Recovered error encountered", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TransportTest t;
        // Has to follow the fixture, whose constructor clears the fault list.
        row.setup();
        // The row is const and the transport writes state, status and sense into the block, so it
        // works on a copy.
        SSRCB rcb = row.rcb;
        EXPECT_EQ(qrmScsiExecute(row.path, &rcb, "test"), row.rc);
        EXPECT_EQ(rcb.state, row.state);
        EXPECT_EQ(t.sends(), row.sends);
        if (row.line) {
            EXPECT_TRUE(t.logHas(row.line)) << row.line;
        }
        // Only the old-driver row gets here. Its node opens normally and is turned down for its
        // version, so no open error may be logged.
        if (row.state == BadDevice && !row.line) {
            EXPECT_FALSE(t.logHas("File open errno = 2"));
        }
    }
}

// The same idea for the SATA path, where opsType picks the command family. An unknown family is
// refused before anything is sent, which leaves the block in SetUp although the call returns -1.
TEST(Transport, SataOutcomes)
{
    struct Row {
        const char* what;
        std::function<void()> setup;
        int opsType;
        uint32_t state;
        int rc;
        int sends;
        bool noData = false;
    };
    // All 512 bytes are reported as left over. The status is good, but a read that moved nothing
    // has to count as a failure.
    ModelFault nothing = fault(FaultKind::Resid, 512);
    ModelFault recovered = checkCondition(fixedSense(0x01));
    const Row rows[] = {
        {"identify", [] {}, 1, Done, 0, 1},
        {"descriptor aborted",
         [] {
             // Sense key 0x0B in byte 1 is ABORTED COMMAND.
             sgModel().faults.push_back(checkCondition({0x72, 0x0B, 0x00, 0x00, 0, 0, 0, 0}));
         },
         1, RequestFailedOnDevice, -1, 1},
        {"data-in that moved nothing", [&] { sgModel().faults.push_back(nothing); }, 1, RequestFailedOnDevice, -1, 1},
        {"18 sense bytes, byte 2 = 1", [&] { sgModel().faults.push_back(recovered); }, 1, Done, 0, 1, true},
        {"unknown family", [] {}, 0, RcbState::SetUp, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TransportTest t;
        row.setup();
        SARCB rcb = identify();
        // Turns the request into one without data (0xEF, SET FEATURES), so that the
        // recovered-error sense alone decides the result and no transfer length comes into it.
        if (row.noData) {
            rcb.ide[6] = 0xEF;
            rcb.dataDirection = DirNone;
            rcb.dataBuffer = nullptr;
            rcb.dataLength = 0;
        }
        EXPECT_EQ(qrmSataExecute("/dev/sg1", &rcb, "test", row.opsType), row.rc);
        EXPECT_EQ(rcb.state, row.state);
        EXPECT_EQ(t.sends(), row.sends);
        if (row.opsType == 0) {
            EXPECT_TRUE(t.logHas("qrmSataExecute called with opsType UNKNOWN_OPS"));
        }
    }
}

// Checks what is handed to the driver: header fields, timeouts, open flags and the ATA
// pass-through CDBs.
TEST(Transport, RequestHeaderAndOpenFlags)
{
    TransportTest t;
    sgModel().nodes["/dev/skd/c0d0"] = std::make_unique<ScsiDriveModel>();
    SSRCB a = scsi(0x00, DirNone);
    qrmScsiExecute("/dev/sg0", &a, "t0");
    // A reference to the model's latest header, so these checks have to run before the next
    // request overwrites it.
    const auto& h = sgModel().lastHeader;
    EXPECT_EQ(h.interfaceId, 'S');
    EXPECT_EQ(h.mxSbLen, 32u);
    EXPECT_EQ(h.cmdLen, 10u);
    EXPECT_EQ(h.dxferDirection, SG_DXFER_NONE);
    // The driver counts in milliseconds. A timeout of 0 in the block becomes the default of 100
    // seconds; the 5 set below goes out as 5000.
    EXPECT_EQ(h.timeout, 100000u);
    SSRCB b = scsi(0x00, DirNone);
    b.timeout = 5;
    qrmScsiExecute("/dev/skd/c0d0", &b, "t5");
    // In the 12-byte pass-through, byte 1 holds the protocol shifted left by one: 3 (no data)
    // gives 06, 4 (PIO in) 08 and 5 (PIO out) 0a. Byte 2 is 0e for reads and 06 for writes, the
    // difference being the direction bit 08. The ide bytes follow from byte 3 on, so the count in
    // ide[1] lands in byte 4 and the command in ide[6] in byte 9.
    const char* directions[] = {"a1 06 00 00 00 00 00 00 00 ef 00 00 dir=none",
                                "a1 08 0e 00 01 00 00 00 00 ec 00 00 dir=in",
                                "a1 0a 06 00 00 00 00 00 00 e0 00 00 dir=out"};
    SARCB none;
    std::memset(&none, 0, sizeof none);
    none.ide[6] = 0xEF;
    qrmSataExecute("/dev/sg1", &none, "n", 1);
    SARCB in = identify();
    qrmSataExecute("/dev/sg1", &in, "i", 1);
    SARCB out;
    std::memset(&out, 0, sizeof out);
    out.ide[6] = 0xE0;
    out.dataDirection = HostToDevice;
    out.dataBuffer = buffer;
    out.dataLength = 512;
    qrmSataExecute("/dev/sg1", &out, "o", 1);
    const auto& tr = sgModel().transcript;
    ASSERT_EQ(tr.size(), 15u); // open, sg_io, close per request
    EXPECT_EQ(tr[0], "open /dev/sg0 O_RDWR");
    EXPECT_NE(tr[1].find("timeout=100000"), std::string::npos);
    EXPECT_EQ(tr[2], "close /dev/sg0");
    // The skd node is opened read-only, while the sg nodes are opened for reading and writing.
    EXPECT_EQ(tr[3], "open /dev/skd/c0d0 O_RDONLY");
    EXPECT_NE(tr[4].find("timeout=5000"), std::string::npos);
    EXPECT_EQ(tr[6], "open /dev/sg1 O_RDWR");
    // The SATA requests are the third to fifth, so their sg_io entries are at 7, 10 and 13.
    for (int i = 0; i < 3; ++i) {
        std::string cdb = std::string(directions[i]);
        std::string bytes = cdb.substr(0, cdb.find(" dir="));
        EXPECT_NE(tr[7 + 3 * i].find("cdb=" + bytes + cdb.substr(cdb.find(" dir="))), std::string::npos)
            << tr[7 + 3 * i];
    }
}

// Ten bytes make two lines of eight, the second padded so that the text column lines up. The SATA
// form swaps the bytes of each 16-bit word, so "ABCD" shows as "BADC". With nine bytes the last
// has no partner and stays where it is.
TEST(TransportDumps, DataDumpLayout)
{
    const uint8_t ten[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x00, 'z'};
    std::unique_ptr<StrVec, SvDeleter> d(vrelScsiFormatData("dataIn", ten, sizeof ten));
    ASSERT_EQ(d->count, 2);
    EXPECT_STREQ(d->items[0], "   dataIn[0]  41 42 43 44  45 46 47 48  ABCD EFGH");
    EXPECT_STREQ(d->items[1], "   dataIn[8]  00 7A                     .z       ");
    std::unique_ptr<StrVec, SvDeleter> s(vrelSataFormatData("dataIn", ten, 9));
    EXPECT_STREQ(s->items[0], "   dataIn[0]  42 41 44 43  46 45 48 47  BADC FEHG");
    EXPECT_STREQ(s->items[1], "   dataIn[8]  00                        .        ");
}

TEST(TransportDumps, RequestBlockBeforeAndAfter)
{
    TransportTest t;
    SSRCB r = scsi(0x12, DeviceToHost, 255);
    r.timeout = 5;
    // The text "(nil)" is how glibc prints a null pointer with %p.
    r.dataBuffer = nullptr; // a fixed pointer text for the comparison
    std::unique_ptr<StrVec, SvDeleter> before(vrelScsiFormatRcb(&r));
    std::vector<std::string> lines(before->items, before->items + before->count);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"State           : SetUp", "Command         : INQUIRY",
                                        "CDB             : 12 00 00 00 ff 00  len=6", "DataDirection   : DeviceToHost",
                                        "DataBuffer      : (nil)", "DataLength      : 255", "Timeout         : 5",
                                        "SSRCB has not been executed yet", "StatusByte      : 00  GOOD",
                                        "SenseData       :  len=0", "DataXferred     : 0"}));
    // Once the state is neither SetUp nor Pending, the "not been executed yet" line disappears and
    // later lines move up by one: StatusByte goes from item 8 to item 7.
    r.state = RequestFailedOnDevice;
    // The SCSI dump prints the raw 03 but looks up its name without bit 0, as 02. The SATA dump
    // below looks up 03 itself and finds no name.
    r.statusByte = 0x03;
    r.senseData[0] = 0x70;
    r.senseData[2] = 0x05;
    r.senseLength = 3;
    std::unique_ptr<StrVec, SvDeleter> after(vrelScsiFormatRcb(&r));
    EXPECT_STREQ(after->items[0], "State           : RequestFailedOnDevice");
    EXPECT_STREQ(after->items[7], "StatusByte      : 03  CHECK_CONDITION");
    EXPECT_STREQ(after->items[8], "SenseData       : 70 00 05  len=3");
    SARCB s = identify();
    s.statusByte = 0x03;
    s.state = Done;
    std::unique_ptr<StrVec, SvDeleter> sata(vrelSataFormatRcb(&s));
    EXPECT_STREQ(sata->items[1], "Command         : SATA IDENTIFY DEVICE");
    EXPECT_STREQ(sata->items[2], "IDE             : 00 01 00 00 00 00 ec 00  len=8");
    EXPECT_STREQ(sata->items[7], "StatusByte      : 03  3(Unknown)");
    EXPECT_STREQ(vrelScsiRcbStateToString(9), "9(Invalid)");
    EXPECT_STREQ(vrelScsiCommandCodeToString(0x99), "153(Unknown)");
    EXPECT_EQ(ssrcbToResult(RequestFailedTimeout), OperationResult::FailedTimeout);
    // A block still in SetUp was never run and maps to a bad request.
    EXPECT_EQ(sarcbToResult(RcbState::SetUp), OperationResult::FailedBadRequest);
}

// Talks to the model directly, without the transport, to check the behaviour that other tests
// build on.
TEST(DriveModels, AtaStatusReturnAndOwedUnitAttention)
{
    TransportTest t;
    sg_io_hdr_t hdr{};
    // 0x2E is the usual 0E plus bit 0x20, which asks the device to return its ATA registers as
    // sense data even on success. That is why status 2 is expected below along with a complete
    // transfer.
    uint8_t cdb[12] = {0xA1, 0x08, 0x2E, 0, 1, 0, 0, 0, 0, 0xEC, 0, 0}; // CK_COND set
    uint8_t sense[32];
    hdr.interface_id = 'S';
    hdr.cmd_len = 12;
    hdr.cmdp = cdb;
    hdr.dxfer_direction = SG_DXFER_FROM_DEV;
    hdr.dxferp = buffer;
    hdr.dxfer_len = 512;
    hdr.sbp = sense;
    hdr.mx_sb_len = sizeof sense;
    int fd = sgModel().open("/dev/sg1", O_RDWR);
    ASSERT_EQ(sgModel().sgIo(fd, &hdr), 0);
    sgModel().close(fd);
    EXPECT_EQ(hdr.status, 2);
    EXPECT_EQ(hdr.resid, 0);
    // 22 is the 8-byte sense header plus the 14-byte ATA descriptor. The descriptor's last byte,
    // at index 21, is the ATA status register.
    ASSERT_GE(hdr.sb_len_wr, 22);
    EXPECT_EQ(sense[0], 0x72);
    EXPECT_EQ(sense[8], 0x09);  // ATA status return descriptor
    EXPECT_EQ(sense[21], 0x50); // device ready, no error

    // A pending unit attention has to survive saving and loading the state. The flag is cleared in
    // between, so only loadState can bring it back. The next command then uses it up, and a second
    // save no longer lists it.
    sgModel().nodes["/dev/sg0"]->powerOnAttention = true;
    std::string state = sgModel().saveState();
    EXPECT_NE(state.find("/dev/sg0 unit_attention=1"), std::string::npos);
    sgModel().nodes["/dev/sg0"]->powerOnAttention = false;
    sgModel().loadState(state);
    SSRCB tur = scsi(0x00, DirNone);
    EXPECT_EQ(qrmScsiExecute("/dev/sg0", &tur, "tur"), 0); // the owed attention, then a retry
    EXPECT_TRUE(t.logHas("Power On Reset Occurred, Do retry number 1"));
    EXPECT_EQ(sgModel().saveState().find("/dev/sg0 unit_attention=1"), std::string::npos);
}
