#pragma once
// SysRq keys: a table of key operations, the enable setting (kernel.sysrq) and the two ways in,
// a key press and /proc/sysrq-trigger. No keyboard, serial-break or help-screen handling.

#define SYSRQ_ENABLE_LOG 0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP 0x0008
#define SYSRQ_ENABLE_SYNC 0x0010
#define SYSRQ_ENABLE_REMOUNT 0x0020
#define SYSRQ_ENABLE_SIGNAL 0x0040
#define SYSRQ_ENABLE_BOOT 0x0080
#define SYSRQ_ENABLE_RTNICE 0x0100

struct sysrq_key_op {
  void (*handler)(int key);
  const char *help_msg;
  const char *action_msg;
  int enable_mask;
};

extern int sysrq_enabled;  // 1: every key; otherwise a mask of the keys' enable bits

int register_sysrq_key(int key, struct sysrq_key_op *op);
int unregister_sysrq_key(int key, struct sysrq_key_op *op);
// A key press: the enable setting is checked.
void handle_sysrq(int key);
// Checked as a key press when check_mask, else (as /proc/sysrq-trigger) not.
void __handle_sysrq(int key, bool check_mask);
