// access-calderine-CMOS-model: the same tool on a CMOS image file, for tests and demos.
// CMOS_MODEL_IMAGE names the 128-byte image; CMOS_MODEL_TRACE, when set, receives the
// port accesses.
#include <cstdio>
#include <cstdlib>

#include "cmos.h"
#include "ports/ports_model.h"

int main(int argc, char** argv) {
    const char* image = std::getenv("CMOS_MODEL_IMAGE");
    const char* trace = std::getenv("CMOS_MODEL_TRACE");
    cmos::FileCmosPorts ports(image ? image : "", trace ? trace : "");
    return cmos::cmos_run(argc, argv, ports, stdout, stderr);
}
