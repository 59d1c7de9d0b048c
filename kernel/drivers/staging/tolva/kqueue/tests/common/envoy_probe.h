#pragma once
// Kernel-side helpers of the envoy and punt tests: test protocols on the protocol switch,
// called from Proc::run in a task's context.
#include <cstddef>
#include <cstdint>

// Protocol switch, on private test records numbered 100 + slot.
constexpr int ENVT_NPROTO = 4;
long envt_proto_register(int slot, int number);  // the register call's result
void envt_proto_unregister(int slot);
bool envt_proto_find(int number);  // looked up and the owner reference given back
long envt_proto_owner_refs(int slot);
bool envt_punt_registered();  // protocol 8 is the punt handler's
uint32_t envt_msgid();
// Looks up cmd in a fixed table {1, 2, 7}: the entry's number or 0.
int envt_cmd_lookup(int cmd);

// Punt handler.
long envt_punt_ioctl(unsigned cmd, uint64_t arg);
long envt_punt_create(uintptr_t sk);
void envt_punt_destroy(uintptr_t sk);
long envt_punt_setsockopt(uintptr_t sk, int optname, uint64_t optval, unsigned optlen);
uint32_t envt_punt_counter(int idx);
uint32_t envt_punt_clients(int reason);
// 0 when deliverable (reason and payload out), else the drop counter's index.
int envt_punt_check(uint16_t ethertype, int ifindex, const uint8_t *nh, uint32_t len, uint16_t *reason,
                    uint32_t *payload);
void envt_punt_count(int idx, int delta);
