/*
 * Finds the .modinfo section of a 64-bit little-endian ELF image through the section name table
 * and splits it into key and value strings, reading every number through a bounds check.
 */
#include "modinfo.h"

#include <cstdint>
#include <cstring>

namespace fw {

namespace {

template <typename T>
bool Load(std::string_view b, uint64_t off, T* out) {
  // Testing off first keeps the subtraction from wrapping below zero.
  if (off > b.size() || b.size() - off < sizeof(T)) return false;
  std::memcpy(out, b.data() + off, sizeof(T));  // little-endian host
  return true;
}

}  // namespace

std::optional<std::map<std::string, std::string>> ReadModinfo(std::string_view elf) {
  if (elf.size() < 64 ||
      elf.substr(0, 4) !=
          "\x7f"
          "ELF" ||
      elf[4] != 2 || elf[5] != 1)
    return std::nullopt;
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  if (!Load(elf, 0x28, &shoff) || !Load(elf, 0x3A, &shentsize) || !Load(elf, 0x3C, &shnum) ||
      !Load(elf, 0x3E, &shstrndx))
    return std::nullopt;
  // A 64-bit section header takes 64 bytes, and the name table's index must lie within the section
  // count.
  if (shentsize < 64 || shstrndx >= shnum) return std::nullopt;

  auto section = [&](uint16_t i, uint32_t* name, uint64_t* off, uint64_t* size) {
    // Header i starts at shoff + i * shentsize: with shoff 1000 and size 64, header 2 is at 1128.
    // The lambda also fails when the section's contents reach past the image.
    uint64_t h = shoff + static_cast<uint64_t>(i) * shentsize;
    return Load(elf, h, name) && Load(elf, h + 0x18, off) && Load(elf, h + 0x20, size) && *off <= elf.size() &&
           *size <= elf.size() - *off;
  };
  uint32_t n;
  uint64_t stroff, strsize;
  if (!section(shstrndx, &n, &stroff, &strsize)) return std::nullopt;
  std::string_view strtab = elf.substr(stroff, strsize);

  for (uint16_t i = 0; i < shnum; ++i) {
    uint64_t off, size;
    if (!section(i, &n, &off, &size) || n >= strtab.size()) continue;
    std::string_view nm = strtab.substr(n);
    nm = nm.substr(0, nm.find('\0'));
    if (nm != ".modinfo") continue;
    std::map<std::string, std::string> kv;
    std::string_view data = elf.substr(off, size);
    while (!data.empty()) {
      size_t end = data.find('\0');
      std::string_view entry = data.substr(0, end);
      size_t eq = entry.find('=');
      // Splits at the first '=', so a value may contain more of them. emplace keeps the first
      // value of a repeated key.
      if (eq != std::string_view::npos) kv.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
    }
    return kv;
  }
  return std::nullopt;
}

}  // namespace fw
