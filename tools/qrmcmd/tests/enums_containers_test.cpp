// Enumerations, the string vector and the name/value vector.
#include "core/alloc.h"
#include "core/containers.h"
#include "core/enums.h"
#include "core/fmt.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Enums, NamesAndFallbacks)
{
    // A value outside the enumeration is shown as its number between question marks.
    EXPECT_STREQ(qrmSanitizeTypeToString(SanitizeType::Unknown), "Unknown");
    EXPECT_STREQ(qrmSanitizeTypeToString(static_cast<SanitizeType>(7)), "?7?");
    EXPECT_STREQ(qrmDeviceStateToString(static_cast<DeviceState>(12)), "?12?");
    EXPECT_STREQ(qrmCapabilityToString(Capability::Allowed), "Allowed");
    EXPECT_STREQ(qrmDriveTypeToString(DriveType::Quenby), "Quenby");
}

// Fallback texts live in eight reused buffers, so a returned pointer holds its text only until
// eight more fallback conversions have been made.
TEST(Enums, EightFallbackTextsStayValidAndTheNinthReusesTheFirst)
{
    const char* texts[9];
    for (int i = 0; i < 9; ++i)
        texts[i] = qrmDriveTypeToString(static_cast<DriveType>(100 + i));
    // Starts at 1 because the ninth call has already overwritten the first text: texts[0] now
    // reads ?108?, not ?100?.
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(std::string(texts[i]), "?" + std::to_string(100 + i) + "?");
    // Compares the addresses, not the characters.
    EXPECT_EQ(texts[8], texts[0]);
    EXPECT_STREQ(texts[0], "?108?");
}

TEST(Enums, ParsingIgnoresAsciiCaseOnly)
{
    struct Case {
        const char* text;
        int found;
        int32_t value;
    } cases[] = {
        {"type2", 1, 3}, {"TYPE2", 1, 3}, {"Type 2", 0, -1}, {"unknown", 1, 0}, {"", 0, -1}, {"Type2x", 0, -1},
    };
    for (const Case& c : cases) {
        // Left unset on purpose: the parser must write it even when nothing matches, and then
        // gives -1. "type2" gives 3, not 2.
        DifLevel v;
        EXPECT_EQ(qrmDifLevelFromString(c.text, &v), c.found) << c.text;
        EXPECT_EQ(static_cast<int32_t>(v), c.value) << c.text;
    }
    SanitizeType s;
    EXPECT_EQ(qrmSanitizeTypeFromString("UNKNOWN", &s), 1);
    EXPECT_EQ(s, SanitizeType::Unknown);
}

TEST(NameValVec, ReplacingKeepsTheFirstPositionAndLookupIgnoresCase)
{
    NvvPtr v(nvvNew());
    ASSERT_TRUE(v);
    nvvSet(v.get(), "alpha", "1");
    nvvSet(v.get(), "beta", "2");
    nvvSet(v.get(), "ALPHA", "3");
    // The third call changes the value in place and keeps the spelling "alpha" from the first.
    EXPECT_EQ(toPairs(v.get()), (Pairs{{"alpha", "3"}, {"beta", "2"}}));
    EXPECT_EQ(nvvLocate(v.get(), "Beta", 0), 1);
    EXPECT_EQ(nvvLocate(v.get(), "gamma", 0), -1);
    EXPECT_EQ(nvvSet(v.get(), nullptr, "x"), -1);
}

TEST(NameValVec, PutSplitsAtTheFirstEqualsAndRefusesLongNames)
{
    NvvPtr v(nvvNew());
    EXPECT_EQ(nvvPut(v.get(), "a=b=c"), 0);
    EXPECT_STREQ(nvvGet(v.get(), "a"), "b=c");
    EXPECT_EQ(nvvPut(v.get(), "noequals"), -1);
    // A name of 98 characters is the longest accepted; one more is refused and adds no pair, so
    // the count below is 2.
    EXPECT_EQ(nvvPut(v.get(), (std::string(98, 'n') + "=v").c_str()), 0);
    EXPECT_EQ(nvvPut(v.get(), (std::string(99, 'n') + "=v").c_str()), -1);
    EXPECT_EQ(v->count, 2);
}

TEST(NameValVec, FormattedValuesStopAt1023Characters)
{
    NvvPtr v(nvvNew());
    std::string big(2000, 'x');
    nvvSetf(v.get(), "n", "%s", big.c_str());
    EXPECT_EQ(std::strlen(nvvGet(v.get(), "n")), 1023u);
}

TEST(NameValVec, GrowsPastItsFirst32Pairs)
{
    NvvPtr v(nvvNew());
    // 70 is more than twice 32, so doubling the array once would not be enough.
    for (int i = 0; i < 70; ++i)
        nvvSetf(v.get(), ("n" + std::to_string(i)).c_str(), "%d", i);
    ASSERT_EQ(v->count, 70);
    EXPECT_STREQ(v->pairs[69].name, "n69");
    EXPECT_EQ(v->error, 0);
    nvvPurge(v.get());
    EXPECT_EQ(v->count, 0);
}

TEST(StrVec, AddAppendAndTheSizeLimit)
{
    std::unique_ptr<StrVec, SvDeleter> sv(svNew());
    ASSERT_TRUE(sv);
    EXPECT_EQ(sv->capacity, 40);
    EXPECT_EQ(svAppend(sv.get(), "one"), 0); // on an empty vector: an add
    EXPECT_EQ(svAppend(sv.get(), " two"), 0);
    EXPECT_EQ(svAppendf(sv.get(), " %d", 3), 0);
    EXPECT_STREQ(sv->items[0], "one two 3");
    std::string big(600, 'y');
    svAddf(sv.get(), "%s", big.c_str());
    // Formatted items are cut at 510 characters.
    EXPECT_EQ(std::strlen(sv->items[1]), 510u);
    // With the two items above this makes 102, well past the initial capacity of 40.
    for (int i = 0; i < 100; ++i)
        svAddf(sv.get(), "s%d", i);
    EXPECT_EQ(sv->count, 102);
    EXPECT_EQ(sv->items[102], nullptr); // the slot after the last stays empty
    std::string hexdump;
    // Plain appends are not bound by the 510 limit: the last item grows to 603 characters, "s99"
    // and 600 more.
    for (int i = 0; i < 300; ++i) {
        svAppend(sv.get(), "ab");
        hexdump += "ab";
    }
    EXPECT_EQ(std::string(sv->items[101]), "s99" + hexdump);
}

TEST(Allocation, AFailedAllocationSetsTheErrorFlagAndKeepsTheContents)
{
    NvvPtr v(nvvNew());
    // Exactly fills the first array, so the next new name has to enlarge it.
    for (int i = 0; i < 32; ++i)
        nvvSetf(v.get(), ("n" + std::to_string(i)).c_str(), "%d", i);
    qrmAllocFailNth(1); // the pair array cannot grow
    EXPECT_EQ(nvvSet(v.get(), "more", "x"), -1);
    EXPECT_EQ(v->error, 1);
    EXPECT_EQ(v->count, 32);

    std::unique_ptr<StrVec, SvDeleter> sv(svNew());
    svAdd(sv.get(), "kept");
    qrmAllocFailNth(1);
    EXPECT_EQ(svAdd(sv.get(), "lost"), -1);
    EXPECT_EQ(sv->error, 1);
    EXPECT_EQ(sv->count, 1);
    // The injected failure hits one allocation only, and the vector accepts items again
    // afterwards.
    EXPECT_EQ(svAdd(sv.get(), "again"), 0);
}

TEST(Allocation, AValueThatCannotBeCopiedTakesItsNewPairOut)
{
    NvvPtr v(nvvNew());
    qrmAllocFailNth(2); // the name copy works, the value copy fails
    EXPECT_EQ(nvvSet(v.get(), "n", "v"), -1);
    // The pair is added before its value is copied, so the failure has to take it out again;
    // otherwise a name without a value would remain.
    EXPECT_EQ(v->count, 0);
}

TEST(Allocation, AFormatterWhoseListCannotBeMadeReturnsNothing)
{
    qrmGetInfoResult r{};
    // Two allocations are needed before the formatter can store a line, and failing either must
    // give null rather than a half-built list.
    qrmAllocFailNth(1);
    EXPECT_EQ(qrmFmtGetInfoResult(&r), nullptr);
    qrmAllocFailNth(2); // the record comes, its pair array does not
    EXPECT_EQ(qrmFmtGetInfoResult(&r), nullptr);
    qrmAllocFailNth(1);
    EXPECT_EQ(svNew(), nullptr);
}
