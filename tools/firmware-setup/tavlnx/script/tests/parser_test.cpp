#include "script_fixture.h"
