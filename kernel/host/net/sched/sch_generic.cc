// What is left of the queueing layer without disciplines: freezing every transmit queue under
// the device's global lock, disabling transmit, and device presence.
#include "linux/netdevice.h"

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
