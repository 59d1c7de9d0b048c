/*
 * Keeps a knote pointer and a level per identifier; firing raises the level under the knote's lock
 * and activates the knote if its event test then passes.
 */
#include "kqueue_bench_probe.h"

#include "drivers/staging/tolva/kqueue/kqueue_internal.h"

static struct knote *kqb_knote[KQB_MAX];
static long kqb_level[KQB_MAX];

static int kqb_attach(struct knote *kn) {
  // The identifier indexes both arrays, so 100016 and above are refused before anything is stored;
  // detach and the event test rely on this.
  if (kn->kn_kevent.ident >= KQB_MAX) return -EINVAL;
  kqb_knote[kn->kn_kevent.ident] = kn;
  return 0;
}

static void kqb_detach(struct knote *kn) { kqb_knote[kn->kn_kevent.ident] = nullptr; }

static int kqb_event(struct knote *kn, long) {
  kn->kn_kevent.data = kqb_level[kn->kn_kevent.ident];
  return kn->kn_kevent.data > 0;
}

static struct filterops kqb_filtops = {{}, KQB_FILTER, 0, kqb_attach, kqb_detach, kqb_event, nullptr, nullptr};

void kqb_register() { kqueue_add_filterops(&kqb_filtops); }

void kqb_fire(unsigned ident) {
  struct knote *kn = ident < KQB_MAX ? kqb_knote[ident] : nullptr;
  unsigned long flags;
  if (!kn) return;
  spinlock_t *l = knote_lock(kn, &flags);
  kqb_level[ident]++;
  if (kqb_event(kn, KNOTE_HINT_WAKEUP)) knote_activate(kn);
  spin_unlock_irqrestore(l, flags);
}

void kqb_consume(unsigned ident) { kqb_level[ident] = 0; }
