// Page references of skb fragments. This build has no page allocator yet, so no fragment
// can hold a page; the operations are never reached.
#include "net/skb_pages.h"
#include "linux/bug.h"

void skb_page_get(struct page *) { BUG(); }
void skb_page_put(struct page *) { BUG(); }
void *skb_page_address(struct page *) {
  BUG();
  return nullptr;
}

#include "linux/net.h"
#include "linux/errno.h"
// Without pages there is nothing to send by page.
ssize_t sock_no_sendpage(struct socket *, struct page *, int, size_t, int) { return -EOPNOTSUPP; }
ssize_t unix_stream_sendpage(struct socket *, struct page *, int, size_t, int) { return -EOPNOTSUPP; }
