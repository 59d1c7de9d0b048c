#pragma once
// The host kernel's side of the TAP test: its own network namespace and a UDP socket, kept
// apart from the stand-in's headers (whose socket constants are the kernel's own).
#include <cstdint>
#include <string>

namespace igb_tap {
int enter_own_netns();           // 0 or -errno
int udp_open(const char *addr);  // a bound non-blocking socket, or -errno
int udp_send(int fd, const char *to, uint16_t port, const std::string &payload);  // 0 or -errno
// One datagram if one is waiting: its payload and sender.
bool udp_recv(int fd, std::string *payload, std::string *from_addr, uint16_t *from_port);
void udp_close(int fd);
}  // namespace igb_tap
