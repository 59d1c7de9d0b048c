// QTVLNX's status values (the eEID_ enumeration) that its code produces;
// the full table with the texts is in commands/status_table.cpp.
#pragma once

namespace qt {

enum Status : int {
  eEID_NO_ERROR = 0,
  eEID_COMMAND_LINE = 1,
  eEID_NO_BIOS_SUPPORT = 2,
  eEID_DRIVER_LOAD = 0x10,
  eEID_DRIVER_UNLOAD = 0x11,
  eEID_MEM_MGR_INIT = 0x20,
  eEID_MEM_MGR_EXIT = 0x21,
  eEID_MEM_ALLOC = 0x22,
  eEID_BIOS_BUFFER_ALLOC = 0x24,
  eEID_BIOS_BUFFER_FREE = 0x25,
  eEID_BIOS_MAPPING = 0x26,
  eEID_OPEN_IN_FILE = 0x30,
  eEID_OPEN_OUT_FILE = 0x32,
  eEID_WRITE_FILE = 0x33,
  eEID_FLASH_INTERFACE_OPEN = 0x40,
  eEID_READ_FLASH = 0x42,
  eEID_FLASH_GET_INFO = 0x46,
  eEID_POWER_NOT_CONNECTED = 0x48,
  eEID_FLASH_NOT_ALLOWED = 0x49,
  eEID_BSD_ACCESS_IO = 0x70,
  eEID_INEXIST_SYSTEM_ROM_ID = 0x9A,
  eEID_PASSWORD_ERROR = 0x9B,
};

}  // namespace qt
