#pragma once
// Per-CPU areas: one host allocation holding a copy per possible CPU.
#include "linux/slab.h"
#include "linux/smp.h"

void *__alloc_percpu(size_t size, size_t align, KHOST_HERE);
void free_percpu(void *ptr);
// The address of CPU cpu's copy of the object at addr (anywhere inside a per-CPU area).
void *khost_per_cpu_ptr(const void *addr, int cpu);
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), alignof(type)))
#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))khost_per_cpu_ptr((ptr), (cpu)))
#define this_cpu_ptr(ptr) per_cpu_ptr((ptr), smp_processor_id())
#define get_cpu_ptr(ptr) (preempt_disable(), this_cpu_ptr(ptr))
#define put_cpu_ptr(ptr) preempt_enable()
#define this_cpu_add(pcp, v) ((void)__atomic_fetch_add(this_cpu_ptr(&(pcp)), (v), __ATOMIC_RELAXED))
#define this_cpu_sub(pcp, v) ((void)__atomic_fetch_sub(this_cpu_ptr(&(pcp)), (v), __ATOMIC_RELAXED))
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_sub(pcp, 1)
#define this_cpu_read(pcp) __atomic_load_n(this_cpu_ptr(&(pcp)), __ATOMIC_RELAXED)
#define this_cpu_write(pcp, v) __atomic_store_n(this_cpu_ptr(&(pcp)), (v), __ATOMIC_RELAXED)
#define __this_cpu_inc this_cpu_inc
#define __this_cpu_add this_cpu_add
#define __this_cpu_read this_cpu_read
