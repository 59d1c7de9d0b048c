// QTVLNX-model as a child process on a fresh model machine per case.
#pragma once

#include <string>
#include <vector>

#include "model_machine.h"

namespace qt::test {

using fw::testkit::Count;
using fw::testkit::Has;
using fw::testkit::Outcome;
using fw::testkit::PtyStep;

inline std::string Model() { return QTVLNX_MODEL; }  // the path of QTVLNX-model

class QtMachine : public fw::testkit::ModelMachine {
 public:
  explicit QtMachine(const std::vector<std::string>& knobs = {}) : ModelMachine(Model(), knobs) {}
};

}  // namespace qt::test
