#pragma once
// Wires of the board: a link with two ends, each end held by an endpoint that receives what the
// other end sends (a NIC port, or a test queue), and taps that see every frame (the pcap
// writer, with virtual timestamps). No platform kernel has it.
#include <string>
#include <vector>
#include "linux/types.h"

struct khost_link;
struct khost_endpoint {
  void (*deliver)(struct khost_endpoint *ep, const std::vector<u8> &frame);
  void *ctx;
};
struct khost_link *khost_link_create(const char *name);
void khost_link_destroy(struct khost_link *link);
void khost_link_attach(struct khost_link *link, int side, struct khost_endpoint *ep);   // side 0 or 1
void khost_link_send(struct khost_link *link, int side, const std::vector<u8> &frame);  // from side
const char *khost_link_name(const struct khost_link *link);
std::vector<std::string> khost_links(void);  // "name: what holds side 0 <-> what holds side 1"
void khost_link_describe(struct khost_link *link, int side, const char *what);

// A test queue holding one end: frames it injects go into the link, frames that arrive wait.
struct khost_test_queue;
struct khost_test_queue *khost_test_queue_attach(struct khost_link *link, int side);
void khost_test_queue_send(struct khost_test_queue *q, const std::vector<u8> &frame);
std::vector<std::vector<u8>> khost_test_queue_take(struct khost_test_queue *q);
void khost_test_queue_free(struct khost_test_queue *q);

// A pcap file (classic format, Ethernet link type) of every frame on the link; 0 or -errno.
int khost_link_pcap(struct khost_link *link, const char *path);

// A TAP of the host kernel holding one end: frames that arrive are written to it; frames the
// host kernel sends on it are read without blocking at device points (in real time by the
// device's thread). Meant for a private network namespace: the TAP gets address/prefix and
// comes up with IPv6 off. Returns null with *err set (-errno) when the TAP cannot be made.
struct khost_tap;
struct khost_tap *khost_tap_attach(struct khost_link *link, int side, const char *ifname, const char *addr, int prefix,
                                   int *err);
void khost_tap_free(struct khost_tap *tap);
