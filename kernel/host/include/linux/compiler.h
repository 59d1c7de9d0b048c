#pragma once
// Host library headers that stand-in sources use, included before the kernel's annotation
// macros (__init, current, ...) exist, so that their own uses of those names still parse.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>
// Annotations that only the platform's checker reads.
#define __user
#define __kernel
#define __rcu
#define __iomem
#define __force
#define __percpu
#define __must_check __attribute__((warn_unused_result))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define __maybe_unused __attribute__((unused))
#define __used __attribute__((used))
#define __cold __attribute__((cold))
#define __aligned(x) __attribute__((aligned(x)))
#define __packed __attribute__((packed))
#define noinline __attribute__((noinline))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() __asm__ __volatile__("" ::: "memory")
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))
#define __init
#define __exit
#define __initdata
#define __read_mostly

// The caller's file and line, as a default argument (khost_loc cannot be used
// once `current` is a macro).
struct khost_loc {
  const char *file_;
  unsigned line_;
  static constexpr khost_loc here(const char *f = __builtin_FILE(), unsigned l = __builtin_LINE()) { return {f, l}; }
  constexpr const char *file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
};
#define KHOST_HERE const khost_loc &loc = khost_loc::here()
