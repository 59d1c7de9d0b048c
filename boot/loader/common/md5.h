// MD5 (RFC 1321), streaming. Guards the image package's parts against accidents only.
#pragma once

#include "stand/types.h"

namespace ldr {

struct md5_ctx {
    u32 state[4];
    u64 length;  // bytes hashed so far
    u8 block[64];
};

void md5_init(md5_ctx *c);
void md5_update(md5_ctx *c, const void *data, usize len);
void md5_final(md5_ctx *c, u8 digest[16]);

}  // namespace ldr
