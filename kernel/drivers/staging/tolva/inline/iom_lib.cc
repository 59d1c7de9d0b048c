// Interface-module detection while no module type is known here: no device is a bypass
// port, and the vector stays the null one.
#include "iom_vector.h"

int is_bypass(int) { return -1; }
int is_bypass_at_start(int) { return -1; }
enum iom_type_t get_iom_type(void) { return IOM_TYPE_UNKNOWN; }
