// Runs a model tool (QTVLNX-model, TAVLNX_64-model) as a child process on a
// fresh model machine: with a pipe or nothing as stdin, or on a pty whose
// keys a test types.
#pragma once

#include <string>
#include <vector>

#include "scratch.h"

namespace fw::testkit {

struct Outcome {
  std::string out;         // stdout (pty: CR LF turned into LF)
  std::string err;         // stderr, read apart (a pty run mixes it into out)
  int status = -1;         // exit status, or -1 when killed
  bool echoAfter = false;  // pty: ECHO on once the child has ended
};

// One step of a pty session: wait until `after` has been printed (counted
// from the end of the previous match) and the terminal has ECHO off, then
// type `keys` one at a time `gapMs` apart, then send `signal` if non-zero.
struct PtyStep {
  std::string after;
  std::string keys;
  int gapMs = 0;
  int signal = 0;
};

class ModelMachine {
 public:
  // fwmodel init with these words; program is the tool to run.
  ModelMachine(std::string program, const std::vector<std::string>& knobs);
  // env words ("NAME=value") are added to the child's environment.
  Outcome run(const std::vector<std::string>& args, const std::string* stdinText = nullptr,
              const std::vector<std::string>& env = {});
  Outcome runPty(const std::vector<std::string>& args, const std::vector<PtyStep>& steps);
  // FWMODEL_DIR and a state file of it ("journal.txt", "vars.txt", ...).
  const std::string& dir() const { return dir_; }
  std::string state(const std::string& name) const;
  // A host file beside the run (the tool's own files).
  std::string path(const std::string& name) const { return work_ + "/" + name; }
  void write(const std::string& name, const std::string& data) const;
  std::string read(const std::string& name) const;
  std::vector<std::string> journal() const;  // this machine's journal lines

 private:
  fw::model::Scratch scratch_;
  std::string program_, dir_, work_;
};

std::string FwModel();  // the path of fwmodel

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

}  // namespace fw::testkit
