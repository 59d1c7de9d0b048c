// The built programs as a user runs them: the model build on an image file, and the
// production build refused its ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kIopermMessage = "ioperm failed (are you running this program as root?)!\n";

struct Proc {
    int rc;
    std::string out;
    std::string err;
};

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs argv with the environment changed by env (an empty value unsets the name).
Proc spawn(const fs::path& dir, std::vector<std::string> argv,
           const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> envs;
    // Inherited entries are dropped when env names them, so the child never sees two values for
    // one name.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!env.contains(kv.substr(0, kv.find('='))))
            envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
        if (!v.empty())
            envs.push_back(k + "=" + v);
    // Pointers are taken only once argv and envs are complete: growing either vector later could
    // move its strings and leave these pointers dangling.
    std::vector<char*> av, ev;
    for (auto& a : argv)
        av.push_back(a.data());
    // execve finds the end of both arrays by a null pointer.
    av.push_back(nullptr);
    for (auto& e : envs)
        ev.push_back(e.data());
    ev.push_back(nullptr);

    // Plain files take the output, so a child that writes much to both streams cannot block on a
    // full pipe. The next spawn in the same directory truncates them, which is why the contents
    // are returned by value.
    fs::path out = dir / "stdout", err = dir / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child leaves through _exit, so it never returns into the test framework or flushes
        // the parent's buffered output a second time. 126 and 127 differ from the tool's own 0, 1
        // and 255, so a failed launch is not taken for a result.
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(126);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes -1, which matches no expected status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

class CmosExec : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cmos-exec-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::permissions(dir_, fs::perms::all);  // the unprivileged run may look inside
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path writeImage(const std::array<unsigned char, 128>& bytes, std::size_t size = 128) {
        fs::path p = dir_ / "cmos.img";
        // The temporary stream closes at the end of the statement, so the image is complete on
        // disk before a child opens it. A size below 128 writes only the leading bytes.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return p;
    }

    // Each byte equals its own index, so a read or write at the wrong place shows up in the
    // comparison.
    static std::array<unsigned char, 128> identity() {
        std::array<unsigned char, 128> b{};
        std::iota(b.begin(), b.end(), 0);
        return b;
    }

    fs::path dir_;
};

// Each call is a separate process, so a setting made by one run reaches the next only through the
// image file.
TEST_F(CmosExec, ModelBuildRunsASequenceOnAnImageFile) {
    fs::path image = writeImage(identity());
    fs::path trace = dir_ / "trace";
    std::map<std::string, std::string> env = {{"CMOS_MODEL_IMAGE", image},
                                              {"CMOS_MODEL_TRACE", trace}};
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), CMOS_MODEL_BIN);
        return spawn(dir_, args, env);
    };

    EXPECT_EQ(tool({"KX2218", "--bootseq", "DISK0", "CDROM"}).rc, 0);
    EXPECT_EQ(tool({"KX2218", "--index=0x40", "--write=0x5a"}).rc, 0);
    EXPECT_EQ(tool({"KX2218", "--setresult", "P", "7", "selftest ok"}).rc, 0);
    // 0x100 is one past the largest byte. The final image comparison expects 0x5A at 0x40, so this
    // run must not have changed it.
    Proc bad = tool({"KX2218", "--index=0x40", "--write=0x100"});
    EXPECT_EQ(bad.rc, 1);
    EXPECT_NE(bad.err.find("Error: invalid value specified\nUsage: \n"), std::string::npos);

    Proc read = tool({"KX2218", "--index=0x1e"});
    EXPECT_EQ(read.rc, 0);
    // DISK0 is code 8 and CDROM code C, which pack into 0x8C, or 140.
    EXPECT_EQ(read.out, "cmos[0x1E] = 140 (0x8C)\n");
    Proc query = tool({"KX2218", "--query"});
    EXPECT_EQ(query.rc, 0);
    EXPECT_NE(query.out.find("Primary Boot Order: DISK0 CDROM UNUSED UNUSED\n"), std::string::npos);
    Proc get = tool({"KX2218", "--getresult"});
    EXPECT_EQ(get.out, "Result information equals:\n\tSummary:  'P' (0x50)\n\tCode:     7\n"
                       "\tMessage:  (selftest ok)\n");

    // The expected image is built from the identity bytes, so an unintended change to any other
    // byte fails as well.
    std::array<unsigned char, 128> want = identity();
    want[0x1E] = 0x8C;
    want[0x1D] = 0x77;
    // The sum covers 0x10-0x2D and has to follow the boot bytes. The identity bytes there add up
    // to 915; 0x1E adds 110 and 0x1D adds 90, giving 1115 = 0x45B, so 0x2E holds 0x04 and 0x2F
    // holds 0x5B.
    unsigned sum = std::accumulate(want.begin() + 0x10, want.begin() + 0x2E, 0u);
    want[0x2E] = static_cast<unsigned char>(sum >> 8);
    want[0x2F] = static_cast<unsigned char>(sum);
    want[0x40] = 0x5A;
    const std::string msg = "selftest ok";
    // The record spans 0x50-0x68. The 11-character message ends at 0x5C and the rest must be zero,
    // not the old identity bytes.
    std::fill(want.begin() + 0x50, want.begin() + 0x69, 0);
    want[0x50] = 'P';
    want[0x51] = 7;
    std::copy(msg.begin(), msg.end(), want.begin() + 0x52);
    std::string got = slurp(image);
    ASSERT_EQ(got.size(), 128u);
    for (unsigned i = 0; i < 128; ++i)
        EXPECT_EQ(static_cast<unsigned char>(got[i]), want[i]) << "byte " << i;
    EXPECT_FALSE(fs::exists(image.string() + ".tmp"));

    // Every run appended its accesses, opened and closed; the bad one touched nothing.
    std::string t = slurp(trace);
    // Setting the boot order came first, and it starts by reading 0x10, still an identity byte.
    EXPECT_EQ(t.rfind("open\nout 0x70 0x10\nin 0x71 0x10\n", 0), 0u);
    EXPECT_NE(t.find("open\nout 0x70 0x40\nout 0x71 0x5a\nclose\n"), std::string::npos);
    std::size_t opens = 0, closes = 0, pos = 0;
    // Stepping one past each match keeps the search from finding the same place again.
    while ((pos = t.find("open\n", pos)) != std::string::npos)
        ++opens, ++pos;
    pos = 0;
    while ((pos = t.find("close\n", pos)) != std::string::npos)
        ++closes, ++pos;
    EXPECT_EQ(opens, 7u);  // the query opens twice
    EXPECT_EQ(closes, 7u);
}

// The model says why its image is refused and stops there: the port-access message is
// about real ports and would mislead.
TEST_F(CmosExec, ModelBuildWithoutAUsableImageExits255) {
    // Holds the first 100 identity bytes only, 28 short of an image.
    fs::path shortImage = writeImage(identity(), 100);
    fs::path fifo = dir_ / "fifo.img";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir.img");
    struct Case {
        const char* name;
        std::string image;
        std::string err;
    };
    const Case cases[] = {
        {"variable unset", "", "cmos model: CMOS_MODEL_IMAGE is not set\n"},
        {"file missing", (dir_ / "absent.img").string(),
         "cmos model: " + (dir_ / "absent.img").string() + ": No such file or directory\n"},
        {"wrong size", shortImage.string(),
         "cmos model: " + shortImage.string() + ": not a 128-byte CMOS image\n"},
        {"fifo", fifo.string(), "cmos model: " + fifo.string() + ": not a regular file\n"},
        {"directory", (dir_ / "dir.img").string(),
         "cmos model: " + (dir_ / "dir.img").string() + ": not a regular file\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A write command is used so that a model that wrongly went on would have something to
        // save. The empty values remove both variables, so an inherited trace path is not written
        // to either.
        Proc p = spawn(dir_, {CMOS_MODEL_BIN, "KX2218", "--index=1", "--write=2"},
                       {{"CMOS_MODEL_IMAGE", tc.image}, {"CMOS_MODEL_TRACE", ""}});
        EXPECT_EQ(p.rc, 255);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, tc.err);
    }
    // A refused image stays untouched: the short file is not padded, the absent one not created,
    // and the FIFO not replaced by a renamed regular file.
    EXPECT_EQ(fs::file_size(shortImage), 100u);
    EXPECT_FALSE(fs::exists(dir_ / "absent.img"));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// The only run of the real back end on the host: unprivileged, ioperm is refused on
// any machine, before a single port is touched. The model's variables change nothing.
TEST_F(CmosExec, ProductionBuildUnprivilegedExits255) {
    fs::path image = writeImage(identity());
    std::vector<std::string> prefix;
    // Root would be granted the ports and reach the real CMOS, so privileges are dropped first.
    // Without root the prefix stays empty and the binary runs directly.
    if (geteuid() == 0)
        prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    std::vector<std::string> bins = {CMOS_BIN};
    // An empty CMOS_STATIC_BIN means there is no static binary to run.
    if (std::string(CMOS_STATIC_BIN) != "")
        bins.push_back(CMOS_STATIC_BIN);
    for (const std::string& bin : bins) {
        SCOPED_TRACE(bin);
        for (const char* command : {"--getresult", "--query"}) {
            std::vector<std::string> argv = prefix;
            argv.insert(argv.end(), {bin, "KX2218", command});
            Proc p = spawn(dir_, argv, {{"CMOS_MODEL_IMAGE", image}, {"CMOS_MODEL_TRACE", ""}});
            EXPECT_EQ(p.rc, 255);
            EXPECT_EQ(p.out, "");
            EXPECT_EQ(p.err, kIopermMessage);
        }
        // Needs no privilege drop: the index, one past 127, is refused before the ports are
        // opened.
        Proc usage = spawn(dir_, {bin, "KX2218", "--index=128"});
        EXPECT_EQ(usage.rc, 1);
        EXPECT_EQ(usage.err.rfind("Error: invalid index specified\nUsage: \n" + bin +
                                      " hw_type --index=<index>  [--read | --write=<value>]\n",
                                  0),
                  0u);
        // No port-redirect switch: the model's variable names are nowhere in the binary.
        EXPECT_EQ(slurp(bin).find("CMOS_MODEL"), std::string::npos);
    }
    // The image was named in the environment of the port commands, so unchanged bytes show that
    // the production build ignored it.
    EXPECT_EQ(slurp(image), std::string(reinterpret_cast<const char*>(identity().data()), 128));
}

}  // namespace
