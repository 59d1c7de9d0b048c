// A fresh folder under the system's temporary folder for one test, removed with its contents
// when the object goes.
#pragma once

#include <string>

namespace toolstest {

class TempDir {
public:
    // The folder's name starts with the prefix; a folder that cannot be made throws.
    explicit TempDir(const std::string &prefix = "zent-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace toolstest
