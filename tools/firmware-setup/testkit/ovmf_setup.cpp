/*
 * Runs Python scripts through the shell, either to produce fixture files or to collect strings
 * from a database for comparison. The two functions share no state. Paths are placed in single
 * quotes, so they may hold spaces but no single quote.
 */
#include "ovmf_setup.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <filesystem>

namespace fw::testkit {

bool MakeOvmfSetup(const std::string& ovmfDir, const std::string& dir) {
  std::filesystem::create_directories(dir);
  // Opens a quote that each use closes after its file name, as in '/fixture/VARS.BIN'.
  std::string q = "'" + ovmfDir + "/";
  // The second script reads the raw-vars.txt written by the first, so && stops it from running on
  // a failed conversion.
  std::string cmd = "python3 " + q + "vars2model.py' " + q + "VARS.BIN' '" + dir + "/raw-vars.txt' && python3 " + q +
                    "inject_class.py' " + q + "HIIDB.BIN' '" + dir + "/raw-vars.txt' '" + dir + "'";
  return std::system(cmd.c_str()) == 0;
}

std::set<std::string> HiiWalkEnglish(const std::string& walkPy, const std::string& db) {
  std::set<std::string> english;
  std::string cmd = "python3 '" + walkPy + "' '" + db + "' --lines";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return english;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  std::istringstream ref(out);
  for (std::string line; std::getline(ref, line);) {
    std::istringstream in(line);
    std::string kind, lang, hex;
    size_t list = 0, id = 0;
    // Only lines of the form "T list language id hex" with language en-US are kept; a hex field of
    // "-" is skipped.
    if (!(in >> kind >> list) || kind != "T" || !(in >> lang >> id >> hex) || lang != "en-US" || hex == "-") continue;
    std::string text;
    // Four hex digits make one character and only the first two are kept: "48006900" becomes "Hi".
    for (size_t i = 0; i + 3 < hex.size(); i += 4)
      text.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    english.insert(text);
  }
  return english;
}

}  // namespace fw::testkit
