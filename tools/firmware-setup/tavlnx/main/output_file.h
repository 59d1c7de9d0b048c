// Output files written whole or not at all: each is written to a temporary
// file beside its target and takes the target's place only when the run
// succeeds, so a failed run leaves an earlier file as it was.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace fw::tav {

class OutputFiles {
 public:
  OutputFiles() = default;
  ~OutputFiles();  // removes what was not finished
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // A temporary file opened "w+" beside name; null when name exists and is
  // neither a regular file nor a symlink (a device, FIFO, socket or folder),
  // or when the temporary cannot be made.
  FILE* Create(const std::string& name);
  // commit: each temporary replaces its target (a symlink is replaced, not
  // followed); false, with the target in *failed, when one could not be
  // written or moved. Otherwise every temporary is removed.
  bool Finish(bool commit, std::string* failed);

 private:
  struct Pending {
    std::string target, temp;
    FILE* file;
  };
  std::vector<Pending> pending_;
};

}  // namespace fw::tav
