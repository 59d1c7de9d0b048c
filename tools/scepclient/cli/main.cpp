// scepclient: one SCEP operation per run.
#include "scepcli.h"

int main(int argc, char** argv) { return scep_cli_main(argc, argv); }
