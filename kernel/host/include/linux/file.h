#pragma once
#include "linux/fdtable.h"
