// The exportable form of the committed OVMF fixture, made at run time.
#pragma once

#include <set>
#include <string>

namespace fw::testkit {

// Writes dir/raw-vars.txt (vars2model.py of VARS.BIN), and dir/hiidb.bin
// and dir/vars.txt as inject_class.py makes them; false when a script fails.
bool MakeOvmfSetup(const std::string& ovmfDir, const std::string& dir);

// The en-US strings of every package list of a database, as the independent
// reader hii_walk.py (at walkPy) finds them.
std::set<std::string> HiiWalkEnglish(const std::string& walkPy, const std::string& db);

}  // namespace fw::testkit
