// Raw mode through TAVLNX_64-model on the untransformed OVMF data: the
// listing, the NVRAM raw script and the HII dump, and the raw import.
#include "tav_harness.h"

namespace fw::tav::test {
namespace {

// With /c the run creates l.txt from the variables it finds. Without /c, as in the listing test
// below, l.txt is an input and selects what is exported.
const std::vector<std::string> kExport = {"/o", "/c", "/l", "l.txt", "/n", "n.txt", "/h", "h.bin"};
// Reads back the two files kExport wrote. It has no /h or /c, since both are rejected while
// importing.
const std::vector<std::string> kImport = {"/i", "/l", "l.txt", "/n", "n.txt"};

// The names of vars.txt in walk order, "%XXXX" escapes undone.
std::vector<std::string> ModelNames(const TavMachine& m) {
  // Gives the expected names for the listing straight from the model's state, independent of the
  // tool. Each line must hold at least two tabs, as the name is the field between them.
  std::vector<std::string> out;
  for (const auto& l : Lines(m.state("vars.txt"))) {
    std::string n = l.substr(l.find('\t') + 1);
    n.resize(n.find('\t'));
    std::string plain;
    for (size_t i = 0; i < n.size(); ++i) {
      // An escape is five characters, and the bound lets one end the name exactly. In "A%00201"
      // the digits 0020 give a blank, i skips past them, and the result is "A 1".
      if (n[i] == '%' && i + 4 < n.size()) {
        plain.push_back(static_cast<char>(std::stoul(n.substr(i + 1, 4), nullptr, 16)));
        i += 4;
      } else {
        plain.push_back(n[i]);
      }
    }
    out.push_back(plain);
  }
  return out;
}

// The raw script with the first data line of one variable replaced.
std::string SetData(const std::string& script, const std::string& name, const std::string& data) {
  // The key spans the whole name line and the heading after it, so "Lang" does not match inside
  // "PlatformLang".
  std::string key = "Variable Name\r\n" + name + "\r\nVariable Data\r\n";
  size_t at = script.find(key);
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return script;
  at += key.size();
  // Replaces up to the next CR LF only. Data of more than one line keeps its later lines, and the
  // caller supplies the trailing blank of a partial line.
  return script.substr(0, at) + data + script.substr(script.find("\r\n", at));
}

TEST(TavlnxRaw, ExportListsEveryVariableAndDumpsTheDatabase) {
  TavMachine m(Fw::OvmfRaw);
  Outcome r = m.tav(kExport);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "\nScript file exported successfully.\n"));
  std::string listing = m.read("l.txt");
  std::vector<std::string> names;
  // Lines leaves the CR on each line. The prefix is 16 characters, so 17 are taken off in all:
  // "VARIABLE_NAME = Lang" plus CR is 21 long and gives the 4 of "Lang".
  for (const auto& l : Lines(listing))
    if (l.rfind("VARIABLE_NAME = ", 0) == 0) names.push_back(l.substr(16, l.size() - 17));
  EXPECT_EQ(names.size(), 41u);
  // Compares order as well as content: the listing follows the order in which the model walks its
  // variables.
  EXPECT_EQ(names, ModelNames(m));
  EXPECT_TRUE(Has(listing, "[VARIABLE]\r\nVARIABLE_NAME = Attempt 1\r\nVARIABLE_GUID = "));
  EXPECT_EQ(m.read("h.bin"), m.state("hiidb.bin"));
  // The checksum is computed by a separate script from the dumped file, then put in capitals to
  // match the form the tool writes.
  std::string crc = Shell("python3 '" TAV_CRC_PY "' '" + m.path("h.bin") + "'");
  for (auto& c : crc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string prefix = "00020000\r\nHIICrc32\r\n" + crc.substr(0, crc.find('\n')) + "\r\n\r\nGUID\r\n";
  EXPECT_EQ(m.read("n.txt").substr(0, prefix.size()), prefix);
  // A partial data line ends with a blank before its CR LF.
  EXPECT_TRUE(Has(m.read("n.txt"), "Variable Name\r\nSetupMode\r\nVariable Data\r\n01 \r\n\r\nGUID\r\n"));
}

TEST(TavlnxRaw, ImportWritesOnlyWhatChangedAndChecksTheDatabase) {
  TavMachine m(Fw::OvmfRaw);
  ASSERT_EQ(m.tav(kExport).status, 0);
  std::string n = m.read("n.txt");

  // Unchanged: nothing written.
  Outcome r = m.tav(kImport);
  // A success message with an empty journal shows that the import compares each value with NVRAM
  // before it writes.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "\nScript file imported successfully.\n"));
  EXPECT_TRUE(m.writes().empty());

  // One data byte flipped: exactly that variable.
  m.write("n.txt", SetData(n, "Timeout", "07 00 "));
  r = m.tav(kImport);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(m.writtenNames(), std::vector<std::string>{"Timeout"});

  // Another database: refused with both checksums, then forced. (The
  // checksum follows only the last bytes of a database.)
  std::string db = m.state("hiidb.bin");
  // Flipping all bits of the last byte is sure to change it, and the database keeps its size.
  db.back() = static_cast<char>(db.back() ^ 0xFF);
  std::ofstream(m.dir() + "/hiidb.bin", std::ios::binary) << db;
  // NVRAM holds 07 00 by now, so a new value is needed for the forced import to have something to
  // write. The script still carries the checksum of the old database.
  m.write("n.txt", SetData(n, "Timeout", "08 00 "));
  r = m.tav(kImport);
  // 23 is the 17 of the message in hexadecimal.
  EXPECT_EQ(r.status, 23);
  EXPECT_TRUE(Has(r.err, "\nFILE CRC : "));
  EXPECT_TRUE(Has(r.err, "\nBIOS CRC : "));
  EXPECT_TRUE(Has(r.err, "ERROR:17 -  Script File does not match the target BIOS\n"));
  // The journal adds up over the runs on one machine: the one entry is the earlier Timeout write,
  // and the forced import below makes it two.
  EXPECT_EQ(m.writes().size(), 1u);
  r = m.tav({"/i", "/f", "/l", "l.txt", "/n", "n.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(m.writes().size(), 2u);
}

TEST(TavlnxRaw, SizeMismatchAndRefusedWritesDoNotStopTheImport) {
  // The model answers writes of PlatformLang with status 0x0F, which the tool prints as F and
  // returns as 15.
  TavMachine m(Fw::OvmfRaw, {"refuse=PlatformLang:0x0F"});
  ASSERT_EQ(m.tav(kExport).status, 0);
  std::string n = m.read("n.txt");
  // Timeout shrinks; PlatformLang (refused) and Lang change, in that order.
  n = SetData(n, "Timeout", "05 ");
  n = SetData(n, "PlatformLang", "66 72 00 ");
  m.write("n.txt", SetData(n, "Lang", "66 72 61 00 "));
  Outcome r = m.tav(kImport);
  EXPECT_TRUE(Has(r.err, "WARNING: Skipping Variable Timeout- size mismatch. \n"));
  EXPECT_TRUE(Has(r.err, "ERROR:F -  Writing Variable PlatformLangto NVRAM\n"));
  // The journal records requests, so the refused PlatformLang is listed. Timeout is absent because
  // its size is compared before any request is made.
  EXPECT_EQ(m.writtenNames(), (std::vector<std::string>{"PlatformLang", "Lang"}));
  EXPECT_EQ(r.status, 0);  // the status of the last write
  // The refused write is the last one: its status is the run's.
  m.write("n.txt", SetData(m.read("n.txt"), "Lang", "66 72 61 00 "));
  // Lang already holds this value from the first run and is not written again, which leaves
  // PlatformLang as the last request.
  r = m.tav(kImport);
  EXPECT_EQ(r.status, 15) << r.err;
}

// Builds one variable in script form, filled with AB. It opens with a blank line, so it can follow
// the head or another block directly.
std::string Block(const std::string& name, const std::string& attributes, size_t bytes) {
  std::string s = "\r\nGUID\r\n8be4df61-93ca-11d2-aa0d-00e098032b8c\r\nAttributes\r\n" + attributes +
                  "\r\nVariable Name\r\n" + name + "\r\nVariable Data\r\n";
  // Sixteen bytes fill a line, and a full line ends without a blank. With 31 bytes the last line
  // is partial and the final CR LF closes it; with 32 that CR LF becomes an empty line, so the two
  // sizes end the file differently.
  for (size_t i = 0; i < bytes; ++i) s += (i + 1) % 16 == 0 ? "AB\r\n" : "AB ";
  return s + "\r\n";
}

struct ScriptRow {
  const char* name;
  std::string script;
  int status;
  std::string err;  // a line stderr holds
};

TEST(TavlnxRaw, RawScriptReadingOneTable) {
  TavMachine m(Fw::OvmfRaw);
  ASSERT_EQ(m.tav(kExport).status, 0);
  // Keeps the version, the checksum heading and this machine's own checksum, with one CR LF after
  // it. Rows built on it pass the database check and reach the entries under test.
  std::string head = m.read("n.txt").substr(0, m.read("n.txt").find("\r\n\r\n") + 2);
  const std::string missing = "WARNING: Skipping Variable X2- Not found in NVRAM. \n";
  // The rows share one machine and one listing. The version row sits one above the limit its
  // message names, 33554433 against 33554432.
  const std::vector<ScriptRow> rows = {
      {"last variable of 31 bytes", head + Block("X1", "00000007", 3) + Block("X2", "00000007", 31), 0, missing},
      {"last variable of 32 bytes", head + Block("X1", "00000007", 3) + Block("X2", "00000007", 32), 0, missing},
      {"version too new", "33554433\r\nHIICrc32\r\n0\r\n", 13,
       "ERROR:D - Script File Version '33554433' Unsupported.Tool incompatible with Versions over '33554432'\n"},
      {"no checksum entry", "00020000\r\nCrc\r\n0\r\n", 13,
       "ERROR:D -  Unknown Entry 'Crc' in script file. Expected 'HIICrc32'\n"},
      {"cut head", "00020000\r\nHIICrc32\r\n", 13, "ERROR:D - Invalid NVRAM script file\n"},
      {"unknown entry", head + "\r\nColour\r\nred\r\n", 87, "ERROR:57 -  Unknown Entry 'Colour' in script file.\n"},
      {"value missing at the end", head + "\r\nGUID\r\n", 13, "ERROR:D - Invalid NVRAM script file\n"},
      {"name too long", head + Block(std::string(256, 'N'), "00000007", 1), 13,
       "ERROR:D -  Variable name too long '" + std::string(256, 'N') + "'\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m.write("n.txt", row.script);
    Outcome r = m.tav(kImport);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_TRUE(Has(r.err, row.err)) << r.err;
    if (row.status == 0) {
      // X1 and X2 must both be reported, which shows that the last block is not lost at the end of
      // the file.
      EXPECT_EQ(Count(r.err, "Not found in NVRAM"), 2);
    }
  }
  // Attributes 00000027 are written as 0x27.
  m.write("n.txt", head + Block("Timeout", "00000027", 2));
  ASSERT_EQ(m.tav(kImport).status, 0);
  // Two bytes match the size Timeout has, so the write goes through, and AB AB shows up in the
  // state as abab.
  EXPECT_TRUE(Has(m.state("vars.txt"), "\tTimeout\t0x00000027\tabab\n")) << m.state("vars.txt");
}

TEST(TavlnxRaw, ListingFileFormsReadAlike) {
  TavMachine m(Fw::OvmfRaw);
  const std::string g = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
  const std::string plain = "[VARIABLE]\r\nVARIABLE_NAME = Timeout\r\nVARIABLE_GUID = " + g +
                            "\r\n\n[VARIABLE]\r\nVARIABLE_NAME = Lang\r\nVARIABLE_GUID = " + g + "\r\n\n";
  // The same two variables three ways: as exported, with blank lines in front, and with blank
  // lines between the entries and no line end at the close.
  const std::vector<std::string> forms = {
      plain,
      "\r\n\r\n" + plain,
      "[VARIABLE]\r\n\r\nVARIABLE_NAME = Timeout\r\n\r\nVARIABLE_GUID = " + g +
          "\r\n\r\n\r\n[VARIABLE]\r\nVARIABLE_NAME = Lang\r\nVARIABLE_GUID = " + g,
  };
  std::string first;
  for (const auto& f : forms) {
    m.write("l.txt", f);
    Outcome r = m.tav({"/o", "/l", "l.txt", "/n", "n.txt", "/h", "h.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string n = m.read("n.txt");
    EXPECT_EQ(Count(n, "Variable Name"), 2);
    // The first form sets the reference, and the later ones must give the same script byte for
    // byte.
    if (first.empty()) first = n;
    EXPECT_EQ(n, first);
  }
  // A missing variable is skipped with a warning on stdout.
  m.write("l.txt", "[VARIABLE]\r\nVARIABLE_NAME = Nothing\r\nVARIABLE_GUID = " + g + "\r\n\n");
  Outcome r = m.tav({"/o", "/l", "l.txt", "/n", "n.txt", "/h", "h.bin"});
  // Skipping is not a failure: the export still ends with status 0 although its one variable was
  // not found.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "WARNING! Skiping Variable Nothing. GetNVRAMVariable returned empty buffer\n"));

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"VARIABLE_NAME = Lang\r\n",
       "ERROR:57 -  Invalid listing file. Unknown entry 'VARIABLE_NAME = Lang' in Variable Listing File\n"},
      {"[VARIABLE]\r\nCOLOUR = red\r\n", "ERROR:57 -  Unknown entry 'COLOUR' in Variable Listing File\n"},
      {"[VARIABLE]\r\nVARIABLE_NAME : Lang\r\n", "ERROR:57 -  Unknown entry ':' in Variable Listing File\n"},
      {"[VARIABLE]\r\nVARIABLE_NAME = " + std::string(300, 'L') + "\r\n",
       "ERROR:57 -  Variable name too long '" + std::string(300, 'L') + "'\n"},
  };
  m.write("n.txt", "earlier\n");
  for (const auto& [listing, message] : bad) {
    SCOPED_TRACE(listing);
    m.write("l.txt", listing);
    r = m.tav({"/o", "/l", "l.txt", "/n", "n.txt", "/h", "h.bin"});
    EXPECT_EQ(r.status, 87);
    // One search string for three lines, so they must follow each other directly, from the
    // particular cause to the step that failed.
    EXPECT_TRUE(Has(r.err, message + "ERROR:57 -  Reading from Variables Listing File\n"
                                     "ERROR:57 -  Dumping NVRAM Variables to File\n"))
        << r.err;
    // The listing is rejected before the script is replaced, so the earlier file stays.
    EXPECT_EQ(m.read("n.txt"), "earlier\n");
  }
}

}  // namespace
}  // namespace fw::tav::test
