// Fuzz target: dosfs over an in-memory device holding the input.
#include "fuzz_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ldrfuzz::fuzz_run(&ldr::dosfs, data, size);
    return 0;
}
