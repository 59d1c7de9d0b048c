#pragma once
// The Fusion-MPT SAS driver: the topology it builds from the controller's pages (a port
// record for the host's phys and one per expander) and its hot-plug events. Left out: the
// message and reply machinery of the controller (pages are read from the scripted
// controller), RAID volumes, link and expander status events, task management and the
// SCSI command path.
#include "linux/atomic.h"
#include "linux/list.h"
#include "linux/mutex.h"
#include "linux/types.h"
#include "linux/workqueue.h"

struct Scsi_Host;
struct sas_phy;
struct sas_port;
struct sas_rphy;
struct scsi_transport_template;
struct khost_sas_ioc;

struct mptsas_devinfo {
  u16 handle;
  u16 handle_parent;
  u16 handle_enclosure;
  u16 slot;  // the slot in its enclosure
  u8 phy_id;
  u8 port_id;
  u8 id;        // firmware target id
  u32 channel;  // firmware bus
  u64 sas_address;
  u32 device_info;
};

struct mptsas_portinfo;
struct mptsas_phyinfo {
  u16 handle;
  u8 phy_id;
  u8 port_id;
  struct mptsas_devinfo identify;  // this phy
  struct mptsas_devinfo attached;  // what is attached to it
  struct sas_phy *phy;
  struct sas_port *port;
  struct sas_rphy *rphy;
  struct mptsas_portinfo *portinfo;
};

struct mptsas_portinfo {
  struct list_head list;
  u16 num_phys;
  u16 handle;  // 0: the host's phys; else the expander's handle
  struct mptsas_phyinfo *phy_info;
};

typedef struct _MPT_ADAPTER {
  char name[16];
  struct Scsi_Host *sh;
  struct device *parent;
  struct list_head sas_topology;  // the host's port record first, then the expanders'
  struct mutex sas_topology_mutex;
  struct khost_sas_ioc *model;
  struct scsi_transport_template *transport;
} MPT_ADAPTER;

enum { MPTSAS_ADD_DEVICE, MPTSAS_DEL_DEVICE };
struct mptsas_hotplug_event {
  int event_type;
  u8 channel;
  u8 id;
  u16 handle;
  u64 sas_address;
};
struct fw_event_work {
  struct work_struct work;
  MPT_ADAPTER *ioc;
  struct mptsas_hotplug_event hot_plug_info;
};

// Attaches the driver to a controller: the SCSI host, then discovery of the host's phys and
// of the expanders on them. 0 or a negative errno.
int mptsas_probe(struct khost_sas_ioc *model, MPT_ADAPTER **out);
void mptsas_remove(MPT_ADAPTER *ioc);
int mptsas_probe_one_phy(struct device *dev, struct mptsas_phyinfo *phy_info, int index, int local);
void mptsas_hotplug_work(MPT_ADAPTER *ioc, struct fw_event_work *fw_event, struct mptsas_hotplug_event *hot_plug_info);
int mptsas_add_end_device(MPT_ADAPTER *ioc, struct mptsas_phyinfo *phy_info);
