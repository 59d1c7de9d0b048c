// Carrier changes and linkwatch: a change marks the device pending (holding a reference) and
// queues the linkwatch work, which announces NETDEV_CHANGE for devices that are up.
#include "linux/netdevice.h"
#include "linux/workqueue.h"
#include "linux/spinlock.h"

static DEFINE_SPINLOCK(lweventlist_lock);
static LIST_HEAD(lweventlist);
static void linkwatch_event(struct work_struct *);
static DECLARE_WORK(linkwatch_work, linkwatch_event);

void netdev_state_change(struct net_device *dev) {
  if (dev->flags & IFF_UP) call_netdevice_notifiers(NETDEV_CHANGE, dev);
}

void netif_carrier_on(struct net_device *dev) {
  if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
    if (dev->reg_state == NETREG_UNINITIALIZED) return;
    linkwatch_fire_event(dev);
    if (netif_running(dev)) __netdev_watchdog_up(dev);  // it stopped while the carrier was off
  }
}

void netif_carrier_off(struct net_device *dev) {
  if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
    if (dev->reg_state == NETREG_UNINITIALIZED) return;
    linkwatch_fire_event(dev);
  }
}

void linkwatch_fire_event(struct net_device *dev) {
  if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
    dev_hold(dev);
    spin_lock_bh(&lweventlist_lock);
    list_add_tail(&dev->link_watch_list, &lweventlist);
    spin_unlock_bh(&lweventlist_lock);
  }
  schedule_work(&linkwatch_work);
}

// Under rtnl.
static void linkwatch_do_dev(struct net_device *dev) {
  smp_mb__before_clear_bit();
  clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
  if (dev->reg_state == NETREG_REGISTERED) netdev_state_change(dev);
  dev_put(dev);
}

void linkwatch_run_queue(void) {
  struct list_head wrk;
  INIT_LIST_HEAD(&wrk);
  spin_lock_bh(&lweventlist_lock);
  list_splice_init(&lweventlist, &wrk);
  while (!list_empty(&wrk)) {
    struct net_device *dev = list_first_entry(&wrk, struct net_device, link_watch_list);
    list_del_init(&dev->link_watch_list);
    spin_unlock_bh(&lweventlist_lock);
    linkwatch_do_dev(dev);
    spin_lock_bh(&lweventlist_lock);
  }
  spin_unlock_bh(&lweventlist_lock);
}

// A device going away: its pending event is processed now, dropping its reference.
void linkwatch_forget_dev(struct net_device *dev) {
  bool clean = false;
  spin_lock_bh(&lweventlist_lock);
  if (!list_empty(&dev->link_watch_list)) {
    list_del_init(&dev->link_watch_list);
    clean = true;
  }
  spin_unlock_bh(&lweventlist_lock);
  if (clean) linkwatch_do_dev(dev);
}

static void linkwatch_event(struct work_struct *) {
  rtnl_lock();
  linkwatch_run_queue();
  rtnl_unlock();
}
