#pragma once
// Kernel-side helpers of the envoy family tests on the socket layer: test protocols, test
// devices and punt frames, called from Proc::run in a task's context.
#include <cstddef>
#include <cstdint>

constexpr int ENVAF_MSGPROTO = 0;    // test protocol 0: plain messages, no enqueue
constexpr int ENVAF_CMDPROTO = 107;  // test command protocol, limit 4008; command 1 replies
void envaf_register_protocols();
void envaf_unregister_protocols();

// Two test Ethernet devices eth0 (ifindex 2) and eth1 (3), up, capturing what they send.
void envaf_netdevs_up();
void envaf_netdevs_down();
// A frame received on ifindex, in NET_RX softirq: Ethernet header (to and from the
// device's address, type), then body.
long envaf_inject(int ifindex, uint16_t type, const uint8_t *body, size_t len);
// Frames sent on device d (0 eth0, 1 eth1): their count; frame i's bytes (Ethernet header
// included) and priority.
int envaf_sent(int d);
long envaf_sent_frame(int d, int i, uint8_t *out, size_t n, uint32_t *priority);
void envaf_dev_addr(int d, uint8_t out[6]);

// Per descriptor of the current process.
long envaf_queue_msgs(int fd, int n, uint32_t bytes);  // test messages committed at the socket
long envaf_shutdown_bits(int fd);
long envaf_read_filter(int fd, uint32_t sfflags, int64_t out[3]);  // active; data, flags, fflags
long envaf_charged(int fd);
// sendsocket: a recording hook table; marks on the socket at fd.
void envaf_hook_install();
void envaf_hook_remove();
void envaf_set_sockpipe(int fd);
// Calls of the hook's close so far, whether the sock was locked and how many messages it
// still had queued at the time.
long envaf_hook_closes();
long envaf_hook_locked();
long envaf_hook_queued();
// A kernel pair; the second released normally, the first dropped without release: the
// destructor's line; the leftovers are freed by the helper. 0 on success.
long envaf_alive_destruct();
// Start-up: both kqfilter entries are registered under the two operation tables.
bool envaf_kqfilters_registered();
