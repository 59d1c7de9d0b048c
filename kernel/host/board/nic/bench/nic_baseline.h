#pragma once
// The NIC engine alone, as a benchmark drives it: a port of one family with its rings and
// buffers in coherent memory, programmed by register writes (no driver, interrupts masked),
// and one batch of transmit or receive work. The baseline that the driver benchmarks take
// away from their figures.
#include "linux/khost_nic.h"
#include "linux/types.h"

namespace nicb {
struct Port;
// A port at devfn with ids no driver claims; access_ns is the device time per register access.
Port *port_create(khost_nic_family family, unsigned int devfn, u64 access_ns);
void port_destroy(Port *p);  // the memory freed, the port removed
struct khost_nic *port_nic(Port *p);
// Writes batch transmit descriptors of size bytes, rings the doorbell and runs the devices.
void transmit(Port *p, u32 size, u32 batch);
// Posts batch receive buffers and runs the devices: the frames injected before are received.
void receive(Port *p, u32 batch);
}  // namespace nicb
