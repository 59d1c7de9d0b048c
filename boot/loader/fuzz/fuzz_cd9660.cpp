// Fuzz target: cd9660 over an in-memory device holding the input.
#include "fuzz_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ldrfuzz::fuzz_run(&ldr::cd9660, data, size);
    return 0;
}
