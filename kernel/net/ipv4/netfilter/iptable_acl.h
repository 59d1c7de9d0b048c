#pragma once
// The access-list tables iptable_acl_in (PRE_ROUTING, LOCAL_IN) and iptable_acl_out
// (LOCAL_OUT, POST_ROUTING): built in, one table per network namespace.
struct net;

int iptable_acl_in_init(void);
void iptable_acl_in_fini(void);
int iptable_acl_in_net_init(struct net *net);
void iptable_acl_in_net_exit(struct net *net);

int iptable_acl_out_init(void);
void iptable_acl_out_fini(void);
int iptable_acl_out_net_init(struct net *net);
void iptable_acl_out_net_exit(struct net *net);
