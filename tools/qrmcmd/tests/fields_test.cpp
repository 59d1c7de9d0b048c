// Field descriptors and extraction.
#include "fields/fields.h"
#include "fake_platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(FieldTable, ShapeOfEveryDescriptor)
{
    ASSERT_EQ(qrmFieldDescriptorCount, 139u);
    // Checks that kind, length and mask agree for each descriptor, since extraction relies on all
    // three.
    for (size_t i = 0; i < qrmFieldDescriptorCount; ++i) {
        const FieldDescriptor* f = qrmAllFieldDescriptors[i];
        SCOPED_TRACE(f->name);
        // Text has no mask, so the numeric checks below don't apply to it.
        if (f->kind == FieldKind::String) {
            EXPECT_EQ(f->mask, 0u);
            continue;
        }
        // A number of up to four bytes must be U32Hex, and the byte count derived from its mask
        // must equal its length.
        if (f->length <= 4) {
            EXPECT_EQ(f->kind, FieldKind::U32Hex);
            EXPECT_EQ(fieldU32MaskLength(static_cast<uint32_t>(f->mask)), static_cast<int>(f->length));
        } else {
            EXPECT_EQ(f->length, 8u);
            EXPECT_EQ(f->kind, FieldKind::U64Hex);
            EXPECT_EQ(fieldU64MaskLength(f->mask), 8);
        }
        // Shifting by 64 bits is undefined, so an 8-byte field takes ~0 directly. A 2-byte field
        // gives (1 << 16) - 1 = 0xFFFF.
        uint64_t full = f->length >= 8 ? ~0ull : (1ull << (8 * f->length)) - 1;
        // The one field allowed a partial mask. 0x0F still spans one byte, so the length check
        // above holds for it too.
        if (f != &fld_readCap16T10DifLevel) {
            EXPECT_EQ(f->mask, full);
        }
    }
    EXPECT_EQ(fld_readCap16T10DifLevel.mask, 0x0Fu);
    EXPECT_STREQ(fld_logSensePage34ReadErrorsRate.description, "Read Errors Rate");
    EXPECT_STREQ(fld_host512Blocks.description, "Host 512 Blocks");
    EXPECT_STREQ(fld_inquiryPageDBFirmwareType.description, "Firmware Type");
    EXPECT_STREQ(fld_logSensePage34PageLength.description, "Page34 Length");
    EXPECT_STREQ(fld_inquiryVpdPageCode.description, "VPDPageCode");
}

TEST(FieldExtraction, MaskLengths)
{
    EXPECT_EQ(fieldU32MaskLength(0), 0);
    EXPECT_EQ(fieldU32MaskLength(0xFF), 1);
    EXPECT_EQ(fieldU32MaskLength(0x0F), 1);
    EXPECT_EQ(fieldU32MaskLength(0xFFFF), 2);
    EXPECT_EQ(fieldU32MaskLength(0xFFFFFFFF), 4);
    EXPECT_EQ(fieldU64MaskLength(~0ull), 8);
}

TEST(FieldExtraction, NumbersInBothByteOrdersWithMasks)
{
    const uint8_t b[] = {0x12, 0x34};
    uint32_t v;
    // Big-endian 0x1234 & 0x0FF0 is 0x0230, and dropping the mask's four low zero bits leaves
    // 0x23. The SATA variant reads 0x3412, which becomes 0x0410 and then 0x41.
    EXPECT_EQ(fieldU32Extract(b, 2, 0, 0x0FF0, &v), 1);
    EXPECT_EQ(v, 0x23u);
    EXPECT_EQ(fieldSataU32Extract(b, 2, 0, 0x0FF0, &v), 1);
    EXPECT_EQ(v, 0x41u);
    // Two bytes from offset 1 would need three valid bytes. The failure returns 0 and sets the
    // value to all ones.
    EXPECT_EQ(fieldU32Extract(b, 2, 1, 0xFFFF, &v), 0);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(fieldU32Extract(b, -1, 0, 0xFF, &v), 0);
    uint8_t rc16[16] = {};
    // The 0x0F mask drops the high nibble, so 0x37 yields 7.
    rc16[12] = 0x37;
    uint32_t errors = 0;
    EXPECT_EQ(vrelExtractU32(&fld_readCap16T10DifLevel, rc16, 16, &errors), 7u);
    EXPECT_EQ(errors, 0u);
    uint8_t lba[8] = {0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(vrelExtractU64(&fld_readCapLogicalBlockAddress, lba, 8, &errors), 0x100000002ull);
    EXPECT_EQ(vrelSataExtractU64(&fld_readCapLogicalBlockAddress, lba, 8, &errors), 0x0200000001000000ull);
    EXPECT_EQ(vrelExtractU32(&fld_readCapLogicalBlockAddress, lba, 8, &errors), 0u); // wrong kind
    EXPECT_EQ(errors, 1u);
}

TEST(FieldExtraction, ShortDataIsMarkedAndLogged)
{
    LoggedTest t;
    uint8_t page[64] = {};
    uint32_t errors = 0;
    // The temperature is byte 54: 54 valid bytes end at index 53, one short, while 55 include it.
    EXPECT_EQ(qrmScsiExtractU32(&fld_logSensePage34Temperature, page, 54, &errors), 0xFFFFFFFFu);
    EXPECT_EQ(errors, 1u);
    page[54] = 41;
    EXPECT_EQ(qrmScsiExtractU32(&fld_logSensePage34Temperature, page, 55, &errors), 41u);
    auto m = messages(t.log);
    // Both extractions are logged, so the failed one is next to last.
    EXPECT_EQ(m[m.size() - 2], " extract Temperature = 0xffffffff (ERROR)");
    EXPECT_EQ(m.back(), " extract Temperature = 0x29");
}

TEST(FieldExtraction, Texts)
{
    LoggedTest t;
    uint8_t inq[16] = {};
    // The vendor text starts at byte 8. With 12 valid bytes, the tab and the zero print as dots
    // and the four bytes past the end as '#'.
    std::memcpy(inq + 8, "AB\t", 3);
    char out[32];
    uint32_t errors = 0;
    qrmScsiExtractString(&fld_inquiryPage0VendorId, inq, 12, out, sizeof out, &errors);
    EXPECT_STREQ(out, "AB..####");
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(messages(t.log).back(), " extract VendorId = 'AB..####' (ERROR)");

    std::memcpy(inq + 8, "VENDOR12", 8);
    // Room for four characters and the terminator. Cutting the text short counts as an error even
    // though the data is complete.
    char small[5];
    errors = 0;
    vrelExtractString(&fld_inquiryPage0VendorId, inq, 16, small, sizeof small, &errors);
    EXPECT_STREQ(small, "VEND");
    EXPECT_EQ(errors, 1u);

    uint8_t id[512] = {};
    const char swapped[] = "RVLE    "; // "VREL    " as ATA stores it
    // Copies eight bytes without the terminator. Extraction swaps each pair, so "RV" becomes "VR".
    std::memcpy(id + 54, swapped, 8);
    errors = 0;
    qrmSataExtractString(&fld_identifyDeviceVendorId, id, 512, out, sizeof out, &errors);
    EXPECT_STREQ(out, "VREL    ");
    EXPECT_EQ(errors, 0u);

    // A numeric field asked for as text counts an error and leaves the output buffer alone, so a
    // caller must not expect it to be cleared.
    std::strcpy(out, "untouched");
    qrmScsiExtractString(&fld_inquiryPage0Protect, inq, 16, out, sizeof out, &errors);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(errors, 1u);
}

TEST(FieldExtraction, SwappedTextNeverReadsPastTheValidBytes)
{
    const uint8_t odd[] = {'B', 'A', 'D', 'C', 'E'};
    char out[8];
    EXPECT_EQ(fieldSataStringExtract(odd, 5, 0, 5, out), 0); // E's partner lies past the end
    EXPECT_STREQ(out, "ABCD#");
    // With four valid bytes both pairs are complete, so nothing is marked and the result is 1.
    EXPECT_EQ(fieldSataStringExtract(odd, 4, 0, 4, out), 1);
    EXPECT_STREQ(out, "ABCD");
}
