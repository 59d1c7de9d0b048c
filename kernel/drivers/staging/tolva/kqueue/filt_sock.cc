// Socket filters. Until the network core is in this build, socket files have no kqfilter
// and their read, write and shutdown registrations give -EOPNOTSUPP.
#include "kqueue.h"

kqfilter_fn filt_sock_lookup(struct knote *) { return nullptr; }

int kq_sock_filters_init(void) { return 0; }
