#pragma once
// What the stand-in offers its harness and no platform kernel has: fault injection, leak
// accounting, report counters, time control and the hook for component leak probes.
#include "linux/types.h"

// Fault injection. kind: "" (any allocation), "kmalloc", "vmalloc", "percpu", "slab:<name>",
// "cache" (cache creation), "idr", "sysctl", "proc", "misc", "page" (page frames; DMA coherent
// buffers too), "dma" (streaming DMA mappings), "pci-config" (PCI configuration reads and
// writes), "ioremap" (register window mappings), "nf_hook" (netfilter hook registration),
// "device" (device_add), "irq" (request_irq), "driver" (platform_driver_register), "ipmi" (IPMI
// watcher registration and user creation), "netlink" (netlink_kernel_create). Fails the nth matching call
// (1-based) of at least min_size bytes; nth 0 with min_size fails every call above it.
void khost_fail_nth(const char *kind, unsigned long nth, size_t min_size = 0);
void khost_fail_clear(void);
bool khost_injected(void);
// A registration that consults fault injection ("sysctl", "proc", "misc").
bool khost_should_fail(const char *kind, size_t size);

// Leak probes: a component's count of live objects, expected 0 on a clean kernel.
void khost_register_leak_probe(const char *name, long (*fn)(void));

// Counters of failure lines.
unsigned long khost_assert_count(void);
unsigned long khost_warn_count(void);
unsigned long khost_dump_stack_count(void);

// Timers of this name (the variable given to setup_timer, or the function of a DEFINE_TIMER)
// stop running while frozen: when due they leave the queue without their function being
// called, so a self-re-arming timer stays stopped until it is armed again.
void khost_timer_freeze(const char *name, bool frozen);

// A built-in initcall or exit function run again by name (a test that sets the stage after
// boot, or checks an exit): the initcall's result, or -ENOENT when no such name is linked.
int khost_run_initcall(const char *name);
int khost_run_exitcall(const char *name);
