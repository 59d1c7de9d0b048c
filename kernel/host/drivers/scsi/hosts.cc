// SCSI hosts: allocation with the transport's per-host data, and the host list that tells
// a host's device from other devices.
#include "scsi/scsi_host.h"
#include "linux/khost_sas.h"
#include "linux/mutex.h"
#include "linux/slab.h"

// A host goes through scsi_host_alloc, scsi_add_host, scsi_remove_host and scsi_host_put, in that
// order. It is on host_list only between add and remove, and dev_to_shost relies on that to find
// the host above a given device. The mutex guards the list and the host number counter.
static DEFINE_MUTEX(host_list_mutex);
static LIST_HEAD(host_list);
static int next_host_no;

struct Scsi_Host *scsi_host_alloc(struct scsi_host_template *sht, int privsize) {
  auto *shost = (struct Scsi_Host *)kzalloc(sizeof(struct Scsi_Host) + (size_t)privsize, GFP_KERNEL);
  if (!shost) return nullptr;
  shost->hostt = sht;
  shost->max_channel = 0;
  shost->max_id = 8;
  shost->max_lun = 8;
  // An empty node lets list_del_init run even on a host that was never listed.
  INIT_LIST_HEAD(&shost->list);
  return shost;
}

int scsi_add_host(struct Scsi_Host *shost, struct device *dev) {
  shost->shost_gendev.parent = dev;
  if (shost->transportt && shost->transportt->host_size) {
    // The transport's data is set up before device_add, so it is ready when the device appears.
    shost->shost_data = kzalloc(shost->transportt->host_size, GFP_KERNEL);
    if (!shost->shost_data) return -ENOMEM;
    if (shost->transportt->host_setup) shost->transportt->host_setup(shost);
  }
  int err = device_add(&shost->shost_gendev);
  if (err) {
    kfree(shost->shost_data);
    shost->shost_data = nullptr;
    return err;
  }
  mutex_guard g(&host_list_mutex);
  shost->host_no = next_host_no++;
  list_add_tail(&shost->list, &host_list);
  return 0;
}

void scsi_remove_host(struct Scsi_Host *shost) {
  {
    mutex_guard g(&host_list_mutex);
    list_del_init(&shost->list);
  }
  device_del(&shost->shost_gendev);
  if (shost->transportt && shost->transportt->host_release) shost->transportt->host_release(shost);
  kfree(shost->shost_data);
  shost->shost_data = nullptr;
}

void scsi_host_put(struct Scsi_Host *shost) { kfree(shost); }

struct Scsi_Host *dev_to_shost(struct device *dev) {
  mutex_guard g(&host_list_mutex);
  // Climbs from the device through its parents until one is a listed host's own device, so a port
  // or phy below a host finds it. Null means that no ancestor is one.
  for (; dev; dev = dev->parent) {
    struct Scsi_Host *shost;
    list_for_each_entry(shost, &host_list, list) if (&shost->shost_gendev == dev) return shost;
  }
  return nullptr;
}
