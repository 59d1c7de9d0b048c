#pragma once
// Live-object accounting shared by the allocators.
#include <cstddef>
#include <string>
#include "linux/compiler.h"

namespace khost {
// kind: "kmalloc", "vmalloc", "percpu" or "slab:<cache name>".
void mem_record(const void *p, const std::string &kind, size_t size, const khost_loc &loc);
// Forgets p; returns false (and logs) when p is not a live object of that kind family.
bool mem_forget(const void *p, const char *kind_prefix, size_t *size = nullptr);
bool mem_fault(const std::string &kind, size_t size);
}  // namespace khost
