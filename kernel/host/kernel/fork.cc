// Process creation: fork copies the descriptor table (dup_fd, with the kqueue exclusion),
// the address space and the credentials; threads share table and address space.
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/mm.h"
#include "linux/mm_types.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/tolva_hooks.h"

static struct kmem_cache *files_cachep;

/* zent: the kqueue hook table and its do-nothing defaults, valid from kernel start */
static struct knote *null_kqueue_fdclose(struct files_struct *, int) { return nullptr; }
static void null_kqueue_release(struct knote *) {}
struct kqueue_hook_ops null_kqueue_funcs = {null_kqueue_fdclose, null_kqueue_release};
struct kqueue_hook_ops *kqueue_hook = &null_kqueue_funcs;
// Until the event queue starts, a value that no file's operations equal: its own address.
const struct file_operations *kqueue_fop_hook = (const struct file_operations *)&kqueue_fop_hook;
/* zent end */

/* zent: the datamover's hook table and its do-nothing defaults, valid from kernel start */
static void null_exit_container(struct mm_struct *) {}
static int null_get_area_usedpages(void) { return 0; }
struct cs_hook_ops null_datamover_funcs = {null_exit_container, null_get_area_usedpages};
struct cs_hook_ops *cs_hook = &null_datamover_funcs;
/* zent end */

static struct kmem_cache *mm_cachep;

namespace khost {
struct khost_pgtable *pgd_alloc();
void pgd_free(struct khost_pgtable *pgd);
constexpr unsigned long kMmapBase = 0x310000000000UL, kMmapBase32 = 0x70000000UL;
}  // namespace khost

// Every new or copied address space starts here; it has no container area.
static struct mm_struct *mm_init(struct mm_struct *mm) {
  memset(mm, 0, sizeof(*mm));
  atomic_set(&mm->mm_users, 1);
  atomic_set(&mm->mm_count, 1);
  init_rwsem(&mm->mmap_sem);
  spin_lock_init(&mm->page_table_lock);
  mm->mmap_base = khost::kMmapBase;
  mm->mmap_base_32 = khost::kMmapBase32;
  /* zent: a new address space has no container area */
  mm->cs_area = nullptr;
  mm->pgd = khost::pgd_alloc();
  if (!mm->pgd) {
    kmem_cache_free(mm_cachep, mm);
    return nullptr;
  }
  return mm;
}

struct mm_struct *mm_alloc(void) {
  if (!mm_cachep)
    mm_cachep =
        kmem_cache_create("mm_struct", sizeof(struct mm_struct), alignof(struct mm_struct), SLAB_PANIC, nullptr);
  struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
  return mm ? mm_init(mm) : nullptr;
}

void mmdrop(struct mm_struct *mm) {
  if (!atomic_dec_and_test(&mm->mm_count)) return;
  khost::pgd_free(mm->pgd);
  kmem_cache_free(mm_cachep, mm);
}

// The last user: the mappings go first, then the container area, then the rest.
void mmput(struct mm_struct *mm) {
  might_sleep();
  if (!atomic_dec_and_test(&mm->mm_users)) return;
  exit_mmap(mm);
  /* zent: the container area goes after the mappings */
  cs_hook->exit_container(mm);
  mmdrop(mm);
}

struct mm_struct *dup_mm_for(struct mm_struct *oldmm) {
  struct mm_struct *mm = mm_alloc();
  if (!mm) return nullptr;
  down_write(&oldmm->mmap_sem);
  int err = dup_mmap(mm, oldmm);
  mm->addr32 = oldmm->addr32;
  up_write(&oldmm->mmap_sem);
  if (err) {
    mmput(mm);
    return nullptr;
  }
  return mm;
}

namespace khost {
struct kmem_cache *files_cache() {
  if (!files_cachep)
    files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), alignof(struct files_struct),
                                     SLAB_PANIC, nullptr);
  return files_cachep;
}

static void fdtable_init_embedded(struct files_struct *f) {
  f->fdtab.max_fds = NR_OPEN_DEFAULT;
  f->fdtab.fd = f->fd_array;
  f->fdtab.close_on_exec = f->close_on_exec_init;
  f->fdtab.open_fds = f->open_fds_init;
  f->fdt = &f->fdtab;
}

struct files_struct *files_alloc_empty() {
  struct files_struct *f = (struct files_struct *)kmem_cache_zalloc(files_cache(), GFP_KERNEL);
  if (!f) return nullptr;
  atomic_set(&f->count, 1);
  spin_lock_init(&f->file_lock);
  fdtable_init_embedded(f);
  f->next_fd = 0;
  /* zent: a new descriptor table has no knote table */
  f->knote_table = nullptr;
  return f;
}

// A new task as a copy of parent: threads share files and mm, processes get copies.
struct task_struct *copy_process(struct task_struct *parent, bool thread, int *err) {
  struct task_struct *p = task_alloc(parent->comm, parent->flags & ~PF_KTHREAD);
  if (!p) {
    *err = -ENOMEM;
    return nullptr;
  }
  p->cpu = parent->cpu;
  p->rlim_nofile = parent->rlim_nofile;
  put_cred(p->cred);
  struct cred *c = (struct cred *)kmalloc(sizeof(*c), GFP_KERNEL);
  if (!c) {
    p->cred = nullptr;
    put_task_struct(p);
    *err = -ENOMEM;
    return nullptr;
  }
  *c = *parent->cred;
  atomic_set(&c->usage, 1);
  p->cred = c;
  if (thread) {
    get_files_struct(parent->files);
    p->files = parent->files;
    mmget(parent->mm);
    p->mm = parent->mm;
  } else {
    p->files = parent->files ? dup_fd(parent->files, err) : nullptr;
    if (parent->files && !p->files) {
      put_task_struct(p);
      return nullptr;
    }
    p->mm = parent->mm ? dup_mm_for(parent->mm) : nullptr;
    if (parent->mm && !p->mm) {
      put_files_struct(p->files);
      put_task_struct(p);
      *err = -ENOMEM;
      return nullptr;
    }
  }
  task_hash(p);
  if (thread) {
    p->tgid = parent->tgid;
    p->group_leader = parent->group_leader;
    p->host->auto_reap = true;
  } else {
    write_lock(&tasklist_lock);
    p->parent = parent;
    list_add_tail(&p->sibling, &parent->children);
    write_unlock(&tasklist_lock);
  }
  return p;
}
}  // namespace khost

struct files_struct *files_alloc(void) {
  return khost::files_alloc_empty();
}

void get_files_struct(struct files_struct *files) { atomic_inc(&files->count); }

SYSCALL_DEFINE0(fork) {
  int err = 0;
  struct task_struct *p = khost::copy_process(current, false, &err);
  return p ? p->pid : err;
}
