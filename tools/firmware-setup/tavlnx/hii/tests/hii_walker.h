// Walks a whole database the way the script writer does, form set by form
// set, form by form, control by control, and keeps what it saw.
#pragma once

#include <vector>

#include "hii.h"

namespace fw::tav::hii {

// One control copied out by value, because the walk refills the same CONTROL_INFO for the next
// one. The form member is a zero-based index within the form set.
struct SeenControl {
  size_t form = 0;
  uint16_t type = 0, prompt = 0, help = 0, key = 0;
  uint32_t storage = 0, cond0 = 0;
  uint16_t offset = 0, width = 0, min = 0, max = 0;
  bool special = false;
  std::vector<std::pair<uint16_t, uint16_t>> options;  // {text, value}
  std::vector<VARIABLE> vars;                          // the variable list at that point
};

// What was seen in one package list. The list member is the position in the database, so it skips
// numbers where a list has no form set.
struct SeenFormSet {
  size_t list = 0;
  uint16_t cls = 0, subclass = 0, forms = 0;
  std::vector<SeenControl> controls;
};

// Steps is raised once per call; a walk that does not end fails the caller's bound.
inline std::vector<SeenFormSet> WalkUefi21(HiiDb db, size_t* steps = nullptr, bool keepVars = false) {
  std::vector<SeenFormSet> out;
  // Package lists, forms and controls all count towards this one total, so the bound holds for the
  // walk as a whole and not for each loop.
  size_t n = 0;
  HiiRef list;
  for (size_t li = 0; GetNextPackageList(db, &list) && n < 1000000; ++li, ++n) {
    // The variable list and the walk state are global. They are reset before each package list so
    // that stores declared by one do not answer for the IDs of the next.
    FreeVariableList();
    ResetHiiWalk();
    HiiRef fsCur;
    EFI_GUID g{};
    uint16_t title = 0, help = 0, cls = 0, sub = 0;
    // Called once per package list with an empty cursor, so only the first form set of each list
    // is walked.
    HiiRef fs = GetNextUefiFormSet(db, list, &fsCur, &g, &title, &help, &cls, &sub);
    if (!fs) continue;
    SeenFormSet seen{li, cls, sub, 0, {}};
    HiiRef formCur;
    uint16_t id = 0, ftitle = 0;
    while (GetNextUefiForm(db, fs, &formCur, &id, &ftitle) && ++n < 1000000) {
      HiiRef form = formCur;
      ++seen.forms;
      // A fresh cursor for each form makes the control walk start at the form's beginning.
      HiiRef cur;
      CONTROL_INFO c;
      while (GetNextUefiControl(db, form, &cur, &c) && ++n < 1000000) {
        // The form was counted before its controls are read, so the first form gives index 0.
        SeenControl s{seen.forms - 1u,
                      c.ControlType,
                      c.ControlPrompt,
                      c.ControlHelp,
                      c.ControlKey,
                      c.VariableStorage,
                      c.ConditionalVariable[0],
                      c.DataOffset,
                      c.DataWidth,
                      c.ValueInfo->MinValue,
                      c.ValueInfo->MaxValue,
                      IsOEMSpecialControl(c),
                      {},
                      {}};
        // The options are a linked list owned by the control, hence plain pointers here and copies
        // of the values.
        for (auto* o = c.ValueInfo->Options.get(); o != nullptr; o = o->Next.get())
          s.options.push_back({o->Option, o->Value});
        // Copies the entire list for each control, so it is done only on request.
        if (keepVars) s.vars = Hii().gVariable;
        seen.controls.push_back(std::move(s));
      }
    }
    out.push_back(std::move(seen));
  }
  if (steps != nullptr) *steps = n;
  return out;
}

// Unlike SeenControl, this keeps the controls themselves and owns them.
struct Walked20 {
  uint16_t cls = 0;
  std::vector<std::unique_ptr<CONTROL_INFO>> controls;
  std::vector<VARIABLE> vars;
};

// The UEFI 2.0 walk, table by table; at most `limit` steps.
inline std::vector<Walked20> WalkUefi20(HiiDb db, size_t limit, size_t* steps) {
  std::vector<Walked20> out;
  size_t n = 0;
  HiiRef table;
  uint32_t count = GetNumberOfDataTable(db);
  for (uint32_t i = 0; i < count && GetNextDataTable(db, &table) && ++n < limit; ++i) {
    FreeVariableList();
    ResetHiiWalk();
    HiiRef cur;
    EFI_GUID g{};
    uint16_t title = 0, help = 0, cls = 0, sub = 0;
    HiiRef fs = GetNextFormSet(db, table, &cur, &g, &title, &help, &cls, &sub);
    if (!fs) continue;
    Walked20 w;
    w.cls = cls;
    HiiRef form;
    uint16_t id = 0;
    while (GetNextForm(db, fs, &form, &id, &title) && ++n < limit) {
      HiiRef c;
      HiiRef f = form;
      while (auto ctl = GetNextControl(db, f, &c)) {
        w.controls.push_back(std::move(ctl));
        // Leaves only the control loop. The total is now at the limit, so the next test of either
        // outer loop fails too. With a limit of 10, those tests can still raise the reported steps
        // to 12.
        if (++n >= limit) break;
      }
    }
    // Copied now because the next table frees the global list.
    w.vars = Hii().gVariable;
    out.push_back(std::move(w));
  }
  *steps = n;
  return out;
}

}  // namespace fw::tav::hii
