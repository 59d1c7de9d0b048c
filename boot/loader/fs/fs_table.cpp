// The loader program's file systems, in the order open tries them.
#include "fs/file.h"

namespace ldr {

fs_switch *const fs_switch_table[] = {&dosfs, &ext2fs, &cd9660, &tftp_fs, nullptr};

}  // namespace ldr
