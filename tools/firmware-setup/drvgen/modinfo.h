// Reads the .modinfo section of an ELF64 kernel module object.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

// key=value pairs of .modinfo; nullopt when the bytes are no ELF64 object
// with such a section.
std::optional<std::map<std::string, std::string>> ReadModinfo(std::string_view elf);

}  // namespace fw
