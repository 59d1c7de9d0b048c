// Replay driver for fuzz targets in the default build: runs a target's entry function over
// its corpus, then over a fixed number of seeded mutations of the corpus. The same seed
// always yields the same inputs, so a failure seen once is seen every time.
//
//   fuzz_NAME [--mutations N] [--seed S] [--verbose] [--write K FILE] INPUT...
//
// INPUT is a file or a directory (its regular files, in name order). --write stores
// mutation K (0-based) in FILE instead of running anything, to keep a reproducer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
    std::string name;
    Bytes bytes;
};

constexpr size_t kMaxLen = 1 << 20;

// splitmix64: small, fast and the same on every machine.
struct Rng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

// Values that sit on the edges of signed and unsigned fields.
constexpr uint64_t kEdges[] = {0,
                               1,
                               0x7F,
                               0x80,
                               0xFF,
                               0x7FFF,
                               0x8000,
                               0xFFFF,
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFFFFF,
                               0x100000000,
                               0x7FFFFFFFFFFFFFFF,
                               0x8000000000000000,
                               0xFFFFFFFFFFFFFFFF};

void put_edge(Rng &rng, Bytes &b)
{
    static constexpr size_t widths[] = {1, 2, 4, 8};
    size_t w = widths[rng.below(4)];
    if (b.size() < w)
        return;
    uint64_t v = kEdges[rng.below(std::size(kEdges))];
    if (rng.below(4) == 0)
        v = ~v + 1;  // and their negatives
    size_t at = rng.below(b.size() - w + 1);
    bool big = rng.below(2);
    for (size_t i = 0; i < w; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * (big ? w - 1 - i : i)));
}

void mutate_once(Rng &rng, Bytes &b, const std::vector<Input> &corpus)
{
    switch (rng.below(8)) {
    case 0:  // flip a bit
        if (!b.empty())
            b[rng.below(b.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
    case 1:  // set a byte
        if (!b.empty())
            b[rng.below(b.size())] = static_cast<uint8_t>(rng.next());
        break;
    case 2:
    case 3: put_edge(rng, b); break;
    case 4: {  // insert a few bytes
        size_t at = rng.below(b.size() + 1), n = 1 + rng.below(16);
        Bytes ins(n);
        for (auto &x : ins)
            x = static_cast<uint8_t>(rng.next());
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), ins.begin(), ins.end());
        break;
    }
    case 5: {  // erase a range
        if (b.empty())
            break;
        size_t at = rng.below(b.size()), n = 1 + rng.below(std::min<size_t>(b.size() - at, 64));
        b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
        break;
    }
    case 6:  // cut the tail
        b.resize(rng.below(b.size() + 1));
        break;
    case 7: {  // copy a piece of another input over this one
        const Bytes &other = corpus[rng.below(corpus.size())].bytes;
        if (other.empty() || b.empty())
            break;
        size_t from = rng.below(other.size()), n = 1 + rng.below(std::min<size_t>(other.size() - from, 512));
        size_t at = rng.below(b.size());
        if (at + n > b.size())
            b.resize(at + n);
        std::copy_n(other.begin() + static_cast<ptrdiff_t>(from), n, b.begin() + static_cast<ptrdiff_t>(at));
        break;
    }
    }
    if (b.size() > kMaxLen)
        b.resize(kMaxLen);
}

// Mutation k of the run: depends only on the seed, k and the corpus.
Input mutation(uint64_t seed, uint64_t k, const std::vector<Input> &corpus)
{
    Rng rng{seed * 0x100000001B3ull + k};
    const Input &base = corpus[rng.below(corpus.size())];
    Input in{base.name + "#" + std::to_string(k), base.bytes};
    for (size_t n = 1 + rng.below(4); n; --n)
        mutate_once(rng, in.bytes, corpus);
    return in;
}

bool read_file(const std::filesystem::path &p, std::vector<Input> &out)
{
    std::ifstream f(p, std::ios::binary);
    if (!f)
        return false;
    out.push_back({p.string(), Bytes(std::istreambuf_iterator<char>(f), {})});
    return true;
}

bool collect(const char *arg, std::vector<Input> &out)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(arg, ec))
        return read_file(arg, out);
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(arg, ec))
        if (e.is_regular_file())
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto &f : files)
        if (!read_file(f, out))
            return false;
    return !ec;
}

void run(const Input &in, bool verbose)
{
    if (verbose)
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", in.name.c_str(), in.bytes.size());
    // A copy of exactly the input's size, so a read past its end is one past an allocation.
    auto *p = static_cast<uint8_t *>(std::malloc(in.bytes.size() ? in.bytes.size() : 1));
    if (!in.bytes.empty())
        std::memcpy(p, in.bytes.data(), in.bytes.size());
    LLVMFuzzerTestOneInput(p, in.bytes.size());
    std::free(p);
}

int usage(const char *prog)
{
    std::fprintf(stderr, "usage: %s [--mutations N] [--seed S] [--verbose] [--write K FILE] INPUT...\n",
                 prog);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t mutations = 0, seed = 1;
    bool verbose = false, write = false;
    uint64_t write_index = 0;
    const char *write_path = nullptr;
    std::vector<Input> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto number = [&](uint64_t *dst) {
            if (i + 1 >= argc)
                return false;
            char *end = nullptr;
            *dst = std::strtoull(argv[++i], &end, 0);
            return *end == '\0';
        };
        if (a == "--mutations") {
            if (!number(&mutations))
                return usage(argv[0]);
        } else if (a == "--seed") {
            if (!number(&seed))
                return usage(argv[0]);
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--write") {
            if (!number(&write_index) || i + 1 >= argc)
                return usage(argv[0]);
            write_path = argv[++i];
            write = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage(argv[0]);
        } else if (!collect(argv[i], corpus)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "%s: no inputs\n", argv[0]);
        return 2;
    }
    if (write) {
        Input in = mutation(seed, write_index, corpus);
        std::ofstream f(write_path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(in.bytes.data()),
                static_cast<std::streamsize>(in.bytes.size()));
        return f.good() ? 0 : 1;
    }
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    for (const Input &in : corpus)
        run(in, verbose);
    for (uint64_t k = 0; k < mutations; ++k)
        run(mutation(seed, k, corpus), verbose);
    std::printf("replay: %zu inputs and %llu mutations (seed %llu) ran\n", corpus.size(),
                static_cast<unsigned long long>(mutations), static_cast<unsigned long long>(seed));
    return 0;
}
