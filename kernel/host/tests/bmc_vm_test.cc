// The board's BMC over the IPMI simulator's VM serial port, against a scripted peer on a
// loopback port: frames, escapes and checksums both ways, a bad answer dropped (the request
// times out), the greeting the client waits for, and real time only.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include "testing/fixture.h"
#include "linux/ipmi.h"
#include "linux/khost_bmc.h"

namespace {
using ktest::Kernel;
using Bytes = std::vector<u8>;

// With its checksum, escaped, ended by 0xA0.
Bytes encode(Bytes raw, bool bad_checksum = false) {
  // The sum is taken over the raw bytes, before escaping, so that they and the checksum add up to
  // 0 modulo 256. bad_checksum counts as 1 and puts that total one off.
  u8 sum = 0;
  for (u8 c : raw) sum = (u8)(sum + c);
  raw.push_back((u8)(-sum + bad_checksum));
  Bytes out;
  for (u8 c : raw) {
    // All three values have bit 4 clear, so setting it loses nothing: 0xA0 goes out as 0xAA 0xB0,
    // and serve() clears the bit to get 0xA0 back. The checksum byte is escaped here too if it
    // needs it.
    if (c == 0xA0 || c == 0xA1 || c == 0xAA) {
      out.push_back(0xAA);
      c |= 0x10;
    }
    out.push_back(c);
  }
  out.push_back(0xA0);
  return out;
}

// One client at a time: greets (or not), then answers 0x08 with bytes that need escapes,
// 0x13 with a bad checksum and anything else with completion code 0.
class ScriptedVm {
 public:
  explicit ScriptedVm(bool greet) : greet_(greet) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port is still 0, so the system picks a free one and getsockname() reads it back.
    // Listening starts before the thread does, so a client can connect before accept() is reached.
    bind(lfd_, (struct sockaddr *)&a, sizeof(a));
    listen(lfd_, 1);
    getsockname(lfd_, (struct sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] { serve(); });
  }
  ~ScriptedVm() {
    // Wakes the thread if it is still blocked in accept(), as when no client ever connected. The
    // descriptor is closed only after the join, when nothing uses it any more.
    shutdown(lfd_, SHUT_RDWR);
    t_.join();
    close(lfd_);
  }
  u16 port() const { return port_; }
  std::vector<Bytes> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }
  bool closed() {
    std::lock_guard lk(m_);
    return closed_;
  }

 private:
  void serve() {
    int fd = accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    // Goes out as it stands, not through encode(), so it has neither a checksum nor a closing
    // 0xA0.
    if (greet_) send_all(fd, {0xFF, 0x01, 0xA1, 0x00, 0xA1});
    // The frame and the escape state outlive one recv(), since a frame, or even an escape pair,
    // may be split between two reads.
    Bytes frame;
    bool esc = false;
    u8 buf[256];
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      // Five quiet seconds also end the loop and set closed_, so the thread can be joined even if
      // the client never hangs up.
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; i++) {
        u8 c = buf[i];
        if (esc) {
          frame.push_back(c & ~0x10);
          esc = false;
        } else if (c == 0xAA) {
          esc = true;
        } else if (c == 0xA0) {
          answer(fd, frame);
          frame.clear();
        } else {
          frame.push_back(c);
        }
      }
    }
    std::lock_guard lk(m_);
    closed_ = true;
    close(fd);
  }
  void answer(int fd, const Bytes &f) {
    {
      // Recorded before the reply is sent, so a test that has seen an answer will find its request
      // in requests(). The lock is released before the send.
      std::lock_guard lk(m_);
      requests_.push_back(f);
    }
    // Echoes the sequence byte and the command. The | 4 sets the lowest bit of the network
    // function, which sits above two other bits: 0x3A << 2 is 0xE8 and becomes 0xEC, that is 0x3B
    // << 2, the response to 0x3A.
    Bytes head = {f[0], (u8)(f[1] | 4), f[2], 0x00};
    if (f[2] == 0x08) {
      head.push_back(0xA0);
      head.push_back(0xAA);
    }
    send_all(fd, encode(head, f[2] == 0x13));
  }
  // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
  // SIGPIPE.
  static void send_all(int fd, const Bytes &b) { (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

  bool greet_;
  int lfd_ = -1;
  u16 port_ = 0;
  std::thread t_;
  std::mutex m_;
  std::vector<Bytes> requests_;
  bool closed_ = false;
};

std::mutex answers_m;
std::vector<Bytes> answers;
void record_answer(struct ipmi_recv_msg *msg, void *) {
  {
    std::lock_guard lk(answers_m);
    // The bytes are copied out because the message is freed below. An entry is the command
    // followed by the data, whose first byte is the completion code.
    Bytes a = {msg->msg.cmd};
    a.insert(a.end(), msg->msg.data, msg->msg.data + msg->msg.data_len);
    answers.push_back(a);
  }
  ipmi_free_recv_msg(msg);
}
struct ipmi_user_hndl recorder = {record_answer, nullptr};

class BmcVm : public ProcessTest {
 protected:
  explicit BmcVm(bool greet = true) : vm(greet) {}
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = ProcessTest::boot_config();
    cfg.board = "appliance-ich9";
    cfg.time = ktest::TimeMode::Real;
    return cfg;
  }
  void SetUp() override {
    // The peer already listens, since vm is built with the fixture, and its port must be set
    // before the base SetUp boots the kernel.
    khost_bmc_knobs k;
    k.sim_port = vm.port();
    khost_bmc_set_knobs(k);
    ProcessTest::SetUp();
  }
  long request(ipmi_user_t user, u8 cmd, Bytes data) {
    return p.run([&] {
      struct ipmi_system_interface_addr addr = {IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
      struct kernel_ipmi_msg msg = {0x3A, cmd, (unsigned short)data.size(), data.data()};
      // A result of 0 only means the request was accepted; the answer reaches recorder later. With
      // 0 retries and 100 ms, an unanswered command is sent once and then times out.
      return (long)ipmi_request_settime(user, (struct ipmi_addr *)&addr, 7, &msg, nullptr, 0, 0, 100);
    });
  }
  // Returns a copy as soon as n answers are in, or whatever has arrived after about 3 seconds,
  // leaving the caller's comparison to fail.
  static std::vector<Bytes> wait_answers(size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      {
        std::lock_guard lk(answers_m);
        if (answers.size() >= n || std::chrono::steady_clock::now() > end) return answers;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ScriptedVm vm;
};

TEST_F(BmcVm, FramesTravelEscapedAndABadAnswerTimesOut) {
  int if_num = khost_bmc_if_num();
  ASSERT_GE(if_num, 0);
  ipmi_user_t user = nullptr;
  ASSERT_EQ(p.run([&] { return (long)ipmi_create_user((unsigned)if_num, &recorder, nullptr, &user); }), 0);
  EXPECT_EQ(request(user, 0x08, {}), 0);
  EXPECT_EQ(wait_answers(1), (std::vector<Bytes>{{0x08, 0x00, 0xA0, 0xAA}}));
  EXPECT_EQ(request(user, 0x06, {0xAA, 0xA1}), 0);
  EXPECT_EQ(wait_answers(2).back(), (Bytes{0x06, 0x00}));
  EXPECT_EQ(request(user, 0x13, {}), 0);
  EXPECT_EQ(wait_answers(3).back(), (Bytes{0x13, IPMI_TIMEOUT_ERR}));
  // The five bytes are sequence, network function, command, completion code and the wrong
  // checksum.
  EXPECT_TRUE(Kernel::logged("bmc: ipmi_sim sent a bad frame of 5 bytes"));

  std::vector<Bytes> seen = vm.requests();
  // One frame per request: a retry of 0x13 would make it four.
  ASSERT_EQ(seen.size(), 3u);
  u8 sum = 0;
  for (u8 c : seen[1]) sum = (u8)(sum + c);
  EXPECT_EQ(sum, 0);  // the checksum closes the frame
  // Without the sequence byte in front and the checksum behind, the payload is back to 0xAA 0xA1
  // after travelling escaped.
  EXPECT_EQ(Bytes(seen[1].begin() + 1, seen[1].end() - 1), (Bytes{0x3A << 2, 0x06, 0xAA, 0xA1}));
  EXPECT_NE(seen[0][0], seen[1][0]);  // a sequence byte each
  std::vector<khost_bmc_request> log = khost_bmc_log();
  // The timed-out 0x13 leaves no entry here, although the peer did receive it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].netfn, 0x3A);
  EXPECT_EQ(log[1].cmd, 0x06);
  EXPECT_EQ(log[1].data, (Bytes{0xAA, 0xA1}));
  EXPECT_EQ(log[1].answer, (Bytes{0}));

  p.run([&] {
    ipmi_destroy_user(user);
    khost_bmc_remove();
    return 0L;
  });
  EXPECT_EQ(khost_bmc_if_num(), -1);
  // The peer's thread notices the hang-up in its own time, so this has to poll.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!vm.closed() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(vm.closed());
}

class BmcVmSilent : public BmcVm {
 protected:
  // The peer still accepts the connection, so only the greeting is missing.
  BmcVmSilent() : BmcVm(false) {}
};
TEST_F(BmcVmSilent, APeerThatDoesNotGreetIsNoInterface) {
  EXPECT_EQ(khost_bmc_if_num(), -1);
  EXPECT_TRUE(Kernel::logged("did not greet"));
}

class BmcVmVirtual : public BmcVm {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = BmcVm::boot_config();
    // Board, port and greeting peer stay as in BmcVm, so the clock is the only reason left to
    // refuse.
    cfg.time = ktest::TimeMode::Virtual;
    return cfg;
  }
};
TEST_F(BmcVmVirtual, NeedsRealTime) {
  EXPECT_EQ(khost_bmc_if_num(), -1);
  EXPECT_TRUE(Kernel::logged("bmc: ipmi_sim needs real time"));
}

}  // namespace
