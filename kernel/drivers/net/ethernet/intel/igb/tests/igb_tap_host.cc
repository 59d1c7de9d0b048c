// The host kernel's side of the TAP test.
#include "igb_tap_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace igb_tap {

// Wraps host system calls for a test that exchanges UDP datagrams through a TAP. The namespace has
// to be entered before the socket is opened, because a socket belongs to the namespace it was
// created in.
int enter_own_netns() { return unshare(CLONE_NEWNET) ? -errno : 0; }

int udp_open(const char *addr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -errno;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one.
  if (inet_pton(AF_INET, addr, &a.sin_addr) != 1 || bind(s, (struct sockaddr *)&a, sizeof(a))) {
    // inet_pton does not set errno for malformed text, hence the fallback; the code is saved
    // before close can change it.
    int err = errno ? -errno : -EINVAL;
    close(s);
    return err;
  }
  return s;
}

int udp_send(int fd, const char *to, uint16_t port, const std::string &payload) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, to, &a.sin_addr) != 1) return -EINVAL;
  ssize_t n = sendto(fd, payload.data(), payload.size(), 0, (struct sockaddr *)&a, sizeof(a));
  return n == (ssize_t)payload.size() ? 0 : -errno;
}

bool udp_recv(int fd, std::string *payload, std::string *from_addr, uint16_t *from_port) {
  char buf[2048], text[INET_ADDRSTRLEN];
  struct sockaddr_in a = {};
  socklen_t alen = sizeof(a);
  ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&a, &alen);
  // An empty queue and a real error both end here; a datagram of zero bytes still counts as
  // received.
  if (n < 0) return false;
  payload->assign(buf, (size_t)n);
  *from_addr = inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text)) ? text : "";
  *from_port = ntohs(a.sin_port);
  return true;
}

void udp_close(int fd) { close(fd); }

}  // namespace igb_tap
