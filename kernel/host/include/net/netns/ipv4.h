#pragma once
// A namespace's IPv4 state: only its packet tables here.
struct xt_table;

struct netns_ipv4 {
  /* zent: the access-list tables of the namespace */
  struct xt_table *iptable_acl_in;
  struct xt_table *iptable_acl_out;
  /* zent end */
};
