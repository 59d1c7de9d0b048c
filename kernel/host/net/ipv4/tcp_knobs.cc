// The TCP model's test knobs: handshakes held at a stage and released, acknowledgements
// stalled, a listener's first child.
#include "tcp_internal.h"

// Steers the model's handshakes and acknowledgements for tests, under tcp_lock throughout. The
// hold mode is stored for later connections, parked ones on tcp_held resume from the stage saved
// in held, and stalled acknowledgements are settled in one sweep over tcp_bound.
void khost_tcp_hold_handshake(int hold) {
  spin_lock_bh(&tcp_lock);
  tcp_hold_mode = hold;
  spin_unlock_bh(&tcp_lock);
}

void khost_tcp_release_handshake(void) {
  spin_lock_bh(&tcp_lock);
  tcp_hold_mode = KHOST_TCP_HOLD_NONE;
  while (!list_empty(&tcp_held)) {
    struct tcp_sock *tp = list_first_entry(&tcp_held, struct tcp_sock, held_link);
    list_del_init(&tp->held_link);
    struct sock *sk = &tp->inet.sk;
    int stage = tp->held;
    tp->held = 0;
    if (stage == KHOST_TCP_HOLD_SYN) {
      struct sock *listener = tp->listener;
      tp->listener = nullptr;
      // The listener may have stopped listening while the SYN was held; the client is then refused
      // instead.
      if (listener && listener->sk_state == TCP_LISTEN)
        tcp_syn_locked(sk, listener, KHOST_TCP_HOLD_NONE);
      else
        tcp_reset_locked(sk, ECONNREFUSED);
      // Dropped only here, because the steps above still use the listener.
      if (listener) sock_put(listener);
    } else {
      tcp_complete_locked(sk);
    }
  }
  spin_unlock_bh(&tcp_lock);
}

void khost_tcp_stall_acks(bool stall) {
  spin_lock_bh(&tcp_lock);
  tcp_stall = stall;
  if (!stall) {
    struct inet_sock *o;
    list_for_each_entry(o, &tcp_bound, bind_link) {
      struct tcp_sock *tp = tcp_sk(&o->sk);
      if (!tp->unacked) continue;
      u32 t = tp->unacked;
      // All counters are settled before sk_write_space runs, so the callback sees the freed space.
      tp->unacked = 0;
      o->sk.sk_wmem_queued -= (int)t;
      tp->snd_una += tp->unacked_bytes;
      tp->unacked_bytes = 0;
      o->sk.sk_write_space(&o->sk);
    }
  }
  spin_unlock_bh(&tcp_lock);
}

// Handshakes still on syn_queue come before finished ones. No reference is taken, so the caller
// must keep the child alive.
struct sock *khost_tcp_first_child(struct sock *listener) {
  spin_lock_bh(&tcp_lock);
  struct tcp_sock *lt = tcp_sk(listener);
  struct sock *child = nullptr;
  if (!list_empty(&lt->syn_queue))
    child = &list_first_entry(&lt->syn_queue, struct tcp_sock, child_link)->inet.sk;
  else if (!list_empty(&lt->accept_queue))
    child = &list_first_entry(&lt->accept_queue, struct tcp_sock, child_link)->inet.sk;
  spin_unlock_bh(&tcp_lock);
  return child;
}
