// Synthetic firmware for the advanced-script tests: an HII database with
// every kind of question the script knows, the variables behind it, the
// default stores and the special variables (languages, boot and legacy order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi_guid.h"
#include "hii21_builder.h"

namespace fw::testkit {

struct SynthVar {
  tav::EFI_GUID guid{};
  std::u16string name;
  uint32_t attributes = 7;
  Bytes data;
};

struct SynthOptions {
  uint8_t polarity = 1;          // of both default stores
  bool bootOption2 = true;       // Boot0002 present
  bool emptyLegacyGroup = true;  // LegacyDevOrder holds an empty group
  bool stdDefaults = true;
  bool mfgDefaults = true;
  bool unmatchedOneOf = true;  // Fan Profile's value names no option (else Loud)
};

struct SynthFw {
  Bytes hiidb;
  std::vector<SynthVar> vars;
};

// Where the synthetic firmware keeps things.
inline constexpr tav::EFI_GUID kSetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr uint16_t kSetupSize = 32;

SynthFw MakeFw21(const SynthOptions& o = {});
// The UEFI 2.0 layout: one table with a one-of, a checkbox, a numeric and
// the language question over "LangCodes" ("eng;fra", or "engfra" when
// langSeparated is false), "fra" current.
SynthFw MakeFw20(const SynthOptions& o = {}, bool langSeparated = true);

// A generated database of n questions ("Question <i>", tokens from 0x100,
// one-ofs of three options and numerics in turn, one byte each) over one
// variable "Setup" of n bytes; at most 65,535 questions.
SynthFw MakeGeneratedFw21(uint32_t n);

}  // namespace fw::testkit
