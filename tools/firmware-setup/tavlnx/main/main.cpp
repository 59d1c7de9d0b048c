// TAVLNX_64: exports the firmware's setup settings to text files and imports
// them back, on the real machine.
#include <clocale>

#include "linux_platform.h"
#include "zerura.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  fw::LinuxPlatform os;
  fw::FwSession session(os, fw::tav::ZeruraProfile());
  return fw::tav::ZeruraMain(session, argc, argv);
}
