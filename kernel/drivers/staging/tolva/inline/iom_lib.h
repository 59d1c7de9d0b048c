#pragma once
// The Marbo interface module's layers: detection and type (iom_lib), the operation vector
// and its tables (marbo_bplib), the bypass watchdog (bypass_wd) and synchronous OEM
// requests to the management controller (ipmi_access_lib).
#include "linux/types.h"
#include "iom_vector.h"

#define BYPASS_NETFN 0x3A
#define BYPASS_CMD_RESET_WD 0x03
#define BYPASS_CMD_GET_WD 0x04
#define BYPASS_CMD_SET_WD 0x05
#define BYPASS_CMD_SET_MASK 0x06
#define BYPASS_CMD_GET_MASK 0x08
#define BYPASS_CMD_GET_STATUS 0x13

#define MARBO_COPPER_DEV_ID 0x10C9
#define MARBO_FIBER_DEV_ID 0x10E6

// iom_lib
int set_iom_type(enum iom_type_t type, unsigned int device_id);
unsigned int get_iom_dev_id(void);
int init_marbo_iom(void);
void iom_lib_exit(void);  // unload: everything back to the state at load

// marbo_bplib
extern const struct iom_vector marbo_iom_funcs;
void marbo_select_tables(unsigned int device_id);
void marbo_reset_tables(void);

// bypass_wd
int init_watchdog_timer(void);
void bypass_wd_exit(void);
int set_watchdog_timeout(int timeout_ms, int enabled);
int set_watchdog_timeout_internal(int map_index, int enabled);
int get_watchdog_timeout(void);
int get_watchdog_expiry_time(void);
int set_watchdog_autoreset(int val);
int get_watchdog_autoreset(void);
int enable_watchdog_timer(void);
int disable_watchdog_timer(void);
int is_watchdog_timer_enabled(void);

// ipmi_access_lib
int ipmi_access_lib_init(void);
void ipmi_access_lib_exit(void);
int ipmi_request(u8 cmd, u8 *req_data, int req_data_len, u8 *resp_data, int resp_len);
// One OEM request for fn whose answer must carry completion code 0: 0, or -1 after
// "%s: ipmi_request failed. rv = %d\n" or "%s: ipmi response %d\n".
int iom_oem_request(const char *fn, u8 cmd, u8 *req_data, int req_data_len, u8 *resp_data, int resp_len);
