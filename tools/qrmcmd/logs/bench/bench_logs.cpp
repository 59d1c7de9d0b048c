// Figures of the drive logs: the SCSI ring unroll of a 1 MiB area of
// one-byte lines with the descrambling of its 16 pieces (MB/s); AES-128
// decryption of 1 MiB by the program's component against OpenSSL's EVP
// (with OpenSSL's AES-NI code and, in a second process, its table code);
// building and scrambling a capture (ms); SATA GetLog with the log closed
// and open.
#include "api/api.h"
#include "log/log.h"
#include "logs/aes.h"
#include "logs/logs.h"
#include "models/sgmodel.h"
#include "settings/settings.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t MIB = 1048576;
// Shared by the model drive in populate and the settings file in main; they must agree for
// descrambling to recover the text.
constexpr uint32_t SEED = 0x5A17C3E9, MASK = 0x04C11DB7;

// Best of n runs, in seconds.
double best(int n, const std::function<void()>& run)
{
    // Starts above any plausible run time, so the first run replaces it; the minimum is the figure
    // least disturbed by other load.
    double fastest = 1e9;
    for (int i = 0; i < n; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        fastest = std::min(fastest, took.count());
    }
    return fastest;
}

void populate()
{
    SgModel& m = sgModel();
    m.nodes.clear();
    auto d = std::make_unique<ScsiDriveModel>();
    d->vpdPages = {0x00, 0x83, 0xDB};
    d->db = {{"firmware_type", 0x4105}};
    d->logText.assign(MIB - 64, '\r'); // one-byte lines
    d->logScrambled = true;
    d->logSeed = SEED;
    d->logMask = MASK;
    d->logArea(); // made once, outside the timing
    m.nodes["/dev/sg0"] = std::move(d);
    auto s = std::make_unique<SatDriveModel>();
    // Same bytes as sata_log_key in the settings file main writes; change both together.
    s->logKey.assign(16, 0x42);
    for (int i = 0; i < 53000; ++i)
        s->logText += "line " + std::to_string(i) + "\n";
    s->logText.resize(MIB - 4096);
    s->logSectors();
    m.nodes["/dev/sg1"] = std::move(s);
}

double evpDecrypt(const uint8_t* key, const std::vector<uint8_t>& in, std::vector<uint8_t>& out)
{
    // Each timed run includes creating the context and expanding the key, whereas aesFigures sets
    // up the key for qrmAesDecrypt outside the timing.
    return best(20, [&] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
        // With padding on, EVP would hold back the last block until a final call; the input is a
        // whole number of blocks.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_CIPHER_CTX_free(ctx);
    });
}

// The project's component and OpenSSL on the same 1 MiB; prints the ratio.
void aesFigures(const char* label)
{
    // The fixed seed gives both processes the same key and data, so their figures compare.
    std::mt19937 random(7);
    uint8_t key[16];
    for (uint8_t& b : key)
        b = static_cast<uint8_t>(random());
    std::vector<uint8_t> in(MIB), out(MIB);
    for (uint8_t& b : in)
        b = static_cast<uint8_t>(random());
    AesContext* ctx = qrmAesStart();
    qrmAesSetParameters(ctx, 128, 128);
    qrmAesStartDecryption(ctx, key);
    double ours = best(20, [&] { qrmAesDecrypt(ctx, in.data(), out.data(), MIB / 16, 0); });
    qrmAesFinish(ctx);
    double theirs = evpDecrypt(key, in, out);
    // 1 MiB is 1.048576 million bytes, so 0.01 s prints as 104.9 MB/s. A ratio above 1 means
    // qrmAesDecrypt took longer than EVP.
    std::printf("AES-128 decrypt 1 MiB: ours %.1f MB/s, OpenSSL EVP (%s) %.1f MB/s, ours/OpenSSL time %.2fx\n",
                1.048576 / ours, label, 1.048576 / theirs, ours / theirs);
}

} // namespace

int main(int argc, char** argv)
{
    // Taken by the second process started below; returning here, it makes no temporary directory
    // and prints one line.
    if (argc > 1 && std::strcmp(argv[1], "--aes-only") == 0) {
        aesFigures("table code");
        return 0;
    }
    char dir[] = "/tmp/qrmcmd-bench-logs-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string conf = std::string(dir) + "/qrmcmd.conf";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // settings are reset.
    std::ofstream(conf) << "sata_log_key = 42424242424242424242424242424242\nscrambler_seed = " << SEED
                        << "\nscrambler_feedback_mask = " << MASK << "\n";
    chmod(conf.c_str(), 0600);
    setenv("QRMCMD_SETTINGS", conf.c_str(), 1);
    qrmSettingsReset();
    populate();

    DriveTarget scsi, sata;
    qrmDevRefResolve("gen4sas:Drive0", &scsi);
    qrmDevRefResolve("kest16:Drive1", &sata);
    auto out = std::make_unique<qrmGetLogResult>();
    uint32_t length = 0;
    double unroll = best(5, [&] { getLogHelper(&scsi, out->logData, MIB, &length); });
    std::printf("SCSI GetLog, 1 MiB ring of one-byte lines, 16 pieces descrambled: %.1f MB/s (%.1f ms)\n",
                1.048576 / unroll, unroll * 1e3);

    aesFigures("AES-NI");
    // A variable set in front of the command reaches only the new process, and OpenSSL reads it at
    // startup. The explicit process id is needed because /proc/self in the shell's command would
    // name the shell's process, not this program.
    std::string again =
        "OPENSSL_ia32cap=~0x200000200000000 " + std::string("/proc/") + std::to_string(getpid()) + "/exe --aes-only";
    // Without the flush, buffered lines could come out after those of the child when stdout is a
    // file or pipe.
    std::fflush(stdout);
    if (std::system(again.c_str()) != 0)
        std::printf("(table-code run failed)\n");

    auto capture = std::make_unique<qrmCaptureFieldDataResult>();
    double built = best(
        5, [&] { qrmCaptureInto(&scsi, false, capture->fieldData, QRM_CAPTURE_CAPACITY, &capture->fieldDataCount); });
    std::printf("CaptureFieldData of the SCSI drive, %u bytes built and scrambled: %.1f ms\n", capture->fieldDataCount,
                built * 1e3);

    // Timed before qrmLogOpen, so the difference to the second figure is the cost of writing the
    // log.
    double closed = best(3, [&] { getSataLogHelper(&sata, out->logData, MIB, &length); });
    std::string log = std::string(dir) + "/qrmlogfile.txt";
    qrmLogOpen(log.c_str());
    double open = best(3, [&] { getSataLogHelper(&sata, out->logData, MIB, &length); });
    qrmLogClose();
    std::printf("SATA GetLog (2048 sectors): log closed %.1f ms, log open %.1f ms (log-on/log-off %.1fx)\n",
                closed * 1e3, open * 1e3, open / closed);
    // rmdir removes only an empty directory, so both files go first.
    unlink(log.c_str());
    unlink(conf.c_str());
    rmdir(dir);
    return 0;
}
