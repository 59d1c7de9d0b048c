#pragma once
// Failure reports. BUG and panic end the kernel (the host process); WARN and ASSERT are
// counted and the code goes on. Left out: oops handling that kills only the current task.
#include "linux/types.h"

[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void khost_bug(const char *file, int line);
void khost_warn(const char *file, int line, const char *func);
void dump_stack(void);

// Taint flags (the ones this kernel sets).
#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_CRAP 10
#define TAINT_OOT_MODULE 12
enum lockdep_ok { LOCKDEP_STILL_OK, LOCKDEP_NOW_UNRELIABLE };
void add_taint(unsigned flag, enum lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
void khost_assert_fail(const char *func, int line, const char *cond);

#define BUG() khost_bug(__FILE__, __LINE__)
#define BUG_ON(cond)           \
  do {                         \
    if (unlikely(cond)) BUG(); \
  } while (0)
#define WARN_ON(cond)                                                 \
  ({                                                                  \
    bool __warn_c = !!(cond);                                         \
    if (unlikely(__warn_c)) khost_warn(__FILE__, __LINE__, __func__); \
    unlikely(__warn_c);                                               \
  })
#define WARN_ON_ONCE(cond)                      \
  ({                                            \
    static bool __warned;                       \
    bool __warn_c = !!(cond);                   \
    if (unlikely(__warn_c) && !__warned) {      \
      __warned = true;                          \
      khost_warn(__FILE__, __LINE__, __func__); \
    }                                           \
    unlikely(__warn_c);                         \
  })
#define WARN(cond, ...) WARN_ON(cond)
// Once per call site in the life of the process: the text, then the warning report.
#define WARN_ONCE(cond, fmt, ...)               \
  ({                                            \
    static bool __warned_once;                  \
    bool __warn_c = !!(cond);                   \
    if (unlikely(__warn_c) && !__warned_once) { \
      __warned_once = true;                     \
      printk(fmt, ##__VA_ARGS__);               \
      khost_warn(__FILE__, __LINE__, __func__); \
    }                                           \
    unlikely(__warn_c);                         \
  })
#define BUILD_BUG_ON(cond) static_assert(!(cond), #cond)

/* zent: the system's assertion line, "ASSERT <function>:<line>: <condition>"; the code goes on */
#define ASSERT(cond)                                                     \
  do {                                                                   \
    if (unlikely(!(cond))) khost_assert_fail(__func__, __LINE__, #cond); \
  } while (0)
#define ASSERT_AT(cond, line)                                          \
  do {                                                                 \
    if (unlikely(!(cond))) khost_assert_fail(__func__, (line), #cond); \
  } while (0)
// For a condition the code writes otherwise than the line shows it.
#define ASSERT_TEXT(cond, line, text)                                   \
  do {                                                                  \
    if (unlikely(!(cond))) khost_assert_fail(__func__, (line), (text)); \
  } while (0)
/* zent end */
