#pragma once
// SCSI hosts: a host device, its transport's per-host data and the LLD's private area.
// Left out: the mid-layer's command queues, error handling, sysfs and the scsi_device list.
#include "linux/device.h"
#include "linux/list.h"
#include "linux/types.h"

struct Scsi_Host;
struct scsi_host_template {
  const char *name;
  const char *proc_name;
};

// A transport class: the size of its per-host data and its set-up and release of it.
struct scsi_transport_template {
  size_t host_size;
  void (*host_setup)(struct Scsi_Host *shost);
  void (*host_release)(struct Scsi_Host *shost);
};

struct Scsi_Host {
  struct device shost_gendev;
  struct list_head list;  // stand-in: all hosts, to tell a host device from others
  int host_no;
  unsigned int max_channel, max_id, max_lun;
  struct scsi_host_template *hostt;
  struct scsi_transport_template *transportt;
  void *shost_data;  // the transport's per-host data
  unsigned long hostdata[] __attribute__((aligned(sizeof(unsigned long))));
};

struct Scsi_Host *scsi_host_alloc(struct scsi_host_template *sht, int privsize);
int scsi_add_host(struct Scsi_Host *shost, struct device *dev);
void scsi_remove_host(struct Scsi_Host *shost);
void scsi_host_put(struct Scsi_Host *shost);
static inline void *shost_priv(struct Scsi_Host *shost) { return (void *)shost->hostdata; }
// The host whose device is dev or one of dev's ancestors (null if none).
struct Scsi_Host *dev_to_shost(struct device *dev);

#define SCAN_WILD_CARD ~0u
// Scans a target for LUNs (every LUN for SCAN_WILD_CARD). The stand-in records the call.
void scsi_scan_target(struct device *parent, unsigned int channel, unsigned int id, unsigned int lun, int rescan);
// Removes the target's devices (recorded too).
void scsi_remove_target(struct device *dev);
