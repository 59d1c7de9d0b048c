#pragma once
// Allocators. Every object is its own host allocation (so AddressSanitizer sees misuse),
// recorded with its allocating file:line for leak accounting, and every allocator can be
// made to fail (see khost.h). Left out: slab pages, NUMA, shrinkers.
#include "linux/types.h"
#include "linux/gfp.h"
#include "linux/spinlock.h"

#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_PANIC 0x00040000UL
#define SLAB_DESTROY_BY_RCU 0x00080000UL
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#define ZERO_SIZE_PTR ((void *)16)

struct kmem_cache;

void *kmalloc(size_t size, gfp_t flags, KHOST_HERE);
void *kzalloc(size_t size, gfp_t flags, KHOST_HERE);
void *kcalloc(size_t n, size_t size, gfp_t flags, KHOST_HERE);
void *krealloc(const void *p, size_t new_size, gfp_t flags, KHOST_HERE);
void *kmemdup(const void *src, size_t len, gfp_t flags, KHOST_HERE);
char *kstrdup(const char *s, gfp_t flags, KHOST_HERE);
void kfree(const void *p);
size_t ksize(const void *p);

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *), KHOST_HERE);
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags, KHOST_HERE);
void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags, KHOST_HERE);
void kmem_cache_free(struct kmem_cache *s, void *obj);
const char *kmem_cache_name(const struct kmem_cache *s);
long kmem_cache_live(const struct kmem_cache *s);
#define KMEM_CACHE(s, flags) kmem_cache_create(#s, sizeof(struct s), alignof(struct s), (flags), nullptr)
