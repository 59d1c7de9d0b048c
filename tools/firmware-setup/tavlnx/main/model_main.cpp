// TAVLNX_64-model: TAVLNX_64 on the model machine of FWMODEL_DIR (made by
// "fwmodel init"), whose root is FWMODEL_DIR/root. Scripts, listings and
// dumps are host files, as in the real program.
#include <clocale>

#include "model_platform.h"
#include "widestr.h"
#include "zerura.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  auto os = fw::model::ModelPlatform::OpenToolMachine();
  if (os == nullptr) {
    fw::tav::WideOut(stderr, L"TAVLNX_64-model: FWMODEL_DIR must name a state made by \"fwmodel init\"\n");
    return 2;
  }
  fw::FwSession session(*os, fw::tav::ZeruraProfile());
  // Every path returns here, and the platform saves the model state when it goes.
  return fw::tav::ZeruraMain(session, argc, argv);
}
