// Device initcalls of the boot test, in two objects: link order decides their order.
#include <string>
#include <vector>
#include "linux/init.h"
#include "linux/moduleparam.h"

std::vector<std::string> &boot_order() {
  static std::vector<std::string> v;
  return v;
}

static int alpha_init(void) {
  boot_order().push_back("alpha");
  return 0;
}
device_initcall(alpha_init);

static int early_core(void) {
  boot_order().push_back("core");
  return 0;
}
core_initcall(early_core);

static int late_one(void) {
  boot_order().push_back("late");
  return -EINVAL;  // logged, boot goes on
}
late_initcall(late_one);
