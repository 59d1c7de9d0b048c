#pragma once
// Kernel-side model of the socks under the envoy queues: plain records standing for socks
// (receive-buffer size, shutdown bits, references, wake-up counts), two test protocols,
// and calls into the queues on them. Called from Proc::run.
#include <cstddef>
#include <cstdint>

constexpr int ENVM_NSOCK = 24;
constexpr int ENVM_MSGPROTO = 0;    // plain messages
constexpr int ENVM_CMDPROTO = 107;  // command protocol, limit 4008
constexpr int ENVM_LIMIT = 4008;
// Commands of the command protocol: the second message word is the reply's length.
constexpr int ENVM_CMD_REPLY = 1;
constexpr int ENVM_CMD_HOLD = 2;  // held (-ENOBUFS) while envm_set_hold(true)
constexpr int ENVM_CMD_SHUT = 3;  // the receive side is shut between reply and queueing

enum EnvmField { ENVM_COUNT, ENVM_BYTES, ENVM_TRUESIZE, ENVM_CHARGED, ENVM_PENDING, ENVM_READY, ENVM_WAKES, ENVM_REFS };

void envm_register_protocols();
void envm_unregister_protocols();
int envm_sk_new(int proto);               // slot, or -errno
int envm_sk_new_at(int slot, int proto);  // in a given free slot (threads keep to their own)
void envm_sk_release(int s);              // requests freed, queue purged, block freed
void envm_sk_set(int s, int rcvbuf, int shutdown);
void envm_pair(int a, int b);
long envm_field(int s, EnvmField f);
long envm_queue(int s, uint32_t bytes, bool reserved);
long envm_reserve(int s, int n);
void envm_cancel(int s, int n);
long envm_maysend(int s);
long envm_hasdata(int s, int eof);
long envm_recv(int s, uint64_t ubuf, size_t len);
long envm_send(int s, uint64_t ubuf, size_t len);  // the protocol's enqueue
long envm_dequeue_all(int s);                      // a kernel consumer takes everything
long envm_live();                                  // messages, requests and reply pages alive
void envm_set_hold(bool hold);

// Pipe-socket options and ioctl on a model sock (after the socket layer's own levels).
long envm_setsockopt(int s, int level, int optname, uint64_t optval, unsigned optlen);
long envm_getsockopt(int s, int level, int optname, uint64_t optval, uint64_t optlen);
long envm_ioctl(int s, unsigned cmd, uint64_t arg);
// A frame (the bytes after the Ethernet header) handed to the punt receive path, with
// bottom halves off as in the receive softirq.
long envm_frame_rcv(const uint8_t *body, uint32_t len, uint16_t ethertype, int ifindex);
long envm_live_frames();

// Shutdown, release marks, filters and statistics.
enum EnvmSockField { ENVM_SHUT, ENVM_ERR, ENVM_STATE_CHANGES, ENVM_ASYNC_IN, ENVM_ASYNC_HUP };
long envm_shutdown(int s, int how);
void envm_set_reset(int s, bool on);
long envm_sock_field(int s, EnvmSockField f);
// filter -1 read, -2 write, -8 shutdown; out = data, flags, fflags; the result is "true".
long envm_filter(int s, int filter, uint32_t sfflags, int64_t sdata, int64_t out[3]);
void envm_qstats(int s, uint32_t out[7]);  // valid, count, bytes, truesize, charged, rcvbuf, second valid
uintptr_t envm_sk_ptr(int s);              // the sock of a slot, for calls that take a sock
