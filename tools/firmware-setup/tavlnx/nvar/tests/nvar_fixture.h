// Helpers of the NVAR store tests: names, lookups and the decoder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nvar_builder.h"
#include "nvram.h"

namespace fw::tav::nvar {

// Wraps the store's calls so that tests can compare plain values, and offers a second opinion on
// an image. Get and Set work on whichever store is open, while Decode works on the bytes alone,
// handing them to a Python decoder through a temporary file.
inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The current data of a variable, or the status that refused it.
struct Lookup {
  uint32_t status;
  std::vector<uint8_t> data;
  uint32_t attributes = 0;
};

inline Lookup Get(const std::u16string& name, const EFI_GUID& g) {
  uint32_t size = 0, attrs = 0;
  // Capacity 0 asks for the size: EFI_BUFFER_TOO_SMALL means the variable was found, and any other
  // status is handed back as it is.
  uint32_t st = GetVariable(name.c_str(), &g, &attrs, &size, nullptr);
  if (st != EFI_BUFFER_TOO_SMALL) return {st, {}, attrs};
  std::vector<uint8_t> data(size);
  st = GetVariable(name.c_str(), &g, &attrs, &size, data.data());
  return {st, data, attrs};
}

inline uint32_t Set(const std::u16string& name, const EFI_GUID& g, const std::vector<uint8_t>& data,
                    uint32_t attrs = 3) {
  return SetVariable(name.c_str(), &g, attrs, static_cast<uint32_t>(data.size()), data.data());
}

// Encodes each 16-bit unit by itself: U+0101 becomes C4 81.
inline std::string Utf8(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) {
    if (c < 0x80) {
      o.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      o.push_back(static_cast<char>(0xC0 | (c >> 6)));
      o.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      o.push_back(static_cast<char>(0xE0 | (c >> 12)));
      o.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      o.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return o;
}

// The lines of nvar_decode.py for an image: name, GUID, attributes, data.
inline std::vector<std::string> Decode(const std::vector<uint8_t>& image, int polarity, const std::string& dir) {
  // The process ID keeps test processes running side by side from sharing a file.
  std::string path = dir + "/nvar-" + std::to_string(::getpid()) + ".bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  FILE* p = ::popen(("python3 " NVAR_DECODE_PY " " + path + " " + std::to_string(polarity)).c_str(), "r");
  std::vector<std::string> lines;
  // fgets would split a line longer than this buffer into two entries.
  char buf[1 << 17];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  // A decoder that exits with an error fails the test even if it printed lines.
  EXPECT_EQ(::pclose(p), 0);
  std::remove(path.c_str());
  return lines;
}

}  // namespace fw::tav::nvar
