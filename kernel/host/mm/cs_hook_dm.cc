// Interim, until the stand-in's address spaces carry it: the exported datamover hook, valid
// from kernel start with do-nothing operations.
#include "linux/cs_hook_dm.h"

static void null_exit_container(struct mm_struct *) {}
static int null_get_area_usedpages(void) { return 0; }

struct cs_hook_ops null_datamover_funcs = {null_exit_container, null_get_area_usedpages};
struct cs_hook_ops *cs_hook = &null_datamover_funcs;
