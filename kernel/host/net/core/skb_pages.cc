// Page references of skb fragments, and sending pages: by reference into fragments for
// UNIX streams and TCP, by copy through kernel_sendmsg elsewhere.
#include "net/skb_pages.h"
#include "linux/mm.h"
#include "linux/net.h"

void skb_page_get(struct page *page) { get_page(page); }
void skb_page_put(struct page *page) { put_page(page); }
void *skb_page_address(struct page *page) { return page_address(page); }

ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags) {
  struct msghdr msg = {};
  msg.msg_flags = flags;
  if (flags & MSG_SENDPAGE_NOTLAST) msg.msg_flags |= MSG_MORE;
  char *kaddr = (char *)kmap(page);
  struct kvec iov = {kaddr + offset, size};
  int res = kernel_sendmsg(sock, &msg, &iov, 1, size);
  kunmap(page);
  return res;
}
