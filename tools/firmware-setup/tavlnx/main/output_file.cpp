/*
 * Create opens a temporary under a unique name and records it in pending_, and the caller writes
 * through the returned FILE*. Finish closes each recorded file and then renames or removes it, so
 * callers must not close the handle themselves. The destructor runs Finish without a commit, which
 * does nothing once the list is empty.
 */
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace fw::tav {

OutputFiles::~OutputFiles() { Finish(false, nullptr); }

FILE* OutputFiles::Create(const std::string& name) {
  if (name.empty()) return nullptr;
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return nullptr;
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // "out/a.txt" becomes "out/.a.txt.XXXXXX". Staying in the target's folder keeps the rename
  // within one file system.
  std::string temp = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return nullptr;
  // The mode fopen would have given the file.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  FILE* f = ::fdopen(fd, "w+");
  if (f == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    return nullptr;
  }
  pending_.push_back({name, temp, f});
  return f;
}

bool OutputFiles::Finish(bool commit, std::string* failed) {
  bool ok = true;
  for (auto& p : pending_) {
    bool written = std::fflush(p.file) == 0 && std::ferror(p.file) == 0;
    written = std::fclose(p.file) == 0 && written;
    // After the first failure ok is false, so the remaining temporaries are removed. Targets
    // already replaced stay replaced.
    if (commit && ok && written && std::rename(p.temp.c_str(), p.target.c_str()) == 0) continue;
    ::unlink(p.temp.c_str());
    if (commit && ok) {
      ok = false;
      if (failed != nullptr) *failed = p.target;
    }
  }
  pending_.clear();
  return ok;
}

}  // namespace fw::tav
