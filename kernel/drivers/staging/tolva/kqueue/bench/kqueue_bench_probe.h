#pragma once
// Kernel side of the event queue benchmark: an identifier-based source filter whose knotes
// hang on no wait queue; kqb_fire activates one directly, as a wake-up would.
#include <cstdint>

constexpr int KQB_FILTER = 10;
constexpr unsigned KQB_MAX = 100016;
void kqb_register();
void kqb_fire(unsigned ident);     // level + 1, then the activation rule
void kqb_consume(unsigned ident);  // the consumer's read: level back to 0
