// TAVLNX_64-model: TAVLNX_64 on the model machine of FWMODEL_DIR (made by
// "fwmodel init"), whose root is FWMODEL_DIR/root. Scripts, listings and
// dumps are host files, as in the real program.
#include <clocale>
#include <filesystem>
#include <string>

#include "model_platform.h"
#include "widestr.h"
#include "zerura.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::string dir = fw::model::ModelPlatform::EnvStateDir();
  if (dir.empty() || !std::filesystem::is_regular_file(dir + "/fw.conf")) {
    fw::tav::WideOut(stderr, L"TAVLNX_64-model: FWMODEL_DIR must name a state made by \"fwmodel init\"\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir + "/root", ec);
  fw::model::ModelPlatform os(dir + "/root", dir);
  os.makeStandardTree();
  os.chdir("/work");
  fw::FwSession session(os, fw::tav::ZeruraProfile());
  // Returning from main lets the platform save the model state.
  return fw::tav::ZeruraMain(session, argc, argv);
}
