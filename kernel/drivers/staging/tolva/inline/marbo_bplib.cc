// The Marbo interface module's operations: pair partners and relay bits from per-platform
// tables by ifindex, the relays and the watchdog through the management controller.
// Unlisted slave entries are -1 (no partner), unlisted relay-bit entries 0.
#include <array>
#include "linux/kernel.h"
#include "linux/netdevice.h"
#include "iil2.h"
#include "iom_lib.h"

// Also the number of bits in copper_pairs_built, so an index that passed in_range is a valid shift
// there.
#define IOM_MAP_SIZE 32
#define MARBO_MODE_NORMAL 0xAA
#define MARBO_MODE_STD_NIC 0x55

namespace {
using iom_map = std::array<s8, IOM_MAP_SIZE>;

// Evaluated at compile time for the tables below, so an entry outside the map stops the build.
constexpr iom_map make_map(s8 fill, std::initializer_list<std::pair<int, s8>> entries) {
  iom_map m{};
  for (auto &e : m) e = fill;
  for (auto [i, v] : entries) m[(size_t)i] = v;
  return m;
}
constexpr iom_map make_bits(std::initializer_list<std::pair<int, s8>> entries) {
  iom_map m = make_map(0, entries);
  // Runs after the entries are placed, so an entry below index 14 would be overwritten. From 14 up
  // an unlisted port gets 0, which relay_bit accepts as a bit number.
  for (int i = 0; i < 14; i++) m[(size_t)i] = -1;
  return m;
}
}  // namespace

// Maps a master to its partner and not back: 15 gives 14, while 14 gives -1.
static constexpr iom_map copper_iom_slave_index_map = make_map(-1, {{15, 14}, {16, 17}, {19, 18}, {20, 21}});
static constexpr iom_map fiber_iom_slave_index_map = make_map(-1, {{14, 5}, {16, 7}});
static constexpr iom_map null_slave_index_map = make_map(-1, {});
static constexpr iom_map ifindex_bit_mask_map_cu_4 = make_bits({{14, 2}, {15, 2}});
static constexpr iom_map ifindex_bit_mask_map_cu_8 = make_bits({{14, 6}, {15, 6}, {16, 4}, {17, 4}, {18, 2}, {19, 2}});
static constexpr iom_map ifindex_bit_mask_map_fiber = make_bits({{16, 2}, {17, 2}});
static constexpr iom_map null_ifindex_bit_mask_map = make_map(-1, {});

// With the null tables each lookup gives -1, so operations that need a partner or relay bit refuse
// until a module is selected.
static const iom_map *slave_index_map = &null_slave_index_map;
static const iom_map *ifindex_bit_mask_map = &null_ifindex_bit_mask_map;
static bool copper_module;
static u32 copper_pairs_built;  // masters by ifindex
// Stays 0 until the first set_std_nic, which is therefore carried out even if the mode already
// seems right.
static int std_nic_set;

void marbo_select_tables(unsigned int device_id) {
  // An id other than the copper one selects the fiber tables. Copper starts with the four-port
  // bits; count_copper_pair may change that later.
  copper_module = device_id == MARBO_COPPER_DEV_ID;
  slave_index_map = copper_module ? &copper_iom_slave_index_map : &fiber_iom_slave_index_map;
  ifindex_bit_mask_map = copper_module ? &ifindex_bit_mask_map_cu_4 : &ifindex_bit_mask_map_fiber;
}

void marbo_reset_tables(void) {
  slave_index_map = &null_slave_index_map;
  ifindex_bit_mask_map = &null_ifindex_bit_mask_map;
  copper_module = false;
  // Left over, these bits would count towards the eight-port switch after the next set-up.
  copper_pairs_built = 0;
  std_nic_set = 0;
}

// fn is the calling operation's name, so the log line names the operation that was asked.
static bool in_range(const char *fn, int if_index) {
  if (if_index >= 0 && if_index < IOM_MAP_SIZE) return true;
  pr_err("%s: if_index(%d) out of range!\n", fn, if_index);
  return false;
}

static int slave_of(const char *fn, int if_index) {
  return in_range(fn, if_index) ? (*slave_index_map)[(size_t)if_index] : -1;
}

// The relay bit of the port's pair, or -1 after the range or the invalid-port line.
static int relay_bit(const char *fn, int if_index) {
  if (!in_range(fn, if_index)) return -1;
  int b = (*ifindex_bit_mask_map)[(size_t)if_index];
  if (b < 0) pr_err("%s: Invalid if_index %d\n", fn, if_index);
  return b;
}

static int read_byte1(const char *fn, u8 cmd, u8 *out) {
  // Byte 0 is the completion code, already checked by iom_oem_request; the value is in byte 1.
  u8 rsp[4];
  if (iom_oem_request(fn, cmd, nullptr, 0, rsp, sizeof(rsp))) return -1;
  *out = rsp[1];
  return 0;
}

static int set_mask(const char *fn, u8 mask, u8 mode) {
  u8 req[2] = {mask, mode}, rsp[4];
  return iom_oem_request(fn, BYPASS_CMD_SET_MASK, req, 2, rsp, sizeof(rsp));
}

static int marbo_get_bypass_slave(int if_index) { return slave_of(__func__, if_index); }

static int marbo_get_bypass(int if_index) {
  int b = relay_bit(__func__, if_index);
  if (b < 0) return -1;
  u8 mask, status;
  if (read_byte1(__func__, BYPASS_CMD_GET_MASK, &mask) || read_byte1(__func__, BYPASS_CMD_GET_STATUS, &status))
    return -1;
  // Normal operation needs the pair's mask bit set and a status of 0. With bit 2, mask 0x04 and
  // status 0 give 0; mask 0xFB or a nonzero status gives 1.
  return (mask & (1u << b)) && status == 0 ? 0 : 1;
}

static int marbo_set_bypass(int if_index, int bypass_mode) {
  int b = relay_bit(__func__, if_index);
  if (b < 0) return -1;
  u8 mask;
  // The mask covers all pairs, so it is read, changed in one bit and written back. These are two
  // separate requests, and callers must keep other mask changes out between them, as rtnl does for
  // the ioctls.
  if (read_byte1(__func__, BYPASS_CMD_GET_MASK, &mask)) return -1;
  // A set bit means not bypassed. With bit 2 and mask 0xFF, bypass writes 0xFB and leaving it
  // writes 0xFF again.
  mask = bypass_mode ? (u8)(mask & ~(1u << b)) : (u8)(mask | (1u << b));
  return set_mask(__func__, mask, MARBO_MODE_NORMAL);
}

static int marbo_get_dis_bypass(int) { return 0; }

// arg carries the value because fn is a plain function pointer, so the lambdas passed in cannot
// capture.
static void for_each_pair_port(void (*fn)(struct inline_bridge_port *ibp, int arg), int arg) {
  for (struct net_device *dev : inlineifarr)
    if (dev && dev->inline_port && dev->inline_port->devtype == INLINE_DEVTYPE_PAIR) fn(dev->inline_port, arg);
}

static int marbo_set_bypass_wd(int, int ms_timeout, int *ms_timeout_set) {
  // Zero succeeds without a request to the controller and without touching the records.
  if (ms_timeout == 0) {
    if (ms_timeout_set) *ms_timeout_set = 0;
    return 0;
  }
  // The present on/off state is read first and handed on together with the new time.
  int enabled = is_watchdog_timer_enabled();
  if (enabled < 0) return -1;
  if (set_watchdog_timeout(ms_timeout, enabled)) {
    pr_err("%s: set_watchdog_timeout failed!\n", __func__);
    return -1;
  }
  // The caller is given the time read back from the controller, which need not equal the one
  // requested.
  int set = get_watchdog_timeout();
  if (set < 0) return -1;
  if (ms_timeout_set) *ms_timeout_set = set;
  // The watchdog is shared, so each pair record takes the requested time in whole seconds: 2500 ms
  // is stored as 2.
  for_each_pair_port([](struct inline_bridge_port *ibp, int s) { ibp->bptimeout = s; }, ms_timeout / 1000);
  return 0;
}

static int marbo_get_bypass_wd(int, int *ms_timeout_set) {
  int t = get_watchdog_timeout();
  if (t < 0) return -1;
  *ms_timeout_set = t;
  return 0;
}

static int marbo_get_wd_expire_time(int, int *ms_time_left) {
  int left = get_watchdog_expiry_time();
  // 0 ms left counts as a failure too, and the output is then not written.
  if (left <= 0) return -1;
  *ms_time_left = left;
  return 0;
}

static int marbo_get_std_nic(int) {
  int enabled = is_watchdog_timer_enabled();
  if (enabled < 0) return -1;
  // Standalone mode is derived from the watchdog: running means 0, stopped means 1.
  return enabled ? 0 : 1;
}

static int marbo_set_std_nic(int if_index, int standalone) {
  int current = marbo_get_std_nic(if_index);
  // A failed read gives -1, which matches neither 0 nor 1, so the change is then attempted.
  if (std_nic_set && standalone == current) return 0;
  std_nic_set = 1;
  if (standalone) {
    // Going standalone stops the watchdog before the mask is sent; the way back mirrors this, mask
    // first and then the watchdog.
    if (disable_watchdog_timer()) {
      pr_err("%s: disable_watchdog_timer() failed!\n", __func__);
      return -1;
    }
    // 0xFF sets the bit of every pair at once, so no relay is masked into bypass.
    if (set_mask(__func__, 0xFF, MARBO_MODE_STD_NIC)) return -1;
  } else {
    if (set_mask(__func__, 0xFF, MARBO_MODE_NORMAL)) return -1;
    if (enable_watchdog_timer()) {
      pr_err("%s: enable_watchdog_timer() failed!\n", __func__);
      return -1;
    }
  }
  // Reached only after the controller took each request. Standalone 1 stores devmode 1 and
  // inlinemode 0; standalone 0 stores 0 and 1.
  for_each_pair_port(
      [](struct inline_bridge_port *ibp, int mode) {
        ibp->devmode = mode;
        ibp->inlinemode = mode != 1 ? 1 : 0;
      },
      standalone);
  return 0;
}

// Like a zero watchdog time, zero here succeeds without any request.
static int marbo_set_wd_autoreset(int, int time) { return time ? set_watchdog_autoreset(time) : 0; }
static int marbo_get_wd_autoreset(int) { return get_watchdog_autoreset(); }

// A copper module with more than two pairs built uses the eight-port relay bits.
static void count_copper_pair(int master) {
  if (!copper_module) return;
  // A bit per master, not a counter, so building the same pair again does not count twice.
  copper_pairs_built |= 1u << master;
  // Masters 15, 16 and 19 make three, and port 15 then moves from relay bit 2 to bit 6. With two
  // pairs the four-port table stays.
  if (__builtin_popcount(copper_pairs_built) >= 3) ifindex_bit_mask_map = &ifindex_bit_mask_map_cu_8;
}

// Builds both records of the master's pair (replacing records the ports still carry) and
// enters both ports in the table.
static int marbo_init_inline_info(struct net_device *master) {
  int m = master->ifindex;
  int s = marbo_get_bypass_slave(m);
  if (s == -1) {
    pr_err("Slave index invalid for %d.\n", m);
    return -1;
  }
  if (iil2_build_pair(master, s)) return -1;
  // Counted only once the pair is built; this may change the relay table for pairs built earlier.
  count_copper_pair(m);
  // A new record has bptimeout 1, so the watchdog gets 1000 ms and the autoreset 500.
  int set, t = master->inline_port->bptimeout * 1000;
  marbo_iom_funcs.set_bypass_wd_at_start(m, 0, &set);
  marbo_iom_funcs.set_bypass_wd_at_start(m, t, &set);
  marbo_iom_funcs.set_wd_autoreset_at_start(m, t / 2);
  return 0;
}

// Fills the entries for operations this module does not offer, so callers get -1 and not a null
// pointer.
static int refuse(int) { return -1; }
static int refuse_set(int, int) { return -1; }

// The at_start entries share the functions of their normal counterparts.
const struct iom_vector marbo_iom_funcs = {
    .get_bypass_slave = marbo_get_bypass_slave,
    .get_bypass_slave_at_start = marbo_get_bypass_slave,
    .get_bypass_caps = refuse,
    .get_wd_set_caps = refuse,
    .set_bypass = marbo_set_bypass,
    .set_bypass_at_start = marbo_set_bypass,
    .get_bypass = marbo_get_bypass,
    .get_bypass_at_start = marbo_get_bypass,
    .get_bypass_change = refuse,
    .set_dis_bypass = refuse_set,
    .get_dis_bypass = marbo_get_dis_bypass,
    .set_bypass_pwoff = refuse_set,
    .get_bypass_pwoff = refuse,
    .set_bypass_pwup = refuse_set,
    .get_bypass_pwup = refuse,
    .set_bypass_wd = marbo_set_bypass_wd,
    .set_bypass_wd_at_start = marbo_set_bypass_wd,
    .get_bypass_wd = marbo_get_bypass_wd,
    .get_wd_expire_time = marbo_get_wd_expire_time,
    .reset_bypass_wd_timer = refuse,
    .set_std_nic = marbo_set_std_nic,
    .get_std_nic = marbo_get_std_nic,
    .set_tx = refuse_set,
    .get_tx = refuse,
    .set_tap = refuse_set,
    .get_tap = refuse,
    .get_tap_change = refuse,
    .set_dis_tap = refuse_set,
    .get_dis_tap = refuse,
    .set_tap_pwup = refuse_set,
    .get_tap_pwup = refuse,
    .set_wd_exp_mode = refuse_set,
    .get_wd_exp_mode = refuse,
    .set_wd_autoreset = marbo_set_wd_autoreset,
    .set_wd_autoreset_at_start = marbo_set_wd_autoreset,
    .get_wd_autoreset = marbo_get_wd_autoreset,
    .init_inline_info = marbo_init_inline_info,
};
