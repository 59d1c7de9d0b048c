// The TAP endpoint: a real TAP device of the host kernel (IFF_TAP | IFF_NO_PI), addressed and
// brought up with IPv6 off (no router solicitations or MLD reports), polled at device points.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include "linux/khost_wire.h"
#include "linux/khost_dev.h"

struct khost_tap {
  struct khost_endpoint ep;
  struct khost_device dev;
  struct khost_link *link;
  int side;
  int fd;
  std::string name;
};

namespace {
void tap_deliver(struct khost_endpoint *ep, const std::vector<u8> &frame) {
  auto *t = (khost_tap *)ep->ctx;
  // The descriptor is non-blocking, so a full queue gives EAGAIN and the frame is dropped
  // silently, as on a real wire. Other errors are printed and the frame is lost as well.
  if (write(t->fd, frame.data(), frame.size()) < 0 && errno != EAGAIN) perror("khost tap write");
}

// One frame from the host kernel, if there is one.
bool tap_step(struct khost_device *d) {
  auto *t = (khost_tap *)d->ctx;
  u8 buf[65536];
  ssize_t n = read(t->fd, buf, sizeof(buf));
  // With nothing queued the non-blocking read fails with EAGAIN, which ends the step as "no work
  // done", just as a real error does.
  if (n <= 0) return false;
  khost_link_send(t->link, t->side, std::vector<u8>(buf, buf + n));
  return true;
}

int configure(const char *ifname, const char *addr, int prefix) {
  char path[128];
  // Written before IFF_UP is set below, since the kernel starts its IPv6 traffic once the
  // interface is up. A file that cannot be opened is passed over.
  snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", ifname);
  if (FILE *f = fopen(path, "w")) {
    fputs("1", f);
    fclose(f);
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -errno;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
  auto *sin = (struct sockaddr_in *)&ifr.ifr_addr;
  sin->sin_family = AF_INET;
  int err = 0;
  if (inet_pton(AF_INET, addr, &sin->sin_addr) != 1) err = -EINVAL;
  if (!err && ioctl(s, SIOCSIFADDR, &ifr) < 0) err = -errno;
  // A prefix of 24 gives ~0u << 8 = 0xffffff00, that is 255.255.255.0. Zero has its own case
  // because a shift by 32 is undefined; the prefix must lie in 0 to 32.
  sin->sin_addr.s_addr = htonl(prefix ? ~0u << (32 - prefix) : 0);
  if (!err && ioctl(s, SIOCSIFNETMASK, &ifr) < 0) err = -errno;
  // The flags share a union with the address that sin points into, so this comes after both
  // address calls. Reading them first lets IFF_UP be added without clearing the others.
  if (!err && ioctl(s, SIOCGIFFLAGS, &ifr) < 0) err = -errno;
  ifr.ifr_flags |= IFF_UP;
  if (!err && ioctl(s, SIOCSIFFLAGS, &ifr) < 0) err = -errno;
  close(s);
  return err;
}
}  // namespace

struct khost_tap *khost_tap_attach(struct khost_link *link, int side, const char *ifname, const char *addr, int prefix,
                                   int *err) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = -errno;
    return nullptr;
  }
  struct ifreq ifr = {};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *err = -errno;
    close(fd);
    return nullptr;
  }
  // TUNSETIFF writes the name it really gave back into ifr, so a pattern such as "tap%d" is
  // resolved from here on.
  if ((*err = configure(ifr.ifr_name, addr, prefix))) {
    close(fd);
    return nullptr;
  }
  auto *t = new khost_tap;
  t->ep = {tap_deliver, t};
  t->dev = {"tap", tap_step, nullptr, t, 0};
  t->link = link;
  t->side = side;
  t->fd = fd;
  t->name = ifr.ifr_name;
  khost_link_attach(link, side, &t->ep);
  khost_link_describe(link, side, ("TAP " + t->name).c_str());
  khost_device_add(&t->dev);
  return t;
}

void khost_tap_free(struct khost_tap *t) {
  // Polling stops and the link lets go of the endpoint before the descriptor is closed and the
  // memory freed.
  khost_device_remove(&t->dev);
  khost_link_attach(t->link, t->side, nullptr);
  khost_link_describe(t->link, t->side, "nothing");
  close(t->fd);
  delete t;
}
