// The exportable form of the committed OVMF fixture, made at run time.
#pragma once

#include <string>

namespace fw::testkit {

// Writes dir/raw-vars.txt (vars2model.py of VARS.BIN), and dir/hiidb.bin
// and dir/vars.txt as inject_class.py makes them; false when a script fails.
bool MakeOvmfSetup(const std::string& ovmfDir, const std::string& dir);

}  // namespace fw::testkit
