#pragma once
// Usermode helpers. The stand-in starts no program: each request is recorded for the tests
// and answered with a result they set.
#include <string>
#include <vector>
#include "linux/types.h"

#define UMH_NO_WAIT 0    // do not wait at all
#define UMH_WAIT_EXEC 1  // wait for the exec, not the process
#define UMH_WAIT_PROC 2  // wait for the process to complete
#define UMH_KILLABLE 4

int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

// For the tests.
struct khost_umh_call {
  std::string path;
  std::vector<std::string> argv, envp;
  int wait;
  bool atomic;  // requested in atomic context
};
std::vector<khost_umh_call> khost_umh_calls(bool clear = false);
void khost_umh_set_result(int result);  // also what a start without waiting returns
