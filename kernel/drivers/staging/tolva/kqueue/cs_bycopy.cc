// cs_send and cs_recv: the socket lookup and the choice of path, and the by-copy paths that
// serve every socket but an envoy socket of protocol 0.
#include "datamover_internal.h"

#include "envoy_sock.h"
#include "linux/bug.h"
#include "linux/compat.h"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mm_types.h"
#include "linux/net.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/socket.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"
#include "net/sock.h"

#define CS_RECV_MAX 4096  // bytes a by-copy receive reads per call

static bool cs_is_container_sock(struct socket *sock) {
  struct sock *sk = sock->sk;
  return sk && sk->sk_family == AF_ENVOY && envoy_cb(sk)->en_proto->ep_protocol == ENVOY_PROTO_CONTAINER;
}

int cs_put_counts(void __user *udesc, const struct cs_copyops *ops, u32 size, u32 length) {
  // The fields of the caller's layout, and nothing else of the array.
  bool compat = ops == &cs_compat_copyops;
  char __user *d = (char __user *)udesc;
  if (put_user(size, (u32 __user *)(d + (compat ? 8 : offsetof(struct cs_region, size))))) return -EFAULT;
  if (put_user(length, (u32 __user *)(d + (compat ? 16 : offsetof(struct cs_region, length))))) return -EFAULT;
  return 0;
}

/* ---- by-copy send ---- */

// The page mapped at a user address of the area, with a reference for the caller.
struct page *cs_area_page(struct mm_struct *mm, unsigned long addr) {
  spinlock_t *ptl;
  down_read(&mm->mmap_sem);
  pte_t *pte = get_locked_pte(mm, addr, &ptl);
  struct page *page = nullptr;
  if (pte) {
    if (pte_present(*pte)) {
      page = pfn_to_page(pte_pfn(*pte));
      get_page(page);
    }
    pte_unmap_unlock(pte, ptl);
  }
  up_read(&mm->mmap_sem);
  return page;
}

// One sendmsg of n bytes at a user address.
static int cs_send_user(struct socket *sock, unsigned long uaddr, size_t n, int flags) {
  struct kvec iov = {(void *)uaddr, n};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_flags = (unsigned)flags;
  return sock_sendmsg(sock, &msg, n);
}

// One piece's result: 0 when it went out whole, -EAGAIN when only in part, else its error;
// the bytes sent are added to *total.
static int cs_piece(int r, size_t want, long *total) {
  if (r < 0) return r;
  *total += r;
  return (size_t)r < want ? -EAGAIN : 0;
}

// Sends the maps of one region that hold data, in order: pages through sendpage (the page
// held for the call), chunks with one sendmsg each. Stops at the first piece that does not
// go out whole.
static int cs_send_region_maps(struct mm_struct *mm, struct socket *sock, struct container_map *first, bool last_entry,
                               long *total) {
  for (struct container_map *cm = first;; cm = cm_next_in_list(cm)) {
    bool last = cm->cm_flags & CMF_LAST;
    if (cm->cm_length > 0) {
      int flags = MSG_DONTWAIT | (last && last_entry ? 0 : MSG_MORE);
      int r;
      if (cm->cm_flags & CMF_MAPPED) {
        struct page *page = cs_area_page(mm, cm->cm_addr);
        if (!page) return -EFAULT;
        r = kernel_sendpage(sock, page, cm->cm_offset, (size_t)cm->cm_length, flags);
        put_page(page);
      } else {
        r = cs_send_user(sock, cm_uaddr(cm) + (unsigned long)cm->cm_offset, (size_t)cm->cm_length, flags);
      }
      int err = cs_piece(r, (size_t)cm->cm_length, total);
      if (err) return err;
    }
    if (last) return 0;
  }
}

// Whether offset and length lie within a capacity, summed without wrapping.
bool cs_range_fits(u32 offset, u32 length, int capacity) {
  u64 cap = capacity > 0 ? (u64)capacity : 0;
  return (u64)offset <= cap && (u64)length <= cap - offset;
}

long cs_send_bycopy(struct socket *sock, void __user *udesc, int count, const struct cs_copyops *ops) {
  struct mm_struct *mm = current->mm;
  struct container_area *ca = mm->cs_area;
  if (!ca) return -EEXIST;
  ca_stat_inc(ca, CA_STAT_BYCOPY_SENDS);
  struct container *c = container_alloc();  // collects the region being sent
  if (!c) return -ENOMEM;
  struct cs_gather sent;
  cs_gather_init(&sent);
  struct cs_region batch[CS_BATCH];
  char __user *at = (char __user *)udesc;
  long total = 0;
  int err = 0, k = 0;

  for (int done = 0; done < count; done += k) {
    k = count - done < CS_BATCH ? count - done : CS_BATCH;
    long covered = ops->copyin(batch, at, k, &err);
    if (err) goto fail;
    for (int i = 0; i < k; i++) {
      struct cs_region *r = &batch[i];
      bool last_entry = done + i == count - 1;
      long n = 0;
      if (r->id == 0) continue;
      if (r->id < 0) {
        int flags = MSG_DONTWAIT | (last_entry ? 0 : MSG_MORE);
        err = cs_piece(cs_send_user(sock, (unsigned long)(r->addr + r->offset), (size_t)r->length, flags),
                       (size_t)r->length, &n);
      } else {
        struct container_map *first;
        err = cm_lookup(ca, r->id, 0, &first);
        if (err) {
          cs_lookup_fail("cs_send_bycopy", r->id, err);
          goto fail_batch;
        }
        cm_append(&c->c_maps, first, 1);
        first->cm_next = nullptr;
        c->c_regions = first;
        if (!cs_range_fits(r->offset, r->length, first->cm_rsize)) {
          err = -EINVAL;
          goto fail_batch;
        }
        first->cm_offset = (int)r->offset;
        first->cm_length = (int)r->length;
        cs_adjustsize(c);
        err = cs_send_region_maps(mm, sock, first, last_entry, &n);
        // The region leaves the collecting container, sent or not: a failure makes it
        // unbusy with the others.
        cs_gather_add(&sent, first);
        c->c_regions = nullptr;
      }
      total += n;
      r->offset += (u32)n;
      r->length -= (u32)n;
      if (err) goto fail_batch;
    }
    ops->copyout(at, batch, k, &err);
    if (err) goto fail;
    at += covered;
  }
  if (sent.chain) cm_release_vectors(mm, &sent.list, sent.chain);
  container_free(c);
  return total;

fail_batch:
  if (total > 0) {
    int werr;
    ops->copyout(at, batch, k, &werr);
  }
fail:
  if (!list_empty(&c->c_maps)) cs_gather_add(&sent, list_first_entry(&c->c_maps, struct container_map, cm_link));
  cs_gather_undo(ca, &sent);
  container_free(c);
  return total > 0 ? total : err;
}

/* ---- by-copy receive ---- */

long cs_recv_bycopy(struct socket *sock, void __user *udesc, int count, int flags, int limit, void __user *uctl,
                    const struct cs_copyops *ops) {
  struct mm_struct *mm = current->mm;
  struct container_area *ca = mm->cs_area;
  ca_stat_inc(ca, CA_STAT_BYCOPY_RECVS);
  struct container *c = container_alloc();
  if (!c) return -ENOMEM;
  struct kvec *iov = nullptr;
  int err = 0;

  // Receive length and headroom.
  u32 len = (limit == 0 || (u32)limit > CS_RECV_MAX) ? CS_RECV_MAX : (u32)limit;
  u32 headroom = 0;
  if (flags & CS_RECV_HEADROOM) {
    struct cs_region first;
    ops->copyin(&first, udesc, 1, &err);
    if (err) goto fail;
    headroom = first.offset > CS_PAGE_SIZE - 1 ? 0 : first.offset;
  }

  err = cs_alloc_maps(c, (int)(headroom + len));
  if (err) goto fail;
  if ((flags & CS_RECV_OVERFLOW) && c->c_nmaps > count) {
    err = cs_put_counts(udesc, ops, (u32)c->c_nmaps, 0) ? -EFAULT : -EOVERFLOW;
    goto fail;
  }
  err = cs_shape_empty(c, count);
  if (!err) err = cs_assign_ids(ca, c->c_regions);
  if (!err) err = cs_assign_addrs(mm, c);
  if (!err) err = cs_alloc_data(mm, c);
  if (!err) err = cs_map(mm, c);
  if (err) goto fail;

  {
    // One entry per region: the first starts at the headroom.
    c->c_regions->cm_offset = (int)headroom;
    // Twice: the socket layer consumes the vector as it fills it.
    iov = (struct kvec *)kmalloc(2 * (size_t)c->c_nregions * sizeof(*iov), GFP_KERNEL);
    if (!iov) {
      err = -ENOMEM;
      goto fail;
    }
    size_t want = len, n = 0;
    for (struct container_map *first = c->c_regions; first; first = first->cm_next, n++) {
      unsigned long base = (first->cm_flags & CMF_SMALL) ? cm_uaddr(first) : first->cm_addr;
      size_t room = (size_t)(first->cm_rsize - first->cm_offset);
      iov[n].iov_base = (void *)(base + (unsigned long)first->cm_offset);
      iov[n].iov_len = room < want ? room : want;
      want -= iov[n].iov_len;
    }
    struct kvec *asked = iov + c->c_nregions;
    memcpy(asked, iov, n * sizeof(*iov));
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    int got = sock_recvmsg(sock, &msg, len, MSG_DONTWAIT);
    if (got <= 0) {
      err = got;
      goto fail;
    }
    // What landed in each region, and in each of its maps.
    size_t left = (size_t)got;
    n = 0;
    for (struct container_map *first = c->c_regions; first; first = first->cm_next, n++) {
      size_t in = left < asked[n].iov_len ? left : asked[n].iov_len;
      first->cm_rlength = (int)in;
      first->cm_length = (int)in;
      left -= in;
    }
    cs_adjustsize(c);
    if (!(msg.msg_flags & MSG_MORE)) {  // 0x8000: the record goes on
      u16 ctl = CS_CTL_PRESENT | CS_CTL_BYCOPY;
      memcpy(c->c_ctl, &ctl, sizeof(ctl));
    }
  }

  {
    int n = cs_deliver(c, udesc, uctl, ops);
    if (n < 0) {
      err = n;
      goto fail;
    }
    cm_unbusy_maps(ca, &c->c_maps);
    container_free(c);
    kfree(iov);
    return n;
  }

fail:
  kfree(iov);
  cm_drop(mm, &c->c_maps);
  container_free(c);
  return err;
}

/* ---- the calls ---- */

long cs_send(int fd, void __user *udesc, int count, int flags, const void __user *uctl, const struct cs_copyops *ops) {
  struct container_area *ca;
  int err = cs_area_or_init(&ca);
  if (err) return err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  long r = cs_is_container_sock(sock) ? cs_send_envoy(sock->sk, udesc, count, flags, uctl, ops)
                                      : cs_send_bycopy(sock, udesc, count, ops);
  sockfd_put(sock);
  return r;
}

long cs_recv(int fd, void __user *udesc, int count, int flags, int limit, void __user *uctl,
             const struct cs_copyops *ops) {
  if (count < 1) return -EINVAL;
  struct container_area *ca;
  int err = cs_area_or_init(&ca);
  if (err) return err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  long r;
  if (cs_is_container_sock(sock)) {
    struct cs_recv_ctx ctx = {udesc, count, flags, (flags & CS_RECV_NOLIMIT) ? 0 : limit, uctl, ops, 0};
    lock_sock(sock->sk);
    r = envoy_dequeue(sock->sk, cs_recv_envoy, &ctx);
    release_sock(sock->sk);
  } else {
    r = cs_recv_bycopy(sock, udesc, count, flags, limit, uctl, ops);
  }
  sockfd_put(sock);
  return r;
}

SYSCALL_DEFINE5(cs_send, int, fd, void __user *, desc, int, count, int, flags, const void __user *, ctl) {
  return cs_send(fd, desc, count, flags, ctl, &cs_native_copyops);
}
SYSCALL_DEFINE6(cs_recv, int, fd, void __user *, desc, int, count, int, flags, int, limit, void __user *, ctl) {
  return cs_recv(fd, desc, count, flags, limit, ctl, &cs_native_copyops);
}

long sys32_cs_send(int fd, u32 desc, int count, int flags, u32 ctl) {
  return cs_send(fd, compat_ptr(desc), count, flags, compat_ptr(ctl), &cs_compat_copyops);
}
long sys32_cs_recv(int fd, u32 desc, int count, int flags, int limit, u32 ctl) {
  return cs_recv(fd, compat_ptr(desc), count, flags, limit, compat_ptr(ctl), &cs_compat_copyops);
}

long __ia32_sys32_cs_send(const struct pt_regs *r) {
  return sys32_cs_send((int)r->bx, (u32)r->cx, (int)r->dx, (int)r->si, (u32)r->di);
}
long __ia32_sys32_cs_recv(const struct pt_regs *r) {
  return sys32_cs_recv((int)r->bx, (u32)r->cx, (int)r->dx, (int)r->si, (int)r->di, (u32)r->bp);
}
