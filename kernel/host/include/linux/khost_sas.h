#pragma once
// What the stand-in's SAS layer offers tests and no platform kernel has: the record of
// SCSI target scans, and the scripted Fusion-MPT SAS controller that the mptsas stand-in
// reads its configuration pages from (enclosures with slots, devices on the host's phys or
// behind one level of expanders, insert and pull events).
#include <vector>
#include "linux/types.h"

struct device;

struct khost_scsi_scan {
  struct device *parent;  // the rphy's device
  unsigned int channel, id, lun;
  bool removed;  // scsi_remove_target, else scsi_scan_target
  bool operator==(const khost_scsi_scan &) const = default;
};
std::vector<khost_scsi_scan> khost_scsi_scans(bool clear = true);

// Device info of the controller's device pages: the device type in bits 0-2, then its
// protocols.
enum : u32 {
  KHOST_SAS_NO_DEVICE = 0x0,
  KHOST_SAS_END_DEVICE = 0x1,
  KHOST_SAS_EDGE_EXPANDER = 0x2,
  KHOST_SAS_FANOUT_EXPANDER = 0x3,
  KHOST_SAS_TYPE_MASK = 0x7,
  KHOST_SAS_SATA_HOST = 0x8,
  KHOST_SAS_SMP_INITIATOR = 0x10,
  KHOST_SAS_STP_INITIATOR = 0x20,
  KHOST_SAS_SSP_INITIATOR = 0x40,
  KHOST_SAS_SATA_DEVICE = 0x80,
  KHOST_SAS_SMP_TARGET = 0x100,
  KHOST_SAS_STP_TARGET = 0x200,
  KHOST_SAS_SSP_TARGET = 0x400,
};

// A device as the controller reports it (SAS device page 0).
struct khost_sas_device_page {
  u16 handle;
  u16 parent_handle;     // 0: a phy of the host
  u16 enclosure_handle;  // the enclosure it sits in
  u16 slot;              // its slot in that enclosure
  u8 phy_num;            // the parent's phy it is attached to
  u8 channel;            // firmware bus
  u8 id;                 // firmware target id
  u64 sas_address;
  u32 device_info;
  u8 num_phys;  // an expander's phys
};

struct khost_sas_event {
  bool added;  // an insert, else a pull
  u8 channel, id;
  u16 handle;
  u64 sas_address;
};

struct khost_sas_ioc;
// A controller with host_phys phys and nothing attached.
struct khost_sas_ioc *khost_sas_ioc_new(unsigned int host_phys);
void khost_sas_ioc_free(struct khost_sas_ioc *ioc);
// Attaches a device (page.parent_handle and page.phy_num say where; the controller fills
// handle) without an event, as found at start; its handle, or 0 when the place is taken,
// the parent is no expander on a host phy, or the channel and id are in use.
u16 khost_sas_place(struct khost_sas_ioc *ioc, khost_sas_device_page page);
// Hot-swap: the same with an add event, and a pull with a removal event.
u16 khost_sas_insert(struct khost_sas_ioc *ioc, khost_sas_device_page page);
void khost_sas_pull(struct khost_sas_ioc *ioc, u16 handle);

// The driver's side: phys of the host (parent 0) or of an expander, the handle attached to
// one of them (0: none), device pages by handle or by channel and id, and the event sink.
unsigned int khost_sas_num_phys(struct khost_sas_ioc *ioc, u16 parent);
u16 khost_sas_attached(struct khost_sas_ioc *ioc, u16 parent, u8 phy);
bool khost_sas_device_pg0(struct khost_sas_ioc *ioc, u16 handle, khost_sas_device_page *out);
bool khost_sas_device_pg0_by_id(struct khost_sas_ioc *ioc, u8 channel, u8 id, khost_sas_device_page *out);
void khost_sas_set_event_sink(struct khost_sas_ioc *ioc, void (*sink)(void *ctx, const khost_sas_event &ev), void *ctx);
