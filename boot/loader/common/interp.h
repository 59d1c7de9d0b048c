// Command language: tokenizer, dispatcher, prompt, scripts and local variables.
#pragma once

#include "common/loader.h"

namespace ldr {

// ---- tokenizer ----
constexpr int SPLIT_MAX_WORDS = 20;
constexpr int SPLIT_WORD_MAX = 1023;
char *escapes_expand(const char *text);
int line_split(int *argc, char ***argv, const char *line);
char *args_join(int argc, char *const argv[]);
void line_split_reset();  // releases the word copies of the last call

// ---- error text of the last command ----
constexpr int CMD_ERROR_SIZE = 256;
extern const char *cmd_error_text;
extern char cmd_error_buf[CMD_ERROR_SIZE];
void cmd_error_set(const char *text);  // a constant text
void cmd_error_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- conditionals ----
constexpr int IF_STACK_MAX = 31;
struct if_entry {
    int outer;
    int taken;
};
struct cond_state {
    if_entry stack[IF_STACK_MAX];
    int depth;
    int run;  // commands run only when 1
};
extern cond_state cond;

// ---- dispatcher, prompt and scripts ----
constexpr int SCRIPT_NEST_MAX = 16;
int command_dispatch(int argc, char *argv[]);
[[noreturn]] void prompt_loop();
void prompt_show();
int script_run(const char *path);
void autoboot_once();

// ---- local variables ----
struct lvar {
    char *name;
    char **values;  // count texts and a terminating null
    int count;
    lvar *next;
};
void lvar_set(const char *name, char *const values[], int count);
lvar *lvar_get(const char *name);
void lvar_unset(const char *name);
lvar *lvar_first();
lvar *lvar_next(lvar *v);
lvar *lvar_copy(const lvar *v);
void lvar_release(lvar *v);
int lvar_is_true(const lvar *v);
bool lvar_mirrored(const char *name);  // also set in the environment

// ---- command handlers ----
void opt_start();  // rewinds the option scanner for a new command
int command_boot(int argc, char *argv[]);
int command_autoboot(int argc, char *argv[]);
int command_help(int argc, char *argv[]);
int command_commandlist(int argc, char *argv[]);
int command_show(int argc, char *argv[]);
int command_set(int argc, char *argv[]);
int command_unset(int argc, char *argv[]);
int command_echo(int argc, char *argv[]);
int command_read(int argc, char *argv[]);
int command_more(int argc, char *argv[]);
int command_lsdev(int argc, char *argv[]);
int command_ifexists(int argc, char *argv[]);
int command_ifset(int argc, char *argv[]);
int command_elseifexists(int argc, char *argv[]);
int command_else(int argc, char *argv[]);
int command_endif(int argc, char *argv[]);
int command_ls(int argc, char *argv[]);
int command_load(int argc, char *argv[]);
int command_unload(int argc, char *argv[]);
int command_lsmod(int argc, char *argv[]);
int command_pnpscan(int argc, char *argv[]);
int command_include(int argc, char *argv[]);
int command_optinclude(int argc, char *argv[]);
int command_local(int argc, char *argv[]);
int command_lunset(int argc, char *argv[]);
int command_lunsetif(int argc, char *argv[]);
int command_menuclear(int argc, char *argv[]);
int command_menuitem(int argc, char *argv[]);
int command_menuadd(int argc, char *argv[]);
int command_menu(int argc, char *argv[]);
void lvar_reset();  // forgets the list (the heap goes with it)
void line_split_forget();
void menu_reset();
void interp_reset_scripts();

// Test hook, beside a heap reset: forgets local variables, menu state, the if-stack and
// the tokenizer's words.
void interp_reset();

}  // namespace ldr
