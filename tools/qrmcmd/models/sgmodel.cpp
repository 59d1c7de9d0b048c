/*
 * Answers SCSI generic calls from memory. A call through modelSgPort reaches the one SgModel,
 * which looks up the node behind the descriptor, tries the fault list, and otherwise hands the CDB
 * to that node's drive model. ScsiDriveModel::execute settles owed unit attentions, INQUIRY and
 * TEST UNIT READY itself and passes the rest to other(), which falls back on maintenance(). The
 * ModelReply is then spread over the sg_io_hdr fields and the exchange is added to the transcript.
 * loadPopulation must run before loadState, because state lines for unknown nodes are dropped.
 */
#include "models/sgmodel.h"

#include "models/modelbytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sstream>

using namespace model;

namespace {

// The four-byte buffer just holds the longest piece: a blank, two digits and the terminating NUL.
std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// Bytes 3 and 4 are big-endian, so 00 60 gives 96. For other CDB lengths the maximum leaves the
// limit to the answer and buffer sizes in reply().
uint32_t allocationLength(const uint8_t* cdb, int cdbLength)
{
    if (cdbLength == 6)
        return static_cast<uint32_t>(cdb[3] << 8 | cdb[4]);
    return 0xFFFFFFFFu;
}

} // namespace

// Fixed sense has the key in byte 2, ASC and ASCQ in bytes 12 and 13, and 10 in byte 7 for the
// bytes that follow, 18 in all. Descriptor sense has the three in bytes 1 to 3 and no descriptors.
// transferred stays 0, so sgIo reports the whole buffer as residual.
ModelReply DriveModel::checkCondition(uint8_t key, uint8_t asc, uint8_t ascq) const
{
    ModelReply r;
    r.status = 2;
    if (descriptorSense)
        r.sense = {0x72, key, asc, ascq, 0, 0, 0, 0};
    else
        r.sense = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0};
    return r;
}

// The smallest of answer, buffer and allocation length wins, and a cut is no error: a 96-byte
// answer into a 36-byte buffer transfers 36. With a null buffer nothing is copied, but the count
// is still reported.
ModelReply DriveModel::reply(const std::vector<uint8_t>& answer, uint8_t* data, uint32_t length,
                             uint32_t allocation) const
{
    ModelReply r;
    uint32_t n = static_cast<uint32_t>(answer.size());
    n = std::min({n, length, allocation});
    if (data && n)
        std::memcpy(data, answer.data(), n);
    r.transferred = n;
    return r;
}

std::vector<uint8_t> ScsiDriveModel::standardInquiry() const
{
    std::vector<uint8_t> v(96, 0);
    v[0] = peripheral;
    v[2] = 6;
    v[3] = 2;
    // The additional length counts the bytes after byte 4: 96 - 5 = 91.
    v[4] = static_cast<uint8_t>(v.size() - 5);
    v[5] = protect;
    putText(v, 8, 8, vendor);
    putText(v, 16, 16, product);
    putText(v, 32, 4, revision);
    putText(v, 36, 16, serial);
    return v;
}

// False means the page is not listed in vpdPages; out is then untouched and execute answers
// 05/24/00. The payloads are built without the 4-byte page header, which vpdHeader puts in front.
bool ScsiDriveModel::vpdPage(uint8_t page, std::vector<uint8_t>* out) const
{
    if (std::find(vpdPages.begin(), vpdPages.end(), page) == vpdPages.end())
        return false;
    std::vector<uint8_t> payload;
    switch (page) {
    case 0x00: {
        // Page 0 lists the supported pages in ascending order, so the order in the population file
        // does not matter.
        std::vector<uint8_t> list = vpdPages;
        std::sort(list.begin(), list.end());
        payload = list;
        break;
    }
    case 0x83:
        if (naa) {
            // Designator header: binary code set, type 3 (NAA), 8 bytes. The identifier follows
            // with its highest byte first.
            payload = {0x01, 0x03, 0x00, 0x08};
            for (int i = 7; i >= 0; --i)
                payload.push_back(static_cast<uint8_t>(naa >> (8 * i)));
        } else {
            // Designator header: ASCII code set, type 1 (T10 vendor identification), with the
            // serial's length in byte 3.
            payload.assign(4 + serial.size(), 0);
            payload[0] = 0x02;
            payload[1] = 0x01;
            payload[3] = static_cast<uint8_t>(serial.size());
            for (size_t i = 0; i < serial.size(); ++i)
                payload[4 + i] = static_cast<uint8_t>(serial[i]);
        }
        break;
    case 0x89: {
        // 568 is the page length the SAT standard gives the ATA Information page. Payload offsets
        // 4 and 12 are bytes 8 and 16 of the whole page.
        payload.assign(568, 0);
        putText(payload, 4, 8, satVendor);
        putText(payload, 12, 16, satProduct);
        break;
    }
    case 0xDB: {
        payload.assign(124, 0);
        // Offsets are written as positions in the whole page, hence the minus 4: channels at 104
        // lands in payload bytes 100 and 101. A name missing from db leaves zeros.
        auto field = [&](const char* name, size_t at, size_t width) {
            auto it = db.find(name);
            if (it != db.end())
                putBe(payload, at - 4, width, it->second);
        };
        putText(payload, 0, 4, dbVendor);
        auto text = [&](const char* name, size_t at, size_t width) {
            auto it = dbText.find(name);
            if (it != dbText.end())
                putText(payload, at - 4, width, it->second);
        };
        text("xrom", 82, 4);
        text("boot_loader", 88, 6);
        text("hw_config", 94, 6);
        field("protection_type", 86, 1);
        field("sector_sizes", 87, 1);
        field("channels", 104, 2);
        field("user_min", 106, 4);
        field("user_max", 110, 4);
        field("nand_total", 114, 4);
        field("logical", 118, 2);
        field("nand_block", 120, 2);
        field("mem_size", 122, 2);
        field("firmware_type", 124, 2);
        break;
    }
    // A page that is listed but has no layout here still succeeds, with four zero bytes as its
    // payload.
    default:
        payload.assign(4, 0);
        break;
    }
    *out = vpdHeader(peripheral, page, payload);
    return true;
}

// The attentions come first because they must stop the command before it has any effect. One
// command gets at most one of them: with both owed, the power-on one is reported first and the
// microcode one on a later command.
ModelReply ScsiDriveModel::execute(const uint8_t* cdb, int cdbLength, int direction, uint8_t* data, uint32_t length)
{
    uint8_t op = cdb[0];
    // The flag is cleared before the reply, so a retry of the same command goes through. INQUIRY
    // neither reports nor clears it.
    if (op != 0x12 && powerOnAttention) {
        powerOnAttention = false;
        return checkCondition(0x06, 0x29, 0x00);
    }
    // WRITE BUFFER (0x3B) is let through as well and leaves this attention pending.
    if (op != 0x12 && op != 0x3B && microcodeAttention) {
        microcodeAttention = false;
        return checkCondition(0x06, 0x3F, 0x01);
    }
    if (op == 0x12) {
        std::vector<uint8_t> answer;
        // The EVPD bit selects a vital product data page, named by byte 2, instead of the standard
        // answer.
        if (cdb[1] & 1) {
            if (!vpdPage(cdb[2], &answer))
                return checkCondition(0x05, 0x24, 0x00);
        } else {
            answer = standardInquiry();
        }
        return reply(answer, data, length, allocationLength(cdb, cdbLength));
    }
    if (op == 0x00) {
        // Only TEST UNIT READY counts down: with busyTurs at 3, three polls answer NOT READY and
        // the fourth succeeds. Other commands are not held up by the counter.
        if (busyTurs > 0) {
            --busyTurs;
            return notReadyFormatting();
        }
        return {};
    }
    return other(cdb, cdbLength, direction, data, length);
}

// The progress is a fraction of 65536, so 0x8000 means half done. The 0x80 before it marks the
// field as valid. It sits in bytes 15 to 17 of fixed sense, and in descriptor sense in bytes 12 to
// 14, inside the type 2 descriptor that starts at byte 8.
ModelReply ScsiDriveModel::notReadyFormatting() const
{
    ModelReply r;
    r.status = 2;
    uint8_t hi = static_cast<uint8_t>(busyProgress >> 8), lo = static_cast<uint8_t>(busyProgress);
    if (descriptorSense)
        r.sense = {0x72, 0x02, 0x04, 0x04, 0, 0, 0, 8, 0x02, 0x06, 0, 0, 0x80, hi, lo, 0};
    else
        r.sense = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x04, 0, 0x80, hi, lo};
    return r;
}

// Layout: 8-byte header, 8-byte block descriptor, then the page from byte 16. A page length of
// 0x0E makes 16 + 2 + 14 = 32 bytes and a mode data length of 30, as that field does not count its
// own two bytes.
std::vector<uint8_t> ScsiDriveModel::modeAnswer(uint8_t page, const std::map<int, uint8_t>& bytes) const
{
    uint8_t pageLength = page == 0x00 && ardo ? 0x10 : 0x0E;
    std::vector<uint8_t> v(16 + 2 + pageLength, 0);
    putBe(v, 0, 2, v.size() - 2); // mode data length
    putBe(v, 6, 2, 8);            // block descriptor length
    // The field holds a number of blocks, one more than the last LBA, and sticks at FFFFFFFF when
    // the drive is too large for 32 bits.
    putBe(v, 8, 4, lastLba + 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : lastLba + 1);
    putBe(v, 13, 3, blockLength);
    v[16] = page;
    v[17] = pageLength;
    // These bytes go in last, so they can also replace the header and length fields set above.
    // Offsets outside the answer are ignored.
    for (auto [at, value] : bytes)
        if (at >= 0 && static_cast<size_t>(at) < v.size())
            v[static_cast<size_t>(at)] = value;
    return v;
}

// Handles the capacity, log page 0x34 and MODE SENSE(10) reads; every other opcode goes to
// maintenance().
ModelReply ScsiDriveModel::other(const uint8_t* cdb, int, int, uint8_t* data, uint32_t length)
{
    // Reads a big-endian CDB field: bytes 00 80 at offset 7 make be(7, 2) 128.
    auto be = [&](int from, int width) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i)
            v = v << 8 | cdb[from + i];
        return v;
    };
    switch (cdb[0]) {
    case 0x9E: { // READ CAPACITY(16)
        // Opcode 0x9E is shared by several service actions. Only 0x10 is READ CAPACITY(16); the
        // others are refused as an unknown opcode.
        if (refuseRc16 || (cdb[1] & 0x1F) != 0x10)
            return checkCondition(0x05, 0x20, 0x00);
        std::vector<uint8_t> v(32, 0);
        putBe(v, 0, 8, lastLba);
        putBe(v, 8, 4, blockLength);
        v[12] = protection;
        return reply(v, data, length, be(10, 4));
    }
    case 0x25: { // READ CAPACITY(10)
        if (refuseRc10)
            return checkCondition(0x05, 0x20, 0x00);
        std::vector<uint8_t> v(8, 0);
        // FFFFFFFF is the standard's sign that the capacity does not fit and READ CAPACITY(16) is
        // needed. This CDB has no allocation length, so the answer's own 8 bytes are passed as the
        // limit.
        putBe(v, 0, 4, lastLba > 0xFFFFFFFFu ? 0xFFFFFFFFu : lastLba);
        putBe(v, 4, 4, blockLength);
        return reply(v, data, length, 8);
    }
    case 0x4D: { // LOG SENSE
        // The mask drops the page control bits, so current, threshold and default requests for
        // page 0x34 are answered alike.
        if ((cdb[2] & 0x3F) != 0x34)
            return maintenance(cdb, data, length);
        if (!logPage34)
            return checkCondition(0x05, 0x24, 0x00);
        // The 4 header bytes are not part of the page length: the default 124 gives 128 bytes.
        std::vector<uint8_t> v(4u + page34Length, 0);
        v[0] = 0x34;
        putBe(v, 2, 2, page34Length);
        for (auto [at, value] : page34)
            if (at >= 0 && static_cast<size_t>(at) < v.size())
                v[static_cast<size_t>(at)] = value;
        return reply(v, data, length, be(7, 2));
    }
    case 0x5A: { // MODE SENSE(10)
        uint8_t page = cdb[2] & 0x3F;
        if (page == 0x00 && modePage0)
            return reply(modeAnswer(0x00, mode0), data, length, be(7, 2));
        // Page 0x30 exists only with ardo set; without it the request is refused like an unknown
        // page.
        if (page == 0x30 && ardo && modePage30)
            return reply(modeAnswer(0x30, mode30), data, length, be(7, 2));
        return checkCondition(0x05, 0x24, 0x00);
    }
    default:
        return maintenance(cdb, data, length);
    }
}

namespace {

// Stripping the carriage return lets files with CRLF line ends parse the same. Once a first
// character is found the last one exists too, so the length cannot underflow.
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

} // namespace

// Works in two passes: all lines are sorted into sections first, then one model is built per
// section. A bad line therefore leaves nodes unchanged, while a bad section stops the load with
// the nodes before it already in place. A section that appears twice has its keys merged, the
// later value winning.
bool SgModel::loadPopulation(const std::string& text, std::string* error)
{
    std::istringstream in(text);
    std::string line;
    std::map<std::string, std::map<std::string, std::string>> sections;
    std::vector<std::string> order;
    std::string current;
    while (std::getline(in, line)) {
        // A hash starts a comment anywhere in the line, inside a value too.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            current = "/dev/" + line.substr(1, line.size() - 2);
            order.push_back(current);
            sections[current];
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || current.empty()) {
            *error = "bad line: " + line;
            return false;
        }
        // The split is at the first equals sign, so a value may contain more of them.
        sections[current][trim(line.substr(0, eq))] = line.substr(line.find_first_not_of(" \t", eq + 1));
    }
    for (const std::string& path : order) {
        auto& kv = sections[path];
        std::unique_ptr<ScsiDriveModel> m;
        // Reading through operator[] adds an empty kind when there is none. The key therefore
        // takes part in the loops below, and a section without it becomes a plain SCSI drive.
        if (kv["kind"] == "sat") {
            auto s = std::make_unique<SatDriveModel>();
            if (kv.count("sat") && kv["sat"] == "hba")
                s->personality = SatDriveModel::Personality::Hba;
            if (kv.count("model"))
                s->model = kv["model"];
            if (kv.count("ata_serial"))
                s->ataSerial = kv["ata_serial"];
            if (kv.count("firmware"))
                s->firmware = kv["firmware"];
            if (kv.count("wwn"))
                s->wwn = number(kv["wwn"]);
            if (kv.count("sectors"))
                s->sectors = number(kv["sectors"]);
            // setKey sees the section's whole key set, general ones such as vendor and kind
            // included, so it has to return true for keys that are not its own; a false ends the
            // load.
            for (auto& [key, value] : kv)
                if (!s->setKey(key, value)) {
                    *error = "bad value for " + key + " of " + path;
                    return false;
                }
            m = std::move(s);
        } else if (kv["kind"] == "scsi" || kv["kind"].empty()) {
            m = std::make_unique<ScsiDriveModel>();
        } else {
            *error = "unknown kind " + kv["kind"] + " for " + path;
            return false;
        }
        // Exact db names must be tested before the db. prefix, or their text would go to number().
        // In keys such as log34.12 the part after the dot is a decimal offset. A key that no
        // branch takes is ignored.
        for (auto& [key, value] : kv) {
            if (key == "vendor")
                m->vendor = value;
            else if (key == "product")
                m->product = value;
            else if (key == "revision")
                m->revision = value;
            else if (key == "serial")
                m->serial = value;
            else if (key == "peripheral")
                m->peripheral = static_cast<uint8_t>(number(value));
            else if (key == "protect")
                m->protect = static_cast<uint8_t>(number(value));
            else if (key == "naa")
                m->naa = number(value);
            else if (key == "sense")
                m->descriptorSense = value == "descriptor";
            else if (key == "power_on")
                m->powerOnAttention = value == "1";
            else if (key == "last_lba")
                m->lastLba = number(value);
            else if (key == "block_length")
                m->blockLength = static_cast<uint32_t>(number(value));
            else if (key == "protection")
                m->protection = static_cast<uint8_t>(number(value));
            else if (key == "ardo")
                m->ardo = value == "1";
            else if (key == "busy_turs")
                m->busyTurs = static_cast<int>(number(value));
            else if (key == "busy_progress")
                m->busyProgress = static_cast<uint16_t>(number(value));
            else if (key == "log34_length")
                m->page34Length = static_cast<uint16_t>(number(value));
            else if (key.rfind("log34.", 0) == 0)
                m->page34[std::stoi(key.substr(6))] = static_cast<uint8_t>(number(value));
            else if (key.rfind("mode0.", 0) == 0)
                m->mode0[std::stoi(key.substr(6))] = static_cast<uint8_t>(number(value));
            else if (key.rfind("mode30.", 0) == 0)
                m->mode30[std::stoi(key.substr(7))] = static_cast<uint8_t>(number(value));
            else if (key == "refuse") {
                // Words add up and those not named leave their flags alone: "rc16 log34" refuses
                // READ CAPACITY(16) and log page 0x34 only. The whole value also goes to
                // setMaintenanceKey, as the same key lists refused maintenance commands.
                std::istringstream words(value);
                for (std::string w; words >> w;) {
                    m->refuseRc16 |= w == "rc16";
                    m->refuseRc10 |= w == "rc10";
                    m->logPage34 &= w != "log34";
                    m->modePage0 &= w != "mode0";
                    m->modePage30 &= w != "mode30";
                }
                m->setMaintenanceKey(key, value);
            } else if (key == "db.vendor")
                m->dbVendor = value;
            else if (key == "db.xrom" || key == "db.boot_loader" || key == "db.hw_config")
                m->dbText[key.substr(3)] = value;
            else if (key.rfind("db.", 0) == 0)
                m->db[key.substr(3)] = number(value);
            else if (m->setMaintenanceKey(key, value)) {
            } else if (key == "vpd") {
                // The list replaces the default pages and is read as hexadecimal without a prefix:
                // "00 83 89" gives 0x00, 0x83 and 0x89.
                m->vpdPages.clear();
                std::istringstream pages(value);
                for (std::string p; pages >> p;)
                    m->vpdPages.push_back(static_cast<uint8_t>(std::stoul(p, nullptr, 16)));
            }
        }
        nodes[path] = std::move(m);
    }
    return true;
}

void DriveModel::saveState(std::vector<std::pair<std::string, std::string>>* words) const
{
    words->emplace_back("unit_attention", powerOnAttention ? "1" : "0");
}

// An unknown key is ignored here, at the end of the chain of loadState overrides.
void DriveModel::loadState(const std::string& key, const std::string& value)
{
    if (key == "unit_attention")
        powerOnAttention = value == "1";
}

void ScsiDriveModel::saveState(std::vector<std::pair<std::string, std::string>>* words) const
{
    DriveModel::saveState(words);
    words->emplace_back("busy_turs", std::to_string(busyTurs));
    saveMaintenanceState(words);
}

// Must accept the keys that saveState writes: its own first, then the maintenance ones, and the
// base class gets what is left.
void ScsiDriveModel::loadState(const std::string& key, const std::string& value)
{
    if (key == "busy_turs")
        busyTurs = std::atoi(value.c_str());
    else if (!loadMaintenanceState(key, value))
        DriveModel::loadState(key, value);
}

void SgModel::loadState(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        // The search starts at the blank, so the key lies between the two: in "/dev/sg0
        // busy_turs=3" they are at 8 and 18, which leaves 18 - 8 - 1 = 9 characters. The value is
        // the rest of the line, blanks included.
        size_t eq = line.find('=', space);
        if (space == std::string::npos || eq == std::string::npos)
            continue;
        auto it = nodes.find(line.substr(0, space));
        if (it != nodes.end())
            it->second->loadState(line.substr(space + 1, eq - space - 1), line.substr(eq + 1));
    }
}

// Values are written unescaped, so a model must keep line breaks out of them or loadState would
// see a broken line.
std::string SgModel::saveState() const
{
    std::string out;
    for (auto& [path, m] : nodes) {
        std::vector<std::pair<std::string, std::string>> words;
        m->saveState(&words);
        for (auto& [key, value] : words)
            out += path + " " + key + "=" + value + "\n";
    }
    return out;
}

// The match is on plain text at the start of the path, so the prefix needs its closing slash:
// "/dev/skd/" does not match "/dev/skd0".
bool SgModel::dirExists(const std::string& prefix) const
{
    for (auto& [path, m] : nodes)
        if (path.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Has a side effect: a fault that passes the filters counts the call in seen, so ask once per
// event. With nth 2 and count 2 the first match passes, the second and third fail, and the fourth
// passes again. Faults after the one returned are not counted for that call. A null cdb, as from
// open, skips the command filters.
ModelFault* SgModel::matchFault(const std::string& node, FaultKind kind, const uint8_t* cdb)
{
    for (ModelFault& f : faults) {
        if (f.kind != kind || (!f.node.empty() && f.node != node))
            continue;
        if (cdb && f.opcode >= 0 && f.opcode != cdb[0])
            continue;
        if (cdb && f.ataCommand >= 0) {
            // The command register is byte 9 of ATA PASS-THROUGH(12) and byte 14 of the 16-byte
            // form. Other opcodes give -1, which cannot equal a filter value, so such a fault hits
            // pass-through commands only.
            int command = cdb[0] == 0xA1 ? cdb[9] : cdb[0] == 0x85 ? cdb[14] : -1;
            if (command != f.ataCommand)
                continue;
        }
        if (cdb && f.ataFeatures >= 0) {
            int features = cdb[0] == 0xA1 ? cdb[3] : cdb[0] == 0x85 ? cdb[4] : -1;
            if (features != f.ataFeatures)
                continue;
        }
        ++f.seen;
        if (f.seen >= f.nth && f.seen < f.nth + f.count)
            return &f;
    }
    return nullptr;
}

// Failure is returned as a negative errno. Faults are tried before the node lookup, so one can
// also hit a path that has no node. Descriptor numbers are not reused, so a closed one keeps
// giving EBADF.
int SgModel::open(const char* path, int flags)
{
    std::string p = path;
    const char* mode = (flags & O_ACCMODE) == O_RDONLY ? "O_RDONLY"
                       : (flags & O_ACCMODE) == O_RDWR ? "O_RDWR"
                                                       : "O_WRONLY";
    if (ModelFault* f = matchFault(p, FaultKind::OpenErrno, nullptr)) {
        transcript.push_back("open " + p + " " + mode + " -> errno " + std::to_string(f->value));
        return -f->value;
    }
    if (!exists(p)) {
        transcript.push_back("open " + p + " " + mode + " -> ENOENT");
        return -ENOENT;
    }
    int fd = nextFd_++;
    fds_[fd] = p;
    transcript.push_back("open " + p + " " + mode);
    return fd;
}

// The sg driver packs its version as major * 10000 + minor * 100 + revision: 30536 is 3.5.36, and
// a LowVersion fault turns it into 2.0.0.
int SgModel::getVersion(int fd, int* version)
{
    auto it = fds_.find(fd);
    if (it == fds_.end())
        return -EBADF;
    *version = matchFault(it->second, FaultKind::LowVersion, nullptr) ? 20000 : 30536;
    return 0;
}

// A negative return means the call itself failed and the header's result fields are untouched. A
// SCSI error still returns 0 and shows in the status, host and driver fields.
int SgModel::sgIo(int fd, sg_io_hdr* hdr)
{
    auto it = fds_.find(fd);
    if (it == fds_.end())
        return -EBADF;
    const std::string& node = it->second;
    const uint8_t* cdb = hdr->cmdp;
    // Recorded before the faults are tried, so a request that fails with an errno is seen too.
    lastHeader = {hdr->interface_id, hdr->dxfer_direction, hdr->cmd_len, hdr->mx_sb_len, hdr->dxfer_len, hdr->timeout};
    const char* dir = hdr->dxfer_direction == SG_DXFER_NONE       ? "none"
                      : hdr->dxfer_direction == SG_DXFER_FROM_DEV ? "in"
                      : hdr->dxfer_direction == SG_DXFER_TO_DEV   ? "out"
                                                                  : "?";
    std::string entry = "sg_io " + node + " cdb=" + hex(cdb, hdr->cmd_len) + " dir=" + dir +
                        " len=" + std::to_string(hdr->dxfer_len) + " timeout=" + std::to_string(hdr->timeout);
    if (hdr->dxfer_direction == SG_DXFER_TO_DEV && hdr->dxferp) {
        // A 32-bit FNV-1a digest stands for the outgoing data, so transcripts show a change in it
        // without holding it. No bytes at all give 811c9dc5.
        uint32_t digest = 2166136261u;
        for (uint32_t i = 0; i < hdr->dxfer_len; ++i)
            digest = (digest ^ static_cast<uint8_t*>(hdr->dxferp)[i]) * 16777619u;
        char b[16];
        std::snprintf(b, sizeof b, " out=%08x", digest);
        entry += b;
    }
    if (ModelFault* f = matchFault(node, FaultKind::SgIoErrno, cdb)) {
        transcript.push_back(entry + " -> errno " + std::to_string(f->value));
        return -f->value;
    }
    ModelReply r;
    // A Status or HostDriver fault answers in place of the drive: execute does not run, so owed
    // attentions and busy counts stay as they were. HostDriver faults are counted only when no
    // Status fault fires.
    if (ModelFault* f = matchFault(node, FaultKind::Status, cdb)) {
        r.status = f->status;
        r.sense = f->sense;
        r.driverStatus = f->driverStatus;
    } else if (ModelFault* f2 = matchFault(node, FaultKind::HostDriver, cdb)) {
        r.hostStatus = f2->hostStatus;
        r.driverStatus = f2->driverStatus;
    } else {
        int direction = hdr->dxfer_direction;
        // The node must stay in the map while a descriptor is open on it, since operator[] would
        // insert an empty pointer for a missing one.
        r = nodes[node]->execute(cdb, hdr->cmd_len, direction, static_cast<uint8_t*>(hdr->dxferp), hdr->dxfer_len);
        // Only the count changes, after the drive has run and filled the buffer: 512 bytes with a
        // value of 100 become 412 transferred and a resid of 100. A value above the length counts
        // as nothing transferred.
        if (ModelFault* f3 = matchFault(node, FaultKind::Resid, cdb))
            r.transferred = static_cast<uint32_t>(std::max(0, static_cast<int>(hdr->dxfer_len) - f3->value));
    }
    hdr->status = r.status;
    // The old status codes are the SCSI ones shifted right by one: CHECK CONDITION goes from 2 to
    // 1.
    hdr->masked_status = static_cast<unsigned char>((r.status >> 1) & 0x7F);
    size_t senseLen = std::min<size_t>(r.sense.size(), hdr->mx_sb_len);
    if (senseLen && hdr->sbp)
        std::memcpy(hdr->sbp, r.sense.data(), senseLen);
    hdr->sb_len_wr = static_cast<unsigned char>(senseLen);
    hdr->host_status = r.hostStatus;
    // 0x08 is the Linux driver code for sense data being present.
    hdr->driver_status = static_cast<unsigned short>(r.driverStatus | (senseLen ? 0x08 : 0));
    // The count is capped at the buffer length because the unsigned subtraction would wrap if a
    // model reported more.
    hdr->resid = static_cast<int>(hdr->dxfer_len - std::min(r.transferred, hdr->dxfer_len));
    hdr->info = (r.status || r.hostStatus || r.driverStatus || senseLen) ? SG_INFO_CHECK : 0;
    hdr->duration = 0;
    char outcome[64];
    std::snprintf(outcome, sizeof outcome, " -> status=%02x host=%x driver=%x resid=%d", hdr->status, hdr->host_status,
                  hdr->driver_status, hdr->resid);
    transcript.push_back(entry + outcome + (senseLen ? " sense=" + hex(r.sense.data(), senseLen) : ""));
    return 0;
}

int SgModel::close(int fd)
{
    auto it = fds_.find(fd);
    if (it == fds_.end())
        return -EBADF;
    // Logged before the erase, which destroys the path that the iterator points to.
    transcript.push_back("close " + it->second);
    fds_.erase(it);
    return 0;
}

// Never destroyed: the transcript writers run after static destructors.
SgModel& sgModel()
{
    static SgModel* model = new SgModel;
    return *model;
}

namespace {
// Free functions, as the port table has no object to call a member on; sgModel() makes the model
// on the first call.
int portOpen(const char* path, int flags) { return sgModel().open(path, flags); }
int portVersion(int fd, int* version) { return sgModel().getVersion(fd, version); }
int portSgIo(int fd, sg_io_hdr* hdr) { return sgModel().sgIo(fd, hdr); }
int portClose(int fd) { return sgModel().close(fd); }
} // namespace

const QrmSgPort modelSgPort = {portOpen, portVersion, portSgIo, portClose};

// Follows access(2), with -1 and errno, unlike SgModel::open with its negative errno. The mode is
// ignored, so an existing node passes whatever access is asked for. The path "/dev/skd/." counts
// as present once a node such as /dev/skd/c0d0 exists.
int modelSgAccess(const char* path, int)
{
    std::string p = path;
    bool found = p == "/dev/skd/." ? sgModel().dirExists("/dev/skd/") : sgModel().exists(p);
    if (!found)
        errno = ENOENT;
    return found ? 0 : -1;
}
