#include "ovmf_setup.h"

#include <cstdlib>
#include <filesystem>

namespace fw::testkit {

bool MakeOvmfSetup(const std::string& ovmfDir, const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string q = "'" + ovmfDir + "/";
  std::string cmd = "python3 " + q + "vars2model.py' " + q + "VARS.BIN' '" + dir + "/raw-vars.txt' && python3 " + q +
                    "inject_class.py' " + q + "HIIDB.BIN' '" + dir + "/raw-vars.txt' '" + dir + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace fw::testkit
