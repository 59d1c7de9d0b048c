#pragma once
// The bnx2 netmap adapter: attach from probe, the rings' set-up in netmap mode from open.
struct bnx2;

void bnx2_netmap_attach(struct bnx2 *bp, int num_queues);
int bnx2_netmap_configure(struct bnx2 *bp);  // 1 set up for netmap, 0 not in netmap mode
