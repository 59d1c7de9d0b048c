// The Fusion-MPT SAS driver: discovery of the host's phys and one level of expanders, end
// devices and expanders added to the SAS transport, and hot-plug add and delete events.
#include "drivers/message/fusion/mptsas.h"
#include "linux/kernel.h"
#include "linux/khost_sas.h"
#include "linux/slab.h"
#include "scsi/scsi_host.h"
#include "scsi/scsi_transport_sas.h"

// Mirrors a SAS controller's topology in port and phy records and registers what it finds with the
// SAS transport. mptsas_probe sets up the SCSI host, then the scan reads device pages into records
// and turns each phy into transport objects. Later events are queued as work, and
// mptsas_hotplug_work looks up the phy record and adds or removes its device. The records hang on
// ioc->sas_topology, where insertions and lookups take sas_topology_mutex. mptsas_remove stops
// events and drains the queue before it frees anything.
static struct scsi_host_template mptsas_driver_template = {"Fusion MPT SAS Host", "mptsas"};
static struct sas_function_template mptsas_transport_functions = {nullptr};

// ---- configuration pages ----
static void mptsas_devinfo_from(struct mptsas_devinfo *info, const khost_sas_device_page &p) {
  info->handle = p.handle;
  info->handle_parent = p.parent_handle;
  info->handle_enclosure = p.enclosure_handle;
  info->slot = p.slot;
  info->phy_id = p.phy_num;
  // The port id is the phy number too, so a device on phy 3 gets port id 3.
  info->port_id = p.phy_num;
  info->id = p.id;
  info->channel = p.channel;
  info->sas_address = p.sas_address;
  info->device_info = p.device_info;
}

// Without a page for the handle, info is left untouched. mptsas_portinfo_new relies on this: its
// zeroed record then keeps handle 0, which means nothing is attached.
static int mptsas_sas_device_pg0(MPT_ADAPTER *ioc, struct mptsas_devinfo *info, u16 handle) {
  khost_sas_device_page p;
  if (!khost_sas_device_pg0(ioc->model, handle, &p)) return -ENXIO;
  mptsas_devinfo_from(info, p);
  return 0;
}

static int mptsas_sas_device_pg0_by_id(MPT_ADAPTER *ioc, struct mptsas_devinfo *info, u8 channel, u8 id) {
  khost_sas_device_page p;
  if (!khost_sas_device_pg0_by_id(ioc->model, channel, id, &p)) return -ENXIO;
  mptsas_devinfo_from(info, p);
  return 0;
}

// Splits the device_info bits into target and initiator protocol masks. A disk with only the SSP
// target and end device values set gets SAS_PROTOCOL_SSP as target, 0 as initiator and
// SAS_END_DEVICE as type.
static void mptsas_parse_device_info(struct sas_identify *identify, const struct mptsas_devinfo *info) {
  memset(identify, 0, sizeof(*identify));
  identify->sas_address = info->sas_address;
  identify->phy_identifier = info->phy_id;
  unsigned int protocols = 0, initiator = 0;
  if (info->device_info & KHOST_SAS_SSP_TARGET) protocols |= SAS_PROTOCOL_SSP;
  if (info->device_info & KHOST_SAS_STP_TARGET) protocols |= SAS_PROTOCOL_STP;
  if (info->device_info & KHOST_SAS_SMP_TARGET) protocols |= SAS_PROTOCOL_SMP;
  if (info->device_info & KHOST_SAS_SATA_DEVICE) protocols |= SAS_PROTOCOL_SATA;
  if (info->device_info & KHOST_SAS_SSP_INITIATOR) initiator |= SAS_PROTOCOL_SSP;
  if (info->device_info & KHOST_SAS_STP_INITIATOR) initiator |= SAS_PROTOCOL_STP;
  if (info->device_info & KHOST_SAS_SMP_INITIATOR) initiator |= SAS_PROTOCOL_SMP;
  if (info->device_info & KHOST_SAS_SATA_HOST) initiator |= SAS_PROTOCOL_SATA;
  identify->target_port_protocols = (enum sas_protocol)protocols;
  identify->initiator_port_protocols = (enum sas_protocol)initiator;
  // The type is a field of several bits, so it is masked and compared whole, unlike the single
  // protocol flags above.
  switch (info->device_info & KHOST_SAS_TYPE_MASK) {
    case KHOST_SAS_END_DEVICE:
      identify->device_type = SAS_END_DEVICE;
      break;
    case KHOST_SAS_EDGE_EXPANDER:
      identify->device_type = SAS_EDGE_EXPANDER_DEVICE;
      break;
    case KHOST_SAS_FANOUT_EXPANDER:
      identify->device_type = SAS_FANOUT_EXPANDER_DEVICE;
      break;
    default:
      identify->device_type = SAS_PHY_UNUSED;
  }
}

static bool mptsas_is_expander(const struct mptsas_devinfo *info) {
  u32 type = info->device_info & KHOST_SAS_TYPE_MASK;
  return type == KHOST_SAS_EDGE_EXPANDER || type == KHOST_SAS_FANOUT_EXPANDER;
}

// ---- topology ----
static struct mptsas_portinfo *mptsas_portinfo_new(MPT_ADAPTER *ioc, u16 handle) {
  unsigned int n = khost_sas_num_phys(ioc->model, handle);
  auto *port_info = (struct mptsas_portinfo *)kzalloc(sizeof(struct mptsas_portinfo), GFP_KERNEL);
  if (!port_info) return nullptr;
  // With no phys one entry is still allocated, but num_phys stays 0, so the loops never visit it.
  port_info->phy_info = (struct mptsas_phyinfo *)kcalloc(n ? n : 1, sizeof(struct mptsas_phyinfo), GFP_KERNEL);
  if (!port_info->phy_info) {
    kfree(port_info);
    return nullptr;
  }
  port_info->num_phys = (u16)n;
  port_info->handle = handle;
  for (unsigned int i = 0; i < n; i++) {
    struct mptsas_phyinfo *phy_info = &port_info->phy_info[i];
    phy_info->phy_id = (u8)i;
    phy_info->port_id = (u8)i;
    phy_info->portinfo = port_info;
    // Handle 0 means an empty phy; its attached record stays zeroed.
    u16 attached = khost_sas_attached(ioc->model, handle, (u8)i);
    if (attached) mptsas_sas_device_pg0(ioc, &phy_info->attached, attached);
  }
  mutex_lock(&ioc->sas_topology_mutex);
  list_add_tail(&port_info->list, &ioc->sas_topology);
  mutex_unlock(&ioc->sas_topology_mutex);
  return port_info;
}

// Returns the first phy that match accepts, in list order, or null. The pointer is used after the
// mutex is dropped, which works because linked records are freed only in mptsas_remove, after
// pending work has been flushed.
static struct mptsas_phyinfo *mptsas_find_phyinfo(MPT_ADAPTER *ioc,
                                                  bool (*match)(const struct mptsas_phyinfo *, const void *),
                                                  const void *key) {
  struct mptsas_phyinfo *found = nullptr;
  struct mptsas_portinfo *port_info;
  mutex_lock(&ioc->sas_topology_mutex);
  list_for_each_entry(port_info, &ioc->sas_topology, list) {
    for (unsigned int i = 0; i < port_info->num_phys && !found; i++)
      if (match(&port_info->phy_info[i], key)) found = &port_info->phy_info[i];
  }
  mutex_unlock(&ioc->sas_topology_mutex);
  return found;
}

static bool match_sas_address(const struct mptsas_phyinfo *phy_info, const void *key) {
  // The handle test keeps empty phys out, as their zeroed address would otherwise match a key of
  // 0.
  return phy_info->attached.handle && phy_info->attached.sas_address == *(const u64 *)key;
}

// The phy a device page names: its parent's phy.
static bool match_place(const struct mptsas_phyinfo *phy_info, const void *key) {
  auto *dev = (const struct mptsas_devinfo *)key;
  return phy_info->portinfo->handle == dev->handle_parent && phy_info->phy_id == dev->phy_id;
}

// The phy holding a device of this SAS address, its handles refreshed from the page.
static struct mptsas_phyinfo *mptsas_refreshing_device_handles(MPT_ADAPTER *ioc, struct mptsas_devinfo *sas_device) {
  struct mptsas_phyinfo *phy_info = mptsas_find_phyinfo(ioc, match_sas_address, &sas_device->sas_address);
  if (!phy_info) return nullptr;
  mutex_lock(&ioc->sas_topology_mutex);
  phy_info->attached.channel = sas_device->channel;
  phy_info->attached.id = sas_device->id;
  phy_info->attached.handle = sas_device->handle;
  phy_info->attached.handle_parent = sas_device->handle_parent;
  phy_info->attached.handle_enclosure = sas_device->handle_enclosure;
  mutex_unlock(&ioc->sas_topology_mutex);
  return phy_info;
}

// The phy's port, made when the phy has none.
static struct sas_port *mptsas_get_port(struct device *dev, struct mptsas_phyinfo *phy_info) {
  if (phy_info->port) return phy_info->port;
  struct sas_port *port = sas_port_alloc(dev, phy_info->port_id);
  if (!port) return nullptr;
  // A port that could not be added is freed here and not stored, so a later call starts afresh.
  if (sas_port_add(port)) {
    sas_port_free(port);
    return nullptr;
  }
  sas_port_add_phy(port, phy_info->phy);
  phy_info->port = port;
  return port;
}

// Finds the device under which the phy's port must hang. Host phys hang below the SCSI host. For
// an expander with handle 9, the search finds the phy whose attached handle is 9 and returns that
// phy's rphy device, or null if the expander has no rphy.
static struct device *mptsas_phy_parent(MPT_ADAPTER *ioc, struct mptsas_phyinfo *phy_info) {
  // Handle 0 must be settled here, because the search below would match any empty phy.
  if (!phy_info->portinfo->handle) return &ioc->sh->shost_gendev;
  u16 handle = phy_info->portinfo->handle;
  struct mptsas_phyinfo *exp = mptsas_find_phyinfo(
      ioc, [](const struct mptsas_phyinfo *p, const void *k) { return p->attached.handle == *(const u16 *)k; },
      &handle);
  return exp && exp->rphy ? &exp->rphy->dev : nullptr;
}

// Registers the phy, then its port, then the attached device, skipping each part that phy_info
// already holds. An empty phy succeeds with only the sas_phy made. On an error the parts already
// stored in phy_info stay, and mptsas_remove deletes them.
int mptsas_probe_one_phy(struct device *dev, struct mptsas_phyinfo *phy_info, int index, int local) {
  if (!phy_info->phy) {
    struct sas_phy *phy = sas_phy_alloc(dev, index);
    if (!phy) return -ENOMEM;
    mptsas_parse_device_info(&phy->identify, &phy_info->identify);
    if (int error = sas_phy_add(phy)) {
      sas_phy_free(phy);
      return error;
    }
    phy_info->phy = phy;
  }
  (void)local;
  if (!phy_info->attached.handle) return 0;
  struct sas_port *port = mptsas_get_port(dev, phy_info);
  if (!port) return -ENOMEM;
  if (phy_info->rphy) return 0;
  struct sas_identify identify;
  mptsas_parse_device_info(&identify, &phy_info->attached);
  struct sas_rphy *rphy;
  // A device that is neither an end device nor an expander keeps its port but gets no rphy, and
  // this counts as success.
  if (identify.device_type == SAS_END_DEVICE)
    rphy = sas_end_device_alloc(port);
  else if (identify.device_type == SAS_EDGE_EXPANDER_DEVICE || identify.device_type == SAS_FANOUT_EXPANDER_DEVICE)
    rphy = sas_expander_alloc(port, identify.device_type);
  else
    return 0;
  if (!rphy) return -ENOMEM;
  rphy->identify = identify;
  /* zent: the slot of the attached device becomes its target id */
  printk("ZENT hot-swap - %s() slot : %d\n", __func__, phy_info->attached.slot);
  int error = sas_rphy_add(rphy, phy_info->attached.slot);
  /* zent end */
  if (error) {
    sas_rphy_free(rphy);
    return error;
  }
  // Stored only after a successful add: a non-null rphy marks the device as registered, and the
  // hot-plug code tests for it.
  phy_info->rphy = rphy;
  return 0;
}

// The hot-plug counterpart of mptsas_probe_one_phy, for a phy that is already registered. It does
// not check for an existing rphy, so the caller must. A missing parent and a failure to make the
// port both give -ENODEV.
int mptsas_add_end_device(MPT_ADAPTER *ioc, struct mptsas_phyinfo *phy_info) {
  struct device *parent = mptsas_phy_parent(ioc, phy_info);
  struct sas_port *port = parent ? mptsas_get_port(parent, phy_info) : nullptr;
  if (!port) return -ENODEV;
  struct sas_rphy *rphy = sas_end_device_alloc(port);
  if (!rphy) return -ENOMEM;
  mptsas_parse_device_info(&rphy->identify, &phy_info->attached);
  /* zent: the hot-plugged device's slot becomes its target id */
  int error = sas_rphy_add(rphy, phy_info->attached.slot);
  if (error) {
    sas_rphy_free(rphy);
    return error;
  }
  phy_info->rphy = rphy;
  return 0;
}

static void mptsas_del_end_device(MPT_ADAPTER *, struct mptsas_phyinfo *phy_info) {
  // Deleting the port also removes the rphy below it, so both pointers are cleared. The sas_phy
  // stays for the next device.
  sas_port_delete(phy_info->port);
  phy_info->port = nullptr;
  phy_info->rphy = nullptr;
  // Zeroing the handle marks the bay empty, which lets a later add event claim it through
  // match_place.
  memset(&phy_info->attached, 0, sizeof(phy_info->attached));
}

// Handles one event and frees fw_event at the end. The cases leave with break, not return, so that
// the free is reached. hot_plug_info lies inside fw_event when called from the work function, so
// it must not be used afterwards.
void mptsas_hotplug_work(MPT_ADAPTER *ioc, struct fw_event_work *fw_event, struct mptsas_hotplug_event *hot_plug_info) {
  struct mptsas_devinfo sas_device;
  struct mptsas_phyinfo *phy_info;
  switch (hot_plug_info->event_type) {
    case MPTSAS_ADD_DEVICE:
      memset(&sas_device, 0, sizeof(sas_device));
      // An add event is looked up by channel and id, and the page supplies everything else; the
      // handle and address in the event are not used here.
      if (mptsas_sas_device_pg0_by_id(ioc, &sas_device, hot_plug_info->channel, hot_plug_info->id) ||
          !sas_device.handle)
        break;
      phy_info = mptsas_refreshing_device_handles(ioc, &sas_device);
      if (!phy_info) {
        // A device in an empty bay: the phy its page names takes it.
        phy_info = mptsas_find_phyinfo(ioc, match_place, &sas_device);
        // A phy that still holds another device is not overwritten, and the event is dropped.
        if (!phy_info || phy_info->attached.handle) break;
        phy_info->attached = sas_device;
      }
      // Devices without SSP, STP or SATA target ability, such as an expander offering only SMP,
      // stop here; their attached record has been updated all the same.
      if (!(sas_device.device_info & (KHOST_SAS_SSP_TARGET | KHOST_SAS_STP_TARGET | KHOST_SAS_SATA_DEVICE))) break;
      // A repeated add event for a registered device ends here, so no second rphy is made.
      if (phy_info->rphy) break;
      /* zent: the known and the reported slot of the device being added */
      printk("ZENT hotplug - %s(): id :%d, channel:%d, slot :%d\n", __func__, phy_info->attached.id,
             phy_info->attached.channel, phy_info->attached.slot);
      printk("ZENT hotplug - %s(): sas_device.slot :%d\n", __func__, sas_device.slot);
      /* zent end */
      mptsas_add_end_device(ioc, phy_info);
      break;
    case MPTSAS_DEL_DEVICE:
      // Removal goes by the SAS address carried in the event and reads no page.
      phy_info = mptsas_find_phyinfo(ioc, match_sas_address, &hot_plug_info->sas_address);
      // An expander's rphy is left in place, since the ports of its own phys hang below it.
      if (phy_info && phy_info->rphy && phy_info->rphy->identify.device_type == SAS_END_DEVICE)
        mptsas_del_end_device(ioc, phy_info);
      break;
  }
  kfree(fw_event);
}

static void mptsas_firmware_event_work(struct work_struct *work) {
  struct fw_event_work *fw_event = container_of(work, struct fw_event_work, work);
  mptsas_hotplug_work(fw_event->ioc, fw_event, &fw_event->hot_plug_info);
}

// From the controller's event: hot-plug work on the system queue.
static void mptsas_event_process(void *ctx, const khost_sas_event &ev) {
  auto *ioc = (MPT_ADAPTER *)ctx;
  // GFP_ATOMIC keeps the allocation from sleeping in the event callback. If it fails, the event is
  // lost. The lookups that take a mutex are left to the work function.
  auto *fw_event = (struct fw_event_work *)kzalloc(sizeof(struct fw_event_work), GFP_ATOMIC);
  if (!fw_event) return;
  fw_event->ioc = ioc;
  fw_event->hot_plug_info = {ev.added ? MPTSAS_ADD_DEVICE : MPTSAS_DEL_DEVICE, ev.channel, ev.id, ev.handle,
                             ev.sas_address};
  INIT_WORK(&fw_event->work, mptsas_firmware_event_work);
  // The work may run at once, so every field must be filled before this call. From here
  // mptsas_hotplug_work owns fw_event.
  schedule_work(&fw_event->work);
}

// The host's phys, then the phys of each expander found on them.
static int mptsas_scan_sas_topology(MPT_ADAPTER *ioc) {
  // The host record goes in first, which gives the list the order that mptsas_remove depends on.
  struct mptsas_portinfo *host = mptsas_portinfo_new(ioc, 0);
  if (!host) return -ENOMEM;
  for (unsigned int i = 0; i < host->num_phys; i++)
    if (int err = mptsas_probe_one_phy(&ioc->sh->shost_gendev, &host->phy_info[i], (int)i, 1)) return err;
  for (unsigned int i = 0; i < host->num_phys; i++) {
    struct mptsas_phyinfo *hp = &host->phy_info[i];
    // The expander's rphy device is the parent of its phys, so an expander without one is skipped.
    // Only host phys are examined, so an expander behind another gets no record of its own.
    if (!hp->rphy || !mptsas_is_expander(&hp->attached)) continue;
    struct mptsas_portinfo *exp = mptsas_portinfo_new(ioc, hp->attached.handle);
    if (!exp) return -ENOMEM;
    for (unsigned int j = 0; j < exp->num_phys; j++)
      if (int err = mptsas_probe_one_phy(&hp->rphy->dev, &exp->phy_info[j], (int)j, 0)) return err;
  }
  return 0;
}

int mptsas_probe(struct khost_sas_ioc *model, MPT_ADAPTER **out) {
  auto *ioc = (MPT_ADAPTER *)kzalloc(sizeof(MPT_ADAPTER), GFP_KERNEL);
  if (!ioc) return -ENOMEM;
  snprintf(ioc->name, sizeof(ioc->name), "ioc0");
  ioc->model = model;
  INIT_LIST_HEAD(&ioc->sas_topology);
  mutex_init(&ioc->sas_topology_mutex);
  ioc->transport = sas_attach_transport(&mptsas_transport_functions);
  // A missing transport leaves sh null too, so one branch handles both failures.
  ioc->sh = ioc->transport ? scsi_host_alloc(&mptsas_driver_template, sizeof(void *)) : nullptr;
  if (!ioc->sh) {
    sas_release_transport(ioc->transport);
    kfree(ioc);
    return -ENOMEM;
  }
  // The transport template must be in place before scsi_add_host registers the host.
  ioc->sh->transportt = ioc->transport;
  int err = scsi_add_host(ioc->sh, nullptr);
  if (err) {
    scsi_host_put(ioc->sh);
    sas_release_transport(ioc->transport);
    kfree(ioc);
    return err;
  }
  err = mptsas_scan_sas_topology(ioc);
  if (err) {
    // Once the host is added, a partly built topology can be undone by the normal removal path;
    // the earlier failures unwind by hand.
    mptsas_remove(ioc);
    return err;
  }
  // Events are connected only after discovery, so no hot-plug work touches the records while the
  // scan builds them. *out is written only on success.
  khost_sas_set_event_sink(model, mptsas_event_process, ioc);
  *out = ioc;
  return 0;
}

// Expanders' records first (their ports hang below the expanders' rphys), then the host's.
void mptsas_remove(MPT_ADAPTER *ioc) {
  khost_sas_set_event_sink(ioc->model, nullptr, nullptr);
  // The sink is cleared first so that nothing new is queued; queued work still uses ioc and its
  // records, so it must finish before they are freed.
  flush_scheduled_work();
  while (!list_empty(&ioc->sas_topology)) {
    // Taking the tail reverses the order of creation: host, expander A, expander B is torn down as
    // B, A, host.
    struct mptsas_portinfo *port_info = list_entry(ioc->sas_topology.prev, struct mptsas_portinfo, list);
    for (unsigned int i = 0; i < port_info->num_phys; i++) {
      struct mptsas_phyinfo *phy_info = &port_info->phy_info[i];
      // The port goes before the phy that belongs to it.
      if (phy_info->port) sas_port_delete(phy_info->port);
      if (phy_info->phy) sas_phy_delete(phy_info->phy);
    }
    list_del(&port_info->list);
    kfree(port_info->phy_info);
    kfree(port_info);
  }
  scsi_remove_host(ioc->sh);
  // Drops the reference from scsi_host_alloc, once the host has been removed.
  scsi_host_put(ioc->sh);
  sas_release_transport(ioc->transport);
  kfree(ioc);
}
