// Network boot: PXE detection on the stand-in's ROM, the address text, the exchange's
// timeouts, and DHCP against dnsmasq. The program enters a private network namespace in
// main, before any thread starts; the servers and loader-sim are its children there.
// Before the system headers, whose byte-order macros would rewrite the loader's names.
#include "net/net.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <vector>

#include "net_test_support.h"

using namespace nettest;
using ldrnet::dnsmasq;

bool nettest::in_netns = false;

TEST(NetAddr, InetAddrAndNtoa)
{
    struct {
        const char *text;
        uint32_t host_order;
    } cases[] = {
        {"10.1", 0x0A000001},
        {"1.2.3.4", 0x01020304},
        {"1.2.3.256", 0xFFFFFFFF},
        {"1.2.3.4.5", 0xFFFFFFFF},
        {"", 0},
        {"127.65535", 0x7F00FFFF},
        {"1.2.65536", 0xFFFFFFFF},
        {"256.1", 0xFFFFFFFF},
        {"1.2.x", 0xFFFFFFFF},
        {"1..2", 0xFFFFFFFF},
        {"3232235777", 0xC0A80101},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ntohl(ldr::inet_addr(c.text)), c.host_order) << c.text;
    EXPECT_STREQ(ldr::inet_ntoa(htonl(0xC0A80105)), "192.168.1.5");
    EXPECT_STREQ(ldr::inet_ntoa(0), "0.0.0.0");
}

// A send that writes fewer bytes than asked stops the loader (the key lets the panic end).
TEST(NetDeathTest, ShortWritePanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ldrtest::fresh_machine();
    bsim::queue_keys(" \\c");
    auto short_send = [](int, void *, ldr::usize len) -> ldr::ssize {
        return static_cast<ldr::ssize>(len) - 7;
    };
    auto never = [](int, void *, ldr::usize, int) -> ldr::ssize { return -1; };
    char buf[10] = {};
    EXPECT_EXIT(ldr::sendrecv(0, short_send, buf, sizeof buf, never, buf, sizeof buf),
                testing::ExitedWithCode(1), "panic: sendrecv: short write! \\(3 < 10\\)");
}

// Each broken structure: its message or silence, and which entry is called.
TEST(PxeDetect, StructuresAndEntries)
{
    struct {
        const char *knobs;
        const char *expect;  // a line, or "" for silence
        bool present;
    } cases[] = {
        {"", "PXE version 2.1, real mode entry point @9c48:0140", true},
        {"bad_bang_sum", "PXE version 2.1, real mode entry point @9c48:0100", true},
        {"v1", "PXE version 1.0, real mode entry point @9c48:0100", true},
        {"bad_sig", "", false},
        {"len45", "PXENV+ structure too large, ignoring", false},
        {"bad_sum", "PXENV+ structure failed checksum, ignoring", false},
        {"gci_fail", "PXE version 2.1, real mode entry point @9c48:0140", false},
    };
    for (const auto &c : cases) {
        // UDP OPEN fails, so that no open of pxe0 waits for a DHCP server.
        std::string cfg = std::string("pxe_rom open_fail=0x17 ") + c.knobs + "\n";
        auto r = ldrtest::run_sim(cfg, "@wait 1\nlsdev -v\nreboot\n");
        EXPECT_EQ(r.exit_code, 0) << c.knobs << "\n" << r.stderr_text;
        if (*c.expect)
            EXPECT_NE(r.transcript.find(c.expect), std::string::npos) << c.knobs << "\n" << r.transcript;
        else
            EXPECT_EQ(r.transcript.find("PXE"), std::string::npos) << c.knobs << "\n" << r.transcript;
        // Usable PXE: the probe's UDP OPEN fails and pxe_open gives up; else it never runs.
        EXPECT_EQ(r.transcript.find("pxe_netif_probe: failed 17") != std::string::npos, c.present) << c.knobs;
        EXPECT_EQ(r.transcript.find("0.0.0.0:pxeboot") != std::string::npos, c.present) << c.knobs;
        EXPECT_EQ(r.report_value("calls.pxe.05") == "1", c.present) << c.knobs;  // reboot's cleanup
        EXPECT_EQ(r.report_value("calls.pxe.70") == "1", c.present) << c.knobs;
    }
}

// DHCP against dnsmasq with the option and host rows in one run; then TFTP reads the
// loader's configuration and the files of every size come back whole.
TEST(PxeDnsmasq, DhcpOptionsAndTftpFiles)
{
    NEED_DNSMASQ();
    dnsmasq d({host_row, "--dhcp-option=17,127.0.0.1:/export/boot", "--dhcp-option=250,boot_verbose=YES",
               "--dhcp-option=246,a=1;b=2", "--dhcp-option=vendor:PXEClient,1,hi",
               "--dhcp-option=151,sometext"});
    ASSERT_TRUE(d.running()) << read_file(d.log());
    write_file(d.root() + "/boot/loader.conf", "echo conf over tftp\n");
    std::string keys = "@wait 1\nset LINES=100000\nshow\n";
    const int sizes[] = {0, 100, 511, 512, 1024, 4097};
    for (int n : sizes) {
        write_file(d.root() + "/f" + std::to_string(n), text_of(static_cast<size_t>(n)));
        keys += "more /f" + std::to_string(n) + "\n";
    }
    keys += "more /missing\nlsdev -v\nreboot\n";
    auto r = ldrtest::run_sim(net_config, keys, 120);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text << r.transcript;

    std::string log = read_file(d.log());
    auto disc = log.find("DHCPDISCOVER(lo)"), req = log.find("DHCPREQUEST(lo) 127.0.0.60");
    EXPECT_NE(disc, std::string::npos) << log;
    EXPECT_NE(req, std::string::npos) << log;
    EXPECT_LT(disc, req);
    // Each last close of pxe0 sends UDP CLOSE; the next open makes a new socket and runs
    // no DHCP again.
    EXPECT_EQ(log.find("DHCPDISCOVER(lo)", disc + 1), std::string::npos) << log;
    EXPECT_GT(std::stoi("0" + r.report_value("calls.pxe.30")), 5);
    EXPECT_EQ(r.report_value("calls.pxe.30"), r.report_value("calls.pxe.31"));

    EXPECT_NE(r.transcript.find("conf over tftp"), std::string::npos);
    EXPECT_NE(r.transcript.find("pxe_open: server addr: 127.0.0.1"), std::string::npos);
    EXPECT_NE(r.transcript.find("pxe_open: server path: /export/boot"), std::string::npos);
    EXPECT_EQ(show(r, "dhcp.host-name"), "myhost");
    EXPECT_EQ(show(r, "boot.netif.hwaddr"), "52:54:00:12:34:56");
    EXPECT_EQ(show(r, "boot.netif.ip"), "127.0.0.60");
    EXPECT_EQ(show(r, "boot.netif.netmask"), "255.0.0.0");
    EXPECT_EQ(show(r, "boot.nfsroot.server"), "127.0.0.1");
    EXPECT_EQ(show(r, "boot.nfsroot.path"), "/export/boot");
    EXPECT_EQ(show(r, "boot_verbose"), "YES");
    EXPECT_EQ(show(r, "a"), "1");
    EXPECT_EQ(show(r, "b"), "2");
    EXPECT_EQ(show(r, "dhcp.vendor.option-1"), "hi");
    EXPECT_EQ(show(r, "dhcp.vendor.tags"), "1");
    EXPECT_EQ(show(r, "dhcp.option-151"), "sometext");
    EXPECT_EQ(show(r, "dhcp.dhcp-message-type"), "5");  // the ack's value last
    EXPECT_NE(("," + show(r, "dhcp.tags") + ",").find(",43,"), std::string::npos) << show(r, "dhcp.tags");
    EXPECT_NE(r.transcript.find("      0.0.0.0:pxeboot"), std::string::npos);  // lsdev's pxe line

    std::string screen = unspun(r.transcript);
    for (int n : sizes) {
        std::string name = "/f" + std::to_string(n);
        EXPECT_EQ(shown_file(screen, name), read_file(d.root() + name)) << n;
    }
    EXPECT_NE(screen.find("no such file or directory"), std::string::npos);
}

// The netmask rule, with a second address on lo: a subnet mask that does not hold the
// class mask is dropped, one that does is kept.
TEST(PxeDnsmasq, NetmaskRule)
{
    NEED_DNSMASQ();
    struct {
        const char *lo_addr, *range, *client, *netmask;
    } cases[] = {
        {"192.168.1.1/24", "--dhcp-range=192.168.1.50,192.168.1.99,255.255.0.0", "192.168.1.60",
         "255.255.255.0"},
        {"10.1.2.1/24", "--dhcp-range=10.1.2.50,10.1.2.99,255.255.0.0", "10.1.2.60", "255.255.0.0"},
    };
    for (const auto &c : cases) {
        std::string add = std::string("ip addr add ") + c.lo_addr + " dev lo";
        ASSERT_EQ(system(add.c_str()), 0) << add;
        {
            dnsmasq d({c.range, std::string("--dhcp-host=52:54:00:12:34:56,myhost,") + c.client});
            ASSERT_TRUE(d.running()) << read_file(d.log());
            std::string cfg = std::string("pxe_rom client=") + c.client +
                              "\nnet_time_scale 100\npxe_dhcp_server 127.0.0.1\n";
            auto r = ldrtest::run_sim(cfg, "@wait 1\nshow\nreboot\n", 120);
            EXPECT_EQ(show(r, "boot.netif.ip"), c.client) << r.transcript;
            EXPECT_EQ(show(r, "dhcp.subnet-mask"), "255.255.0.0");
            EXPECT_EQ(show(r, "boot.netif.netmask"), c.netmask) << c.client;
        }
        std::string del = std::string("ip addr del ") + c.lo_addr + " dev lo";
        EXPECT_EQ(system(del.c_str()), 0);
    }
}

// An empty root-path option gives /pxeroot; a silent server makes bootp give up after the
// retransmissions, with the timeouts doubling in virtual time.
TEST(PxeDnsmasq, EmptyRootPathAndSilentServer)
{
    NEED_DNSMASQ();
    {
        dnsmasq d({host_row, "--dhcp-option=17"});
        ASSERT_TRUE(d.running());
        auto r = ldrtest::run_sim(net_config, "@wait 1\nshow\nreboot\n", 120);
        EXPECT_EQ(show(r, "boot.nfsroot.path"), "/pxeroot") << r.transcript;
    }
    // Nobody on port 67: six sends at 0, 2, 6, 14, 30 and 62 s, and "bootp: no reply" at 126 s.
    std::string cfg =
        "pxe_rom client=127.0.0.60 open_fail=0\nnet_time_scale 100\npxe_dhcp_server 127.0.0.1\n";
    auto r = ldrtest::run_sim(cfg, "reboot\n", 120);
    EXPECT_NE(r.transcript.find("bootp: no reply"), std::string::npos) << r.transcript;
    uint64_t sent = std::stoull("0" + r.report_value("calls.pxe.udp_sent"));
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(sent % 6, 0u) << "every exchange sends six times";
}

// The exchange's timeouts double in whole seconds of the loader clock: a silent peer is sent
// to at 0, 2, 6, 14, 30 and 62 s, and at 126 s the exchange fails with 60. A send that fails
// waits out its timeout the same way.
TEST(NetTiming, SendrecvTimeoutsDouble)
{
    static std::vector<int> sends;
    auto ok = [](int, void *, ldr::usize len) -> ldr::ssize {
        sends.push_back(ldr::net_now());
        return static_cast<ldr::ssize>(len);
    };
    auto fails = [](int, void *, ldr::usize) -> ldr::ssize {
        sends.push_back(ldr::net_now());
        return -1;
    };
    auto silent = [](int, void *, ldr::usize, int) -> ldr::ssize {
        ldr::err_no = 0;
        return -1;
    };
    for (ldr::net_send_fn send : {static_cast<ldr::net_send_fn>(ok), static_cast<ldr::net_send_fn>(fails)}) {
        ldrtest::fresh_machine();
        sends.clear();
        // Start just after the clock turns, so that no second turns inside a step.
        for (int s0 = ldr::net_now(); ldr::net_now() == s0;) {
        }
        char buf[16] = {};
        ldr::ssize r = ldr::sendrecv(0, send, buf, sizeof buf, silent, buf, sizeof buf);
        int end = ldr::net_now();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(ldr::err_no, 60);
        ASSERT_EQ(sends.size(), 6u);
        std::vector<int> at;
        for (int t : sends)
            at.push_back(t - sends[0]);
        EXPECT_EQ(at, (std::vector<int>{0, 2, 6, 14, 30, 62})) << (send == ok ? "send ok" : "send fails");
        EXPECT_EQ(end - sends[0], 126);
    }
}

int main(int argc, char **argv)
{
    in_netns = ldrnet::enter_private_netns();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
