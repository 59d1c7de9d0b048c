// Inside the script layer: messages on the byte streams and the
// walk over one database's form sets shared by the writer and the importer.
#pragma once

#include <functional>
#include <string>

#include "script.h"

namespace fw::tav::script {

// Wide text on standard error or output, converted in the current locale.
void WarnWide(const std::wstring& text);
void SayWide(const std::wstring& text);

struct FormSetInfo {
  HiiRef table;  // the UEFI 2.0 data table or UEFI 2.1 package list
  EFI_GUID guid{};
  uint16_t title = 0, help = 0, cls = 0, subclass = 0;
};

struct WalkVisitor {
  std::function<void()> table;                          // each table, before its list is emptied
  std::function<void(const FormSetInfo&)> formSet;      // before its forms
  std::function<void(const FormSetInfo&)> formSetDone;  // after its last control
  std::function<void(HiiRef table, uint16_t id, uint16_t title)> form;
  std::function<void(HiiRef table, CONTROL_INFO* control)> control;
};

// Walks every form set of class other than 0 of the detected layout; the
// variable list and the walk state are emptied before each. Returns whether
// the walk met any control.
bool WalkFormSets(HiiDb db, const WalkVisitor& visit);

// Frees the default-store buffers; the polarity found is kept for the run.
void FreeDefaultBuffers();

}  // namespace fw::tav::script
