// QTVLNX: dumps, restores, reads and sets the firmware's setup settings and
// loads its defaults, on the real machine.
#include "linux_platform.h"
#include "program.h"

int main(int argc, char** argv) {
  fw::LinuxPlatform os;
  qt::QtProgram program(os);
  qt::SetProgram(&program);
  qt::QtvlnxMain(argc, argv);
}
