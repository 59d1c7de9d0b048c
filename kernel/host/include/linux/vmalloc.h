/*
 * Declares vmalloc and its zeroing form, both released with vfree.
 */
#pragma once
#include "linux/slab.h"
void *vmalloc(unsigned long size, KHOST_HERE);
void *vzalloc(unsigned long size, KHOST_HERE);
void vfree(const void *addr);
