// One door for the containers' heap memory, so tests can make an allocation fail.
#pragma once

#include <cstddef>

void* qrmAlloc(size_t size); // zeroed; nullptr on failure
void qrmFree(void* p);
char* qrmStrdup(const char* text); // nullptr on failure
char* qrmStrndup(const char* text, size_t n);

// Test builds only: the n-th allocation from now fails (1 = the next one); 0 disarms.
void qrmAllocFailNth(int n);
