#pragma once
// Character classes of the kernel's Latin-1 table: 0x80-0x9f are control characters, 0xa0 a
// space, the rest of the upper half punctuation and letters. Not the C library's classes.
#include "linux/types.h"

#define _U 0x01   // upper
#define _L 0x02   // lower
#define _D 0x04   // digit
#define _C 0x08   // control
#define _P 0x10   // punctuation
#define _S 0x20   // white space
#define _X 0x40   // hex digit
#define _SP 0x80  // hard space

extern const unsigned char _ctype[256];
#define __ismask(x) (_ctype[(int)(unsigned char)(x)])
#define isalnum(c) ((__ismask(c) & (_U | _L | _D)) != 0)
#define isalpha(c) ((__ismask(c) & (_U | _L)) != 0)
#define iscntrl(c) ((__ismask(c) & (_C)) != 0)
#define isdigit(c) ((__ismask(c) & (_D)) != 0)
#define isgraph(c) ((__ismask(c) & (_P | _U | _L | _D)) != 0)
#define islower(c) ((__ismask(c) & (_L)) != 0)
#define isprint(c) ((__ismask(c) & (_P | _U | _L | _D | _SP)) != 0)
#define ispunct(c) ((__ismask(c) & (_P)) != 0)
#define isspace(c) ((__ismask(c) & (_S)) != 0)
#define isupper(c) ((__ismask(c) & (_U)) != 0)
#define isxdigit(c) ((__ismask(c) & (_D | _X)) != 0)
