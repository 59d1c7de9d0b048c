// Synchronous OEM requests to the management controller: one request in flight at a time,
// on one supplied SMI message and one supplied receive message; the caller sleeps until the
// IPMI layer has released both.
#include "linux/atomic.h"
#include "linux/completion.h"
#include "linux/ipmi.h"
#include "linux/kernel.h"
#include "linux/mutex.h"
#include "iom_lib.h"

// Guards the user, its interface number and the two static messages. ipmi_request holds it while
// it sleeps, which is what keeps requests one at a time.
static DEFINE_MUTEX(access_mutex);
static ipmi_user_t ipmi_access_user;
// -1 while there is no user.
static int access_if_num = -1;
static struct ipmi_smi_msg access_smi_msg;
static struct ipmi_recv_msg access_recv_msg;
// How many of the two supplied messages the IPMI layer still holds.
static atomic_t access_tofree = ATOMIC_INIT(0);
static DECLARE_COMPLETION(access_wait);
static int access_watcher_registered;

// Softirq context: only count and complete.
static void access_msg_released(void) {
  // Starts at 2 for each request: the first release leaves 1, the second reaches 0 and wakes the
  // sleeper once.
  if (atomic_dec_and_test(&access_tofree)) complete(&access_wait);
}
static void access_smi_done(struct ipmi_smi_msg *) { access_msg_released(); }
static void access_recv_done(struct ipmi_recv_msg *) { access_msg_released(); }

static void ipmi_access_lib_msg_handler(struct ipmi_recv_msg *msg, void *) {
  if (msg->msg.data_len > 0 && msg->msg.data[0])
    pr_err("response: Error %x on cmd %x\n", msg->msg.data[0], msg->msg.cmd);
  // Freeing runs the message's done callback, access_recv_done; without it the count would not
  // reach 0 and the requester would sleep on. The answer stays readable in the static message.
  ipmi_free_recv_msg(msg);
}
static struct ipmi_user_hndl access_hndl = {ipmi_access_lib_msg_handler, nullptr};

static void access_new_smi(int if_num, struct device *) {
  mutex_lock(&access_mutex);
  // The first interface that accepts a user is kept; others are passed over while it lasts.
  if (!ipmi_access_user) {
    if (ipmi_create_user((unsigned int)if_num, &access_hndl, nullptr, &ipmi_access_user)) {
      pr_crit("Unable to register with ipmi\n");
      // Back to null, so a later interface can be tried.
      ipmi_access_user = nullptr;
    } else {
      access_if_num = if_num;
    }
  }
  mutex_unlock(&access_mutex);
}

// The caller holds access_mutex.
static void destroy_access_user_locked(void) {
  if (!ipmi_access_user) return;
  ipmi_destroy_user(ipmi_access_user);
  ipmi_access_user = nullptr;
  access_if_num = -1;
}

static void access_smi_gone(int if_num) {
  mutex_lock(&access_mutex);
  // Losing some other interface changes nothing; losing this one makes requests answer -1 until a
  // new one registers.
  if (if_num == access_if_num) destroy_access_user_locked();
  mutex_unlock(&access_mutex);
}

static struct ipmi_smi_watcher access_watcher = {{nullptr, nullptr}, nullptr, access_new_smi, access_smi_gone};

int ipmi_access_lib_init(void) {
  int rv = ipmi_smi_watcher_register(&access_watcher);
  if (!rv) access_watcher_registered = 1;
  return rv;
}

// Unload: no request is in flight once the mutex is held.
void ipmi_access_lib_exit(void) {
  // The watcher goes first so that no new interface can create a user again after it is destroyed.
  // It is done outside the mutex, which the watcher's callbacks take.
  if (access_watcher_registered) ipmi_smi_watcher_unregister(&access_watcher);
  access_watcher_registered = 0;
  mutex_lock(&access_mutex);
  destroy_access_user_locked();
  mutex_unlock(&access_mutex);
}

int ipmi_request(u8 cmd, u8 *req_data, int req_data_len, u8 *resp_data, int resp_len) {
  mutex_lock(&access_mutex);
  if (!ipmi_access_user) {
    mutex_unlock(&access_mutex);
    return -1;
  }
  // Set before sending, because the releases may come before the send call returns.
  atomic_set(&access_tofree, 2);
  access_smi_msg.done = access_smi_done;
  access_recv_msg.done = access_recv_done;
  // The message is reused, so the length of the previous answer is cleared.
  access_recv_msg.msg.data_len = 0;
  struct ipmi_system_interface_addr addr = {IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
  struct kernel_ipmi_msg msg = {BYPASS_NETFN, cmd, (unsigned short)req_data_len, req_data};
  int rv = ipmi_request_supply_msgs(ipmi_access_user, (struct ipmi_addr *)&addr, 0, &msg, nullptr, &access_smi_msg,
                                    &access_recv_msg, 1);
  if (rv) {
    pr_err("ipmi_request_supply_msgs failed. rv = %d\n", rv);
    mutex_unlock(&access_mutex);
    return rv;
  }
  wait_for_completion(&access_wait);
  if (resp_data && resp_len > 0) {
    // The shorter length wins: 6 bytes into a buffer of 4 copies 4, while 2 bytes leave the rest
    // of the buffer untouched.
    int n = resp_len < access_recv_msg.msg.data_len ? resp_len : access_recv_msg.msg.data_len;
    for (int i = 0; i < n; i++) resp_data[i] = access_recv_msg.msg_data[i];
  }
  mutex_unlock(&access_mutex);
  return 0;
}

// resp_data must hold at least one byte, since the completion code is read from byte 0.
int iom_oem_request(const char *fn, u8 cmd, u8 *req_data, int req_data_len, u8 *resp_data, int resp_len) {
  // Bytes beyond a short answer then read as 0 instead of stack contents.
  for (int i = 0; i < resp_len; i++) resp_data[i] = 0;
  int rv = ipmi_request(cmd, req_data, req_data_len, resp_data, resp_len);
  if (rv) {
    pr_err("%s: ipmi_request failed. rv = %d\n", fn, rv);
    return -1;
  }
  if (resp_data[0]) {
    pr_err("%s: ipmi response %d\n", fn, resp_data[0]);
    return -1;
  }
  return 0;
}
