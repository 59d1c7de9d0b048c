#pragma once
#include "asm/io.h"
#include "linux/ioport.h"
