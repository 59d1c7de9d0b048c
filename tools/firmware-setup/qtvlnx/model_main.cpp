// QTVLNX-model: QTVLNX on the model machine of FWMODEL_DIR (made by
// "fwmodel init"), whose root is FWMODEL_DIR/root. Dump and restore files
// are host files, as in the real program.
#include <cstdio>
#include <filesystem>
#include <string>

#include "model_platform.h"
#include "program.h"

int main(int argc, char** argv) {
  std::string dir = fw::model::ModelPlatform::EnvStateDir();
  if (dir.empty() || !std::filesystem::is_regular_file(dir + "/fw.conf")) {
    std::fprintf(stderr, "QTVLNX-model: FWMODEL_DIR must name a state made by \"fwmodel init\"\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir + "/root", ec);
  fw::model::ModelPlatform os(dir + "/root", dir);
  os.makeStandardTree();
  os.chdir("/work");
  qt::QtProgram program(os);
  // The exit path ends the process without running destructors.
  program.beforeExit = [&os] { os.save(); };
  qt::SetProgram(&program);
  qt::QtvlnxMain(argc, argv);
}
