// Arrival of a FIN on the model's connection.
#include "net/tcp.h"

void tcp_fin(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  sk->sk_shutdown |= RCV_SHUTDOWN;
  sock_set_flag(sk, SOCK_DONE);
  /* zent: mark the FIN for the event queue's read filter and sendsocket; never cleared */
  sock_set_flag(sk, SOCK_FIN_RECEIVED);
  tp->rcv_nxt += 1;  // the FIN takes one sequence number
  switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
      tcp_set_state(sk, TCP_CLOSE_WAIT);
      break;
    case TCP_FIN_WAIT1:
      tcp_set_state(sk, TCP_CLOSING);
      break;
    case TCP_FIN_WAIT2:
      // TIME_WAIT ends at once.
      tcp_set_state(sk, TCP_TIME_WAIT);
      tcp_done(sk);
      return;
    default:
      break;
  }
  if (!sock_flag(sk, SOCK_DEAD)) {
    sk->sk_state_change(sk);
    if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
      sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
    else
      sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
  }
}
