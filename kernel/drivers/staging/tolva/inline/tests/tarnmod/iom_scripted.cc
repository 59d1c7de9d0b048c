// The scripted interface-module layer of the test build: detection, the type and every
// operation come from the script of the test's image (tarnmod/iom_script.h). Pairs are built
// as the real layer builds them, without the management controller.
#include "linux/kernel.h"
#include "linux/netdevice.h"
#include "linux/slab.h"
#include "iil2.h"
#include "iom_lib.h"
#include "tarnmod/iom_script.h"

// These macros define one static function per operation with the signature its vector slot needs.
// A plain get is recorded with argument 0 and has no out-argument.
#define SCRIPTED_GET(name, op) \
  static int name(int i) { return iom_script_op(op, i, 0, nullptr); }
#define SCRIPTED_SET(name, op) \
  static int name(int i, int arg) { return iom_script_op(op, i, arg, nullptr); }
// set travels as the script's out-argument, so an answer can report the period that was really
// set.
#define SCRIPTED_SET_WD(name, op) \
  static int name(int i, int ms, int *set) { return iom_script_op(op, i, ms, set); }
#define SCRIPTED_GET_OUT(name, op) \
  static int name(int i, int *out) { return iom_script_op(op, i, 0, out); }

// The names defined here are the ones listed in scripted_iom_funcs; a new operation needs its enum
// value, a line here and its slot there.
SCRIPTED_GET(get_bypass_slave, IOM_OP_GET_BYPASS_SLAVE)
SCRIPTED_GET(get_bypass_slave_at_start, IOM_OP_GET_BYPASS_SLAVE_AT_START)
SCRIPTED_GET(get_bypass_caps, IOM_OP_GET_BYPASS_CAPS)
SCRIPTED_GET(get_wd_set_caps, IOM_OP_GET_WD_SET_CAPS)
SCRIPTED_SET(set_bypass, IOM_OP_SET_BYPASS)
SCRIPTED_SET(set_bypass_at_start, IOM_OP_SET_BYPASS_AT_START)
SCRIPTED_GET(get_bypass, IOM_OP_GET_BYPASS)
SCRIPTED_GET(get_bypass_at_start, IOM_OP_GET_BYPASS_AT_START)
SCRIPTED_GET(get_bypass_change, IOM_OP_GET_BYPASS_CHANGE)
SCRIPTED_SET(set_dis_bypass, IOM_OP_SET_DIS_BYPASS)
SCRIPTED_GET(get_dis_bypass, IOM_OP_GET_DIS_BYPASS)
SCRIPTED_SET(set_bypass_pwoff, IOM_OP_SET_BYPASS_PWOFF)
SCRIPTED_GET(get_bypass_pwoff, IOM_OP_GET_BYPASS_PWOFF)
SCRIPTED_SET(set_bypass_pwup, IOM_OP_SET_BYPASS_PWUP)
SCRIPTED_GET(get_bypass_pwup, IOM_OP_GET_BYPASS_PWUP)
SCRIPTED_SET_WD(set_bypass_wd, IOM_OP_SET_BYPASS_WD)
SCRIPTED_SET_WD(set_bypass_wd_at_start, IOM_OP_SET_BYPASS_WD_AT_START)
SCRIPTED_GET_OUT(get_bypass_wd, IOM_OP_GET_BYPASS_WD)
SCRIPTED_GET_OUT(get_wd_expire_time, IOM_OP_GET_WD_EXPIRE_TIME)
SCRIPTED_GET(reset_bypass_wd_timer, IOM_OP_RESET_BYPASS_WD_TIMER)
SCRIPTED_SET(set_std_nic, IOM_OP_SET_STD_NIC)
SCRIPTED_GET(get_std_nic, IOM_OP_GET_STD_NIC)
SCRIPTED_SET(set_tx, IOM_OP_SET_TX)
SCRIPTED_GET(get_tx, IOM_OP_GET_TX)
SCRIPTED_SET(set_tap, IOM_OP_SET_TAP)
SCRIPTED_GET(get_tap, IOM_OP_GET_TAP)
SCRIPTED_GET(get_tap_change, IOM_OP_GET_TAP_CHANGE)
SCRIPTED_SET(set_dis_tap, IOM_OP_SET_DIS_TAP)
SCRIPTED_GET(get_dis_tap, IOM_OP_GET_DIS_TAP)
SCRIPTED_SET(set_tap_pwup, IOM_OP_SET_TAP_PWUP)
SCRIPTED_GET(get_tap_pwup, IOM_OP_GET_TAP_PWUP)
SCRIPTED_SET(set_wd_exp_mode, IOM_OP_SET_WD_EXP_MODE)
SCRIPTED_GET(get_wd_exp_mode, IOM_OP_GET_WD_EXP_MODE)
SCRIPTED_SET(set_wd_autoreset, IOM_OP_SET_WD_AUTORESET)
SCRIPTED_SET(set_wd_autoreset_at_start, IOM_OP_SET_WD_AUTORESET_AT_START)
SCRIPTED_GET(get_wd_autoreset, IOM_OP_GET_WD_AUTORESET)

// Both records (replacing records the ports still carry) and both table entries.
static int scripted_init_inline_info(struct net_device *master) {
  // The init operation is asked first, so a script can fail the pair with a negative answer before
  // any slave lookup is recorded.
  int m = master->ifindex;
  if (iom_script_op(IOM_OP_INIT_INLINE_INFO, m, 0, nullptr) < 0) return -1;
  // This lookup is a scripted operation too. For master 15 under script_copper4 the record shows
  // the init operation, then the slave lookup, both with port 15, and the pair is built with slave
  // 14.
  int s = get_bypass_slave_at_start(m);
  // A port that is no master ends here: under script_copper4, port 14 answers -1.
  if (s == -1) {
    pr_err("Slave index invalid for %d.\n", m);
    return -1;
  }
  return iil2_build_pair(master, s);
}

// The initializers are positional and must follow the field order of iom_vector. Many entries have
// the same signature, so two swapped lines would still compile and send operations to the wrong
// script entry.
static const struct iom_vector scripted_iom_funcs = {
    get_bypass_slave,
    get_bypass_slave_at_start,
    get_bypass_caps,
    get_wd_set_caps,
    set_bypass,
    set_bypass_at_start,
    get_bypass,
    get_bypass_at_start,
    get_bypass_change,
    set_dis_bypass,
    get_dis_bypass,
    set_bypass_pwoff,
    get_bypass_pwoff,
    set_bypass_pwup,
    get_bypass_pwup,
    set_bypass_wd,
    set_bypass_wd_at_start,
    get_bypass_wd,
    get_wd_expire_time,
    reset_bypass_wd_timer,
    set_std_nic,
    get_std_nic,
    set_tx,
    get_tx,
    set_tap,
    get_tap,
    get_tap_change,
    set_dis_tap,
    get_dis_tap,
    set_tap_pwup,
    get_tap_pwup,
    set_wd_exp_mode,
    get_wd_exp_mode,
    set_wd_autoreset,
    set_wd_autoreset_at_start,
    get_wd_autoreset,
    scripted_init_inline_info,
};

// True from the first detected bypass port until iom_lib_exit; it gates both the installation of
// the vector and the reported type.
static bool iom_type_set;

// The first bypass port fixes the type and installs the vector, clearing the port table.
int is_bypass(int if_index) {
  int r = iom_script_detect(if_index);
  // Only an answer of 1 installs anything; 0 and -1 just go back to the caller. Later bypass ports
  // skip this block, since clearing the table again would drop the entries of pairs already built.
  if (r == 1 && !iom_type_set) {
    iom_type_set = true;
    // entry is a reference to the table's pointer, so the assignment changes the table and not a
    // copy.
    for (struct net_device *&entry : inlineifarr) entry = nullptr;
    iom_hook = &scripted_iom_funcs;
  }
  return r;
}

// Both detection calls share one path, so whichever comes first does the installation.
int is_bypass_at_start(int if_index) { return is_bypass(if_index); }

// Until a bypass port is found the type is unknown, whatever the script says.
enum iom_type_t get_iom_type(void) { return iom_type_set ? (enum iom_type_t)iom_script_type() : IOM_TYPE_UNKNOWN; }

// Unload: the script's vector goes with the module.
void iom_lib_exit(void) {
  iom_hook = &null_iom_hook;
  // Without this reset a later detection would skip the installation and leave the null hook in
  // place.
  iom_type_set = false;
}
