// What the envoy queues need of a sock, on struct sock.
#include "envoy_sock.h"

#include "linux/net.h"
#include "net/sock.h"
#include "net/tcp_states.h"

// Lets the queue code act on a sock without knowing its layout: most calls pass straight to a
// field or socket-layer function, while those that use the wait queue or the owning socket take
// sk_callback_lock, under which envoy_sk_kill clears those pointers.
struct envoy_cb *envoy_cb(struct sock *sk) {
  return static_cast<struct envoy_cb *>(sk->sk_protinfo);
}
int envoy_sk_rcvbuf(struct sock *sk) { return READ_ONCE(sk->sk_rcvbuf); }
int envoy_sk_shutdown(struct sock *sk) { return sk->sk_shutdown; }
void envoy_sk_data_ready(struct sock *sk, int bytes) { sk->sk_data_ready(sk, bytes); }

void envoy_sk_wake_writers(struct sock *sk) {
  read_lock_bh(&sk->sk_callback_lock);
  struct socket_wq *wq = sk->sk_wq;
  // wq_has_sleeper supplies the barrier that pairs with a sleeper's and accepts the null sk_wq
  // left by envoy_sk_kill.
  if (wq_has_sleeper(wq)) wake_up_interruptible(&wq->wait);
  read_unlock_bh(&sk->sk_callback_lock);
}

void envoy_sk_hold(struct sock *sk) { sock_hold(sk); }
void envoy_sk_put(struct sock *sk) { sock_put(sk); }
void envoy_sk_set_atomic(struct sock *sk) { sk->sk_allocation = GFP_ATOMIC; }
void envoy_sk_set_shutdown(struct sock *sk, int bits) { sk->sk_shutdown |= bits; }
int envoy_sk_err(struct sock *sk) { return READ_ONCE(sk->sk_err); }
void envoy_sk_set_err(struct sock *sk, int err) { WRITE_ONCE(sk->sk_err, err); }
bool envoy_sk_reset_on_close(struct sock *sk) { return sock_flag(sk, SOCK_RESET_ON_CLOSE); }
void envoy_sk_state_change(struct sock *sk) { sk->sk_state_change(sk); }

void envoy_sk_wake_async(struct sock *sk, int what) {
  read_lock_bh(&sk->sk_callback_lock);
  sk_wake_async(sk, SOCK_WAKE_WAITD, what == ENVOY_ASYNC_HUP ? POLL_HUP : POLL_IN);
  read_unlock_bh(&sk->sk_callback_lock);
}

void envoy_sk_kill(struct sock *sk) {
  write_lock_bh(&sk->sk_callback_lock);
  sock_set_flag(sk, SOCK_DEAD);
  // Cleared under the write lock, so envoy_sk_wake_writers, reading sk_wq under the read lock,
  // sees either the wait queue or null and cannot lose it midway.
  sk->sk_socket = nullptr;
  sk->sk_wq = nullptr;
  write_unlock_bh(&sk->sk_callback_lock);
  sk->sk_shutdown = SHUTDOWN_MASK;
  sk->sk_state = TCP_CLOSE;
}
