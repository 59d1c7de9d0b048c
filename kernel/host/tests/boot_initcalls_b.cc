/*
 * Feeds the boot test: parameters, an early option and a __setup option record what the command
 * line gave them, and a device initcall appends the resulting values to the shared boot_order
 * list.
 */
#include <string>
#include <vector>
// This must come before the includes, because the parameter macros use it as the prefix in
// bravo.level.
#define KBUILD_MODNAME "bravo"
#include "linux/init.h"
#include "linux/moduleparam.h"

std::vector<std::string> &boot_order();

int bravo_level = 3;
bool bravo_verbose = false;
module_param_named(level, bravo_level, int, 0644);
module_param_named(verbose, bravo_verbose, bool, 0644);

int early_seen;
static int early_plat(char *arg) {
  early_seen++;
  (void)arg;
  return 0;
}
early_param("plat", early_plat);

std::string azure_value;
static int azure_setup(char *arg) {
  azure_value = arg;
  return 1;
}
__setup("azure", azure_setup);

static int bravo_init(void) {
  boot_order().push_back("bravo level " + std::to_string(bravo_level) + (bravo_verbose ? " verbose" : ""));
  return 0;
}
device_initcall(bravo_init);
