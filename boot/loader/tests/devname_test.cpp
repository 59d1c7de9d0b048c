// Device names, get_dev, the currdev and loaddev guards, device open and the copies
// into and out of load memory.
#include "bios/biosmem.h"
#include "common/bootstrap.h"
#include "disk_fixture.h"

namespace {

using ldrtest::screen;

class DevName : public ldrtest::LoaderTest {};

// When err is nonzero the later fields are placeholders, because the loop stops checking after the
// return code. For anything but a disk, slice and partition are not compared either.
struct parse_case {
    const char *text;
    int err;
    int type, unit, slice, partition;
    const char *printed;
};

TEST_F(DevName, ParseAndFormat)
{
    // In an accepted disk name -1 marks a part the name left out, letters count from a = 0, and
    // 255 marks the GPT form. So "disk1s2e:" gives unit 1, slice 2, partition 4, and "disk1p2:"
    // gives slice 2, partition 255. Unit numbers may be hexadecimal: "cd0x1" is unit 1 and prints
    // back as "cd1:". A missing colon is accepted and put back when printed.
    const parse_case cases[] = {
        {"cd0:", 0, ldr::DEV_CD, 0, -1, -1, "cd0:"},
        {"pxe0:", 0, ldr::DEV_NET, 0, -1, -1, "pxe0:"},
        {"usb0:", 2, 0, 0, 0, 0, nullptr},
        {"disk1s2e:", 0, ldr::DEV_DISK, 1, 2, 4, "disk1s2e:"},
        {"disk1i:", 98, 0, 0, 0, 0, nullptr},
        {"disk1s:", 97, 0, 0, 0, 0, nullptr},
        {"diskx:", 96, 0, 0, 0, 0, nullptr},
        {"disk1p2a:", 22, 0, 0, 0, 0, nullptr},
        {"disk0", 0, ldr::DEV_DISK, 0, -1, -1, "disk0:"},
        {"disk0a:", 0, ldr::DEV_DISK, 0, -1, 0, "disk0a:"},
        {"disk1p2:", 0, ldr::DEV_DISK, 1, 2, 255, "disk1p2:"},
        {"disk0s1a:", 0, ldr::DEV_DISK, 0, 1, 0, "disk0s1a:"},
        {"cd0x1", 0, ldr::DEV_CD, 1, -1, -1, "cd1:"},
        {"cd:", 0, ldr::DEV_CD, 0, -1, -1, "cd0:"},
        {"cdz:", 96, 0, 0, 0, 0, nullptr},
        {"cd1x:", 22, 0, 0, 0, 0, nullptr},
        {"d", 22, 0, 0, 0, 0, nullptr},
    };
    int live = ldr::heap_counters.live;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ldr::dev_desc *d = nullptr;
        const char *rest = nullptr;
        ASSERT_EQ(ldr::dev_parse(&d, c.text, &rest), c.err);
        // A failed parse must leave the pointer null, so there is nothing to free and the field
        // checks below would dereference null.
        if (c.err) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        EXPECT_EQ(d->type, c.type);
        EXPECT_EQ(d->unit, c.unit);
        if (c.type == ldr::DEV_DISK) {
            EXPECT_EQ(d->slice, c.slice);
            EXPECT_EQ(d->partition, c.partition);
        }
        EXPECT_STREQ(ldr::dev_format(d), c.printed);
        EXPECT_STREQ(rest, "");
        // The descriptor belongs to the caller after a successful parse; without this free the
        // count after the loop would not balance.
        ldr::mem_free(d);
    }
    EXPECT_EQ(ldr::heap_counters.live, live);  // failures free what they made
    ldr::dev_desc none{nullptr, ldr::DEV_NONE, 0, nullptr, -1, -1};
    EXPECT_STREQ(ldr::dev_format(&none), "(no device)");
}

TEST_F(DevName, GetDevUsesCurrdevForPlainNames)
{
    ldr::dev_desc *d = nullptr;
    const char *path = nullptr;
    EXPECT_EQ(ldr::get_dev(&d, "/boot/kernel", &path), 22);  // currdev unset
    ASSERT_EQ(ldr::var_set("currdev", "disk1s2a:", 1), 0);
    ASSERT_EQ(ldr::get_dev(&d, "/boot/kernel", &path), 0);
    EXPECT_STREQ(ldr::dev_format(d), "disk1s2a:");
    EXPECT_STREQ(path, "/boot/kernel");
    ldr::mem_free(d);
    ASSERT_EQ(ldr::get_dev(&d, "disk0s1a:/boot/kernel", &path), 0);
    EXPECT_STREQ(ldr::dev_format(d), "disk0s1a:");
    EXPECT_STREQ(path, "/boot/kernel");
    ldr::mem_free(d);
    // The colon makes "kernel" a device name, so currdev is not used as a fallback even though it
    // is set by now.
    EXPECT_EQ(ldr::get_dev(&d, "kernel:x", &path), 2);
}

TEST_F(DevName, CurrdevAndLoaddevGuards)
{
    ldr::boot_dev_guess g{ldr::boot_dev_kind::disk, 0, -1, 1, 0};
    ldr::currdev_set(g);  // no disks probed: disk0 by default
    EXPECT_STREQ(ldr::var_get("currdev"), "disk0s1a:");
    EXPECT_STREQ(ldr::var_get("loaddev"), "disk0s1a:");
    // The guard checks the syntax of the name, not that the disk exists: "disk9zz" is refused and
    // the old value stays, while "disk9:" is accepted with no disk probed.
    EXPECT_EQ(ldr::var_set("currdev", "disk9zz", 1), 98);
    EXPECT_STREQ(ldr::var_get("currdev"), "disk0s1a:");
    EXPECT_EQ(ldr::var_set("currdev", "disk9:", 1), 0);
    EXPECT_STREQ(ldr::var_get("currdev"), "disk9:");
    // Once set, loaddev refuses a new value even when the name is well formed, and neither
    // variable can be unset.
    EXPECT_EQ(ldr::var_set("loaddev", "disk1:", 1), 1);
    EXPECT_STREQ(ldr::var_get("loaddev"), "disk0s1a:");
    EXPECT_EQ(ldr::var_unset("currdev"), 1);
    EXPECT_EQ(ldr::var_unset("loaddev"), 1);
    EXPECT_STREQ(ldr::var_get("currdev"), "disk9:");
}

TEST_F(DevName, FailedDevOpenLeavesNoDeviceData)
{
    int live = ldr::heap_counters.live;
    ldr::file_slot f{};
    // Both names parse, so the failure comes after that step; the null fields and the heap count
    // check that nothing stays attached to the slot or allocated.
    EXPECT_EQ(ldr::dev_open(&f, "disk3:", nullptr), 6);  // no such disk
    EXPECT_EQ(ldr::dev_open(&f, "cd0:", nullptr), 6);    // no CD device yet
    EXPECT_EQ(f.devdata, nullptr);
    EXPECT_EQ(f.dev, nullptr);
    EXPECT_EQ(ldr::heap_counters.live, live);
}

TEST_F(DevName, CopiesStopBelowTheCeilings)
{
    // Two different limits are in play: copies into memory stop at load_ceiling and copies out
    // stop at extmem_top. That is why the copyout at 0x7FFFEF below succeeds although it lies
    // above the load ceiling.
    ldr::bios_mem.load_ceiling = 0x400000;
    ldr::bios_mem.extmem_top = 0x800000;
    static const char data[16] = "0123456789abcde";
    uint8_t *ram = bsim::ram();
    // Sixteen bytes from 0x3FFFEF end at 0x3FFFFF, one short of the ceiling. A range whose end
    // equals the ceiling is already refused.
    EXPECT_EQ(ldr::loader_copyin(data, 0x400000 - 16 - 1, 16), 16);
    EXPECT_EQ(memcmp(ram + 0x400000 - 17, data, 16), 0);
    memset(ram + 0x3FFFF0, 0xAA, 16);
    // The wrapping rows catch a check that simply adds: 0x300000 + 0xFFFFFFF0 is 0x2FFFF0 in 32
    // bits, which looks well below the ceiling.
    struct {
        uint32_t dest;
        size_t len;
    } refused[] = {
        {0x400000 - 16, 16},      // the last byte would reach the ceiling
        {0x400000, 1},            // at the ceiling
        {0x300000, 0xFFFFFFF0u},  // wraps 32 bits
        {0x3FFFF0, SIZE_MAX},     // wraps any width
    };
    for (const auto &r : refused) {
        // Cleared on each pass so that a 27 left by the previous row cannot satisfy the check.
        ldr::err_no = 0;
        EXPECT_EQ(ldr::loader_copyin(data, r.dest, r.len), -1) << std::hex << r.dest;
        EXPECT_EQ(ldr::err_no, 27);
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(ram[0x3FFFF0 + i], 0xAA);  // nothing written

    char out[16];
    EXPECT_EQ(ldr::loader_copyout(0x7FFFF0 - 1, out, 16), 16);
    EXPECT_EQ(ldr::loader_copyout(0x7FFFF0, out, 16), -1);
    EXPECT_EQ(ldr::err_no, 27);
    // The test opens no file for descriptor 0, yet the error is 27, so the range check answers
    // before the descriptor matters. Here 0x3FFFF8 + 8 is exactly the ceiling.
    EXPECT_EQ(ldr::loader_readin(0, 0x400000 - 8, 8), -1);
    EXPECT_EQ(ldr::err_no, 27);
    EXPECT_EQ(ldr::autoload_hook(), 0);
}

}  // namespace
