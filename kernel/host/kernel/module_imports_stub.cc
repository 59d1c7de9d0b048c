// An empty import table: the first link of a loadable module, whose undefined symbols the
// build reads to write the real table.
#include "linux/module.h"

extern "C" const struct khost_import khost_imports[] = {{nullptr, 0}};
