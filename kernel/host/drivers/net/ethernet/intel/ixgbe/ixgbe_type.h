#pragma once
// The ixgbe hardware record: the MAC type from the device id, the PHY information with its
// operations.
#include "linux/types.h"

namespace ixgbe {
constexpr u16 IXGBE_DEV_ID_82598AF_SINGLE_PORT = 0x10C6;
constexpr u16 IXGBE_DEV_ID_82599_SFP = 0x10FB;

enum ixgbe_mac_type { ixgbe_mac_unknown = 0, ixgbe_mac_82598EB, ixgbe_mac_82599EB };

// The PHY and SFP module types, the driver's enumerations (their numbers reach user space).
enum ixgbe_phy_type : int {
  ixgbe_phy_unknown = 0,
  ixgbe_phy_none,
  ixgbe_phy_tn,
  ixgbe_phy_aq,
  ixgbe_phy_cu_unknown,
  ixgbe_phy_qt,
  ixgbe_phy_xaui,
  ixgbe_phy_nl,  // NetLogic
  ixgbe_phy_sfp_passive_tyco,
  ixgbe_phy_sfp_passive_unknown,
  ixgbe_phy_sfp_active_unknown,
  ixgbe_phy_sfp_avago,
  ixgbe_phy_sfp_ftl,
  ixgbe_phy_sfp_ftl_active,
  ixgbe_phy_sfp_unknown,
  ixgbe_phy_sfp_intel,
  ixgbe_phy_sfp_unsupported,
  ixgbe_phy_generic,
};
// core0/core1: the port's LAN id on the 82599.
enum ixgbe_sfp_type : int {
  ixgbe_sfp_type_da_cu = 0,
  ixgbe_sfp_type_sr = 1,
  ixgbe_sfp_type_lr = 2,
  ixgbe_sfp_type_da_cu_core0 = 3,
  ixgbe_sfp_type_da_cu_core1 = 4,
  ixgbe_sfp_type_srlr_core0 = 5,
  ixgbe_sfp_type_srlr_core1 = 6,
  ixgbe_sfp_type_da_act_lmt_core0 = 7,
  ixgbe_sfp_type_da_act_lmt_core1 = 8,
  ixgbe_sfp_type_1g_cu_core0 = 9,
  ixgbe_sfp_type_1g_cu_core1 = 10,
  ixgbe_sfp_type_1g_sx_core0 = 11,
  ixgbe_sfp_type_1g_sx_core1 = 12,
  ixgbe_sfp_type_1g_lx_core0 = 13,
  ixgbe_sfp_type_1g_lx_core1 = 14,
  ixgbe_sfp_type_not_present = 0xFFFE,
  ixgbe_sfp_type_unknown = 0xFFFF,
};
enum ixgbe_media_type { ixgbe_media_type_unknown = 0, ixgbe_media_type_fiber, ixgbe_media_type_copper };

// Error codes of the hardware layer.
constexpr s32 IXGBE_ERR_PHY = -3;
constexpr s32 IXGBE_ERR_PHY_ADDR_INVALID = -17;
constexpr s32 IXGBE_ERR_I2C = -18;
constexpr s32 IXGBE_ERR_SFP_NOT_SUPPORTED = -19;
constexpr s32 IXGBE_ERR_SFP_NOT_PRESENT = -20;

// SFP+ module ID page 0xA0 (SFF-8472) and the monitoring page 0xA2.
constexpr u8 IXGBE_I2C_EEPROM_DEV_ADDR = 0xA0, IXGBE_I2C_EEPROM_DEV_ADDR2 = 0xA2;
constexpr u8 IXGBE_SFF_IDENTIFIER = 0x0, IXGBE_SFF_10GBE_COMP_CODES = 0x3, IXGBE_SFF_1GBE_COMP_CODES = 0x6,
             IXGBE_SFF_CABLE_TECHNOLOGY = 0x8, IXGBE_SFF_VENDOR_OUI_BYTE0 = 0x25, IXGBE_SFF_VENDOR_OUI_BYTE1 = 0x26,
             IXGBE_SFF_VENDOR_OUI_BYTE2 = 0x27;
constexpr u8 IXGBE_SFF_IDENTIFIER_SFP = 0x3;
constexpr u8 IXGBE_SFF_DA_PASSIVE_CABLE = 0x4, IXGBE_SFF_DA_ACTIVE_CABLE = 0x8;
constexpr u8 IXGBE_SFF_1GBASESX_CAPABLE = 0x1, IXGBE_SFF_1GBASELX_CAPABLE = 0x2, IXGBE_SFF_1GBASET_CAPABLE = 0x8;
constexpr u8 IXGBE_SFF_10GBASESR_CAPABLE = 0x10, IXGBE_SFF_10GBASELR_CAPABLE = 0x20;
constexpr u32 IXGBE_SFF_VENDOR_OUI_TYCO = 0x00407600, IXGBE_SFF_VENDOR_OUI_FTL = 0x00906500,
              IXGBE_SFF_VENDOR_OUI_AVAGO = 0x00176A00, IXGBE_SFF_VENDOR_OUI_INTEL = 0x001B2100;

struct ixgbe_hw;
struct ixgbe_phy_operations {
  s32 (*identify_sfp)(struct ixgbe_hw *hw);
  s32 (*read_i2c_eeprom)(struct ixgbe_hw *hw, u8 byte_offset, u8 *eeprom_data);  // page 0xA0
  s32 (*read_i2c_byte)(struct ixgbe_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data);
  s32 (*read_reg)(struct ixgbe_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data);  // MDIO
  s32 (*write_reg)(struct ixgbe_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data);
};

struct ixgbe_phy_info {
  struct ixgbe_phy_operations ops;
  enum ixgbe_phy_type type;
  u32 id;
  u32 mdio_prtad;  // the PHY's MDIO port address
  enum ixgbe_sfp_type sfp_type;
  bool sfp_setup_needed;
  bool multispeed_fiber;
  /* zent: the module's serial, vendor name, product and version ids and both ID pages */
  u8 sfp_serial[16];  // not terminated
  char sfp_vendor_name[32];
  char sfp_pid[32];
  char sfp_vid[5];
  u8 sfp_msa[256];
  u8 sfp_dom[256];
  /* zent end */
};

struct ixgbe_mac_operations {
  enum ixgbe_media_type (*get_media_type)(struct ixgbe_hw *hw);
  s32 (*setup_sfp)(struct ixgbe_hw *hw);  // IXGBE_ERR_SFP_NOT_SUPPORTED for a module the EEPROM lacks
};

struct ixgbe_mac_info {
  struct ixgbe_mac_operations ops;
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
