// access-calderine-CMOS on the real ports (root only).
#include <cstdio>

#include "cmos.h"
#include "ports/ports_real.h"

int main(int argc, char** argv) {
    cmos::RealCmosPorts ports;
    return cmos::cmos_run(argc, argv, ports, stdout, stderr);
}
