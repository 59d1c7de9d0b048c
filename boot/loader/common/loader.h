// Loader core: environment, option scanner, line reader, pager, panic and exits,
// architecture hooks and the command table.
#pragma once

#include "stand/stand.h"

namespace ldr {

// ---- environment ----
constexpr int ENV_DYNAMIC = 0x1;   // the value belongs to the variable
constexpr int ENV_VOLATILE = 0x2;  // on storing, copy the value given
constexpr int ENV_NOHOOK = 0x4;    // on storing, bypass the set hook

struct env_var;
using env_set_hook = int (*)(env_var *var, int flags, const void *value);
using env_unset_hook = int (*)(env_var *var);

struct env_var {
    char *name;
    int flags;
    const char *value;
    env_set_hook set_hook;
    env_unset_hook unset_hook;
    env_var *next;
    env_var *prev;
};

extern env_var *env_list;  // sorted by name bytes

env_var *var_find(const char *name);
int var_store(const char *name, int flags, const void *value, env_set_hook set_hook,
              env_unset_hook unset_hook);
const char *var_get(const char *name);
int var_set(const char *name, const char *value, int overwrite);
int var_put(const char *text);
int var_unset(const char *name);
int var_refuse(env_var *var, int flags, const void *value);
int var_refuse(env_var *var);  // as unset hook

// ---- option scanner ----
struct opt_state {
    int index;  // next argument, starts at 1
    int reset;
    int option;  // current option letter
    const char *arg;
    int messages;  // starts at 1
    const char *place;
};
extern opt_state opt;
int opt_scan(int argc, char *const argv[], const char *letters);

// ---- console input and the pager ----
void console_getline(char *buf, int size);
void more_begin();
int more_text(const char *text);
void more_end();

struct pager_state {
    int page_size;  // -1 when no paging is under way
    int free_lines;
};
extern pager_state pager;

// ---- stops ----
[[noreturn]] void loader_panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void loader_exit(int code);

// ---- architecture hooks ----
struct dev_desc;
struct arch_switch {
    int (*autoload_hook)();
    int (*get_dev)(dev_desc **dev, const char *name, const char **path);
    ssize (*loader_copyin)(const void *src, u32 dest, usize len);
    ssize (*loader_copyout)(u32 src, void *dest, usize len);
    ssize (*loader_readin)(int fd, u32 dest, usize len);
    u8 (*port_in8)(u16 port);
    void (*port_out8)(u16 port, u8 value);
};
extern arch_switch archsw;

// ---- heap limits (for the heap command) ----
extern void *heap_bottom;
extern void *heap_top;

// ---- commands ----
struct command_def {
    const char *name;
    const char *description;
    int (*handler)(int argc, char *argv[]);
    int cond;  // runs even inside a false conditional branch
};
extern const command_def command_table[];
extern const int command_count;
const command_def *command_find(const char *name);

int command_reboot(int argc, char *argv[]);
int command_heap(int argc, char *argv[]);

}  // namespace ldr
