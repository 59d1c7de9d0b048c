#pragma once
// The datamover's user-visible numbers: system calls, descriptor and control block sizes,
// control block flags. Plain constants, so that user-side code can use them without kernel
// headers.

#define __NR_cs_alloc 317
#define __NR_cs_free 318
#define __NR_cs_send 319
#define __NR_cs_recv 320
#define __NR_cs_init 321
#define __NR_cs_clone 322

#define CS_REGION_SIZE 32    // native descriptor
#define CS_REGION32_SIZE 20  // descriptor of a 32-bit caller
#define CS_CTL_SIZE 140      // control block carried with a container
#define CS_CTL_PRESENT 0x0001
#define CS_CTL_BYCOPY 0x4000

// cs_send flags (envoy sockets).
#define CS_SEND_KEEP 0x1  // the sender keeps its regions (one more reference each)
// cs_recv flags.
#define CS_RECV_HEADROOM 0x8   // by copy: the first descriptor's offset is room left before the data
#define CS_RECV_OVERFLOW 0x10  // fail with -EOVERFLOW instead of packing into too few descriptors
#define CS_RECV_NOLIMIT 0x40   // envoy: ignore the byte limit
