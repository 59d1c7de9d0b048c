#pragma once
// Kernel timers: callbacks run in TIMER softirq context when their expiry has passed.
// Left out: timer wheels, slack, deferrable timers, per-CPU bases.
#include "linux/types.h"
#include "linux/jiffies.h"
#include "linux/lockcheck.h"

struct timer_list {
  unsigned long expires;
  void (*function)(unsigned long);
  unsigned long data;
  u64 seq;      // stand-in: order among timers of the same expiry; 0 when not pending
  int running;  // stand-in: the callback is running now
  struct lockcheck_map lockdep_map;
};

#define TIMER_INITIALIZER(_function, _expires, _data) \
  { (_expires), (_function), (_data), 0, 0, LOCKCHECK_MAP_INIT(#_function) }
#define DEFINE_TIMER(_name, _function, _expires, _data) \
  struct timer_list _name = TIMER_INITIALIZER(_function, _expires, _data)

void __init_timer(struct timer_list *timer, const char *name, struct lock_class_key *key);
#define init_timer(timer)                  \
  do {                                     \
    static struct lock_class_key __key;    \
    __init_timer((timer), #timer, &__key); \
  } while (0)
#define setup_timer(timer, fn, d) \
  do {                            \
    init_timer(timer);            \
    (timer)->function = (fn);     \
    (timer)->data = (d);          \
  } while (0)

void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer, KHOST_HERE);
int timer_pending(const struct timer_list *timer);
#define try_to_del_timer_sync del_timer
