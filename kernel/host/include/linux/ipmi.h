#pragma once
// The IPMI message handler's kernel interface (3.10 forms): interface watchers, users, and
// requests to the system interface whose answers reach the user's receive handler in
// softirq context. Left out: IPMB and LAN addressing, commands received from the BMC,
// events, the watchdog pretimeout, sysfs and the device interface.
#include "linux/types.h"
#include "linux/list.h"

#define IPMI_MAX_ADDR_SIZE 32
#define IPMI_MAX_MSG_LENGTH 272
#define IPMI_SYSTEM_INTERFACE_ADDR_TYPE 0x0c
#define IPMI_BMC_CHANNEL 0xf
#define IPMI_RESPONSE_RECV_TYPE 1
#define IPMI_TIMEOUT_ERR 0xc3
#define IPMI_ERR_UNSPECIFIED 0xff

struct ipmi_addr {
  int addr_type;
  short channel;
  char data[IPMI_MAX_ADDR_SIZE];
};
struct ipmi_system_interface_addr {
  int addr_type;
  short channel;
  unsigned char lun;
};

struct kernel_ipmi_msg {
  unsigned char netfn;
  unsigned char cmd;
  unsigned short data_len;
  unsigned char *data;
};

struct ipmi_user;
typedef struct ipmi_user *ipmi_user_t;

// An answer as the user sees it; released with ipmi_free_recv_msg, which calls done.
struct ipmi_recv_msg {
  struct list_head link;
  int recv_type;
  ipmi_user_t user;
  struct ipmi_addr addr;
  long msgid;
  struct kernel_ipmi_msg msg;
  void *user_msg_data;
  void (*done)(struct ipmi_recv_msg *msg);
  unsigned char msg_data[IPMI_MAX_MSG_LENGTH];
};

// A request as the interface sees it (netfn << 2 | lun, cmd, data); released through done
// when the interface is finished with it.
struct ipmi_smi_msg {
  struct list_head link;
  long msgid;
  void *user_data;
  int data_size;
  unsigned char data[IPMI_MAX_MSG_LENGTH];
  int rsp_size;
  unsigned char rsp[IPMI_MAX_MSG_LENGTH];
  void (*done)(struct ipmi_smi_msg *msg);
};

struct ipmi_user_hndl {
  void (*ipmi_recv_hndl)(struct ipmi_recv_msg *msg, void *handler_data);
  void (*ipmi_watchdog_pretimeout)(void *handler_data);
};

struct device;
struct module;
// new_smi runs for every interface that exists at registration, then for each new one.
struct ipmi_smi_watcher {
  struct list_head link;
  struct module *owner;
  void (*new_smi)(int if_num, struct device *dev);
  void (*smi_gone)(int if_num);
};

int ipmi_smi_watcher_register(struct ipmi_smi_watcher *watcher);
int ipmi_smi_watcher_unregister(struct ipmi_smi_watcher *watcher);
int ipmi_create_user(unsigned int if_num, struct ipmi_user_hndl *handler, void *handler_data, ipmi_user_t *user);
int ipmi_destroy_user(ipmi_user_t user);
// retries < 0 and retry_time_ms 0 take the handler's defaults.
int ipmi_request_settime(ipmi_user_t user, struct ipmi_addr *addr, long msgid, struct kernel_ipmi_msg *msg,
                         void *user_msg_data, int priority, int max_retries, unsigned int retry_time_ms);
int ipmi_request_supply_msgs(ipmi_user_t user, struct ipmi_addr *addr, long msgid, struct kernel_ipmi_msg *msg,
                             void *user_msg_data, void *supplied_smi, struct ipmi_recv_msg *supplied_recv,
                             int priority);
void ipmi_free_recv_msg(struct ipmi_recv_msg *msg);
