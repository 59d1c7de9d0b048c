// QTVLNX-model: QTVLNX on the model machine of FWMODEL_DIR (made by
// "fwmodel init"), whose root is FWMODEL_DIR/root. Dump and restore files
// are host files, as in the real program.
#include <cstdio>

#include "model_platform.h"
#include "program.h"

int main(int argc, char** argv) {
  auto os = fw::model::ModelPlatform::OpenToolMachine();
  if (os == nullptr) {
    std::fprintf(stderr, "QTVLNX-model: FWMODEL_DIR must name a state made by \"fwmodel init\"\n");
    return 2;
  }
  qt::QtProgram program(*os);
  // The exit path ends the process without running destructors.
  program.beforeExit = [&os] { os->save(); };
  qt::SetProgram(&program);
  qt::QtvlnxMain(argc, argv);
}
