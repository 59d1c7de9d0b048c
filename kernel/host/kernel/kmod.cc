// Usermode helpers: a request is prepared as on the platform (atomically when the caller does
// not wait, since it may hold spinlocks) and recorded instead of run.
#include <mutex>
#include "linux/kmod.h"
#include "linux/preempt.h"
#include "linux/slab.h"

namespace {
std::mutex umh_mu;
std::vector<khost_umh_call> calls;
int result;
}  // namespace

struct subprocess_info {
  const char *path;
  char **argv;
  char **envp;
};

static std::vector<std::string> strings(char **v) {
  std::vector<std::string> out;
  for (; v && *v; v++) out.emplace_back(*v);
  return out;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait) {
  gfp_t gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
  if (wait != UMH_NO_WAIT) might_sleep();
  auto *info = (struct subprocess_info *)kzalloc(sizeof(struct subprocess_info), gfp);
  if (!info) return -ENOMEM;
  info->path = path;
  info->argv = argv;
  info->envp = envp;
  khost_umh_call c{info->path, strings(info->argv), strings(info->envp), wait, in_atomic() || irqs_disabled()};
  kfree(info);
  std::lock_guard lk(umh_mu);
  calls.push_back(std::move(c));
  return result;  // without waiting, a failed start
}

std::vector<khost_umh_call> khost_umh_calls(bool clear) {
  std::lock_guard lk(umh_mu);
  std::vector<khost_umh_call> out = calls;
  if (clear) calls.clear();
  return out;
}

void khost_umh_set_result(int r) {
  std::lock_guard lk(umh_mu);
  result = r;
}
