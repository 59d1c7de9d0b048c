#include "tav_harness.h"
