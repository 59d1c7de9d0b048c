// The SCSI drive model's page commands: MODE SENSE(6), LOG SENSE 0x37 and
// 0x31, LOGGER (the trace; the log in logmodel.cpp), READ DEFECT DATA(10) and SEND DIAGNOSTIC, with their
// population keys.
#include "models/sgmodel.h"

#include "models/modelbytes.h"

#include <sstream>

using namespace model;

namespace {

// Answers the commands that read pages, logs, traces and defects, as the last stop for opcodes
// maintenance() does not handle. Each answer is built as a full vector and given to reply() with
// the length from the CDB. The mode pages are the ones MODE SELECT stores, and LOGGER's clear
// empties the counters that LOG SENSE reports. setPageKey() fills all of this, both from the
// population and when a saved state is loaded.
constexpr size_t TRACE_SIZE = 262144;

uint32_t be(const uint8_t* p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

// The length takes one byte, so a page body can have at most 255 bytes.
void appendPage(std::vector<uint8_t>& v, uint8_t code, const std::vector<uint8_t>& page)
{
    v.push_back(code);
    v.push_back(static_cast<uint8_t>(page.size()));
    v.insert(v.end(), page.begin(), page.end());
}

} // namespace

// Filled once with a fixed pattern. The first term repeats every 256 bytes; the second adds one
// per 2048-byte block, so byte 0 is 0 and byte 2048 is 1, and no two blocks are alike.
std::vector<uint8_t>& ScsiDriveModel::traceBuffer()
{
    if (trace.size() != TRACE_SIZE) {
        trace.resize(TRACE_SIZE);
        for (size_t i = 0; i < TRACE_SIZE; ++i)
            trace[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
    }
    return trace;
}

ModelReply ScsiDriveModel::pages(const uint8_t* cdb, uint8_t* data, uint32_t length)
{
    auto refused = [&] { return checkCondition(0x05, 0x24, 0x00); };
    switch (cdb[0]) {
    case 0x1A: { // MODE SENSE(6): current (00) or default (10) values
        // The top two bits choose current (0), changeable (1), default (2) or saved (3) values;
        // saved ones are refused.
        uint8_t code = cdb[2] & 0x3F, control = cdb[2] >> 6;
        if (refuses("modesense") || control == 3)
            return refused();
        // Without defaults of their own, the current pages stand in.
        const auto& pages = control == 2 && !mode6Defaults.empty() ? mode6Defaults : mode6;
        std::vector<uint8_t> v = {0, 0, 0, 8};
        // The descriptor has 24 bits for the block count, so 0x1000000 blocks show as 0xFFFFFF.
        putBe(v, 4, 4, lastLba + 1 > 0xFFFFFFu ? 0xFFFFFFu : lastLba + 1);
        // Writing bytes 9 to 11 grows the answer to 12 bytes, which completes header and
        // descriptor before the pages are added.
        putBe(v, 9, 3, blockLength);
        v[4] = 0;
        bool any = false;
        for (const auto& [pageCode, page] : pages) {
            if (code != 0x3F && code != pageCode)
                continue;
            any = true;
            // Changeable values are a mask; all zeros says that no bit can be changed.
            appendPage(v, pageCode, control == 1 ? std::vector<uint8_t>(page.size(), 0) : page);
            // The second copy of page 0x0A appears only when all pages are asked for.
            if (pageCode == 0x0A && secondControlPage && code == 0x3F)
                appendPage(v, pageCode, page);
        }
        if (!any)
            return refused();
        // Excludes the length byte itself: one 10-byte page makes 24 bytes and a length of 23.
        // Larger answers stop at 255.
        v[0] = static_cast<uint8_t>(std::min<size_t>(v.size() - 1, 255));
        return reply(v, data, length, cdb[4]);
    }
    case 0x4D: { // LOG SENSE 0x37 by selector, 0x31
        uint8_t page = cdb[2] & 0x3F;
        if (page == 0x37 && !refuses("log37")) {
            std::vector<uint8_t> v(128, 0);
            v[0] = 0x37;
            v[1] = cdb[3];
            putBe(v, 2, 2, 124);
            // A selector without counters gives a page of zeros, not an error.
            auto it = log37.find(cdb[3]);
            if (it != log37.end())
                for (auto [offset, value] : it->second)
                    if (offset >= 4 && offset + 8 <= 128)
                        putBe(v, static_cast<size_t>(offset), 8, value);
            return reply(v, data, length, be(cdb + 7, 2));
        }
        if (page == 0x31 && !refuses("log31")) {
            std::vector<uint8_t> v(16, 0);
            v[0] = 0x31;
            putBe(v, 2, 2, 12);
            putBe(v, 8, 8, totalEraseCount);
            return reply(v, data, length, be(cdb + 7, 2));
        }
        return refused();
    }
    case 0x20: { // LOGGER
        if (refuses("logger"))
            return refused();
        uint32_t n = be(cdb + 6, 4);
        // Clears the counters behind both LOG SENSE pages and answers with 256 zero bytes.
        if (cdb[1] == 3) {
            log37.clear();
            totalEraseCount = 0;
            return reply(std::vector<uint8_t>(256, 0), data, length, n);
        }
        if (cdb[1] == 1) {
            uint32_t offset = be(cdb + 2, 4);
            const std::vector<uint8_t>& area = logArea();
            // An offset at the end is refused too, so a piece has at least one byte unless the
            // length is zero.
            if (offset >= area.size())
                return refused();
            // The sum is taken in size_t: in 32 bits, offset 16 plus 0xFFFFFFFF would wrap to 15
            // and put the end before the start.
            std::vector<uint8_t> piece(area.begin() + offset,
                                       area.begin() + std::min<size_t>(area.size(), size_t{offset} + n));
            return reply(piece, data, length, n);
        }
        if (cdb[1] == 4 || cdb[1] == 5) {
            uint32_t offset = be(cdb + 2, 4);
            std::vector<uint8_t>& t = traceBuffer();
            if (offset >= t.size())
                return refused();
            std::vector<uint8_t> piece(t.begin() + offset, t.begin() + std::min<size_t>(t.size(), size_t{offset} + n));
            return reply(piece, data, length, n);
        }
        return refused();
    }
    case 0x37: { // READ DEFECT DATA(10)
        if (refuses("defects"))
            return refused();
        // The header's length is 8 bytes per defect; "defects_count_header" adds its own 4, so two
        // defects give 16 or 20.
        uint32_t l = static_cast<uint32_t>(8 * defectList.size() + (defectLengthCountsHeader ? 4 : 0));
        std::vector<uint8_t> v = {0, 0x18, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
        for (uint64_t d : defectList)
            putBe(v, v.size(), 8, d);
        return reply(v, data, length, be(cdb + 7, 2));
    }
    case 0x1D: // SEND DIAGNOSTIC
        return refuses("diagnostic") ? refused() : ModelReply{};
    default:
        return checkCondition(0x05, 0x20, 0x00);
    }
}

bool ScsiDriveModel::setPageKey(const std::string& key, const std::string& value)
{
    // Log keys get the first look.
    if (setLogKey(key, value))
        return true;
    // The page code is hex without a prefix: "mode6.0a" is page 10.
    auto code = [&](size_t from) { return static_cast<uint8_t>(std::stoul(key.substr(from), nullptr, 16)); };
    if (key.rfind("mode6.", 0) == 0) {
        mode6[code(6)] = hexBytes(value);
    } else if (key.rfind("mode6d.", 0) == 0) {
        mode6Defaults[code(7)] = hexBytes(value);
    } else if (key == "mode6_second_0a") {
        secondControlPage = value == "1";
    } else if (key == "mode6_select_refused") {
        // Codes add up over several calls, while "defects" below replaces its list.
        std::istringstream words(value);
        for (std::string w; words >> w;)
            selectRefused.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
    } else if (key.rfind("log37.", 0) == 0) {
        // "log37.12.40" splits at the second dot into selector 12 and byte offset 40, both
        // decimal.
        size_t dot = key.find('.', 6);
        if (dot == std::string::npos)
            return false;
        log37[std::stoi(key.substr(6, dot - 6))][std::stoi(key.substr(dot + 1))] = number(value);
    } else if (key == "log31.total_erase") {
        totalEraseCount = number(value);
    } else if (key == "defects") {
        defectList.clear();
        std::istringstream words(value);
        for (std::string w; words >> w;)
            defectList.push_back(std::stoull(w, nullptr, 16));
    } else if (key == "defects_count_header") {
        defectLengthCountsHeader = value == "1";
    } else {
        // Lets the callers try the key elsewhere or report it as unknown.
        return false;
    }
    return true;
}
