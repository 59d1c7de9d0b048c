// kmalloc and slab caches as host allocations, with live-object accounting (kind, size,
// allocating file:line) and fault injection. Left out: slab pages, object reuse (a cache's
// constructor runs at every allocation, on fresh memory), SLAB_DESTROY_BY_RCU semantics.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include "kernel/khost_internal.h"
#include "mm/memaccount.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/khost.h"

// Serves kmalloc and named caches from the host heap while keeping a table of live objects keyed
// by address. An allocation first asks khost_should_fail whether to fail on purpose, then obtains
// memory and records it with mem_record. A free must find its record through mem_forget, otherwise
// it ends in BUG. The same table gives ksize its answer and lets mem_leaks compare the present
// with the counts saved by mem_baseline. mem_mutex guards the table and baseline, fault_mutex the
// single injection rule.
struct kmem_cache {
  std::string name;
  size_t size;
  size_t align;
  unsigned long flags;
  void (*ctor)(void *);
  std::atomic<long> live{0};
};

namespace {
struct alloc_rec {
  std::string kind;
  size_t size;
  const char *file;
  unsigned line;
  // Grows with each recorded allocation, so it both sorts objects by age and tells those made
  // after the baseline.
  uint64_t seq;
};
std::mutex mem_mutex;
std::unordered_map<const void *, alloc_rec> *live;
uint64_t mem_seq = 0;
std::map<std::string, long> *baseline;
uint64_t baseline_seq = 0;

// One rule at a time: an empty kind matches all kinds, and nth 0 fails each match. fired remembers
// that a failure was really delivered.
struct fault_spec {
  bool active = false;
  std::string kind;
  unsigned long nth = 0;
  size_t min_size = 0;
  unsigned long seen = 0;
  bool fired = false;
} fault;
std::mutex fault_mutex;
}  // namespace

namespace khost {
void mem_record(const void *p, const std::string &kind, size_t size, const khost_loc &loc) {
  std::lock_guard lk(mem_mutex);
  if (!live) live = new std::unordered_map<const void *, alloc_rec>;
  (*live)[p] = alloc_rec{kind, size, loc.file_name(), loc.line(), ++mem_seq};
}

// Succeeds only if p is live and its kind begins with kind_prefix, so a slab object passed to
// kfree is not accepted. The size is written only on success.
bool mem_forget(const void *p, const char *kind_prefix, size_t *size) {
  std::lock_guard lk(mem_mutex);
  auto it = live ? live->find(p) : decltype(live->end()){};
  if (!live || it == live->end() || it->second.kind.rfind(kind_prefix, 0) != 0) return false;
  if (size) *size = it->second.size;
  live->erase(it);
  return true;
}

bool mem_fault(const std::string &kind, size_t size) { return khost_should_fail(kind.c_str(), size); }

void mem_baseline() {
  std::lock_guard lk(mem_mutex);
  delete baseline;
  baseline = new std::map<std::string, long>;
  if (live)
    for (auto &[p, r] : *live) (*baseline)[r.kind]++;
  baseline_seq = mem_seq;
}

// Reports a kind only when more of it is live than at the baseline, then lists its objects
// recorded since, oldest first. With 3 at the baseline, one of those freed and two new ones live,
// the count is 4 and both new ones are listed.
std::vector<std::string> mem_leaks() {
  std::lock_guard lk(mem_mutex);
  std::map<std::string, long> now;
  if (live)
    for (auto &[p, r] : *live) now[r.kind]++;
  std::vector<std::string> out;
  for (auto &[kind, n] : now) {
    // Without a baseline the base is 0 and baseline_seq is 0, so each live object counts as
    // leaked.
    long base = baseline && baseline->count(kind) ? (*baseline)[kind] : 0;
    if (n <= base) continue;
    char head[160];
    snprintf(head, sizeof(head), "%s: %ld live objects, %ld at boot", kind.c_str(), n, base);
    out.push_back(head);
    std::vector<const alloc_rec *> recs;
    for (auto &[p, r] : *live)
      if (r.kind == kind && r.seq > baseline_seq) recs.push_back(&r);
    std::sort(recs.begin(), recs.end(), [](auto *a, auto *b) { return a->seq < b->seq; });
    for (auto *r : recs) {
      char line[512];
      snprintf(line, sizeof(line), "  leaked %zu bytes allocated at %s:%u", r->size, r->file, r->line);
      out.push_back(line);
    }
  }
  return out;
}
}  // namespace khost

// Installs a fresh rule, which also resets the match count and the fired mark.
void khost_fail_nth(const char *kind, unsigned long nth, size_t min_size) {
  std::lock_guard lk(fault_mutex);
  fault = fault_spec{};
  fault.active = true;
  fault.kind = kind ? kind : "";
  fault.nth = nth;
  fault.min_size = min_size;
}

// Stops injection but keeps fired, so khost_injected can still be asked afterwards.
void khost_fail_clear(void) {
  std::lock_guard lk(fault_mutex);
  bool fired = fault.fired;
  fault = fault_spec{};
  fault.fired = fired;
}

bool khost_injected(void) {
  std::lock_guard lk(fault_mutex);
  return fault.fired;
}

bool khost_should_fail(const char *kind, size_t size) {
  std::lock_guard lk(fault_mutex);
  if (!fault.active) return false;
  if (!fault.kind.empty() && fault.kind != kind) return false;
  if (size < fault.min_size) return false;
  if (fault.nth == 0) {
    fault.fired = true;
    return true;
  }
  // Only requests passing the kind and size filters are counted. With nth 3 the third fails, and
  // the fourth succeeds because the count has moved past 3.
  if (++fault.seen != fault.nth) return false;
  fault.fired = true;
  return true;
}

void *kmalloc(size_t size, gfp_t flags, const khost_loc &loc) {
  if (flags & __GFP_WAIT) lockcheck_might_sleep(loc);
  if (khost::mem_fault("kmalloc", size)) return nullptr;
  // This marker is not heap memory and is never recorded; kfree and krealloc recognize it by
  // value. Injection is tested earlier, so even an empty request can fail.
  if (size == 0) return ZERO_SIZE_PTR;
  void *p = (flags & __GFP_ZERO) ? calloc(1, size) : malloc(size);
  if (!p) return nullptr;
  khost::mem_record(p, "kmalloc", size, loc);
  return p;
}

void *kzalloc(size_t size, gfp_t flags, const khost_loc &loc) { return kmalloc(size, flags | __GFP_ZERO, loc); }

void *kcalloc(size_t n, size_t size, gfp_t flags, const khost_loc &loc) {
  // Dividing avoids the overflow: 2^61 elements of 16 bytes would wrap to 0 and yield a tiny
  // object.
  if (size && n > SIZE_MAX / size) return nullptr;
  return kmalloc(n * size, flags | __GFP_ZERO, loc);
}

void *kmemdup(const void *src, size_t len, gfp_t flags, const khost_loc &loc) {
  void *p = kmalloc(len, flags, loc);
  if (p && len) memcpy(p, src, len);
  return p;
}

char *kstrdup(const char *s, gfp_t flags, const khost_loc &loc) {
  if (!s) return nullptr;
  return (char *)kmemdup(s, strlen(s) + 1, flags, loc);
}

// Gives the size originally requested, without rounding, or 0 for an address not in the table.
size_t ksize(const void *p) {
  std::lock_guard lk(mem_mutex);
  auto it = live ? live->find(p) : decltype(live->end()){};
  return (live && it != live->end()) ? it->second.size : 0;
}

// Always moves to a new object, so callers must use the returned pointer. On failure the old
// object stays valid and still belongs to the caller. Size 0 frees the old one and returns
// ZERO_SIZE_PTR.
void *krealloc(const void *p, size_t new_size, gfp_t flags, const khost_loc &loc) {
  if (!p || p == ZERO_SIZE_PTR) return kmalloc(new_size, flags, loc);
  size_t old = ksize(p);
  void *n = kmalloc(new_size, flags, loc);
  if (!n) return nullptr;
  if (new_size) memcpy(n, p, old < new_size ? old : new_size);
  kfree(p);
  return n;
}

void kfree(const void *p) {
  if (!p || p == ZERO_SIZE_PTR) return;
  // The record goes before the memory: once freed, the address could be reused and recorded by
  // another thread, and that record would be erased instead.
  if (!khost::mem_forget(p, "kmalloc")) {
    printk(KERN_ERR "kfree: %p is not a live kmalloc object\n", p);
    BUG();
  }
  free(const_cast<void *>(p));
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *), const khost_loc &) {
  if (khost_should_fail("cache", size)) {
    if (flags & SLAB_PANIC) panic("kmem_cache_create: Failed to create slab '%s'", name);
    return nullptr;
  }
  auto *s = new kmem_cache;
  s->name = name;
  s->size = size ? size : 1;
  if (flags & SLAB_HWCACHE_ALIGN) align = align > 64 ? align : 64;
  // The alignment is never below what the host guarantees for ordinary types.
  s->align = align < alignof(max_align_t) ? alignof(max_align_t) : align;
  s->flags = flags;
  s->ctor = ctor;
  return s;
}

void kmem_cache_destroy(struct kmem_cache *s) {
  if (!s) return;
  if (s->live.load()) {
    printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name.c_str());
    dump_stack();
    return;  // the objects stay accounted, so the leak check names them
  }
  delete s;
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags, const khost_loc &loc) {
  if (flags & __GFP_WAIT) lockcheck_might_sleep(loc);
  std::string kind = "slab:" + s->name;
  if (khost::mem_fault(kind, s->size)) return nullptr;
  // aligned_alloc wants a multiple of the alignment: size 100 at alignment 64 takes 128 bytes,
  // while 100 is what gets recorded.
  size_t rounded = (s->size + s->align - 1) / s->align * s->align;
  void *p = aligned_alloc(s->align, rounded);
  if (!p) return nullptr;
  if (flags & __GFP_ZERO) memset(p, 0, s->size);
  // The constructor runs after zeroing, so what it sets survives __GFP_ZERO.
  if (s->ctor) s->ctor(p);
  s->live++;
  khost::mem_record(p, kind, s->size, loc);
  return p;
}

void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags, const khost_loc &loc) {
  return kmem_cache_alloc(s, flags | __GFP_ZERO, loc);
}

void kmem_cache_free(struct kmem_cache *s, void *obj) {
  if (!obj) return;
  if (!khost::mem_forget(obj, ("slab:" + s->name).c_str())) {
    printk(KERN_ERR "kmem_cache_free: %p is not a live object of cache %s\n", obj, s->name.c_str());
    BUG();
  }
  s->live--;
  free(obj);
}

const char *kmem_cache_name(const struct kmem_cache *s) { return s->name.c_str(); }
long kmem_cache_live(const struct kmem_cache *s) { return s->live.load(); }
EXPORT_SYMBOL(kmalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(kzalloc);
