/*
 * Builds log lines whose level travels inside the format string, and limits how often a call site
 * may print. The pr_ macros paste a level prefix onto the format and call printk. The once and
 * ratelimited forms add a static variable at each expansion, so call sites are limited
 * independently of each other.
 */
#pragma once
// The kernel log: one ring of records; the console shows those below the console level.
// Left out: per-CPU buffers, continuation merging across callers, /dev/kmsg.
#include <cstdarg>
#include "linux/types.h"

// Levels join the format by literal concatenation, so pr_err("x") passes the byte 1, then '3',
// then 'x'; a format held in a variable will not compile.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT ""

#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

extern int console_loglevel;
extern int default_message_loglevel;

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args);

#define pr_emerg(fmt, ...) printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_warning pr_warn
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
// The flag is set before printk runs, so reaching the same site again from inside that call prints
// nothing. The expression has no value.
#define printk_once(fmt, ...)     \
  ({                              \
    static bool __print_once;     \
    if (!__print_once) {          \
      __print_once = true;        \
      printk(fmt, ##__VA_ARGS__); \
    }                             \
  })
#define pr_err_once(fmt, ...) printk_once(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO fmt, ##__VA_ARGS__)

int printk_ratelimit(void);

// Rate limiting per call site: `burst` lines per `interval` jiffies, then one line saying how
// many were left out when the next interval opens.
struct ratelimit_state {
  int interval;
  int burst;
  int printed;
  int missed;
  unsigned long begin;
};
#define DEFAULT_RATELIMIT_INTERVAL (5 * 1000)
#define DEFAULT_RATELIMIT_BURST 10
int ___ratelimit(struct ratelimit_state *rs, const char *func);
// The initialiser is positional and must follow the field order of ratelimit_state. Arguments are
// evaluated only when ___ratelimit returns nonzero, so they must not carry needed side effects.
#define printk_ratelimited(fmt, ...)                                                                    \
  ({                                                                                                    \
    static struct ratelimit_state _rs = {DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST, 0, 0, 0}; \
    if (___ratelimit(&_rs, __func__)) printk(fmt, ##__VA_ARGS__);                                       \
  })
