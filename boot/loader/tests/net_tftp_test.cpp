// TFTP against two servers, dnsmasq and tftpd-hpa, in the test program's network namespace:
// files of every size and the guest kernel, the server's errors, and packets that nftables
// drops.
// Before the system headers, whose byte-order macros would rewrite the loader's names.
#include "net/net.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net_test_support.h"

using namespace nettest;
using ldrnet::dnsmasq;

namespace {

// A file of the Linux fixtures: the guest kernel (about 8 MiB), its initrd, the packages.
std::string lin(const std::string &name) { return read_file(std::string(LOADER_LINUX_DIR) + "/" + name); }

std::string hex(size_t v)
{
    char b[24];
    snprintf(b, sizeof b, "0x%zx", v);
    return b;
}

// DHCP from dnsmasq, and TFTP from it or from tftpd-hpa, with the same root directory.
class boot_server {
public:
    explicit boot_server(bool hpa)
    {
        dhcp_ = std::make_unique<dnsmasq>(std::vector<std::string>{host_row}, !hpa);
        if (hpa)
            tftpd_ = std::make_unique<ldrnet::tftpd_hpa>();
    }
    const std::string &root() const { return tftpd_ ? tftpd_->root() : dhcp_->root(); }
    bool running() const { return dhcp_->running() && (!tftpd_ || tftpd_->running()); }

private:
    std::unique_ptr<dnsmasq> dhcp_;
    std::unique_ptr<ldrnet::tftpd_hpa> tftpd_;
};

const char *const tftp_servers[] = {"dnsmasq", "in.tftpd"};

// An nftables match on a read request for the path (up to 16 bytes).
std::string rrq_match(const std::string &path)
{
    std::string hex;
    char b[4];
    for (unsigned char c : path) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return "udp dport 69 @th,64,16 0x0001 @th,80," + std::to_string(path.size() * 8) + " 0x" + hex;
}

}  // namespace

// Against each server, one run: files of every size come back whole, a missing file gives
// 2; the guest kernel's load (its header in block 2, then a seek back to 0) sends a second
// request and loads the right bytes. As root, where the servers drop to nobody, a mode-000
// file gives 1 from dnsmasq (code 2), and from tftpd-hpa, which answers code 0, a timeout.
TEST(PxeServers, FilesComeBackWhole)
{
    for (const char *server : tftp_servers) {
        SCOPED_TRACE(server);
        NEED_PEER(server);
        NEED_PEER("nft");
        std::string kernel = lin("vmlinuz");
        ASSERT_GT(kernel.size(), 4u << 20) << "no guest kernel in " << LOADER_LINUX_DIR;
        boot_server srv(std::string(server) == "in.tftpd");
        ASSERT_TRUE(srv.running());
        ldrnet::nft_table nft("counter rrq {}\nchain out { type filter hook output priority 0; " +
                              rrq_match("/vmlinuz") + " counter name rrq; }");
        ASSERT_TRUE(nft.ok());
        bool root = ldrnet::real_root();
        std::string keys = start_keys;
        const int sizes[] = {4097, 1024, 512, 511, 100, 0};
        for (int n : sizes) {
            write_file(srv.root() + "/f" + std::to_string(n), text_of(static_cast<size_t>(n)));
            keys += "more /f" + std::to_string(n) + "\n";
        }
        // Next to /f0: tftpd-hpa's code 0 keeps the loader waiting while the server resends
        // /f0's only block, which must not be taken for this file.
        if (root) {
            write_file(srv.root() + "/locked", "secret\n", 0);
            keys += "more /locked\n";
        }
        write_file(srv.root() + "/vmlinuz", kernel);
        keys += "more /missing\nload /vmlinuz\nreboot\n";
        char tmpl[] = "/tmp/ldr-kernel-XXXXXX";
        std::string dump = std::string(mkdtemp(tmpl)) + "/kernel";
        auto r = ldrtest::run_sim(net_config, keys, 120,
                                  {"--dump", "0x2000000:" + std::to_string(kernel.size()) + ":" + dump});
        ASSERT_EQ(r.exit_code, 0) << r.stderr_text << r.transcript;
        std::string screen = unspun(r.transcript);
        for (int n : sizes) {
            std::string name = "/f" + std::to_string(n);
            EXPECT_EQ(shown_file(screen, name), read_file(srv.root() + name)) << n;
        }
        std::string why;
        std::vector<std::string> lines = {"OK more /missing", ".*no such file or directory.*",
                                          "OK load /vmlinuz", "OK reboot"};
        const char *locked =
            std::string(server) == "dnsmasq" ? ".*operation not permitted.*" : ".*operation timed out.*";
        if (root)
            lines.insert(lines.begin(),
                         {"OK more /locked", "\\*\\*\\* FILE /locked BEGIN \\*\\*\\*", locked});
        EXPECT_TRUE(ldrtest::lines_in_order(screen, lines, &why)) << why << "\n" << screen;
        EXPECT_EQ(shown_file(screen, "/locked"), "(not shown)");
        EXPECT_EQ(r.transcript.find("can't load"), r.transcript.find("can't load 'kernel'")) << r.transcript;
        EXPECT_TRUE(read_file(dump) == kernel) << "the kernel's bytes";
        // The name lookup's stat, the package and initrd probes and the bzImage load each open
        // the file; the seek back after the header in block 2 sends the fifth request.
        EXPECT_EQ(nft.packets("rrq"), 5);
        (void)!std::system(("rm -rf '" + dump.substr(0, dump.rfind('/')) + "'").c_str());
    }
}

// Lost data, dropped by nftables in the namespace: the first two copies of block 2 make the
// loader resend ACK 1 until the server's own resend comes through; the first two data
// packets (block 1) make it resend the request. No byte is lost, against either server.
TEST(PxeServers, LostDataIsRepaired)
{
    struct {
        const char *what, *drop, *count;
    } cases[] = {
        {"block 2 dropped twice",
         "udp sport != 69 @th,64,16 0x0003 @th,80,16 0x0002 quota until 1100 bytes drop",
         "udp sport != 69 @th,64,16 0x0004 @th,80,16 0x0001"},
        {"block 1 dropped twice", "udp sport != 69 @th,64,16 0x0003 quota until 1100 bytes drop", ""},
    };
    for (const char *server : tftp_servers) {
        NEED_PEER(server);
        NEED_PEER("nft");
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(server) + ": " + c.what);
            boot_server srv(std::string(server) == "in.tftpd");
            ASSERT_TRUE(srv.running());
            write_file(srv.root() + "/lossy", text_of(1500));
            std::string count = *c.count ? c.count : rrq_match("/lossy");
            ldrnet::nft_table nft(
                "counter sent {}\nchain out { type filter hook output priority 0; " + count +
                " counter name sent; }\nchain in { type filter hook input priority 0; " + c.drop + "; }");
            ASSERT_TRUE(nft.ok());
            // Both servers ignore the repeated ACK 1 and resend the block on their own clock
            // (about once a second): a time scale of 10 leaves the loader 12.6 s to wait.
            auto r =
                ldrtest::run_sim("pxe_rom client=127.0.0.60\nnet_time_scale 10\npxe_dhcp_server 127.0.0.1\n",
                                 start_keys + "more /lossy\nreboot\n", 120);
            EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
            EXPECT_EQ(shown_file(unspun(r.transcript), "/lossy"), text_of(1500)) << r.transcript;
            EXPECT_GE(nft.packets("sent"), 2);
        }
    }
}

// A network boot end to end: boot kind network makes pxe0: the current device, and
// /boot/loader.conf comes over TFTP and loads the level-2 image package the same way; the
// countdown ends at the monitor's service 2 with the package's kernel and initrd in place.
TEST(PxeServers, PackageBootsFromTheNetwork)
{
    NEED_DNSMASQ();
    std::string pkg = lin("pkg-l2.pkg"), vmlinuz = lin("vmlinuz"), initrd = lin("initrd.gz");
    ASSERT_TRUE(!pkg.empty() && vmlinuz.size() > 0x1000 && !initrd.empty())
        << "no Linux fixtures in " << LOADER_LINUX_DIR;
    dnsmasq d({host_row});
    ASSERT_TRUE(d.running());
    write_file(d.root() + "/boot/appliance.pkg", pkg);
    write_file(d.root() + "/boot/loader.conf", "load /boot/appliance.pkg\nautoboot_delay=2\n");
    size_t setup = (static_cast<uint8_t>(vmlinuz[0x1F1]) + 1u) * 512u;
    char tmpl[] = "/tmp/ldr-netboot-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    auto r = ldrtest::run_sim(
        net_config, "", 120,
        {"--dump", "0x100000:" + std::to_string(vmlinuz.size() - setup) + ":" + dir + "/kernel", "--dump",
         "0x6000000:" + std::to_string(initrd.size()) + ":" + dir + "/initrd"});
    ASSERT_EQ(r.exit_code, 201) << r.transcript << r.stderr_text;
    EXPECT_EQ(r.report_value("env.currdev"), "pxe0:");
    std::string screen = r.transcript;
    for (char &c : screen)
        if (c == '\r')
            c = '\n';
    std::string why;
    EXPECT_TRUE(ldrtest::lines_in_order(screen,
                                        {"Booting (\\[.*\\] )?in 2 seconds\\.\\.\\. ",
                                         ".*in 1 second\\.\\.\\. .*", "BOOTING SYSTEM\\.\\.\\."},
                                        &why))
        << why << screen;
    EXPECT_EQ(r.report_value("linux.ramdisk_size"), hex(initrd.size()));
    EXPECT_TRUE(read_file(dir + "/kernel") == vmlinuz.substr(setup));
    EXPECT_TRUE(read_file(dir + "/initrd") == initrd);
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
}
