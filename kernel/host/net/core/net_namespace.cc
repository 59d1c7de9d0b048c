// Network namespaces and the pernet registry.
#include "net/net_namespace.h"
#include "linux/netdevice.h"
#include "linux/mutex.h"
#include "linux/slab.h"
#include "linux/init.h"
#include "linux/khost.h"
#include "linux/err.h"
#include "linux/module.h"

// Creates, counts and tears down network namespaces, and keeps the list of per-namespace
// operations that must run on each of them. A new namespace runs the registered inits in order and
// joins the list only if all succeed; a newly registered operation runs its init on the namespaces
// already listed. net_mutex covers both sides, so a namespace and an operation meet exactly once.
// The last put_net runs the exits in reverse order and frees the namespace.
LIST_HEAD(net_namespace_list);
static LIST_HEAD(pernet_list);
static DEFINE_MUTEX(net_mutex);
struct net init_net;
static atomic_t extra_nets;
static unsigned int net_ids;

static void net_struct_init(struct net *net) {
  // The first reference belongs to the creator, who gives it up with put_net.
  atomic_set(&net->count, 1);
  INIT_LIST_HEAD(&net->dev_base_head);
  net->ifindex = 0;
  net->loopback_dev = nullptr;
  net->id = net_ids++;
}

static int setup_net(struct net *net) {
  struct pernet_operations *ops;
  int err = 0;
  list_for_each_entry(ops, &pernet_list, list) {
    if (ops->init && (err = ops->init(net)) != 0) {
      // Undo the ones that ran, newest first.
      for (struct list_head *p = ops->list.prev; p != &pernet_list; p = p->prev) {
        // The walk starts before the operation that failed: if the third init fails, the exits of
        // the second and the first run. The failing init has to clean up its own partial work.
        auto *o = list_entry(p, struct pernet_operations, list);
        if (o->exit) o->exit(net);
      }
      return err;
    }
  }
  return 0;
}

static void cleanup_net(struct net *net) {
  for (struct list_head *p = pernet_list.prev; p != &pernet_list; p = p->prev) {
    auto *o = list_entry(p, struct pernet_operations, list);
    if (o->exit) o->exit(net);
  }
}

// Both arguments are ignored: each call builds a fresh namespace. Failure comes back as an
// ERR_PTR, not as null.
struct net *copy_net_ns(unsigned long, struct net *) {
  auto *net = (struct net *)kzalloc(sizeof(struct net), GFP_KERNEL);
  if (!net) return (struct net *)ERR_PTR(-ENOMEM);
  mutex_lock(&net_mutex);
  net_struct_init(net);
  int err = setup_net(net);
  if (!err) list_add_tail(&net->list, &net_namespace_list);
  mutex_unlock(&net_mutex);
  if (err) {
    // A plain kfree is enough, as setup_net has already undone its inits and the namespace was
    // never listed.
    kfree(net);
    return (struct net *)ERR_PTR(err);
  }
  atomic_inc(&extra_nets);
  return net;
}

struct net *get_net(struct net *net) {
  atomic_inc(&net->count);
  return net;
}

void put_net(struct net *net) {
  if (!atomic_dec_and_test(&net->count)) return;
  // init_net is static storage, so it must not reach kfree.
  if (net == &init_net) return;
  mutex_lock(&net_mutex);
  // Unlisted before the exits run, under the mutex, so a later registration can't init a namespace
  // that is being torn down.
  list_del(&net->list);
  cleanup_net(net);
  mutex_unlock(&net_mutex);
  kfree(net);
  atomic_dec(&extra_nets);
}

// Operations run in registration order (subsystems and devices alike).
static int register_pernet(struct pernet_operations *ops, bool) {
  mutex_lock(&net_mutex);
  list_add_tail(&ops->list, &pernet_list);
  int err = 0;
  struct net *net;
  if (ops->init) {
    list_for_each_entry(net, &net_namespace_list, list) {
      err = ops->init(net);
      if (err) break;
    }
  }
  if (err) {
    struct net *undo;
    list_for_each_entry(undo, &net_namespace_list, list) {
      // net still points at the namespace whose init failed. With A, B and C listed and a failure
      // on C, exit runs for A and B only.
      if (undo == net) break;
      if (ops->exit) ops->exit(undo);
    }
    list_del(&ops->list);
  }
  mutex_unlock(&net_mutex);
  return err;
}

static void unregister_pernet(struct pernet_operations *ops) {
  mutex_lock(&net_mutex);
  list_del(&ops->list);
  struct net *net;
  if (ops->exit) list_for_each_entry(net, &net_namespace_list, list) ops->exit(net);
  mutex_unlock(&net_mutex);
}

int register_pernet_subsys(struct pernet_operations *ops) { return register_pernet(ops, false); }
void unregister_pernet_subsys(struct pernet_operations *ops) { unregister_pernet(ops); }
int register_pernet_device(struct pernet_operations *ops) { return register_pernet(ops, true); }
void unregister_pernet_device(struct pernet_operations *ops) { unregister_pernet(ops); }

// Counts namespaces made by copy_net_ns; init_net is not included.
static long nets_live(void) { return atomic_read(&extra_nets); }

namespace khost_net {
void net_ns_init(void) {
  net_struct_init(&init_net);
  // setup_net is not called for init_net: being on the list is what makes later registrations run
  // their init on it.
  list_add_tail(&init_net.list, &net_namespace_list);
  khost_register_leak_probe("net_namespaces", nets_live);
}
}  // namespace khost_net
EXPORT_SYMBOL(init_net);
