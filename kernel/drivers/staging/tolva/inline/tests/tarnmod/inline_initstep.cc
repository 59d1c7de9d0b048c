// The init step "inline-config": the inline module loaded on demand by a get, the debug flag
// set and read back, the module unloaded and loaded again by the next call; the step ends
// with the module unloaded.
#include <string>
#include "testing/abi.h"
#include "testing/init_steps.h"
#include "linux/module.h"

namespace {
constexpr unsigned kGet = 0x89a4, kSet = 0x89a5;

// The request and the reply share one buffer, so each call overwrites the reply of the call
// before; a caller must take its values out through word4 and retval.
struct InlineCall {
  ktest::Proc &p;
  int fd;
  uint64_t buf;
  long call(unsigned cmd, int command, std::initializer_list<int32_t> body, int32_t *word4 = nullptr,
            int32_t *retval = nullptr) {
    std::vector<uint8_t> req = ktest::encode_iil2(command, body);
    p.write_mem(buf, req.data(), req.size());
    long r = p.ioctl(fd, cmd, buf);
    // The reply starts where the request did: the return value in bytes 0 to 3, the first result
    // word in bytes 4 to 7. Both are read even when the ioctl failed, so check r before using
    // them.
    if (retval) *retval = p.get<int32_t>(buf);
    if (word4) *word4 = p.get<int32_t>(buf + 4);
    return r;
  }
};

// Returns "" when the whole sequence held, otherwise the text of the first check that failed.
std::string run(ktest::Proc &init, const std::function<void(const std::string &)> &say) {
  int fd = (int)init.syscall(41, 2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0);
  if (fd < 0) return "socket gave " + std::to_string(fd);
  InlineCall c{init, fd, init.alloc(4096)};
  int32_t flag = -1, retval = -1;
  long r = c.call(kGet, 6, {}, &flag);
  if (r != 0 || !find_module("tarnmod")) return "get 6 gave " + std::to_string(r) + " and loaded nothing";
  say("get 6 loaded tarnmod: debug flag " + std::to_string(flag));
  // Two results must both be 0: the ioctl's own, and the operation's, which comes back in the
  // reply.
  if ((r = c.call(kSet, 103, {5}, nullptr, &retval)) != 0 || retval != 0)
    return "set 103 gave " + std::to_string(r) + ", retval " + std::to_string(retval);
  if ((r = c.call(kGet, 6, {}, &flag)) != 0 || flag != 5) return "get 6 after set 103 gave " + std::to_string(flag);
  say("set 103 with 5, get 6 gives " + std::to_string(flag));
  // The socket stays open across the unload; the same descriptor then carries the get that must
  // load the module again.
  if ((r = init.run([] { return (long)delete_module("tarnmod"); })) != 0)
    return "delete_module gave " + std::to_string(r);
  say("tarnmod unloaded");
  // A flag of 0 shows a fresh load: the 5 set earlier went away with the unloaded module.
  if ((r = c.call(kGet, 6, {}, &flag)) != 0 || !find_module("tarnmod") || flag != 0)
    return "the next get gave " + std::to_string(r) + ", flag " + std::to_string(flag);
  say("the next get 6 loaded it again: debug flag " + std::to_string(flag));
  if ((r = init.run([] { return (long)delete_module("tarnmod"); })) != 0)
    return "delete_module gave " + std::to_string(r);
  say("tarnmod unloaded");
  init.close(fd);
  return "";
}

ktest::InitStepRegistrar step("inline-config", run);
}  // namespace
