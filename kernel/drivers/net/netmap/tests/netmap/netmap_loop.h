#pragma once
// The loopback test adapter: a netmap adapter on a test NIC with no driver behind it. Its
// register operation is a down/up cycle, its transmit sync moves the slots from nr_hwcur to cur
// into a capture and reclaims them, its receive sync fills slots from an injection queue at the
// NIC position. Called from Proc::run in kernel context.
#include <cstdint>
#include <vector>

struct net_device;

// Attaches the adapter to dev (rings in each direction, slots per ring); 0 or -errno.
int nm_loop_attach(struct net_device *dev, uint32_t rings, uint32_t slots, uint32_t tx_rings = 0);
void nm_loop_detach(struct net_device *dev);

// A frame that the receive sync of ring `ring` delivers next; `interrupt` then hands the
// NIC's interrupt to netmap as a driver would.
void nm_loop_inject(struct net_device *dev, uint32_t ring, const std::vector<uint8_t> &frame);
int nm_loop_interrupt(struct net_device *dev, uint32_t ring);
// Frames the transmit syncs sent, in order.
std::vector<std::vector<uint8_t>> nm_loop_capture(struct net_device *dev, bool clear = true);

// Counting mode (no capture and no injection queue, nothing allocated): the transmit sync only
// counts, the receive sync reports every free slot as a frame of `rx_len` bytes.
void nm_loop_counting(struct net_device *dev, bool on, uint16_t rx_len = 64);
uint64_t nm_loop_sent(struct net_device *dev);

// A latch: while held, a sync that enters the adapter waits there (before any ring lock).
void nm_loop_hold(struct net_device *dev, bool hold);
bool nm_loop_inside(struct net_device *dev);  // a sync waits at the latch

// Register operation: calls so far, and a failure for the next calls.
int nm_loop_reg_calls(struct net_device *dev);
void nm_loop_reg_fail(struct net_device *dev, bool fail);
// Transmit and receive syncs that reached the NIC part (after the ring checks).
int nm_loop_syncs(struct net_device *dev);
