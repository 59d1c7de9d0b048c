// The kernel command line: early options, then __setup options, then module parameters of
// built-in code ("module.param=value"); anything else is logged and ignored.
#include <cstdlib>
#include <cstring>
#include "kernel/khost_internal.h"
#include "linux/init.h"
#include "linux/module.h"
#include "linux/moduleparam.h"

// Turns the kernel command line into calls of registered handlers. The line is split into words,
// and each word is offered first to the early options, in a pass of its own over the whole line,
// then to the __setup options and last to the parameters of built-in modules. The entries come
// from linker sections whose weak bounds are null when nothing was registered. The set and get
// functions at the end convert between text and the variable behind a parameter.
extern const struct obs_kernel_param __start_khost_setup[] __attribute__((weak));
extern const struct obs_kernel_param __stop_khost_setup[] __attribute__((weak));
extern const struct kernel_param __start_khost_param[] __attribute__((weak));
extern const struct kernel_param __stop_khost_param[] __attribute__((weak));

static int initcall_debug_setup(char *) {
  khost::initcall_debug = true;
  return 1;
}
__setup("initcall_debug", initcall_debug_setup);

namespace {
// Splits "name=value" words; quotes group a value with blanks.
std::vector<std::string> words(const std::string &s) {
  // any records that a word has begun, so a quoted empty string still counts as a word while a run
  // of blanks yields none. For example, a="b c" d gives "a=b c" and "d".
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
      continue;
    }
    if (c == ' ' && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
      continue;
    }
    cur += c;
    any = true;
  }
  if (any) out.push_back(cur);
  return out;
}

// Runs every setup entry of the given kind whose name matches; true if one took it.
bool try_setup(const std::string &opt, bool early) {
  if (!__start_khost_setup) return false;
  bool taken = false;
  for (const obs_kernel_param *p = __start_khost_setup; p < __stop_khost_setup; p++) {
    if ((bool)p->early != early) continue;
    size_t n = strlen(p->str);
    if (early) {
      // early_param("name"): "name" or "name=value"
      if (opt.compare(0, n, p->str) == 0 && (opt.size() == n || opt[n] == '=')) {
        std::string val = opt.size() > n ? opt.substr(n + 1) : "";
        // The handler gets a writable copy that is gone after this iteration, so a handler that
        // keeps the text must copy it.
        std::vector<char> buf(val.begin(), val.end());
        buf.push_back(0);
        if (p->setup_func(buf.data()) != 0) printk(KERN_WARNING "Malformed early option '%s'\n", opt.c_str());
        taken = true;
      }
    } else if (opt.compare(0, n, p->str) == 0) {
      // __setup("name=") takes "name=..."; __setup("name") takes exactly "name" (or "name=...")
      if (p->str[n - 1] != '=' && opt.size() != n && opt[n] != '=') continue;
      // For "foo=3", an entry "foo=" receives "3" while an entry "foo" receives "=3".
      std::string val = opt.substr(n);
      std::vector<char> buf(val.begin(), val.end());
      buf.push_back(0);
      // A nonzero return claims the option and ends the search; after 0 the later entries, and
      // then the module parameters, still get their turn.
      if (p->setup_func(buf.data())) return true;
      taken = true;
    }
  }
  return taken && early;
}

bool try_module_param(const std::string &opt) {
  size_t eq = opt.find('=');
  std::string name = opt.substr(0, eq);
  if (!__start_khost_param) return false;
  for (const kernel_param *p = __start_khost_param; p < __stop_khost_param; p++) {
    if (name != p->name) continue;
    std::string val = eq == std::string::npos ? "" : opt.substr(eq + 1);
    // A word without "=" passes null, which the setters tell apart from an empty value: set_bool
    // reads it as true, set_num refuses it.
    int err = p->ops->set(eq == std::string::npos ? nullptr : val.c_str(), p);
    if (err) printk(KERN_ERR "Invalid value '%s' for parameter '%s'\n", val.c_str(), name.c_str());
    // A bad value still counts as handled, so the word isn't reported as unknown as well.
    return true;
  }
  return false;
}
}  // namespace

namespace khost {
void parse_command_line(const std::string &cmdline) {
  auto opts = words(cmdline);
  for (auto &o : opts) try_setup(o, true);
  for (auto &o : opts) {
    // A name registered as early was dealt with in the first pass; it is neither offered to the
    // other kinds nor logged as unknown.
    bool early_only = false;
    if (__start_khost_setup)
      for (const obs_kernel_param *p = __start_khost_setup; p < __stop_khost_setup; p++) {
        size_t n = strlen(p->str);
        if (p->early && o.compare(0, n, p->str) == 0 && (o.size() == n || o[n] == '=')) early_only = true;
      }
    if (early_only || try_setup(o, false) || try_module_param(o)) continue;
    printk(KERN_WARNING "Unknown kernel command line parameter \"%s\", will be ignored\n", o.c_str());
  }
}
}  // namespace khost

// Parameter types.
template <typename T>
static int set_num(const char *val, const struct kernel_param *kp) {
  if (!val || !*val) return -EINVAL;
  char *end;
  errno = 0;
  // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
  long long v = std::is_signed_v<T> ? strtoll(val, &end, 0) : (long long)strtoull(val, &end, 0);
  // errno catches overflow of the 64-bit parse, *end catches trailing text, and the limits catch
  // narrower types: 300 for a byte exceeds 255 and gives -EINVAL with the variable unchanged.
  if (errno || *end ||
      (std::is_signed_v<T> &&
       (v < (long long)std::numeric_limits<T>::min() || v > (long long)std::numeric_limits<T>::max())) ||
      (!std::is_signed_v<T> && (unsigned long long)v > (unsigned long long)std::numeric_limits<T>::max()))
    return -EINVAL;
  *(T *)kp->arg = (T)v;
  return 0;
}
template <typename T>
static int get_num(char *buf, const struct kernel_param *kp) {
  return sprintf(buf, std::is_signed_v<T> ? "%lld" : "%llu", (long long)*(T *)kp->arg);
}
static int set_bool(const char *val, const struct kernel_param *kp) {
  // Only the first character counts, so "yes" is true and "on" is refused.
  if (!val) val = "1";
  switch (val[0]) {
    case 'y':
    case 'Y':
    case '1':
      *(bool *)kp->arg = true;
      return 0;
    case 'n':
    case 'N':
    case '0':
      *(bool *)kp->arg = false;
      return 0;
  }
  return -EINVAL;
}
static int get_bool(char *buf, const struct kernel_param *kp) {
  return sprintf(buf, "%c", *(bool *)kp->arg ? 'Y' : 'N');
}
static int set_charp(const char *val, const struct kernel_param *kp) {
  static std::vector<std::unique_ptr<std::string>> kept;  // boot-time strings live for ever
  // The caller's text is temporary, so it is copied. Each string has its own allocation because
  // growing the vector would otherwise move short strings and leave earlier parameters pointing at
  // freed memory.
  kept.push_back(std::make_unique<std::string>(val ? val : ""));
  *(const char **)kp->arg = kept.back()->c_str();
  return 0;
}
static int get_charp(char *buf, const struct kernel_param *kp) { return sprintf(buf, "%s", *(const char **)kp->arg); }

// Each table pairs a setter with its getter, in that order. Both cast arg without a check, so the
// parameter's variable must have exactly the table's type.
const struct kernel_param_ops param_ops_int = {set_num<int>, get_num<int>};
const struct kernel_param_ops param_ops_uint = {set_num<unsigned int>, get_num<unsigned int>};
const struct kernel_param_ops param_ops_long = {set_num<long>, get_num<long>};
const struct kernel_param_ops param_ops_ulong = {set_num<unsigned long>, get_num<unsigned long>};
const struct kernel_param_ops param_ops_short = {set_num<short>, get_num<short>};
const struct kernel_param_ops param_ops_ushort = {set_num<unsigned short>, get_num<unsigned short>};
const struct kernel_param_ops param_ops_byte = {set_num<unsigned char>, get_num<unsigned char>};
const struct kernel_param_ops param_ops_bool = {set_bool, get_bool};
const struct kernel_param_ops param_ops_charp = {set_charp, get_charp};
