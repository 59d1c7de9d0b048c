#pragma once
// The SAS transport class: phys, ports and remote phys (end devices and expanders) of a
// host, and the target ids of end devices. Left out: sysfs attributes, SMP and the bsg
// queues, phy resets, the port's phy matching and wide ports' dynamic phy moves.
#include "linux/list.h"
#include "linux/mutex.h"
#include "linux/types.h"
#include "scsi/scsi_host.h"

enum sas_device_type {
  SAS_PHY_UNUSED = 0,
  SAS_END_DEVICE = 1,
  SAS_EDGE_EXPANDER_DEVICE = 2,
  SAS_FANOUT_EXPANDER_DEVICE = 3,
};

enum sas_protocol {
  SAS_PROTOCOL_SATA = 0x01,
  SAS_PROTOCOL_SMP = 0x02,
  SAS_PROTOCOL_STP = 0x04,
  SAS_PROTOCOL_SSP = 0x08,
};

struct sas_identify {
  enum sas_device_type device_type;
  enum sas_protocol initiator_port_protocols;
  enum sas_protocol target_port_protocols;
  u64 sas_address;
  u8 phy_identifier;
};

struct sas_phy {
  struct device dev;
  int number;
  struct sas_identify identify;
  struct list_head port_siblings;
};

struct sas_rphy {
  struct device dev;  // its parent is the port's device
  struct sas_identify identify;
  struct list_head list;  // on the host's rphy list while added
  u32 scsi_target_id;     // -1: none
};
struct sas_end_device {
  struct sas_rphy rphy;
};
struct sas_expander_device {
  int level;
  struct sas_rphy rphy;
};
#define rphy_to_end_device(r) container_of((r), struct sas_end_device, rphy)
#define rphy_to_expander_device(r) container_of((r), struct sas_expander_device, rphy)
#define dev_to_rphy(d) container_of((d), struct sas_rphy, dev)

struct sas_port {
  struct device dev;  // its parent is the host's device or an expander's rphy
  int port_identifier;
  int num_phys;
  struct sas_rphy *rphy;  // at most one
  struct list_head phy_list;
};
#define dev_to_sas_port(d) container_of((d), struct sas_port, dev)

// The transport's data of each host.
struct sas_host_attrs {
  struct list_head rphy_list;
  struct mutex lock;
  u32 next_target_id;
  u32 next_expander_id;
  int next_port_id;
};
#define to_sas_host_attrs(host) ((struct sas_host_attrs *)(host)->shost_data)

struct sas_function_template {
  int (*get_linkerrors)(struct sas_phy *);
};
struct scsi_transport_template *sas_attach_transport(struct sas_function_template *ft);
void sas_release_transport(struct scsi_transport_template *t);

struct sas_phy *sas_phy_alloc(struct device *parent, int number);
int sas_phy_add(struct sas_phy *phy);
void sas_phy_free(struct sas_phy *phy);
void sas_phy_delete(struct sas_phy *phy);

struct sas_port *sas_port_alloc(struct device *parent, int port_id);
int sas_port_add(struct sas_port *port);
void sas_port_add_phy(struct sas_port *port, struct sas_phy *phy);
void sas_port_free(struct sas_port *port);
// Deletes the port's rphy, detaches its phys and frees it.
void sas_port_delete(struct sas_port *port);

struct sas_rphy *sas_end_device_alloc(struct sas_port *parent);
struct sas_rphy *sas_expander_alloc(struct sas_port *parent, enum sas_device_type type);
/* zent: the enclosure slot of the device (-1: none) becomes an end device's target id */
int sas_rphy_add(struct sas_rphy *rphy, int slot);
void sas_rphy_free(struct sas_rphy *rphy);
void sas_rphy_remove(struct sas_rphy *rphy);
void sas_rphy_delete(struct sas_rphy *rphy);
