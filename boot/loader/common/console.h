// Console table: any number of consoles may be active; output goes to all active ones,
// input comes from whichever has a key first.
#pragma once

#include "common/loader.h"

namespace ldr {

constexpr int C_PRESENTIN = 0x1;
constexpr int C_PRESENTOUT = 0x2;
constexpr int C_ACTIVEIN = 0x4;
constexpr int C_ACTIVEOUT = 0x8;

struct console {
    const char *name;
    const char *description;
    int flags;
    void (*probe)(console *cp);
    int (*init)(int arg);
    void (*output)(int ch);
    int (*input)();  // character, or -1
    int (*ready)();  // non-zero when a character waits
};

extern console vidconsole;
extern console comconsole;
extern console *consoles[];  // null-terminated, in table order

void cons_probe();
void cons_change(const char *list);
int cons_check(const char *list);
int console_hook(env_var *var, int flags, const void *value);

// Serial console state.
struct comconsole_state {
    int speed;  // 0 until the first probe
    int started;
};
extern comconsole_state comc;
extern int vidc_started;
int comc_parse_speed(const char *text);  // speed, or -1 when invalid
int comconsole_speed_hook(env_var *var, int flags, const void *value);

// COM1 registers.
constexpr u16 COM1 = 0x3F8;
constexpr u16 COM_DATA = COM1 + 0, COM_DLM = COM1 + 1, COM_LCR = COM1 + 3, COM_MCR = COM1 + 4,
              COM_LSR = COM1 + 5;

}  // namespace ldr
