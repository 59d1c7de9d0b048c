#pragma once
// The ixgbe hardware record: the MAC type from the device id, the PHY information with its
// operations.
#include "linux/types.h"

namespace ixgbe {
constexpr u16 IXGBE_DEV_ID_82598AF_SINGLE_PORT = 0x10C6;
constexpr u16 IXGBE_DEV_ID_82599_SFP = 0x10FB;

enum ixgbe_mac_type { ixgbe_mac_unknown = 0, ixgbe_mac_82598EB, ixgbe_mac_82599EB };

// The PHY and SFP module types, the driver's enumerations.
enum ixgbe_phy_type : int;
enum ixgbe_sfp_type : int;

struct ixgbe_hw;
struct ixgbe_phy_operations {
  s32 (*identify_sfp)(struct ixgbe_hw *hw);
  s32 (*read_i2c_eeprom)(struct ixgbe_hw *hw, u8 byte_offset, u8 *eeprom_data);  // page 0xA0
  s32 (*read_i2c_byte)(struct ixgbe_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data);
};

struct ixgbe_phy_info {
  struct ixgbe_phy_operations ops;
  enum ixgbe_phy_type type;
  enum ixgbe_sfp_type sfp_type;
  bool sfp_setup_needed;
  bool multispeed_fiber;
};

struct ixgbe_mac_info {
  enum ixgbe_mac_type type;
};

struct ixgbe_hw {
  u8 __iomem *hw_addr;
  void *back;  // the adapter
  struct ixgbe_mac_info mac;
  struct ixgbe_phy_info phy;
  u16 device_id, vendor_id;
  u8 lan_id;  // the port's PCI function
};

// The MAC type of hw->device_id; -1 for a device the driver does not know.
s32 ixgbe_set_mac_type(struct ixgbe_hw *hw);
}  // namespace ixgbe
