// SysRq keys: registration into one table by key, the enable check and the action message.
// The platform's built-in keys (reboot, sync, ...) are not here.
#include "linux/sysrq.h"

#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/printk.h"
#include "linux/proc_fs.h"
#include "linux/spinlock.h"
#include "linux/uaccess.h"

// Maps a key character to a registered operation and runs its handler. Registering and
// unregistering share one conditional swap under the table's spinlock. Dispatch copies the pointer
// out under that lock and calls the handler after dropping it, so a handler may itself change the
// table. handle_sysrq obeys sysrq_enabled, while a write to the proc trigger bypasses it.
int sysrq_enabled = 1;

static DEFINE_SPINLOCK(sysrq_key_table_lock);
static struct sysrq_key_op *sysrq_key_table[36];  // '0'-'9', then 'a'-'z'

// 'c' gives 99 - 97 + 10 = 12; uppercase letters and other characters give -1, which callers must
// test before indexing.
static int sysrq_key_table_key2index(int key) {
  if (key >= '0' && key <= '9') return key - '0';
  if (key >= 'a' && key <= 'z') return key - 'a' + 10;
  return -1;
}

static int sysrq_swap_key_ops(int key, struct sysrq_key_op *insert, struct sysrq_key_op *remove) {
  int i = sysrq_key_table_key2index(key);
  if (i < 0) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&sysrq_key_table_lock, flags);
  int ret = -1;
  // Registering expects an empty slot, so a taken key yields -1; unregistering succeeds only for
  // the op that holds the key.
  if (sysrq_key_table[i] == remove) {
    sysrq_key_table[i] = insert;
    ret = 0;
  }
  spin_unlock_irqrestore(&sysrq_key_table_lock, flags);
  return ret;
}

int register_sysrq_key(int key, struct sysrq_key_op *op) { return sysrq_swap_key_ops(key, op, nullptr); }
int unregister_sysrq_key(int key, struct sysrq_key_op *op) { return sysrq_swap_key_ops(key, nullptr, op); }

void __handle_sysrq(int key, bool check_mask) {
  int i = sysrq_key_table_key2index(key);
  unsigned long flags;
  spin_lock_irqsave(&sysrq_key_table_lock, flags);
  struct sysrq_key_op *op = i < 0 ? nullptr : sysrq_key_table[i];
  spin_unlock_irqrestore(&sysrq_key_table_lock, flags);
  if (!op) {
    printk(KERN_INFO "SysRq : HELP : \n");
    return;
  }
  int enabled = sysrq_enabled;
  // 1 allows every operation; other values act as a bit mask, so 8 admits enable_mask 8 and
  // refuses 4.
  if (check_mask && enabled != 1 && !(enabled & op->enable_mask)) {
    printk(KERN_INFO "SysRq : This sysrq operation is disabled.\n");
    return;
  }
  printk(KERN_INFO "SysRq : %s\n", op->action_msg);
  op->handler(key);
}

void handle_sysrq(int key) {
  if (sysrq_enabled) __handle_sysrq(key, true);
}

static ssize_t write_sysrq_trigger(struct file *, const char __user *buf, size_t count, loff_t *) {
  if (count) {
    char c;
    if (get_user(c, buf)) return -EFAULT;
    __handle_sysrq(c, false);
  }
  // One byte is consumed, but the full count is returned so the writer does not resend the rest.
  return (ssize_t)count;
}

static const struct file_operations proc_sysrq_trigger_operations = [] {
  struct file_operations f = {};
  f.write = write_sysrq_trigger;
  return f;
}();

static int __init sysrq_init(void) {
  proc_create("sysrq-trigger", 0200, nullptr, &proc_sysrq_trigger_operations);
  return 0;
}
device_initcall(sysrq_init);
