#pragma once
// The interface-module operation vector: what the inline ports ask of the module that carries
// their bypass relays and watchdog. Every operation takes the port's ifindex first and
// answers -1 when it refuses or fails.
struct net_device;

enum iom_type_t { IOM_TYPE_UNKNOWN = 0, IOM_TYPE_SILICOM = 1, IOM_TYPE_MARBO = 2 };

struct iom_vector {
  int (*get_bypass_slave)(int if_index);
  int (*get_bypass_slave_at_start)(int if_index);
  int (*get_bypass_caps)(int if_index);
  int (*get_wd_set_caps)(int if_index);
  int (*set_bypass)(int if_index, int bypass_mode);
  int (*set_bypass_at_start)(int if_index, int bypass_mode);
  int (*get_bypass)(int if_index);
  int (*get_bypass_at_start)(int if_index);
  int (*get_bypass_change)(int if_index);
  int (*set_dis_bypass)(int if_index, int dis_bypass);
  int (*get_dis_bypass)(int if_index);
  int (*set_bypass_pwoff)(int if_index, int bypass_mode);
  int (*get_bypass_pwoff)(int if_index);
  int (*set_bypass_pwup)(int if_index, int bypass_mode);
  int (*get_bypass_pwup)(int if_index);
  int (*set_bypass_wd)(int if_index, int ms_timeout, int *ms_timeout_set);
  int (*set_bypass_wd_at_start)(int if_index, int ms_timeout, int *ms_timeout_set);
  int (*get_bypass_wd)(int if_index, int *ms_timeout_set);
  int (*get_wd_expire_time)(int if_index, int *ms_time_left);
  int (*reset_bypass_wd_timer)(int if_index);
  int (*set_std_nic)(int if_index, int standalone);
  int (*get_std_nic)(int if_index);
  int (*set_tx)(int if_index, int tx_state);
  int (*get_tx)(int if_index);
  int (*set_tap)(int if_index, int tap_mode);
  int (*get_tap)(int if_index);
  int (*get_tap_change)(int if_index);
  int (*set_dis_tap)(int if_index, int dis_tap);
  int (*get_dis_tap)(int if_index);
  int (*set_tap_pwup)(int if_index, int tap_mode);
  int (*get_tap_pwup)(int if_index);
  int (*set_wd_exp_mode)(int if_index, int mode);
  int (*get_wd_exp_mode)(int if_index);
  int (*set_wd_autoreset)(int if_index, int time);
  int (*set_wd_autoreset_at_start)(int if_index, int time);
  int (*get_wd_autoreset)(int if_index);
  int (*init_inline_info)(struct net_device *dev);  // builds the pair of a master port
};
static_assert(sizeof(struct iom_vector) == 37 * sizeof(void *));

// The active vector: null_iom_hook until an interface module is set up.
extern const struct iom_vector null_iom_hook;
extern const struct iom_vector *iom_hook;

// Detection: 1 a bypass port, 0 a bypass port whose module could not be set up, -1 not one.
int is_bypass(int if_index);
int is_bypass_at_start(int if_index);
enum iom_type_t get_iom_type(void);
