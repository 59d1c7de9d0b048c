// lockcheck: held-lock stacks per context, classes by init site, an order graph between
// classes, and irq-safety state per class. Each finding is one counted log report.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>
#include "linux/lockcheck.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "kernel/khost_internal.h"

// Usage bits; the _R forms record read acquisitions of an rwlock, which do not conflict
// with one another (readers in softirq and readers with bottom halves on are fine).
enum : unsigned {
  USED_IN_HARDIRQ = 1,
  USED_IN_SOFTIRQ = 2,
  ENABLED_HARDIRQ = 4,
  ENABLED_SOFTIRQ = 8,
  USED_IN_HARDIRQ_R = 16,
  USED_IN_SOFTIRQ_R = 32,
  ENABLED_HARDIRQ_R = 64,
  ENABLED_SOFTIRQ_R = 128,
};

struct lockcheck_class {
  const void *key;
  const char *name;
  unsigned usage;
  bool usage_reported;
  // Classes taken while this one was held, each with the ways it was seen: a bit per
  // (this one held as a recursive read, that one taken as a recursive read).
  std::map<lockcheck_class *, unsigned> after;
};

// Only read acquisitions of an rwlock_t are recursive: a reader never waits for another
// reader there. A read of a sleeping rwsem waits behind a queued writer, so it counts as
// exclusive.
enum : int { HELD_RECURSIVE_READ = 2 };

static unsigned edge_bit(bool held_read, bool taken_read) { return 1u << ((held_read ? 2 : 0) | (taken_read ? 1 : 0)); }

// Is the way (held_read, taken_read) implied by one already seen? A non-recursive side
// waits in more cases, so it covers the recursive one.
static bool edge_covered(unsigned seen, bool held_read, bool taken_read) {
  for (int h = 0; h <= (held_read ? 1 : 0); h++)
    for (int t = 0; t <= (taken_read ? 1 : 0); t++)
      if (seen & edge_bit(h, t)) return true;
  return false;
}

namespace {
std::mutex lc_mutex;
std::unordered_map<const void *, lockcheck_class *> *classes;
std::set<std::pair<lockcheck_class *, lockcheck_class *>> *reported_pairs;
std::atomic<unsigned long> nr_reports{0};

void report_begin() { nr_reports++; }

lockcheck_class *class_of(struct lockcheck_map *map) {
  lockcheck_class *c = __atomic_load_n(&map->cls, __ATOMIC_ACQUIRE);
  if (c) return c;
  const void *key = map->key ? (const void *)map->key : (const void *)map;
  std::lock_guard lk(lc_mutex);
  if (!classes) {
    classes = new std::unordered_map<const void *, lockcheck_class *>;
    reported_pairs = new std::set<std::pair<lockcheck_class *, lockcheck_class *>>;
  }
  auto &slot = (*classes)[key];
  if (!slot) slot = new lockcheck_class{key, map->name ? map->name : "(unnamed)", 0, false, {}};
  __atomic_store_n(&map->cls, slot, __ATOMIC_RELEASE);
  return slot;
}

// Would taking `to` (taken_read) while `from` is held (held_read) close a cycle that can
// deadlock? That needs a path back from `to` to `from` on which no lock is both taken as a
// recursive read and held as one when the next is taken: readers there pass each other.
// (lc_mutex held)
bool closes_cycle(lockcheck_class *from, bool held_read, lockcheck_class *to, bool taken_read) {
  std::set<std::pair<lockcheck_class *, bool>> seen;
  std::vector<std::pair<lockcheck_class *, bool>> todo{{to, taken_read}};
  while (!todo.empty()) {
    auto [n, arrived_read] = todo.back();
    todo.pop_back();
    if (n == from) {
      if (!(arrived_read && held_read)) return true;
      continue;
    }
    if (!seen.insert({n, arrived_read}).second) continue;
    for (auto &[next, ways] : n->after)
      for (int h = 0; h < 2; h++)
        for (int t = 0; t < 2; t++)
          if ((ways & edge_bit(h, t)) && !(arrived_read && h)) todo.push_back({next, t != 0});
  }
  return false;
}

const char *basename_of(const char *path) {
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}
}  // namespace

void lockcheck_init_map(struct lockcheck_map *map, const char *name, struct lock_class_key *key) {
  map->key = key;
  map->name = name;
  map->cls = nullptr;
}

unsigned long lockcheck_reports(void) { return nr_reports.load(); }

static void check_usage(lockcheck_class *c, int read, const khost_loc &loc) {
  unsigned now = 0;
  if (in_irq())
    now |= USED_IN_HARDIRQ;
  else if (in_serving_softirq())
    now |= USED_IN_SOFTIRQ;
  if (!irqs_disabled() && !in_irq()) {
    now |= ENABLED_HARDIRQ;
    if (!softirq_count()) now |= ENABLED_SOFTIRQ;
  }
  if (read) now <<= 4;
  const char *what = nullptr;
  {
    std::lock_guard lk(lc_mutex);
    c->usage |= now;
    if (c->usage_reported) return;
    unsigned u = c->usage;
    if (((u & USED_IN_SOFTIRQ) && (u & (ENABLED_SOFTIRQ | ENABLED_SOFTIRQ_R))) ||
        ((u & USED_IN_SOFTIRQ_R) && (u & ENABLED_SOFTIRQ)))
      what = "{IN-SOFTIRQ} and {SOFTIRQ-ON}";
    else if (((u & USED_IN_HARDIRQ) && (u & (ENABLED_HARDIRQ | ENABLED_HARDIRQ_R))) ||
             ((u & USED_IN_HARDIRQ_R) && (u & ENABLED_HARDIRQ)))
      what = "{IN-HARDIRQ} and {HARDIRQ-ON}";
    if (what) c->usage_reported = true;
  }
  if (what) {
    report_begin();
    printk(KERN_ERR "lockcheck: inconsistent lock state: %s used %s, at %s:%u\n", c->name, what,
           basename_of(loc.file_name()), loc.line());
  }
}

void lockcheck_acquire(struct lockcheck_map *map, const void *instance, int kind, int read, const khost_loc &loc) {
  struct khost_context *ctx = khost_ctx();
  lockcheck_class *c = class_of(map);
  for (int i = 0; i < ctx->held_depth; i++) {
    struct lockcheck_held *h = &ctx->held[i];
    if (h->instance == instance && h->map == map) {
      if (read && h->read) continue;  // recursive read
      report_begin();
      printk(KERN_ERR "lockcheck: recursive locking of %s at %s:%u, already held since %s:%d\n", c->name,
             basename_of(loc.file_name()), loc.line(), basename_of(h->file), h->line);
      panic("lockcheck: deadlock on %s", c->name);
    }
  }
  if (kind == LOCKCHECK_SPIN) check_usage(c, read, loc);
  if (read && kind == LOCKCHECK_SPIN) read = HELD_RECURSIVE_READ;
  bool taken_read = read == HELD_RECURSIVE_READ;
  for (int i = 0; i < ctx->held_depth; i++) {
    lockcheck_class *p = class_of(ctx->held[i].map);
    if (p == c) continue;  // two instances of one class nest freely
    bool held_read = ctx->held[i].read == HELD_RECURSIVE_READ;
    bool cycle = false;
    {
      std::lock_guard lk(lc_mutex);
      auto seen = p->after.find(c);
      if (seen != p->after.end() && edge_covered(seen->second, held_read, taken_read)) continue;
      if (closes_cycle(p, held_read, c, taken_read)) {
        cycle = reported_pairs->insert({p, c}).second && reported_pairs->insert({c, p}).second;
      } else {
        p->after[c] |= edge_bit(held_read, taken_read);
      }
    }
    if (cycle) {
      report_begin();
      printk(KERN_ERR "lockcheck: possible circular locking dependency: %s -> %s at %s:%u, but %s -> %s seen before\n",
             p->name, c->name, basename_of(loc.file_name()), loc.line(), c->name, p->name);
    }
  }
  if (ctx->held_depth >= LOCKCHECK_MAX_DEPTH) {
    report_begin();
    printk(KERN_ERR "lockcheck: too many locks held (%d)\n", ctx->held_depth);
    return;
  }
  ctx->held[ctx->held_depth++] = {map, instance, loc.file_name(), (int)loc.line(), read};
}

void lockcheck_release(struct lockcheck_map *map, const void *instance) {
  struct khost_context *ctx = khost_ctx();
  for (int i = ctx->held_depth - 1; i >= 0; i--) {
    if (ctx->held[i].map == map && ctx->held[i].instance == instance) {
      for (int j = i; j < ctx->held_depth - 1; j++) ctx->held[j] = ctx->held[j + 1];
      ctx->held_depth--;
      return;
    }
  }
  report_begin();
  printk(KERN_ERR "lockcheck: releasing %s, which this context does not hold\n", map->name ? map->name : "?");
}

bool lockcheck_is_held(const struct lockcheck_map *map, const void *instance) {
  struct khost_context *ctx = khost_ctx();
  for (int i = 0; i < ctx->held_depth; i++)
    if (ctx->held[i].map == map && ctx->held[i].instance == instance) return true;
  return false;
}

void lockcheck_might_sleep(const khost_loc &loc) {
  if (!preempt_count() && !irqs_disabled()) return;
  report_begin();
  struct task_struct *t = current;
  printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%u\n", basename_of(loc.file_name()),
         loc.line());
  printk(KERN_ERR "in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n", in_atomic() ? 1 : 0,
         irqs_disabled() ? 1 : 0, t->pid, t->comm);
}

void lockcheck_user_return(const char *what) {
  struct khost_context *ctx = khost_ctx();
  if (ctx->held_depth > 0) {
    struct lockcheck_held *h = &ctx->held[ctx->held_depth - 1];
    report_begin();
    printk(KERN_ERR "lockcheck: %s returns to user space with %s held (taken at %s:%d)\n", what,
           h->map->name ? h->map->name : "?", basename_of(h->file), h->line);
  } else if (ctx->preempt_count || ctx->irqs_disabled) {
    report_begin();
    printk(KERN_ERR "lockcheck: %s returns to user space with preempt count %#x%s\n", what, ctx->preempt_count,
           ctx->irqs_disabled ? " and irqs off" : "");
  } else {
    return;
  }
  khost::lockcheck_reset_context(ctx);
}

namespace khost {
void lockcheck_reset_context(struct khost_context *c) {
  c->held_depth = 0;
  c->preempt_count = 0;
  c->irqs_disabled = 0;
}
}  // namespace khost
