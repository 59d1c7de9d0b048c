// Replay driver of a fuzz target: runs it over each input file (a file or every file of
// a folder), then over a fixed number of seeded mutations of each.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

constexpr int MUTATIONS = 32;

std::vector<std::string> inputs(const std::string &arg)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(arg.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(arg + "/" + e->d_name);
        closedir(d);
    } else {
        out.push_back(arg);
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::string &path : inputs(argv[i])) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            std::string seed = ss.str();
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(seed.data()), seed.size());
            ++runs;
            // Mutations: bytes changed in the first 64 KiB, where the structures start.
            for (int m = 0; m < MUTATIONS && !seed.empty(); ++m) {
                std::string copy = seed;
                size_t span = copy.size() < 65536 ? copy.size() : 65536;
                for (int k = 0, n = 1 + static_cast<int>(next() % 16); k < n; ++k)
                    copy[next() % span] = static_cast<char>(next());
                LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(copy.data()), copy.size());
                ++runs;
            }
        }
    }
    printf("%d runs\n", runs);
    return 0;
}
