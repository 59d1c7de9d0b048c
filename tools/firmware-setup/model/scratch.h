// A scratch directory for a test's model machine, removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace fw::model {

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/fwmodel-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const {
    std::filesystem::create_directories(path_ + "/" + name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

}  // namespace fw::model
