// The interface-module script, kept in the test's kernel image and reached by the scripted
// inline module through the image's exports.
#include <map>
#include <mutex>
#include "iom_script_ctl.h"
#include "linux/if_iil2.h"
#include "linux/module.h"
#include "linux/mutex.h"

namespace {
// Guards all the script state below. Tests write it while module calls may be reading it.
std::mutex script_mu;
std::map<int, int> detect;
int type;
iomtest::Answer answers[IOM_OP_COUNT];
std::vector<iomtest::Call> recorded;
// Once set, this stays set until script_copper4 starts a new script.
bool unlocked_call;
// inside counts the operations now running, most is its highest value. Two overlapping operations
// take inside to 2 and leave most at 2; two in sequence leave most at 1.
int inside, most;

int fill(int *out, int value) {
  if (out) *out = value;
  return 0;
}
}  // namespace

namespace iomtest {

// Replaces the whole script and forgets the recorded calls, so script_detect and script_on
// overrides must come after it. It leaves inside alone, because an operation still running will
// decrement it later.
void script_copper4(int t) {
  std::lock_guard lk(script_mu);
  detect = {{14, 1}, {15, 1}, {16, 1}, {17, 1}};
  type = t;
  for (auto &a : answers) a = [](int, int, int *) { return 0; };
  // Only masters have a slave: 15 gives 14 and 16 gives 17, while 14, 17 and any unlisted port
  // give -1.
  auto slave = [](int i, int, int *) {
    static const std::map<int, int> copper = {{14, -1}, {15, 14}, {16, 17}, {17, -1}};
    auto it = copper.find(i);
    return it == copper.end() ? -1 : it->second;
  };
  answers[IOM_OP_GET_BYPASS_SLAVE] = answers[IOM_OP_GET_BYPASS_SLAVE_AT_START] = slave;
  answers[IOM_OP_GET_BYPASS_WD] = [](int, int, int *out) { return fill(out, 1000); };
  answers[IOM_OP_GET_WD_EXPIRE_TIME] = [](int, int, int *out) { return fill(out, 500); };
  // This operation gives its value as the result, unlike the two watchdog reads above, which fill
  // out and return 0.
  answers[IOM_OP_GET_WD_AUTORESET] = [](int, int, int *) { return 500; };
  recorded.clear();
  unlocked_call = false;
  most = 0;
}

void script_detect(int ifindex, int answer) {
  std::lock_guard lk(script_mu);
  detect[ifindex] = answer;
}

void script_on(int op, Answer answer) {
  std::lock_guard lk(script_mu);
  answers[op] = std::move(answer);
}

std::vector<Call> calls() {
  std::lock_guard lk(script_mu);
  return recorded;
}

void clear_calls() {
  std::lock_guard lk(script_mu);
  recorded.clear();
}

bool all_under_ioctl_mutex() {
  std::lock_guard lk(script_mu);
  return !unlocked_call;
}

int most_at_once() {
  std::lock_guard lk(script_mu);
  return most;
}

}  // namespace iomtest

int iom_script_detect(int if_index) {
  std::lock_guard lk(script_mu);
  auto it = detect.find(if_index);
  return it == detect.end() ? -1 : it->second;
}

int iom_script_type(void) {
  std::lock_guard lk(script_mu);
  return type;
}

// The answer runs without the script's lock: it may sleep (a blocked operation).
int iom_script_op(int op, int if_index, int arg, int *out) {
  // The answer is copied under the lock, so script_on can replace the entry while the old answer
  // still runs.
  iomtest::Answer answer;
  {
    std::lock_guard lk(script_mu);
    if (op < 0 || op >= IOM_OP_COUNT) return -1;
    recorded.push_back({op, if_index, arg});
    // The two operations named here are exempt from the mutex check. mutex_is_locked tells that
    // the mutex is held, not by whom.
    if (op != IOM_OP_INIT_INLINE_INFO && op != IOM_OP_GET_BYPASS_SLAVE_AT_START && !mutex_is_locked(&iil2_ioctl_mutex))
      unlocked_call = true;
    if (++inside > most) most = inside;
    answer = answers[op];
  }
  int r = answer ? answer(if_index, arg, out) : -1;
  // The lock is taken again only to end the count begun above; each path that raised inside must
  // reach this point.
  std::lock_guard lk(script_mu);
  inside--;
  return r;
}

EXPORT_SYMBOL(iom_script_detect);
EXPORT_SYMBOL(iom_script_type);
EXPORT_SYMBOL(iom_script_op);
