// What is left of the queueing layer without disciplines: freezing every transmit queue under
// the device's global lock, disabling transmit, device presence, and the transmit watchdog.
#include <cstring>
#include "linux/bug.h"
#include "linux/kmod.h"
#include "linux/netdevice.h"
#include "linux/printk.h"

void netif_tx_lock(struct net_device *dev) {
  spin_lock(&dev->tx_global_lock);
  int cpu = smp_processor_id();
  for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
    struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
    // Taken and dropped at once: a transmit in progress on the queue ends first.
    __netif_tx_lock(txq, cpu);
    set_bit(__QUEUE_STATE_FROZEN, &txq->state);
    __netif_tx_unlock(txq);
  }
}

void netif_tx_unlock(struct net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++)
    clear_bit(__QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, i)->state);
  spin_unlock(&dev->tx_global_lock);
}

void netif_tx_lock_bh(struct net_device *dev) {
  local_bh_disable();
  netif_tx_lock(dev);
}

void netif_tx_unlock_bh(struct net_device *dev) {
  netif_tx_unlock(dev);
  local_bh_enable();
}

void netif_tx_disable(struct net_device *dev) {
  local_bh_disable();
  int cpu = smp_processor_id();
  for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
    struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
    __netif_tx_lock(txq, cpu);
    netif_tx_stop_queue(txq);
    __netif_tx_unlock(txq);
  }
  local_bh_enable();
}

void netif_device_detach(struct net_device *dev) {
  if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) netif_tx_stop_all_queues(dev);
}

void netif_device_attach(struct net_device *dev) {
  if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) netif_tx_wake_all_queues(dev);
}

const char *netdev_drivername(const struct net_device *dev) {
  const struct device *parent = dev->dev.parent;
  if (!parent) return "";
  const struct device_driver *driver = parent->driver;
  return driver && driver->name ? driver->name : "";
}

/* zent: a transmit hang is logged every time; on vmxnet3 the node is asked to reboot */
static void tx_hang_action(struct net_device *dev, unsigned int queue) {
  const char *driver = netdev_drivername(dev);
  printk(KERN_ERR "tx hang: in device=%s,drivername=%s,transmit queue no=%u\n", dev->name, driver, queue);
  if (strcmp(driver, "vmxnet3") != 0) return;
  static char path[] = "/vesk/bin/nodemgr_clt", reboot[] = "reboot", why[] = "tx hang";
  char *argv[] = {path, reboot, why, nullptr};
  char *envp[] = {nullptr};
  printk(KERN_ERR "tx hang: Rebooting the device\n");
  call_usermodehelper(path, argv, envp, UMH_NO_WAIT);  // timer context, tx lock held
}
/* zent end */

// Runs in TIMER softirq: a queue stopped longer than the device's time-out calls the driver.
static void dev_watchdog(unsigned long arg) {
  struct net_device *dev = (struct net_device *)arg;
  netif_tx_lock(dev);
  if (netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
    bool timedout = false;
    unsigned int i;
    for (i = 0; i < dev->num_tx_queues; i++) {
      struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
      unsigned long trans_start = txq->trans_start ? txq->trans_start : dev->trans_start;
      if (netif_xmit_stopped(txq) && time_after(jiffies, trans_start + dev->watchdog_timeo)) {
        timedout = true;
        txq->trans_timeout++;
        break;
      }
    }
    if (timedout) {
      WARN_ONCE(1, KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
                netdev_drivername(dev), i);
      tx_hang_action(dev, i); /* zent: the hang action */
      dev->netdev_ops->ndo_tx_timeout(dev);
    }
    if (!mod_timer(&dev->watchdog_timer, jiffies + dev->watchdog_timeo)) dev_hold(dev);
  }
  netif_tx_unlock(dev);
  dev_put(dev);  // the armed timer's reference
}

void dev_init_scheduler(struct net_device *dev) { setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev); }

void __netdev_watchdog_up(struct net_device *dev) {
  if (!dev->netdev_ops || !dev->netdev_ops->ndo_tx_timeout) return;
  if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 5 * HZ;
  if (!mod_timer(&dev->watchdog_timer, jiffies + dev->watchdog_timeo)) dev_hold(dev);
}

void dev_activate(struct net_device *dev) {
  if (!dev->netdev_ops || !dev->netdev_ops->ndo_tx_timeout) return;
  dev->trans_start = jiffies;
  netif_tx_lock_bh(dev);
  __netdev_watchdog_up(dev);
  netif_tx_unlock_bh(dev);
}

void dev_deactivate(struct net_device *dev) {
  netif_tx_lock_bh(dev);
  if (del_timer(&dev->watchdog_timer)) dev_put(dev);
  netif_tx_unlock_bh(dev);
  del_timer_sync(&dev->watchdog_timer);  // a callback running now re-arms nothing once down
  netif_tx_lock_bh(dev);
  if (del_timer(&dev->watchdog_timer)) dev_put(dev);
  netif_tx_unlock_bh(dev);
}
