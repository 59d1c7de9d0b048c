// The bypass watchdog: programs the management controller's watchdog, resets it from a
// kernel timer while it is enabled, and shows it in /proc/net/iom/wd_timeout.
#include <climits>
#include "linux/fs.h"
#include "linux/ipmi.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mutex.h"
#include "linux/proc_fs.h"
#include "linux/timer.h"
#include "linux/uaccess.h"
#include "net/net_namespace.h"
#include "iom_lib.h"

// Keeps a hardware watchdog in the management controller from expiring by sending it a reset from
// a kernel timer. Setting a time-out picks an entry of a fixed table, sends its index to the
// controller, and starts or stops the timer. The IPMI watcher supplies the user those resets are
// sent through, so a timer run before an interface appears sends nothing. Setup and state queries
// go through iom_oem_request instead. The /proc file reports the state and accepts a new time-out,
// and unloading must stop the timer before the IPMI user is destroyed.
#define WD_MSG_ID 0x1234
#define WD_FIRST_RESET_MS 1000
#define WD_MAX_TIMEOUT_MS 102400

// Milliseconds by controller index. Must stay ascending, because set_watchdog_timeout takes the
// first entry that is large enough.
static const int wd_timeout_map[8] = {6, 25, 100, 400, 1600, 6400, 25600, 102400};

static void watchdog_timer(unsigned long);
static DEFINE_TIMER(wd_timer, watchdog_timer, 0, 0);  // set up at load
// Written under ipmi_wd_init_mutex; the timer cannot sleep on a mutex, so it reads this with
// READ_ONCE instead.
static ipmi_user_t wd_user;
static int wd_if_num = -1;
static int wd_reset_time;                   // reset period, ms
// Set only when the timer handler runs, not when other code arms the timer.
static unsigned long wd_timer_expiry_time;  // next reset, jiffies
static unsigned long wd_last_clear_time;
static int wd_timer_enabled;
static int counter;                  // error answers to resets in a row
static unsigned long iom_fail_time;  // the controller's time-out, jiffies
static struct proc_dir_entry *iom_proc_dir;
static int wd_proc_file;
static int wd_watcher_registered;
static DEFINE_MUTEX(ipmi_wd_init_mutex);

// ---- the reset timer (softirq context) ----
static void watchdog_timer(unsigned long) {
  // Loaded once, so the check and the send use the same pointer even if the interface goes away
  // meanwhile.
  ipmi_user_t user = READ_ONCE(wd_user);
  if (!user) {
    pr_err("wd_user is NULL!!\n");
  } else {
    struct ipmi_system_interface_addr addr = {IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
    struct kernel_ipmi_msg msg = {BYPASS_NETFN, BYPASS_CMD_RESET_WD, 0, nullptr};
    // Returns without waiting for the controller; the answer arrives in ipmi_wd_msg_handler. No
    // retries are asked for.
    int rv = ipmi_request_settime(user, (struct ipmi_addr *)&addr, WD_MSG_ID, &msg, nullptr, 0, 0, 0);
    if (rv) pr_err("Clearing wd timer failed. rv = %d\n", rv);
  }
  wd_timer_expiry_time = jiffies + msecs_to_jiffies((unsigned int)wd_reset_time);
  wd_last_clear_time = jiffies;
  // While disabled the handler runs once and does not rearm, as happens with the first reset that
  // wd_new_smi schedules.
  if (wd_timer_enabled) mod_timer(&wd_timer, wd_timer_expiry_time);
}

static void ipmi_wd_msg_handler(struct ipmi_recv_msg *msg, void *) {
  // The first data byte is the completion code; an answer without data counts as success.
  u8 code = msg->msg.data_len ? msg->msg.data[0] : 0;
  if (code) {
    // Only the fourth error in a row is logged, then counting restarts, so a controller that keeps
    // failing logs one line per four answers.
    if (++counter > 3) {
      pr_err("response: Error %x on cmd %x\n", code, msg->msg.cmd);
      counter = 0;
    }
  } else {
    counter = 0;
  }
  // The receiver owns the message and must free it on both paths.
  ipmi_free_recv_msg(msg);
}
static struct ipmi_user_hndl wd_hndl = {ipmi_wd_msg_handler, nullptr};

// ---- the controller's watchdog ----
int set_watchdog_timeout_internal(int map_index, int enabled) {
  if (map_index < 0 || map_index > 7) {
    pr_err("Invalid index %d\n", map_index);
    return -1;
  }
  if ((unsigned int)enabled > 1) {
    pr_err("Invalid enabled value %d\n", enabled);
    return -1;
  }
  u8 req[3] = {(u8)map_index, (u8)map_index, (u8)enabled}, rsp[32];
  // On failure the function returns before touching wd_timer_enabled or the timer, so both keep
  // their earlier state.
  if (iom_oem_request("set_watchdog_timeout", BYPASS_CMD_SET_WD, req, 3, rsp, sizeof(rsp))) return -1;
  // Stored before the timer is touched: a handler already running then sees 0 and does not rearm
  // while del_timer_sync waits for it.
  wd_timer_enabled = enabled;
  if (enabled)
    mod_timer(&wd_timer, jiffies);
  else
    del_timer_sync(&wd_timer);
  return 0;
}

// A time-out of 0 or less is refused: it would reset the controller every tick while its
// shortest watchdog flapped the relays.
int set_watchdog_timeout(int timeout_ms, int enabled) {
  // The upper bound guarantees that the table search below finds an entry.
  if (timeout_ms > WD_MAX_TIMEOUT_MS || timeout_ms <= 0) {
    pr_err("Invalid timeout_ms %d\n", timeout_ms);
    return -1;
  }
  if ((unsigned int)enabled > 1) {
    pr_err("Invalid enabled value %d\n", enabled);
    return -1;
  }
  int index = 7;
  for (int i = 0; i < 8; i++)
    if (wd_timeout_map[i] >= timeout_ms) {
      index = i;
      break;
    }
  // Resets come at half the requested time, not half the rounded one. For 1000 ms the index is 4
  // (1600 ms), the reset period 500 ms and iom_fail_time 1600 ms. A request of 1 ms would halve to
  // 0, so it is raised to 1.
  wd_reset_time = timeout_ms / 2 > 0 ? timeout_ms / 2 : 1;
  iom_fail_time = msecs_to_jiffies((unsigned int)wd_timeout_map[index]);
  return set_watchdog_timeout_internal(index, enabled);
}

// Answer bytes 2 (index) and 3 (enabled) of the watchdog's state; -1 on failure.
static int read_watchdog(const char *fn, int *index, int *enabled) {
  u8 rsp[32];
  if (iom_oem_request(fn, BYPASS_CMD_GET_WD, nullptr, 0, rsp, sizeof(rsp))) return -1;
  *index = rsp[2];
  *enabled = rsp[3];
  return 0;
}

static int read_watchdog_index(const char *fn) {
  int index, enabled;
  if (read_watchdog(fn, &index, &enabled)) return -1;
  // The index comes from a response byte and can be up to 255, so it is checked before it is used
  // on wd_timeout_map.
  if (index > 7) {
    pr_err("%s: invalid response %d\n", fn, index);
    return -1;
  }
  return index;
}

int get_watchdog_timeout(void) {
  int index = read_watchdog_index(__func__);
  return index < 0 ? -1 : wd_timeout_map[index];
}

int is_watchdog_timer_enabled(void) {
  int index, enabled;
  if (read_watchdog(__func__, &index, &enabled)) return -1;
  return enabled;
}

// Reads the controller's current index and writes it back with the new enabled flag; wd_reset_time
// and iom_fail_time are left as they are.
static int rewrite_watchdog(const char *fn, int enabled) {
  int index = read_watchdog_index(fn);
  if (index < 0) {
    pr_err("%s: get_watchdog_timeout failed\n", fn);
    return -1;
  }
  return set_watchdog_timeout_internal(index, enabled);
}
int enable_watchdog_timer(void) { return rewrite_watchdog(__func__, 1); }
int disable_watchdog_timer(void) { return rewrite_watchdog(__func__, 0); }

int get_watchdog_expiry_time(void) {
  // Counted from the last timer run, whether or not its send succeeded. With a 1600 ms time-out
  // and a run 500 ms ago, about 1100 ms remain.
  unsigned long due = wd_last_clear_time + iom_fail_time;
  if (time_after_eq(jiffies, due)) return 0;
  return (int)jiffies_to_msecs(due - jiffies);
}

int set_watchdog_autoreset(int val) {
  // Takes effect when the handler next rearms; a timer already pending keeps its expiry.
  wd_reset_time = val > 0 ? val : 1;
  return 0;
}
int get_watchdog_autoreset(void) { return wd_reset_time; }

// ---- the IPMI interface ----
static void wd_new_smi(int if_num, struct device *) {
  mutex_lock(&ipmi_wd_init_mutex);
  // The first interface that registers a user wins; later ones are ignored while it is in use.
  if (!wd_user) {
    ipmi_user_t user;
    if (ipmi_create_user((unsigned int)if_num, &wd_hndl, nullptr, &user)) {
      pr_crit("Unable to register with ipmi\n");
    } else {
      wd_if_num = if_num;
      wd_reset_time = WD_FIRST_RESET_MS;
      WRITE_ONCE(wd_user, user);
      mod_timer(&wd_timer, jiffies + msecs_to_jiffies(WD_FIRST_RESET_MS));
    }
  }
  mutex_unlock(&ipmi_wd_init_mutex);
}

// The user goes after the timer has stopped; a reset started from then on sees no user.
static void destroy_wd_user_locked(void) {
  ipmi_user_t user = wd_user;
  // Cleared first, so a handler starting later finds no user; del_timer_sync then waits out one
  // that already loaded the old pointer, and only after that is the user destroyed.
  WRITE_ONCE(wd_user, nullptr);
  del_timer_sync(&wd_timer);
  if (user) ipmi_destroy_user(user);
  wd_if_num = -1;
}

// Only the interface the watchdog uses stops its timer.
static void wd_smi_gone(int if_num) {
  mutex_lock(&ipmi_wd_init_mutex);
  if (wd_user && if_num == wd_if_num) destroy_wd_user_locked();
  mutex_unlock(&ipmi_wd_init_mutex);
}

static struct ipmi_smi_watcher wd_watcher = {{nullptr, nullptr}, THIS_MODULE, wd_new_smi, wd_smi_gone};

// ---- /proc/net/iom/wd_timeout ----
// One decimal int at the start of the text (leading blanks and a sign allowed, the rest
// ignored); false when there is none or it does not fit.
static bool scan_int(const char *s, int *out) {
  while (*s == ' ' || *s == '\t' || *s == '\n') s++;
  bool neg = *s == '-';
  if (*s == '-' || *s == '+') s++;
  if (*s < '0' || *s > '9') return false;
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    // Stops before v can overflow, yet lets 2147483648 through because it is valid with a minus
    // sign; the check after negation refuses it when positive.
    if (v > (long long)INT_MAX + 1) return false;
  }
  v = neg ? -v : v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *out = (int)v;
  return true;
}

static ssize_t wd_timeout_read_proc(struct file *, char __user *buf, size_t count, loff_t *ppos) {
  char text[128];
  // The signed difference stays right when jiffies wraps, and is negative once the expiry has
  // passed, which is shown as 0.
  long left = (long)(wd_timer_expiry_time - jiffies);
  // Each read queries the controller through get_watchdog_timeout, even one at end of file; a
  // failed query shows as -1.
  int n = scnprintf(text, sizeof(text), "wd_reset_time %d\nexpiry in %d ms\nwatchdog timeout %d\n", wd_reset_time,
                    left > 0 ? (int)jiffies_to_msecs((unsigned long)left) : 0, get_watchdog_timeout());
  return simple_read_from_buffer(buf, count, ppos, text, (size_t)n);
}

static ssize_t wd_timeout_write_proc(struct file *, const char __user *buf, size_t count, loff_t *) {
  char text[32];
  // Takes at most 31 bytes, leaving room for the terminator that scan_int relies on.
  size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
  if (copy_from_user(text, buf, n)) {
    pr_err("Error copying user data\n");
    return -EFAULT;
  }
  text[n] = '\0';
  int value;
  if (!scan_int(text, &value)) {
    pr_err("Error scanning user data\n");
    return -EINVAL;
  }
  // A refused time-out is only logged; the writer still gets the byte count.
  if (set_watchdog_timeout(value, 1)) pr_err("%s: set_watchdog_timeout() failed\n", __func__);
  return (ssize_t)n;
}

static const struct file_operations wd_timeout_fops = [] {
  struct file_operations f = {};
  f.owner = THIS_MODULE;
  f.read = wd_timeout_read_proc;
  f.write = wd_timeout_write_proc;
  return f;
}();

int init_watchdog_timer(void) {
  // Interfaces that already exist are reported to wd_new_smi too, so the user may be created
  // during this call.
  int rv = ipmi_smi_watcher_register(&wd_watcher);
  if (!rv) wd_watcher_registered = 1;
  if (!iom_proc_dir) {
    iom_proc_dir = proc_mkdir("iom", init_net.proc_net);
    if (!iom_proc_dir)
      pr_err("Unable to create /proc/net/iom\n");
    else if (!proc_create("wd_timeout", 0555, iom_proc_dir, &wd_timeout_fops))
      pr_err("Unable to create /proc/net/iom/wd_timeout\n");
    else
      wd_proc_file = 1;
  }
  // Only the watcher's result is returned; /proc failures are just logged.
  return rv;
}

// Unload: the timer stopped for good, the watcher and the user gone, the /proc entries removed.
void bypass_wd_exit(void) {
  wd_timer_enabled = 0;
  del_timer_sync(&wd_timer);
  // Done before taking the mutex, which the watcher's callbacks also take. Once it is gone no new
  // user can appear.
  if (wd_watcher_registered) ipmi_smi_watcher_unregister(&wd_watcher);
  wd_watcher_registered = 0;
  mutex_lock(&ipmi_wd_init_mutex);
  // Stops the timer a second time, since wd_new_smi could have armed it between the first stop and
  // the unregistering.
  destroy_wd_user_locked();
  mutex_unlock(&ipmi_wd_init_mutex);
  if (wd_proc_file) remove_proc_entry("wd_timeout", iom_proc_dir);
  if (iom_proc_dir) remove_proc_entry("iom", init_net.proc_net);
  wd_proc_file = 0;
  iom_proc_dir = nullptr;
}
