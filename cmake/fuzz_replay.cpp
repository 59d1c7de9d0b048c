// Replay driver of the fuzz targets in ordinary builds: runs the entry
// function over every file of a corpus directory, then over seeded
// mutations of them, so that the tests exercise each target without
// libFuzzer. usage: <target> CORPUS_DIR [MUTATIONS [SEED]]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> Mutate(std::vector<uint8_t> in, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int rounds = 1 + static_cast<int>(pick(8));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(5)) {
      case 0:  // flip a bit
        if (!in.empty()) in[pick(in.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // an interesting byte
        if (!in.empty()) {
          static const uint8_t values[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x0A, 0x0B};
          in[pick(in.size())] = values[pick(sizeof values)];
        }
        break;
      case 2:  // truncate
        in.resize(pick(in.size() + 1));
        break;
      case 3: {  // duplicate a stretch
        if (in.empty()) break;
        size_t from = pick(in.size()), len = 1 + pick(std::min<size_t>(64, in.size() - from));
        std::vector<uint8_t> part(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(from + len));
        in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), part.begin(), part.end());
        break;
      }
      default:  // random bytes
        for (size_t i = 0, n = 1 + pick(8); i < n && !in.empty(); ++i) in[pick(in.size())] = static_cast<uint8_t>(rng());
        break;
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS [SEED]]\n", argv[0]);
    return 2;
  }
  long mutations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 2000;
  unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1]))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[1]);
    return 1;
  }
  std::vector<std::vector<uint8_t>> corpus;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(corpus.back().data(), corpus.back().size());
  }
  std::mt19937 rng(seed);
  for (long i = 0; i < mutations; ++i) {
    std::vector<uint8_t> m = Mutate(corpus[rng() % corpus.size()], rng);
    LLVMFuzzerTestOneInput(m.data(), m.size());
  }
  std::printf("%zu inputs and %ld mutations (seed %u) replayed\n", corpus.size(), mutations, seed);
  return 0;
}
