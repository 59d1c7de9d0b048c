#pragma once
// What device models and tests use of DMA and no platform kernel has: the checked accesses a
// model makes to bus addresses, and counters. A bad access (outside RAM, into a free frame,
// through a bounce buffer after its unmap) is a report that the clean-kernel check fails on
// unless the test declared it.
#include "linux/types.h"

// 0, or -EFAULT after a report (nothing is copied then).
int khost_dma_read(u64 addr, void *buf, size_t len);
int khost_dma_write(u64 addr, const void *buf, size_t len);
void khost_dma_check(bool on);  // off: accesses go straight to RAM (benchmarks)
unsigned long khost_dma_reports(void);
unsigned long khost_dma_bounced_bytes(void);  // copied between host memory and bounce frames
long khost_dma_live_mappings(void);
long khost_dma_live_coherent(void);
