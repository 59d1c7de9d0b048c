// ixgbe PHY layer: the SFP+ module's ID pages over the cage's two-wire bus (one byte per
// read, no bit-banged timing), module identification and the MDIO registers. Of upstream's
// identification only what picks the SFP and PHY types and decides acceptance is here: no
// cable-spec byte, no EEPROM device caps, no QSFP.
#define KBUILD_MODNAME "ixgbe"
#include <cstring>

#include "host/board/nic/nic_regs.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe_phy.h"
#include "linux/ctype.h"
#include "linux/delay.h"
#include "linux/io.h"
#include "linux/khost_sfp.h"
#include "linux/printk.h"

namespace ixgbe {
namespace {
enum ixgbe_media_type ixgbe_get_media_type(struct ixgbe_hw *hw) {
  switch (hw->device_id) {
    case IXGBE_DEV_ID_82598AF_SINGLE_PORT:
    case IXGBE_DEV_ID_82599_SFP:
      return ixgbe_media_type_fiber;
    default:
      return ixgbe_media_type_unknown;
  }
}

// The module's set-up sequence: the 82599's EEPROM has one for every known SFP type; the
// 82598 resets its PHY, which always succeeds.
s32 ixgbe_setup_sfp(struct ixgbe_hw *hw) {
  if (hw->mac.type == ixgbe_mac_82598EB) return 0;
  if (hw->phy.sfp_type == ixgbe_sfp_type_not_present) return IXGBE_ERR_SFP_NOT_PRESENT;
  if (hw->phy.sfp_type == ixgbe_sfp_type_unknown) return IXGBE_ERR_SFP_NOT_SUPPORTED;
  hw->phy.sfp_setup_needed = false;
  return 0;
}

// The SFP type from the compliance and cable bytes; core 0 or 1 by the LAN id on the 82599.
enum ixgbe_sfp_type ixgbe_sfp_type_of(struct ixgbe_hw *hw, u8 comp_10g, u8 comp_1g, u8 cable_tech) {
  auto core = [hw](enum ixgbe_sfp_type core0) { return (enum ixgbe_sfp_type)(core0 + (hw->lan_id ? 1 : 0)); };
  if (hw->mac.type == ixgbe_mac_82598EB) {
    if (cable_tech & IXGBE_SFF_DA_PASSIVE_CABLE) return ixgbe_sfp_type_da_cu;
    if (comp_10g & IXGBE_SFF_10GBASESR_CAPABLE) return ixgbe_sfp_type_sr;
    if (comp_10g & IXGBE_SFF_10GBASELR_CAPABLE) return ixgbe_sfp_type_lr;
    return ixgbe_sfp_type_unknown;
  }
  if (cable_tech & IXGBE_SFF_DA_PASSIVE_CABLE) return core(ixgbe_sfp_type_da_cu_core0);
  if (cable_tech & IXGBE_SFF_DA_ACTIVE_CABLE) return core(ixgbe_sfp_type_da_act_lmt_core0);
  if (comp_10g & (IXGBE_SFF_10GBASESR_CAPABLE | IXGBE_SFF_10GBASELR_CAPABLE)) return core(ixgbe_sfp_type_srlr_core0);
  if (comp_1g & IXGBE_SFF_1GBASET_CAPABLE) return core(ixgbe_sfp_type_1g_cu_core0);
  if (comp_1g & IXGBE_SFF_1GBASESX_CAPABLE) return core(ixgbe_sfp_type_1g_sx_core0);
  if (comp_1g & IXGBE_SFF_1GBASELX_CAPABLE) return core(ixgbe_sfp_type_1g_lx_core0);
  return ixgbe_sfp_type_unknown;
}

bool ixgbe_is_1g_sfp(enum ixgbe_sfp_type t) {
  return t == ixgbe_sfp_type_1g_cu_core0 || t == ixgbe_sfp_type_1g_cu_core1 || t == ixgbe_sfp_type_1g_sx_core0 ||
         t == ixgbe_sfp_type_1g_sx_core1 || t == ixgbe_sfp_type_1g_lx_core0 || t == ixgbe_sfp_type_1g_lx_core1;
}

// The PHY type from the vendor OUI.
enum ixgbe_phy_type ixgbe_phy_type_of(u32 vendor_oui, u8 cable_tech) {
  switch (vendor_oui) {
    case IXGBE_SFF_VENDOR_OUI_TYCO:
      if (cable_tech & IXGBE_SFF_DA_PASSIVE_CABLE) return ixgbe_phy_sfp_passive_tyco;
      break;
    case IXGBE_SFF_VENDOR_OUI_FTL:
      return (cable_tech & IXGBE_SFF_DA_ACTIVE_CABLE) ? ixgbe_phy_sfp_ftl_active : ixgbe_phy_sfp_ftl;
    case IXGBE_SFF_VENDOR_OUI_AVAGO:
      return ixgbe_phy_sfp_avago;
    case IXGBE_SFF_VENDOR_OUI_INTEL:
      return ixgbe_phy_sfp_intel;
  }
  if (cable_tech & IXGBE_SFF_DA_PASSIVE_CABLE) return ixgbe_phy_sfp_passive_unknown;
  if (cable_tech & IXGBE_SFF_DA_ACTIVE_CABLE) return ixgbe_phy_sfp_active_unknown;
  return ixgbe_phy_sfp_unknown;
}

/* zent: the module data that identification keeps: serial, vendor name, ids and pages */
typedef s32 (*ixgbe_page_reader)(struct ixgbe_hw *hw, u8 byte_offset, u8 *data);

bool ixgbe_sfp_gone(s32 rv) { return rv == IXGBE_ERR_SFP_NOT_PRESENT || rv == IXGBE_ERR_I2C; }

void ixgbe_set_text(char *field, size_t size, const char *text) {
  memset(field, 0, size);
  strncpy(field, text, size - 1);
}

bool ixgbe_is_tolva_sfp(struct ixgbe_hw *hw) { return strncmp(hw->phy.sfp_vendor_name, "TOLVA", 5) == 0; }

// Bytes 68 to 83 of page 0xA0, read errors ignored; a byte that could not be read stays 0.
void ixgbe_read_serial(struct ixgbe_hw *hw) {
  u8 serial[16] = {};
  for (int i = 0; i < 16; i++) hw->phy.ops.read_i2c_eeprom(hw, (u8)(68 + i), &serial[i]);
  memset(hw->phy.sfp_serial, 0, sizeof(hw->phy.sfp_serial));
  memcpy(hw->phy.sfp_serial, serial, sizeof(serial));
}

void ixgbe_read_vendor_name(struct ixgbe_hw *hw) {
  char *name = hw->phy.sfp_vendor_name;
  memset(name, 0, sizeof(hw->phy.sfp_vendor_name));
  for (int i = 0; i < 8; i++) {
    u8 b;
    s32 rv = hw->phy.ops.read_i2c_eeprom(hw, (u8)(20 + i), &b);
    if (ixgbe_sfp_gone(rv)) {
      ixgbe_set_text(name, sizeof(hw->phy.sfp_vendor_name), "SFP_NOT_PRESENT");
      return;
    }
    if (rv) {
      pr_err("%s: Error while reading vendor name %d\n", __func__, rv);
      ixgbe_set_text(name, sizeof(hw->phy.sfp_vendor_name), "UNKNOWN");
      return;
    }
    name[i] = (char)b;
  }
}

// count printable bytes from first into field (cleared first); a byte that is not printable
// empties the text and the pass goes on. The maker's module gets one second pass from page
// 0xA2 after such a byte. 0, or the read error and its offset.
s32 ixgbe_read_id_text(struct ixgbe_hw *hw, char *field, size_t size, u8 first, int count, int *offset) {
  ixgbe_page_reader read = hw->phy.ops.read_i2c_eeprom;
  for (bool retried = false;; retried = true) {
    memset(field, 0, size);
    bool bad = false;
    for (int i = 0; i < count; i++) {
      u8 b;
      s32 rv = read(hw, (u8)(first + i), &b);
      if (rv) {
        *offset = first + i;
        return rv;
      }
      if (!isprint(b)) {
        field[0] = 0;
        bad = true;
        continue;
      }
      field[i] = (char)b;
    }
    if (!bad || retried || !ixgbe_is_tolva_sfp(hw)) return 0;
    read = ixgbe_read_i2c_eeprom_generic_dom;
  }
}

void ixgbe_read_pid(struct ixgbe_hw *hw) {
  int offset;
  s32 rv = ixgbe_read_id_text(hw, hw->phy.sfp_pid, sizeof(hw->phy.sfp_pid), 192, 8, &offset);
  if (ixgbe_sfp_gone(rv)) {
    ixgbe_set_text(hw->phy.sfp_pid, sizeof(hw->phy.sfp_pid), "SFP_NOT_PRESENT");
  } else if (rv) {
    pr_err("%s: Error while reading pid %d\n", __func__, rv);
    ixgbe_set_text(hw->phy.sfp_pid, sizeof(hw->phy.sfp_pid), "Indeterminable");
  }
}

void ixgbe_read_vid(struct ixgbe_hw *hw) {
  memset(hw->phy.sfp_vid, 0, sizeof(hw->phy.sfp_vid));
  if (!ixgbe_is_tolva_sfp(hw)) {
    printk("Not a Tolva SFP. Skip reading the version ID from IDPROM\n");
    return;
  }
  int offset;
  s32 rv = ixgbe_read_id_text(hw, hw->phy.sfp_vid, sizeof(hw->phy.sfp_vid), 148, 4, &offset);
  if (!rv) return;
  if (ixgbe_sfp_gone(rv))
    pr_err("ERROR rv(%d) offset (%d)\n", rv, offset);
  else
    pr_err("%s: Error while reading vid error(%d) offset(%d)\n", __func__, rv, offset);
  ixgbe_set_text(hw->phy.sfp_vid, sizeof(hw->phy.sfp_vid), "---");
}

void ixgbe_read_msa(struct ixgbe_hw *hw) {
  memset(hw->phy.sfp_msa, 0, sizeof(hw->phy.sfp_msa));
  for (int off = 0; off < 256; off++) {
    s32 rv = hw->phy.ops.read_i2c_eeprom(hw, (u8)off, &hw->phy.sfp_msa[off]);
    if (rv) {
      pr_err("%s: Error while reading msa data error(%d) offset(%d)\n", __func__, rv, off);
      return;
    }
  }
}

void ixgbe_read_dom(struct ixgbe_hw *hw) {
  memset(hw->phy.sfp_dom, 0, sizeof(hw->phy.sfp_dom));
  if (!ixgbe_is_tolva_sfp(hw)) return;
  for (int off = 0; off < 256; off++) {
    s32 rv = ixgbe_read_i2c_eeprom_generic_dom(hw, (u8)off, &hw->phy.sfp_dom[off]);
    if (rv) {
      pr_err("%s: Error while reading dom data  error(%d) offset(%d)\n", __func__, rv, off);
      return;
    }
  }
}
/* zent end */

// Waits for the MDIO command to complete.
s32 ixgbe_mdio_command(struct ixgbe_hw *hw, u32 command) {
  writel(command | nic::MSCA_MDI_COMMAND, hw->hw_addr + nic::MSCA);
  for (int i = 0; i < 100; i++) {
    if (!(readl(hw->hw_addr + nic::MSCA) & nic::MSCA_MDI_COMMAND)) return 0;
    udelay(10);
  }
  return IXGBE_ERR_PHY;
}

u32 ixgbe_mdio_address(struct ixgbe_hw *hw, u32 reg_addr, u32 device_type) {
  return (reg_addr & 0xFFFF) | (device_type & 0x1F) << 16 | (hw->phy.mdio_prtad & 0x1F) << 21;
}
}  // namespace

void ixgbe_init_phy_ops_generic(struct ixgbe_hw *hw) {
  hw->mac.ops.get_media_type = ixgbe_get_media_type;
  hw->mac.ops.setup_sfp = ixgbe_setup_sfp;
  hw->phy.ops.identify_sfp = ixgbe_identify_sfp_module_generic;
  hw->phy.ops.read_i2c_eeprom = ixgbe_read_i2c_eeprom_generic;
  hw->phy.ops.read_i2c_byte = ixgbe_read_i2c_byte_generic;
  hw->phy.ops.read_reg = ixgbe_read_phy_reg_generic;
  hw->phy.ops.write_reg = ixgbe_write_phy_reg_generic;
  hw->phy.type = ixgbe_phy_unknown;
  hw->phy.sfp_type = ixgbe_sfp_type_unknown;
}

s32 ixgbe_identify_sfp_module_generic(struct ixgbe_hw *hw) {
  if (hw->mac.ops.get_media_type(hw) != ixgbe_media_type_fiber) {
    hw->phy.sfp_type = ixgbe_sfp_type_not_present;
    return IXGBE_ERR_SFP_NOT_PRESENT;
  }
  enum ixgbe_sfp_type stored_sfp_type = hw->phy.sfp_type;
  u8 identifier, comp_codes_1g, comp_codes_10g, cable_tech, oui_bytes[3];
  if (hw->phy.ops.read_i2c_eeprom(hw, IXGBE_SFF_IDENTIFIER, &identifier)) goto err_read_i2c_eeprom;
  if (identifier != IXGBE_SFF_IDENTIFIER_SFP) {
    hw->phy.type = ixgbe_phy_sfp_unsupported;
    return IXGBE_ERR_SFP_NOT_SUPPORTED;
  }
  if (hw->phy.ops.read_i2c_eeprom(hw, IXGBE_SFF_1GBE_COMP_CODES, &comp_codes_1g) ||
      hw->phy.ops.read_i2c_eeprom(hw, IXGBE_SFF_10GBE_COMP_CODES, &comp_codes_10g) ||
      hw->phy.ops.read_i2c_eeprom(hw, IXGBE_SFF_CABLE_TECHNOLOGY, &cable_tech))
    goto err_read_i2c_eeprom;
  hw->phy.sfp_type = ixgbe_sfp_type_of(hw, comp_codes_10g, comp_codes_1g, cable_tech);
  if (hw->phy.sfp_type != stored_sfp_type) hw->phy.sfp_setup_needed = true;
  hw->phy.multispeed_fiber =
      ((comp_codes_1g & IXGBE_SFF_1GBASESX_CAPABLE) && (comp_codes_10g & IXGBE_SFF_10GBASESR_CAPABLE)) ||
      ((comp_codes_1g & IXGBE_SFF_1GBASELX_CAPABLE) && (comp_codes_10g & IXGBE_SFF_10GBASELR_CAPABLE));
  if (hw->phy.type != ixgbe_phy_nl) {
    hw->phy.id = identifier;
    if (hw->phy.ops.read_i2c_eeprom(hw, IXGBE_SFF_VENDOR_OUI_BYTE0, &oui_bytes[0]) ||
        hw->phy.ops.read_i2c_eeprom(hw, IXGBE_SFF_VENDOR_OUI_BYTE1, &oui_bytes[1]) ||
        hw->phy.ops.read_i2c_eeprom(hw, IXGBE_SFF_VENDOR_OUI_BYTE2, &oui_bytes[2]))
      goto err_read_i2c_eeprom;
    u32 vendor_oui = (u32)oui_bytes[0] << 24 | (u32)oui_bytes[1] << 16 | (u32)oui_bytes[2] << 8;
    hw->phy.type = ixgbe_phy_type_of(vendor_oui, cable_tech);
    /* zent: the module's serial, vendor name, product and version ids and ID pages are kept */
    ixgbe_read_serial(hw);
    ixgbe_read_vendor_name(hw);
    ixgbe_read_pid(hw);
    ixgbe_read_vid(hw);
    ixgbe_read_msa(hw);
    ixgbe_read_dom(hw);
    /* zent end */
  }
  // Any direct-attach cable.
  if (cable_tech & (IXGBE_SFF_DA_PASSIVE_CABLE | IXGBE_SFF_DA_ACTIVE_CABLE)) return 0;
  // Without 10G compliance only the 1G types.
  if (comp_codes_10g == 0 && !ixgbe_is_1g_sfp(hw->phy.sfp_type)) {
    hw->phy.type = ixgbe_phy_sfp_unsupported;
    return IXGBE_ERR_SFP_NOT_SUPPORTED;
  }
  /* zent: every other module is accepted, whatever its vendor, with no warning */
  return 0;

err_read_i2c_eeprom:
  hw->phy.sfp_type = ixgbe_sfp_type_not_present;
  if (hw->phy.type != ixgbe_phy_nl) {
    hw->phy.id = 0;
    hw->phy.type = ixgbe_phy_unknown;
  }
  return IXGBE_ERR_SFP_NOT_PRESENT;
}

s32 ixgbe_read_i2c_byte_generic(struct ixgbe_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data) {
  auto *adapter = (struct ixgbe_adapter *)hw->back;
  struct khost_sfp_cage *cage = khost_sfp_cage_of(adapter->pdev);
  if (!cage) return IXGBE_ERR_SFP_NOT_PRESENT;  // no cage: nothing acknowledges
  return khost_sfp_read(cage, dev_addr, byte_offset, data);
}

s32 ixgbe_read_i2c_eeprom_generic(struct ixgbe_hw *hw, u8 byte_offset, u8 *eeprom_data) {
  return hw->phy.ops.read_i2c_byte(hw, byte_offset, IXGBE_I2C_EEPROM_DEV_ADDR, eeprom_data);
}

/* zent: one byte of the module's monitoring page, as the ID page's reader does it */
s32 ixgbe_read_i2c_eeprom_generic_dom(struct ixgbe_hw *hw, u8 byte_offset, u8 *eeprom_data) {
  return hw->phy.ops.read_i2c_byte(hw, byte_offset, IXGBE_I2C_EEPROM_DEV_ADDR2, eeprom_data);
}

s32 ixgbe_read_phy_reg_generic(struct ixgbe_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data) {
  u32 addr = ixgbe_mdio_address(hw, reg_addr, device_type);
  if (ixgbe_mdio_command(hw, addr | nic::MSCA_ADDR_CYCLE) || ixgbe_mdio_command(hw, addr | nic::MSCA_READ))
    return IXGBE_ERR_PHY;
  *phy_data = (u16)(readl(hw->hw_addr + nic::MSRWD) >> 16);
  return 0;
}

s32 ixgbe_write_phy_reg_generic(struct ixgbe_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data) {
  u32 addr = ixgbe_mdio_address(hw, reg_addr, device_type);
  writel(phy_data, hw->hw_addr + nic::MSRWD);
  if (ixgbe_mdio_command(hw, addr | nic::MSCA_ADDR_CYCLE) || ixgbe_mdio_command(hw, addr | nic::MSCA_WRITE))
    return IXGBE_ERR_PHY;
  return 0;
}
}  // namespace ixgbe
