#pragma once
// A deliberately plain block allocator with the same contract as alist: a bitmap of free
// blocks, allocation of the lowest naturally aligned free run of a power-of-two length.
// Tests compare alist against it step by step; the benchmark measures both.
#include <cstdint>
#include <vector>

class RefAlist {
 public:
  RefAlist(int blocks, int span) : free_(static_cast<size_t>(blocks), false), span_(span) {}

  int alloc(int count) {
    if (count <= 0 || count >= span_ || (count & (count - 1)) != 0) return -1;
    const int n = static_cast<int>(free_.size());
    for (int pos = 0; pos + count <= n; pos += count) {
      int i = pos;
      while (i < pos + count && free_[static_cast<size_t>(i)]) i++;
      if (i == pos + count) {
        for (i = pos; i < pos + count; i++) free_[static_cast<size_t>(i)] = false;
        freecount_ -= count;
        return pos;
      }
    }
    return -1;
  }

  // Frees blk .. blk + count - 1; false if any of them is already free or out of range.
  bool free(int blk, int count) {
    if (blk < 0 || count <= 0 || blk + count > static_cast<int>(free_.size())) return false;
    for (int i = blk; i < blk + count; i++)
      if (free_[static_cast<size_t>(i)]) return false;
    for (int i = blk; i < blk + count; i++) free_[static_cast<size_t>(i)] = true;
    freecount_ += count;
    return true;
  }

  int freecount() const { return freecount_; }

 private:
  std::vector<bool> free_;
  int span_;
  int freecount_ = 0;
};

// The span alist gives a tree over blocks blocks: 32 x 16^k, the smallest not below blocks.
inline int ref_alist_span(int blocks) {
  int span = 32;
  while (span < blocks) span *= 16;
  return span;
}
