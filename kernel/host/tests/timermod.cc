// A loadable test module whose exit leaves its timer armed; the test disarms it afterwards.
#define MODULE
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/timer.h"
#include "linux/jiffies.h"

MODULE_LICENSE("GPL");

extern "C" {
struct timer_list timermod_timer;
void timermod_fire(unsigned long) {}
// For the test: the timer that exit forgot.
void timermod_disarm(void) { del_timer_sync(&timermod_timer); }
}

static int timermod_init(void) {
  setup_timer(&timermod_timer, timermod_fire, 0);
  mod_timer(&timermod_timer, jiffies + 1000 * HZ);
  return 0;
}

static void timermod_exit(void) {}

module_init(timermod_init);
module_exit(timermod_exit);
