#pragma once
// PHY and SFP+ module access of the ixgbe hardware layer.
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe_type.h"

namespace ixgbe {
// The PHY and MAC operations of a port with an SFP+ cage (both MAC types).
void ixgbe_init_phy_ops_generic(struct ixgbe_hw *hw);

s32 ixgbe_identify_sfp_module_generic(struct ixgbe_hw *hw);
s32 ixgbe_read_i2c_byte_generic(struct ixgbe_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data);
s32 ixgbe_read_i2c_eeprom_generic(struct ixgbe_hw *hw, u8 byte_offset, u8 *eeprom_data);
/* zent: one byte of the module's monitoring page */
s32 ixgbe_read_i2c_eeprom_generic_dom(struct ixgbe_hw *hw, u8 byte_offset, u8 *eeprom_data);
s32 ixgbe_read_phy_reg_generic(struct ixgbe_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data);
s32 ixgbe_write_phy_reg_generic(struct ixgbe_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data);
}  // namespace ixgbe
