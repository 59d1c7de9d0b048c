// qrm-descramble: a capture file back to its tar archive, with the scrambler
// seed and mask of the settings file. A test and demonstration tool.
#include "logs/scrambler.h"
#include "settings/settings.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <capture file> <tar file>\n", argv[0]);
        return 2;
    }
    QrmScrambler scrambler{};
    if (!qrmScramblerFromSettings(&scrambler)) {
        for (size_t i = 0; i < qrmSettingsMissingCount(); ++i)
            std::fprintf(stderr, "ERROR setting '%s' is not set in %s\n", qrmSettingsMissingName(i), qrmSettingsPath());
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ERROR cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qrmDescrambleBytes(data.data(), data.size(), &scrambler);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "ERROR cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
