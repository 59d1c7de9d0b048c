// The SAS transport class: phys, ports and remote phys of each host, the host's rphy list
// and the target ids of end devices.
#include "scsi/scsi_transport_sas.h"
#include "linux/kernel.h"
#include "linux/slab.h"

// ---- the transport and its per-host data ----
static void sas_host_setup(struct Scsi_Host *shost) {
  struct sas_host_attrs *sas_host = to_sas_host_attrs(shost);
  INIT_LIST_HEAD(&sas_host->rphy_list);
  mutex_init(&sas_host->lock);
  sas_host->next_target_id = 0;
  sas_host->next_expander_id = 0;
  sas_host->next_port_id = 0;
}

struct scsi_transport_template *sas_attach_transport(struct sas_function_template *) {
  auto *t = (struct scsi_transport_template *)kzalloc(sizeof(struct scsi_transport_template), GFP_KERNEL);
  if (!t) return nullptr;
  t->host_size = sizeof(struct sas_host_attrs);
  t->host_setup = sas_host_setup;
  t->host_release = nullptr;
  return t;
}

void sas_release_transport(struct scsi_transport_template *t) { kfree(t); }

// ---- phys ----
struct sas_phy *sas_phy_alloc(struct device *parent, int number) {
  auto *phy = (struct sas_phy *)kzalloc(sizeof(struct sas_phy), GFP_KERNEL);
  if (!phy) return nullptr;
  phy->dev.parent = parent;
  phy->number = number;
  INIT_LIST_HEAD(&phy->port_siblings);
  return phy;
}

int sas_phy_add(struct sas_phy *phy) { return device_add(&phy->dev); }
void sas_phy_free(struct sas_phy *phy) { kfree(phy); }

void sas_phy_delete(struct sas_phy *phy) {
  list_del_init(&phy->port_siblings);
  device_del(&phy->dev);
  sas_phy_free(phy);
}

// ---- ports ----
struct sas_port *sas_port_alloc(struct device *parent, int port_id) {
  auto *port = (struct sas_port *)kzalloc(sizeof(struct sas_port), GFP_KERNEL);
  if (!port) return nullptr;
  port->dev.parent = parent;
  port->port_identifier = port_id;
  INIT_LIST_HEAD(&port->phy_list);
  return port;
}

int sas_port_add(struct sas_port *port) { return device_add(&port->dev); }
void sas_port_free(struct sas_port *port) { kfree(port); }

void sas_port_add_phy(struct sas_port *port, struct sas_phy *phy) {
  list_add_tail(&phy->port_siblings, &port->phy_list);
  port->num_phys++;
}

void sas_port_delete(struct sas_port *port) {
  if (port->rphy) {
    sas_rphy_delete(port->rphy);
    port->rphy = nullptr;
  }
  struct sas_phy *phy, *next;
  list_for_each_entry_safe(phy, next, &port->phy_list, port_siblings) list_del_init(&phy->port_siblings);
  port->num_phys = 0;
  device_del(&port->dev);
  sas_port_free(port);
}

// ---- remote phys ----
static void sas_rphy_initialize(struct sas_rphy *rphy, struct sas_port *parent) {
  rphy->dev.parent = &parent->dev;
  INIT_LIST_HEAD(&rphy->list);
  rphy->scsi_target_id = (u32)-1;
}

struct sas_rphy *sas_end_device_alloc(struct sas_port *parent) {
  auto *rdev = (struct sas_end_device *)kzalloc(sizeof(struct sas_end_device), GFP_KERNEL);
  if (!rdev) return nullptr;
  sas_rphy_initialize(&rdev->rphy, parent);
  rdev->rphy.identify.device_type = SAS_END_DEVICE;
  return &rdev->rphy;
}

struct sas_rphy *sas_expander_alloc(struct sas_port *parent, enum sas_device_type type) {
  if (type != SAS_EDGE_EXPANDER_DEVICE && type != SAS_FANOUT_EXPANDER_DEVICE) return nullptr;
  auto *rdev = (struct sas_expander_device *)kzalloc(sizeof(struct sas_expander_device), GFP_KERNEL);
  if (!rdev) return nullptr;
  struct Scsi_Host *shost = dev_to_shost(&parent->dev);
  if (shost) {
    struct sas_host_attrs *sas_host = to_sas_host_attrs(shost);
    mutex_lock(&sas_host->lock);
    rdev->level = (int)sas_host->next_expander_id++;
    mutex_unlock(&sas_host->lock);
  }
  sas_rphy_initialize(&rdev->rphy, parent);
  rdev->rphy.identify.device_type = type;
  return &rdev->rphy;
}

// Frees an rphy that was never added, or whose add failed.
void sas_rphy_free(struct sas_rphy *rphy) {
  if (rphy->identify.device_type == SAS_END_DEVICE)
    kfree(rphy_to_end_device(rphy));
  else
    kfree(rphy_to_expander_device(rphy));
}

/* zent: target ids that live rphys hold, and next_target_id taken past them */
// Whether a live rphy of the host other than rphy holds target id id.
static bool sas_target_id_held(struct sas_host_attrs *sas_host, struct sas_rphy *rphy, u32 id) {
  struct sas_rphy *other;
  list_for_each_entry(other, &sas_host->rphy_list, list) if (other != rphy && other->scsi_target_id == id) return true;
  return false;
}

// next_target_id past every id a live rphy holds; it then moves one on.
static u32 sas_take_next_target_id(struct sas_host_attrs *sas_host, struct sas_rphy *rphy) {
  while (sas_target_id_held(sas_host, rphy, sas_host->next_target_id)) sas_host->next_target_id++;
  return sas_host->next_target_id++;
}
/* zent end */

/* zent: takes the device's enclosure slot (-1: none) */
int sas_rphy_add(struct sas_rphy *rphy, int slot) {
  struct sas_port *parent = dev_to_sas_port(rphy->dev.parent);
  struct Scsi_Host *shost = dev_to_shost(parent->dev.parent);
  struct sas_host_attrs *sas_host = to_sas_host_attrs(shost);
  struct sas_identify *identify = &rphy->identify;

  if (parent->rphy) return -ENXIO;
  parent->rphy = rphy;

  int error = device_add(&rphy->dev);
  if (error) {
    /* zent: a failed add leaves the port free, as the caller frees the rphy */
    parent->rphy = nullptr;
    return error;
    /* zent end */
  }

  mutex_lock(&sas_host->lock);
  list_add_tail(&rphy->list, &sas_host->rphy_list);
  /* zent: an end device's target id is its slot unless another rphy holds that id */
  if (identify->device_type == SAS_END_DEVICE &&
      (identify->target_port_protocols & (SAS_PROTOCOL_SSP | SAS_PROTOCOL_STP | SAS_PROTOCOL_SATA))) {
    if (slot != -1 && !sas_target_id_held(sas_host, rphy, (u32)slot))
      rphy->scsi_target_id = (u32)slot;
    else
      rphy->scsi_target_id = sas_take_next_target_id(sas_host, rphy);
    printk("ZENT DEBUG - %s () sas_host->next_target_id: %d\n", __func__, (int)rphy->scsi_target_id);
  } else if (identify->device_type == SAS_END_DEVICE) {
    rphy->scsi_target_id = (u32)-1;
  }
  /* zent end */
  mutex_unlock(&sas_host->lock);

  if (identify->device_type == SAS_END_DEVICE && rphy->scsi_target_id != (u32)-1) {
    unsigned int lun = identify->target_port_protocols & SAS_PROTOCOL_SSP ? SCAN_WILD_CARD : 0;
    scsi_scan_target(&rphy->dev, 0, rphy->scsi_target_id, lun, 0);
  }
  return 0;
}

// Off the host's list; an end device's SCSI devices go first.
void sas_rphy_remove(struct sas_rphy *rphy) {
  struct sas_port *parent = dev_to_sas_port(rphy->dev.parent);
  struct Scsi_Host *shost = dev_to_shost(parent->dev.parent);
  struct sas_host_attrs *sas_host = to_sas_host_attrs(shost);
  if (rphy->identify.device_type == SAS_END_DEVICE) scsi_remove_target(&rphy->dev);
  mutex_lock(&sas_host->lock);
  list_del_init(&rphy->list);
  mutex_unlock(&sas_host->lock);
  parent->rphy = nullptr;
}

void sas_rphy_delete(struct sas_rphy *rphy) {
  sas_rphy_remove(rphy);
  device_del(&rphy->dev);
  sas_rphy_free(rphy);
}
