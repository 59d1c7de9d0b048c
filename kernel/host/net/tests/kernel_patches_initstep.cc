// The image's init step `kernel-patches`: init reads zent_version, writes 1200 to
// max_native_mss and opens a loopback TCP connection, whose SYN-ACK advertises the capped
// MSS, then issues an inline configuration ioctl from the 32-bit path, which never reaches a
// handler. Last it shows the access-list tables of init_net.
#include <string>
#include "testing/init_steps.h"
#include "testing/netfilter_abi.h"
#include "linux/fs.h"
#include "linux/if_iil2.h"
#include "linux/in.h"
#include "linux/khost_net.h"
#include "linux/net.h"
#include "linux/netfilter_ipv4/ip_tables.h"
#include "linux/socket.h"
#include "net/net_namespace.h"

namespace {
enum : unsigned { NR_socket = 41, NR_connect = 42, NR_bind = 49, NR_listen = 50, NR_getsockname = 51, NR32_ioctl = 54 };

// Reads at most 127 bytes with a single read. A file that can't be opened, a failed read and an
// empty file all give the empty string, so callers compare with the expected text.
std::string read_file(ktest::Proc &init, const char *path) {
  int fd = (int)init.open(path, O_RDONLY);
  if (fd < 0) return "";
  uint64_t buf = init.alloc(128);
  long n = init.read(fd, buf, 127);
  init.close(fd);
  // A negative result must not be turned into a size, so it becomes an empty string.
  std::string s(n > 0 ? (size_t)n : 0, '\0');
  if (n > 0) init.read_mem(buf, s.data(), (size_t)n);
  return s;
}

// The text goes out in one write, so a sysctl entry sees the whole value at once. The result is
// the number of bytes taken, or the negative error of the open or the write.
long write_file(ktest::Proc &init, const char *path, const std::string &text) {
  int fd = (int)init.open(path, O_WRONLY);
  if (fd < 0) return fd;
  long r = init.write(fd, init.alloc_str(text), text.size());
  init.close(fd);
  return r;
}

// Gives 0 for a completed connection, -1 if the listener can't be set up, and otherwise the error
// of the connect. The port is left at 0, so the kernel picks a free one when binding.
long loopback_handshake(ktest::Proc &init) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint64_t ua = init.alloc(sizeof(a)), ul = init.alloc(4);
  init.write_mem(ua, &a, sizeof(a));
  int l = (int)init.syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  if (l < 0 || init.syscall(NR_bind, l, ua, sizeof(a)) || init.syscall(NR_listen, l, 4)) return -1;
  // getsockname needs the buffer's size on entry. It then writes the bound address, with the
  // chosen port, over the one in ua, which the connect below uses as it stands.
  init.put<int>(ul, sizeof(a));
  init.syscall(NR_getsockname, l, ua, ul);
  int c = (int)init.syscall(NR_socket, AF_INET, SOCK_STREAM, 0);
  // No accept is needed: the kernel completes the handshake for a listening socket by itself.
  long r = init.syscall(NR_connect, c, ua, sizeof(a));
  init.close(c);
  init.close(l);
  return r;
}

// "iptable_acl_in: PRE_ROUTING policy ACCEPT, LOCAL_IN policy ACCEPT; 3 entries"
std::string describe_table(ktest::Proc &init, const char *name) {
  std::string text;
  // The lookup takes the table lock, which xt_table_unlock must release before the process leaves
  // the kernel. A missing table leaves text empty, and the caller reports that.
  init.run([&] {
    struct xt_table *t = xt_find_table_lock(&init_net, NFPROTO_IPV4, name);
    if (!t) return 0L;
    // The spinlock is held while the entries, hooks and underflows are all read, so the
    // description can't mix two states of the table.
    spin_lock_bh(&t->lock);
    auto entries = ktest::decode_ipt_entries(t->priv->entries, t->priv->size);
    text = ktest::describe_ipt_table(entries, t->valid_hooks, t->priv->hook_entry, t->priv->underflow);
    spin_unlock_bh(&t->lock);
    xt_table_unlock(t);
    return 0L;
  });
  return text;
}

// The registrar is a namespace-scope object, so the step is registered during static
// initialisation. The step returns the empty string for success or the text of the failure, while
// say reports progress.
ktest::InitStepRegistrar kernel_patches("kernel-patches", [](ktest::Proc &init, const auto &say) -> std::string {
  std::string version = read_file(init, "/proc/sys/kernel/zent_version");
  // Without a newline find gives npos, and substr then keeps the whole text.
  say("zent_version: " + version.substr(0, version.find('\n')));
  if (version != "6.0.0\n") return "zent_version reads '" + version + "'";
  const char *cap = "/proc/sys/tolva/tcp/max_native_mss";
  // Success is the full length of "1200", which is 4 bytes.
  if (write_file(init, cap, "1200") != 4) return "max_native_mss refused 1200";
  khost_tcp_segments(&init_net);  // only this connection's segments
  long r = loopback_handshake(init);
  // The cap goes back to 1460 before the result is examined, so a failed connection doesn't leave
  // 1200 in force.
  write_file(init, cap, "1460");
  if (r) return "loopback connect gave " + std::to_string(r);
  unsigned synack = 0;
  // Of the segments with ACK set the last one counts. Bytes 22 and 23 hold the MSS, high byte
  // first: 0x04 and 0xb0 give 4 * 256 + 176 = 1200. If no such segment was built the value stays 0
  // and the check fails.
  for (const auto &s : khost_tcp_segments(&init_net))
    if (s.ack) synack = s.bytes[22] << 8 | s.bytes[23];
  say("loopback SYN-ACK MSS with max_native_mss 1200: " + std::to_string(synack));
  if (synack != 1200) return "SYN-ACK MSS " + std::to_string(synack);
  int fd = (int)init.syscall(NR_socket, AF_INET, SOCK_DGRAM, 0);
  long ioc = init.syscall32(NR32_ioctl, fd, SIOCSIIL2CONF, init.alloc(528, true));
  init.close(fd);
  say("32-bit SIOCSIIL2CONF: " + std::to_string(ioc));
  if (ioc != -ENOTTY) return "32-bit inline ioctl gave " + std::to_string(ioc);
  for (const char *name : {"iptable_acl_in", "iptable_acl_out"}) {
    std::string table = describe_table(init, name);
    if (table.empty()) return std::string(name) + " is not in init_net";
    say(std::string(name) + ": " + table);
  }
  return "";
});
}  // namespace
