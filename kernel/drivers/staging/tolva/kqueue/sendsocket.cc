// sendsocket: start-up, statistics under /proc/sys/tolva/sendsocket, the completion filter
// and the hook table that envoy release calls.
#include "sendsocket_internal.h"

#include "linux/errno.h"
#include "linux/init.h"
#include "linux/printk.h"
#include "linux/slab.h"
#include "linux/smp.h"
#include "linux/syscalls.h"
#include "linux/sysctl.h"
#include "linux/uaccess.h"

struct ss_stat ss_stat;
int cpu_ss, odd_no_of_cpu, ss_cpu;
struct kmem_cache *scb_cachep;
// Pair records not yet freed: raised by ss_alloc_pair, lowered by ss_free_new and by the last
// scb_put.
atomic_t ss_live_pairs = ATOMIC_INIT(0);
atomic_t ss_live_completions = ATOMIC_INIT(0);
struct sendsocket_hook_ops *prev_sendsocket_hook;
struct ctl_table_header *ss_sysctl_header;

/* ---- statistics ---- */

static struct ctl_table ss_table[] = {
    {"queued_flows", &ss_stat.queued_flows, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"cpu_queued_flows", ss_stat.cpu_queued_flows, 0, 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"cpu_queued_counter", ss_stat.cpu_queued_counter, 0, 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"cpu_delay", ss_stat.cpu_delay, 0, 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"cpu_max_delay", ss_stat.cpu_max_delay, 0, 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"events", ss_stat.events, sizeof(ss_stat.events), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"max_delay", &ss_stat.max_delay, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"schedule", ss_stat.schedule, sizeof(ss_stat.schedule), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {"transfer", ss_stat.transfer, sizeof(ss_stat.transfer), 0644, nullptr, proc_dointvec, nullptr, nullptr},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
static const struct ctl_path ss_path[] = {{"tolva"}, {"sendsocket"}, {nullptr}};

// The per-CPU arrays show max(32, nr_cpu_ids) entries.
static void ss_size_cpu_arrays(void) {
  int n = nr_cpu_ids > SS_NCPU_MIN ? nr_cpu_ids : SS_NCPU_MIN;
  // Entries 1 to 4 are the per-CPU arrays, so moving rows in ss_table means changing this range.
  // With 8 possible CPUs each shows 32 ints, 128 bytes; with 64 it shows 64 ints, 256 bytes.
  for (int i = 1; i <= 4; i++) ss_table[i].maxlen = n * (int)sizeof(int);
}

/* ---- completion filter ---- */

static int filt_sendsocketattach(struct knote *kn) {
  // ss_register sets EV_FLAG1 to say that the event's data is a flow pointer. Without the flag the
  // data can't be taken for one, so the attach is refused.
  if (!(kn->kn_kevent.flags & EV_FLAG1)) return -ENOENT;
  auto *c = (struct ss_completion *)kzalloc(sizeof(struct ss_completion), GFP_KERNEL);
  if (!c) return -ENOMEM;
  atomic_inc(&ss_live_completions);
  c->flow = (struct sflow *)kn->kn_sdata;
  kn->kn_hook = c;
  // The marker has done its work and is taken off, so it doesn't stay in the knote's flags.
  kn->kn_kevent.flags = (u16)((kn->kn_kevent.flags & ~EV_FLAG1) | EV_CLEAR);
  knote_wqattach(kn, &c->flow->sleep);
  return 0;
}

// The completion hint has already taken the knote off the flow's queue, and the flow may be freed
// by then; only a knote still attached may touch that queue.
static void filt_sendsocketdetach(struct knote *kn) {
  if (!(knote_status(kn) & KN_DETACHED)) knote_wqdetach(kn);
}

// Only the completion hint makes the event true. What special needs is copied here: the
// pair record is freed right after the hint is posted.
static int filt_sendsocket(struct knote *kn, long hint) {
  auto *c = (struct ss_completion *)kn->kn_hook;
  // The detached test makes a second completion hint harmless: c->flow is null by then.
  if (hint == SS_HINT_DONE && !(knote_status(kn) & KN_DETACHED)) {
    struct sflow *flow = c->flow;
    knote_wqdetach(kn);
    kn->kn_kevent.flags |= EV_EOF | EV_ONESHOT;
    // The user sees the SS_END_ code in fflags and the bytes moved in data.
    kn->kn_kevent.fflags = (u32)flow->error;
    kn->kn_kevent.data = (intptr_t)flow->done;
    c->done = flow->done;
    c->value = flow->uvalue;
    c->flow = nullptr;
  }
  // The detached state doubles as the event's memory: once the flow has ended, later calls with
  // other hints still report true.
  return (knote_status(kn) & KN_DETACHED) != 0;
}

// Writes the byte count over the user's s64 limit word, working from the copies in ss_completion
// and not from the flow. A failed copy shows up as EV_ERROR on the event.
static void filt_sendsocketspecial(struct knote *kn) {
  auto *c = (struct ss_completion *)kn->kn_hook;
  s64 v = (s64)c->done;
  if (copy_to_user((void __user *)(uintptr_t)c->value, &v, sizeof(v))) kn->kn_kevent.flags |= EV_ERROR;
}

// Frees the record made at attach, which belongs to the knote and not to the flow, so it can
// outlive the pair.
static void filt_sendsocketfree(struct knote *kn) {
  kfree(kn->kn_hook);
  kn->kn_hook = nullptr;
  atomic_dec(&ss_live_completions);
}

struct filterops sendsocket_filtops = {
    {nullptr, nullptr},     EVFILT_SENDSOCKET,   0, filt_sendsocketattach, filt_sendsocketdetach, filt_sendsocket,
    filt_sendsocketspecial, filt_sendsocketfree,
};

/* ---- start-up ---- */

struct sendsocket_hook_ops sendsocket_funcs = {sendsocket_close, sendsocket_dump};

extern long __x64_sys_sendsocket(const struct pt_regs *regs);

// The system call entry is filled in only after the statistics table, the filter and the record
// cache exist, since a call needs the filter and the cache at once.
int sendsocket_module_init(void) {
  // An entry that isn't sys_ni_syscall belongs to another call and is left alone.
  if (sys_call_table[__NR_sendsocket] != sys_ni_syscall) {
    printk(KERN_ERR "Tolva sendsocket init failed - syscall table not empty\n");
    return -EEXIST;
  }
  // Sets the lengths before the table is registered, as the static rows start with a length of 0.
  ss_size_cpu_arrays();
  ss_sysctl_header = register_sysctl_paths(ss_path, ss_table);
  if (!ss_sysctl_header) {
    printk(KERN_ERR "Tolva sendsocket init failed\n");
    return -EEXIST;
  }
  if (kqueue_add_filterops(&sendsocket_filtops)) {
    unregister_sysctl_table(ss_sysctl_header);
    ss_sysctl_header = nullptr;
    printk(KERN_ERR "Tolva sendsocket init failed\n");
    return -EEXIST;
  }
  scb_cachep = kmem_cache_create("sendsocket_cb", sizeof(struct sendsocket_cb), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!scb_cachep) {
    printk(KERN_ALERT "SS: failed to create scb cache\r\n");
    return -ENOMEM;
  }
  printk(KERN_ALERT "SS: created scb cache %p\r\n", (void *)scb_cachep);
  sys_call_table[__NR_sendsocket] = __x64_sys_sendsocket;
  cpu_ss = (int)num_online_cpus();
  // With an odd count the last CPU has no sibling: with 5 online, ss_choose_cpu keeps work from
  // CPU 4 on CPU 4.
  odd_no_of_cpu = cpu_ss & 1;
  // Keeps the earlier hook table before putting this one in its place.
  prev_sendsocket_hook = sendsocket_hook;
  sendsocket_hook = &sendsocket_funcs;
  printk(KERN_INFO "Tolva sendsocket initialised\n");
  return 0;
}
device_initcall(sendsocket_module_init);
