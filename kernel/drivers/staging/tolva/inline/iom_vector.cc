// The null interface-module vector: every operation refused.
#include "iom_vector.h"

// Callers that test for 0, for 1 or for a value above 0 all see this -1 as a refusal.
static int null_get(int) { return -1; }
static int null_set(int, int) { return -1; }
// The output int stays unwritten here and in null_get_out, so a caller must check the result
// before reading it.
static int null_set_wd(int, int, int *) { return -1; }
static int null_get_out(int, int *) { return -1; }
static int null_init(struct net_device *) { return -1; }

// Every operation has an entry, which lets callers skip null checks. One added to struct
// iom_vector needs an entry here too, or its pointer would be null.
const struct iom_vector null_iom_hook = {
    .get_bypass_slave = null_get,
    .get_bypass_slave_at_start = null_get,
    .get_bypass_caps = null_get,
    .get_wd_set_caps = null_get,
    .set_bypass = null_set,
    .set_bypass_at_start = null_set,
    .get_bypass = null_get,
    .get_bypass_at_start = null_get,
    .get_bypass_change = null_get,
    .set_dis_bypass = null_set,
    .get_dis_bypass = null_get,
    .set_bypass_pwoff = null_set,
    .get_bypass_pwoff = null_get,
    .set_bypass_pwup = null_set,
    .get_bypass_pwup = null_get,
    .set_bypass_wd = null_set_wd,
    .set_bypass_wd_at_start = null_set_wd,
    .get_bypass_wd = null_get_out,
    .get_wd_expire_time = null_get_out,
    .reset_bypass_wd_timer = null_get,
    .set_std_nic = null_set,
    .get_std_nic = null_get,
    .set_tx = null_set,
    .get_tx = null_get,
    .set_tap = null_set,
    .get_tap = null_get,
    .get_tap_change = null_get,
    .set_dis_tap = null_set,
    .get_dis_tap = null_get,
    .set_tap_pwup = null_set,
    .get_tap_pwup = null_get,
    .set_wd_exp_mode = null_set,
    .get_wd_exp_mode = null_get,
    .set_wd_autoreset = null_set,
    .set_wd_autoreset_at_start = null_set,
    .get_wd_autoreset = null_get,
    .init_inline_info = null_init,
};

// init_marbo_iom switches this to the Marbo vector and iom_lib_exit switches it back.
const struct iom_vector *iom_hook = &null_iom_hook;
