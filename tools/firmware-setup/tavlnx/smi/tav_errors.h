// The two ways TAVLNX_64's layers leave a run early, both caught by main:
// a failed allocation, and an end with a given exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

namespace fw::tav {

class MemoryAllocationFailure : public std::exception {
 public:
  const char* what() const noexcept override { return "Memory Allocation Failure"; }
  // What main prints after "ERROR %X : ".
  const wchar_t* text() const noexcept { return L"Memory Allocation Failure"; }
};

class EndProgram : public std::exception {
 public:
  explicit EndProgram(int status) : status_(status) {}
  const char* what() const noexcept override { return "end of program"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The tool's one ordinary allocation: zeroed, never null (throws instead).
void* TavAlloc(size_t size);

struct TavFreer {
  void operator()(void* p) const noexcept { std::free(p); }
};
using TavBuffer = std::unique_ptr<uint8_t[], TavFreer>;

inline TavBuffer TavAllocBuffer(size_t size) { return TavBuffer(static_cast<uint8_t*>(TavAlloc(size))); }

}  // namespace fw::tav
