/*
 * Lays out the single buffer that a caller and the inline ioctl handler exchange, with the command
 * numbers and reply codes that go in its first word. The caller fills the request view, the
 * handler copies all of it in, runs the command on the copy and sends the same bytes back as the
 * reply view. Since both bodies lie at offset 4, a command has to read its arguments before it
 * writes results over them. Bytes that a command does not write return as the caller sent them.
 * The layout is shared with user space, so the assertions at the end pin sizes and offsets.
 */
#pragma once
// The argument of the inline configuration ioctls (SIOCGIIL2CONF, SIOCSIIL2CONF): 528 bytes in
// host byte order, a request view and a reply view that share offset 0 (the reply's retval
// overwrites the request's command).
#include <cstddef>
#include "linux/types.h"

// Set commands.
#define IIL2_SET_GROUP_IIMODE 101
#define IIL2_SET_DEBUG 103
#define IIL2_SET_GROUP_TIMEOUT 105
#define IIL2_SET_ALL_WAN_BYPASS 108
#define IIL2_SET_NIC_MODE 109
// Get commands.
#define IIL2_GET_GROUP_INFO 1
#define IIL2_GET_PORT_INFO 2
#define IIL2_GET_GROUP_TIMEOUT 4
#define IIL2_GET_PORT_CONFIG 5
#define IIL2_GET_DEBUG 6
#define IIL2_GET_IIMODE 7
#define IIL2_GET_BYPASS 8
#define IIL2_GET_NIC_MODE 12

// Reply codes (retval).
#define IIL2_OK 0
// Failures are not all negative (2 and 7 are positive), so a caller should compare with IIL2_OK
// rather than test the sign. set_group_timeout can also put -EINVAL here.
#define IIL2_ERR_UNKNOWN_SET (-2)
#define IIL2_ERR_NO_PORT (-3)
#define IIL2_ERR_NOT_BYPASS (-4)
#define IIL2_ERR_NOT_SUPPORTED 2
#define IIL2_ERR_BAD_NIC_MODE 7
#define IIL2_ERR_NIC_MODE_FAILED (-8)

// This length fixes the size of the whole argument, because the VLAN filter bodies are the largest
// members of both unions.
#define IIL2_VLANFILTER_LEN 513
#define IIL2_DEVNAME_LEN 20

// Request bodies (at offset 4).
struct iil2_portinfo {
  int ifindex;
};
struct iil2_slot_portinfo {
  int slot;
  int group;
  int lanwan;
  // Tried first; the three fields above matter only when this index finds no port in the table.
  int ifindex;
};
struct iil2_groupiimode {
  int ifindex;
  // 0 takes the pair out of inline mode, any other value puts it in.
  int iimode;
};
struct iil2_groupvlan_in {
  int ifindex;
  int on_or_off;
  char vlanfilter[IIL2_VLANFILTER_LEN];
};
struct iil2_debug {
  int debugflag;
};
struct iil2_grouptimeout_in {
  int ifindex;
  int timeoutval;  // seconds
};
struct iil2_portconfig_in {
  int ifindex;
};
struct iil2_groupipvlan_in {
  int ifindex;
  int ip_vlan;
};
struct iil2_nic_mode {
  // The same struct serves as request and reply.
  int if_index;
  // 1 is standalone, 0 is normal operation.
  int mode;
};

struct iil2_ioctl_in {
  int command;
  // The largest body is iil2_groupvlan_in: 4 + 4 + 513 = 521 bytes, padded to 524, which with
  // command makes 528.
  union {
    struct iil2_portinfo g_groupinfo, g_groupvlan, g_grouptimeout, g_portconfig, c_portstats;
    struct iil2_slot_portinfo g_portinfo;
    struct iil2_groupiimode s_groupiimode;
    struct iil2_groupvlan_in s_groupvlan;
    struct iil2_debug s_debug;
    struct iil2_grouptimeout_in s_grouptimeout;
    struct iil2_portconfig_in s_portconfig;
    struct iil2_groupipvlan_in s_groupipvlan;
    struct iil2_nic_mode s_nic_mode;
    int vlan_conn_check;
  } u;
};

// Reply bodies (at offset 4).
struct iil2_groupinfo {
  // Bits set by get_group_info: 0x04 bypass, 0x08 inline, 0x10 standalone NIC, 0x20 bypass
  // disabled.
  int mode;
  int timeout;          // ms
  int wdexpirytime;     // ms
  int wdautoresettime;  // ms
};
// Its counters sit at 4-byte offsets: the record is 76 bytes, packed to the int alignment.
struct __attribute__((packed, aligned(4))) iil2_portstats {
  int status;
  u32 numflows;
  // Unpacked, these u64 fields would on a 64-bit build raise the union's alignment to 8 and move
  // every reply body from offset 4 to 8.
  u64 received;
  u64 intercepted;
  u64 bridged;
  u64 forwarded;
  u64 dropped;
  u64 looped2native;
  char devname[IIL2_DEVNAME_LEN];
};
struct iil2_groupvlan_out {
  char vlanfilter[IIL2_VLANFILTER_LEN];
};
struct iil2_grouptimeout_out {
  u32 timeoutval;  // seconds
};
struct iil2_portconfig_out {
  char devname[IIL2_DEVNAME_LEN];
  char pad[4];
};
struct iil2_groupipvlan_out {
  int ip_vlan;
};
struct iil2_port_link_state_out {
  int link_state_change_up;
};

struct iil2_ioctl_out {
  int retval;
  // The filter's 513 bytes round up to 516 and retval adds 4, giving 520; the last 8 bytes of the
  // 528 lie outside this view.
  union {
    struct iil2_groupinfo g_groupinfo;
    struct iil2_portstats g_portinfo;
    struct iil2_groupvlan_out g_groupvlan;
    struct iil2_grouptimeout_out g_grouptimeout;
    struct iil2_portconfig_out g_portconfig;
    struct iil2_debug g_debug;
    struct iil2_groupipvlan_out g_groupipvlan;
    struct iil2_port_link_state_out g_port_link_state;
    struct iil2_nic_mode g_nic_mode;
    int vlan_conn_check;
  } u;
};

struct iil2_ioctl_struct {
  union {
    struct iil2_ioctl_in in;
    struct iil2_ioctl_out out;
  };
};

static_assert(sizeof(struct iil2_ioctl_struct) == 528);
static_assert(sizeof(struct iil2_ioctl_in) == 528);
static_assert(sizeof(struct iil2_ioctl_out) == 520);
// 4 + 4 + 6 * 8 + 20 = 76.
static_assert(sizeof(struct iil2_portstats) == 76);
static_assert(offsetof(struct iil2_ioctl_in, u) == 4);
static_assert(offsetof(struct iil2_ioctl_out, u) == 4);
static_assert(offsetof(struct iil2_ioctl_in, u.g_portinfo.ifindex) == 16);
static_assert(offsetof(struct iil2_ioctl_in, u.s_groupvlan.vlanfilter) == 12);
static_assert(offsetof(struct iil2_ioctl_in, u.s_nic_mode.mode) == 8);
static_assert(offsetof(struct iil2_ioctl_out, u.g_groupinfo.wdautoresettime) == 16);
static_assert(offsetof(struct iil2_ioctl_out, u.g_portinfo.numflows) == 8);
static_assert(offsetof(struct iil2_ioctl_out, u.g_portinfo.received) == 12);
static_assert(offsetof(struct iil2_ioctl_out, u.g_portinfo.looped2native) == 52);
static_assert(offsetof(struct iil2_ioctl_out, u.g_portinfo.devname) == 60);
static_assert(offsetof(struct iil2_ioctl_out, u.g_portconfig.pad) == 24);
static_assert(offsetof(struct iil2_ioctl_out, u.g_nic_mode.mode) == 8);
