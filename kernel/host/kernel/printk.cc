// The kernel log: a ring of records {sequence, time, level, text}; a console sink prints
// the ones below the console level as "[seconds.micros] text".
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <deque>
#include <mutex>
#include "kernel/khost_internal.h"
#include "kernel/khost_log.h"
#include "linux/jiffies.h"
#include "linux/module.h"
#include "linux/printk.h"
#include "linux/spinlock.h"

// Formats kernel messages, stores them line by line in a bounded ring and echoes the more urgent
// ones to a console. printk passes through vprintk, which formats the text, strips the level
// prefix and hands each line to log_store. The ring, the sequence counter and the sink are shared
// under log_mutex. The rest are helpers for rate limiting, bounded formatting and strict number
// parsing.
int console_loglevel = 7;
int default_message_loglevel = 4;

namespace {
constexpr size_t kRingRecords = 1 << 16;
std::mutex log_mutex;
std::deque<khost::log_record> *ring;
uint64_t next_seq = 1;
std::function<void(const std::string &)> *console;
}  // namespace

namespace khost {
std::vector<log_record> log_snapshot() {
  std::lock_guard lk(log_mutex);
  if (!ring) return {};
  return {ring->begin(), ring->end()};
}

// An empty sink brings back output to stdout. The sink runs with log_mutex held, so it must not
// call printk, log_snapshot or set_console, which would lock the mutex again.
void set_console(std::function<void(const std::string &)> sink) {
  std::lock_guard lk(log_mutex);
  delete console;
  console = sink ? new std::function<void(const std::string &)>(std::move(sink)) : nullptr;
}

std::string console_line(const log_record &r) {
  char head[40];
  // 1234567890 ns becomes "[    1.234567] ": whole seconds, then the remainder cut to
  // microseconds.
  snprintf(head, sizeof(head), "[%5lu.%06lu] ", (unsigned long)(r.ts_ns / 1000000000ULL),
           (unsigned long)(r.ts_ns % 1000000000ULL / 1000));
  return head + r.text;
}
}  // namespace khost

static void log_store(int level, const char *text, size_t len) {
  khost::log_record r{0, khost::clock_ns(), level, std::string(text, len)};
  std::lock_guard lk(log_mutex);
  if (!ring) ring = new std::deque<khost::log_record>;
  r.seq = next_seq++;
  // Lower numbers are more urgent: with the initial console level 7, levels 0 to 6 are printed and
  // 7 goes to the ring alone.
  if (level < console_loglevel) {
    std::string line = khost::console_line(r);
    if (console) {
      (*console)(line);
    } else {
      fprintf(stdout, "%s\n", line.c_str());
      fflush(stdout);
    }
  }
  ring->push_back(std::move(r));
  // Drops the oldest record once there are more than 65536; sequence numbers keep counting, so the
  // first one left shows how many are gone.
  if (ring->size() > kRingRecords) ring->pop_front();
}

namespace {
template <typename T>
void append_piece(std::string &out, const std::string &spec, T value) {
  // The first call only measures. The buffer has one byte more for the terminator, which is not
  // appended. The value's type must match the conversion in spec.
  int n = snprintf(nullptr, 0, spec.c_str(), value);
  if (n <= 0) return;
  std::string piece((size_t)n + 1, '\0');
  snprintf(piece.data(), piece.size(), spec.c_str(), value);
  out.append(piece.data(), (size_t)n);
}

// The host's vsnprintf with the kernel's %pM (six bytes as "xx:xx:xx:xx:xx:xx"): a format
// that has it is taken apart one conversion at a time.
int format_kernel(char *buf, size_t size, const char *fmt, va_list args) {
  if (!strstr(fmt, "%pM")) return vsnprintf(buf, size, fmt, args);
  std::string out;
  va_list ap;
  va_copy(ap, args);
  for (const char *p = fmt; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    std::string spec(1, *p++);
    if (*p == '%') {
      out += *p++;
      continue;
    }
    while (*p && strchr("-+ #0123456789.*", *p)) {
      // The width or precision argument is written into the spec as digits, so "%*d" with 5
      // becomes "%5d" and append_piece has a single value to pass.
      if (*p == '*')
        spec += std::to_string(va_arg(ap, int));
      else
        spec += *p;
      p++;
    }
    std::string len;
    while (*p && strchr("hlLqjzt", *p)) len += *p++;
    char conv = *p ? *p++ : 0;
    spec += len;
    spec += conv;
    if (conv == 'p' && *p == 'M') {
      p++;
      const unsigned char *m = va_arg(ap, const unsigned char *);
      char mac[18];
      snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
      out += mac;
    } else if (conv == 's') {
      append_piece(out, spec, va_arg(ap, const char *));
    } else if (conv == 'p') {
      append_piece(out, spec, va_arg(ap, void *));
    } else if (conv && strchr("feEgGaA", conv)) {
      append_piece(out, spec, va_arg(ap, double));
    } else if (conv && strchr("diouxXc", conv)) {
      if (len == "l")
        append_piece(out, spec, va_arg(ap, long));
      else if (len == "ll" || len == "q" || len == "j")
        append_piece(out, spec, va_arg(ap, long long));
      else if (len == "z" || len == "t")
        append_piece(out, spec, va_arg(ap, size_t));
      else
        append_piece(out, spec, va_arg(ap, int));
    }
  }
  va_end(ap);
  return snprintf(buf, size, "%s", out.c_str());
}
}  // namespace

int vprintk(const char *fmt, va_list args) {
  char buf[1024];
  int n = format_kernel(buf, sizeof(buf), fmt, args);
  if (n < 0) return n;
  const char *p = buf;
  int level = default_message_loglevel;
  // A level digit after the prefix byte sets the level for every line of the message; another
  // character there is skipped and the default level stays.
  if (p[0] == KERN_SOH[0] && p[1]) {
    if (p[1] >= '0' && p[1] <= '7') level = p[1] - '0';
    p += 2;
  }
  // One record per line; a trailing newline ends the last one.
  while (*p) {
    // "a\nb\n" makes two records, "a" and "b"; an empty text makes none.
    const char *nl = strchr(p, '\n');
    size_t len = nl ? (size_t)(nl - p) : strlen(p);
    log_store(level, p, len);
    if (!nl) break;
    p = nl + 1;
  }
  return n;
}

int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

int printk_ratelimit(void) { return 1; }

// Not locked on the platform either beyond its own spinlock; one site's state is touched by
// whoever prints through it.
int ___ratelimit(struct ratelimit_state *rs, const char *func) {
  static DEFINE_SPINLOCK(ratelimit_lock);
  unsigned long flags;
  spin_lock_irqsave(&ratelimit_lock, flags);
  if (!rs->begin) rs->begin = jiffies;
  int missed = 0;
  // With a burst of 10, 13 calls in one interval give ten 1s and three 0s; the first call after
  // the interval reports 3 suppressed and starts a new count.
  if (time_after(jiffies, rs->begin + rs->interval)) {
    missed = rs->missed;
    rs->begin = jiffies;
    rs->printed = 0;
    rs->missed = 0;
  }
  int ok = rs->printed < rs->burst;
  if (ok)
    rs->printed++;
  else
    rs->missed++;
  spin_unlock_irqrestore(&ratelimit_lock, flags);
  // Printed after the unlock, so the log and its console sink don't run under the spinlock with
  // interrupts off.
  if (missed) printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, missed);
  return ok;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  // Returns the characters really stored: ten characters into a buffer of 8 give 7, where
  // vsnprintf returns 10.
  return size == 0 ? 0 : ((size_t)n >= size ? (int)size - 1 : n);
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res) {
  if (!s || !*s) return -EINVAL;
  char *end;
  errno = 0;
  unsigned long v = strtoul(s, &end, base);
  if (errno == ERANGE) return -ERANGE;
  if (*end == '\n') end++;
  // strtoul accepts a leading minus and negates the value, hence the separate test. One trailing
  // newline is allowed, and *res is written only on success.
  if (*end || *s == '-') return -EINVAL;
  *res = v;
  return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res) {
  if (!s || !*s) return -EINVAL;
  char *end;
  errno = 0;
  long v = strtol(s, &end, base);
  // The range is tested before the trailing text, so an oversized number followed by letters gives
  // -ERANGE, not -EINVAL.
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return -ERANGE;
  if (*end == '\n') end++;
  if (*end) return -EINVAL;
  *res = (int)v;
  return 0;
}
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(scnprintf);
