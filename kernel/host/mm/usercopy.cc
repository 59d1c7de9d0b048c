// User memory: each address space holds regions that the harness allocates at user
// addresses; every access is checked against them (an interim arena until the page model).
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include "kernel/khost_internal.h"
#include "linux/mm_types.h"
#include "linux/slab.h"
#include "linux/uaccess.h"

// Simulates user memory as separate host buffers filed under their user addresses. uspace_alloc
// creates the regions, and the copy, clear and string routines all go through user_copy, which
// finds the region for each address under the address space's lock and reports how many bytes it
// could not reach. A new address space starts with no regions, dup_mm_for gives it copies of
// another's, and mmput discards them with the last user.
struct khost_uspace {
  std::mutex lock;
  struct region {
    size_t size;
    std::unique_ptr<unsigned char[]> mem;
  };
  std::map<uintptr_t, region> regions;
  uintptr_t next_low = 0x10000000UL;
  uintptr_t next_high = 0x7f0000000000UL;
};

namespace {
// Copies up to n bytes between kernel memory and [addr, addr+n) of the current address
// space; returns the bytes not copied.
unsigned long user_copy(uintptr_t addr, void *kbuf, unsigned long n, bool to_user, struct mm_struct *mm) {
  // With no address space nothing is reachable, so the whole length is reported as not copied.
  if (!mm || !mm->uspace) return n;
  khost_uspace *u = mm->uspace;
  std::lock_guard lk(u->lock);
  unsigned long done = 0;
  while (done < n) {
    uintptr_t a = addr + done;
    if (a < addr) break;  // wrapped
    // upper_bound gives the first region starting after a, so the one before it is the only one
    // that could contain a.
    auto it = u->regions.upper_bound(a);
    if (it == u->regions.begin()) break;
    --it;
    if (a >= it->first + it->second.size) break;
    size_t chunk = std::min<size_t>(n - done, it->first + it->second.size - a);
    unsigned char *m = it->second.mem.get() + (a - it->first);
    if (to_user)
      memcpy(m, (unsigned char *)kbuf + done, chunk);
    else
      memcpy((unsigned char *)kbuf + done, m, chunk);
    done += chunk;
  }
  return n - done;
}
}  // namespace

namespace khost {
uintptr_t uspace_alloc(struct mm_struct *mm, size_t n, bool below_4g) {
  khost_uspace *u = mm->uspace;
  std::lock_guard lk(u->lock);
  // For 5000 bytes this is 8192 plus 4096, so the next region starts 12288 bytes later. The gap
  // makes an overrun fail instead of reaching a neighbour.
  size_t span = (n + 4095) / 4096 * 4096 + 4096;  // one unmapped page between regions
  uintptr_t &next = below_4g ? u->next_low : u->next_high;
  uintptr_t a = next;
  next += span;
  auto &r = u->regions[a];
  // The exact length is kept, not the rounded one, so access one byte past the end already fails.
  // An empty request still gets one byte, keeping its address valid.
  r.size = n ? n : 1;
  r.mem.reset(new unsigned char[r.size]());
  return a;
}

unsigned long uspace_copy(struct mm_struct *mm, uintptr_t addr, void *buf, unsigned long n, bool to_user) {
  return user_copy(addr, buf, n, to_user, mm);
}
}  // namespace khost

struct mm_struct *mm_alloc(void) {
  struct mm_struct *mm = (struct mm_struct *)kzalloc(sizeof(*mm), GFP_KERNEL);
  if (!mm) return nullptr;
  atomic_set(&mm->mm_users, 1);
  atomic_set(&mm->mm_count, 1);
  // Built with new because its mutex and map need constructors, which zeroed kzalloc memory does
  // not provide; mmput therefore releases the two parts differently.
  mm->uspace = new khost_uspace;
  mm->cs_area = nullptr;
  return mm;
}

// Copies the contents of every region, so later writes on either side stay private. Only the old
// lock is taken, as nobody else can see the new address space yet.
struct mm_struct *dup_mm_for(struct mm_struct *old) {
  struct mm_struct *mm = mm_alloc();
  if (!mm) return nullptr;
  std::lock_guard lk(old->uspace->lock);
  for (auto &[a, r] : old->uspace->regions) {
    auto &n = mm->uspace->regions[a];
    n.size = r.size;
    n.mem.reset(new unsigned char[r.size]);
    memcpy(n.mem.get(), r.mem.get(), r.size);
  }
  // Continuing from the old positions keeps new regions from landing on the copied ones.
  mm->uspace->next_low = old->uspace->next_low;
  mm->uspace->next_high = old->uspace->next_high;
  return mm;
}

void mmput(struct mm_struct *mm) {
  if (!atomic_dec_and_test(&mm->mm_users)) return;
  delete mm->uspace;
  kfree(mm);
}

// Tests the range only: the sum must not wrap and may end exactly at 2^47. Whether memory exists
// there is found out by the copy itself.
bool khost_access_ok(const void __user *addr, unsigned long size) {
  uintptr_t a = (uintptr_t)addr;
  return a + size >= a && a + size <= 0x800000000000UL;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
  if (n) might_sleep();
  unsigned long left = user_copy((uintptr_t)from, to, n, false, current->mm);
  // The unread tail is zeroed so the caller never sees old kernel bytes: if 40 of 100 arrive,
  // bytes 40 to 99 become 0.
  if (left) memset((char *)to + (n - left), 0, left);
  return left;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
  if (n) might_sleep();
  return user_copy((uintptr_t)to, const_cast<void *>(from), n, true, current->mm);
}

unsigned long clear_user(void __user *to, unsigned long n) {
  unsigned long left = n;
  static const unsigned char zeros[256] = {};
  uintptr_t a = (uintptr_t)to;
  while (left) {
    unsigned long chunk = left < sizeof(zeros) ? left : sizeof(zeros);
    unsigned long miss = user_copy(a, const_cast<unsigned char *>(zeros), chunk, true, current->mm);
    // For 300 bytes into a 280-byte region, the first round clears 256, the second clears 24 of
    // 44, and 20 is returned.
    left -= chunk - miss;
    if (miss) break;
    a += chunk;
  }
  return left;
}

// Returns the length without the terminator. If none occurs within count bytes it returns count,
// and dst is then not terminated.
long strncpy_from_user(char *dst, const char __user *src, long count) {
  for (long i = 0; i < count; i++) {
    char c;
    if (user_copy((uintptr_t)src + i, &c, 1, false, current->mm)) return -EFAULT;
    dst[i] = c;
    if (!c) return i;
  }
  return count;
}

// Unlike strncpy_from_user, the length includes the terminator: "ab" gives 3. 0 means unreadable
// memory, and n + 1 means no terminator in the first n bytes.
long strnlen_user(const char __user *src, long n) {
  for (long i = 0; i < n; i++) {
    char c;
    if (user_copy((uintptr_t)src + i, &c, 1, false, current->mm)) return 0;
    if (!c) return i + 1;
  }
  return n + 1;
}
