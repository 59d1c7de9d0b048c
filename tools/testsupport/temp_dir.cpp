/*
 * Creates the folder with mkdtemp and deletes it with remove_all.
 */
#include "testsupport/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace toolstest {

TempDir::TempDir(const std::string &prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, making tmpl the real path.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a folder from " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // Taking ec keeps a failed removal from throwing in the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace toolstest
