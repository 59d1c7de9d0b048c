/*
 * Numbers the privileges and packs a set of them into one 64-bit word, bit n standing for
 * capability n.
 */
#pragma once
#include "linux/types.h"

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_LAST_CAP 36

typedef struct {
  u64 cap;
} kernel_cap_t;
/* The shift by 37, less one, sets bits 0 to 36; it needs a 64-bit constant. */
#define CAP_FULL_SET ((kernel_cap_t){(1ULL << (CAP_LAST_CAP + 1)) - 1})
#define CAP_EMPTY_SET ((kernel_cap_t){0})
static inline bool cap_raised(kernel_cap_t c, int cap) { return (c.cap >> cap) & 1; }

bool capable(int cap);
