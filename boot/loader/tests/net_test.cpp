// Network boot: PXE detection on the stand-in's ROM, the address text, and DHCP and TFTP
// against dnsmasq. The program enters a private network namespace in main, before any
// thread starts; dnsmasq and loader-sim are its children there.
// Before the system headers, whose byte-order macros would rewrite the loader's names.
#include "net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "sim_run.h"

namespace {

bool in_netns = false;

bool enter_private_netns()
{
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
}

// dnsmasq on lo serving DHCP and TFTP from a fresh mode-0755 directory.
class dnsmasq {
public:
    explicit dnsmasq(const std::vector<std::string> &extra)
    {
        char tmpl[] = "/tmp/ldr-net-XXXXXX";
        dir_ = mkdtemp(tmpl);
        chmod(dir_.c_str(), 0755);
        root_ = dir_ + "/root";
        mkdir(root_.c_str(), 0755);
        mkdir((root_ + "/boot").c_str(), 0755);
        std::vector<std::string> args = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--port=0",
                                         "--interface=lo",
                                         "--bind-interfaces",
                                         "--dhcp-range=127.0.0.50,127.0.0.99,255.0.0.0",
                                         "--dhcp-broadcast",
                                         "--dhcp-leasefile=" + dir_ + "/leases",
                                         "--enable-tftp",
                                         "--tftp-root=" + root_,
                                         "--pid-file=" + dir_ + "/pid",
                                         "--log-dhcp",
                                         "--log-facility=" + log()};
        if (getuid() != 0 || geteuid() != 0) {
            args.push_back("--user=root");
            args.push_back("--group=");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execvp("dnsmasq", argv.data());
            _exit(127);
        }
        for (int i = 0; i < 100 && read_file(log()).find("TFTP root") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~dnsmasq()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    std::string log() const { return dir_ + "/log"; }
    const std::string &root() const { return root_; }
    bool running() const
    {
        return pid_ > 0 && kill(pid_, 0) == 0 && read_file(log()).find("TFTP root") != std::string::npos;
    }

private:
    std::string dir_, root_;
    pid_t pid_ = -1;
};

bool have_dnsmasq() { return system("command -v dnsmasq >/dev/null 2>&1") == 0; }

#define NEED_DNSMASQ()                                                                                       \
    do {                                                                                                     \
        if (!in_netns || !have_dnsmasq())                                                                    \
            GTEST_SKIP() << "needs a private network namespace and dnsmasq";                                 \
    } while (0)

const std::string net_config = "pxe_rom client=127.0.0.60\nnet_time_scale 100\npxe_dhcp_server 127.0.0.1\n";
const std::string host_row = "--dhcp-host=52:54:00:12:34:56,myhost,127.0.0.60";

std::string show(const ldrtest::sim_result &r, const std::string &var)
{
    std::istringstream in(r.transcript);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(var + "=", 0) == 0)
            return line.substr(var.size() + 1);
    }
    return "(unset)";
}

}  // namespace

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
        std::string text;
        for (int i = 0; static_cast<int>(text.size()) < n; ++i)
            text += (i % 40 == 39) ? '\n' : static_cast<char>('a' + i % 26);
        text.resize(static_cast<size_t>(n));
        write_file(d.root() + "/f" + std::to_string(n), text);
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

    // more frames each file; the spinner's "c\b" pairs fall anywhere in it.
    std::string screen;
    for (char c : r.transcript)
        if (c == '\b' && !screen.empty())
            screen.pop_back();
        else if (c != '\r')
            screen += c;
    for (int n : sizes) {
        std::string name = "/f" + std::to_string(n);
        std::string begin = "*** FILE " + name + " BEGIN ***\n", end = "*** FILE " + name + " END ***";
        auto b = screen.find(begin);
        ASSERT_NE(b, std::string::npos) << n;
        b += begin.size();
        auto e = screen.find(end, b);
        ASSERT_NE(e, std::string::npos) << n;
        EXPECT_EQ(screen.substr(b, e - b), read_file(d.root() + name)) << n;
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

namespace {

// A few lines of UDP for packet shapes no server sends: BOOTP replies on 127.0.0.1:67 and
// TFTP answers on 127.0.0.1:69, made by the test's functions from each request.
class responder {
public:
    using bootp_fn = std::function<std::vector<std::string>(const std::string &request)>;
    using tftp_fn = std::function<std::vector<std::string>(const std::string &path)>;
    responder(bootp_fn b, tftp_fn t) : bootp_(std::move(b)), tftp_(std::move(t))
    {
        fd67_ = bound(67);
        fd69_ = bound(69);
        thread_ = std::thread([this] { loop(); });
    }
    ~responder()
    {
        stop_ = true;
        thread_.join();
        close(fd67_);
        close(fd69_);
    }
    int bootp_requests() const { return requests_; }
    std::vector<std::string> tftp_paths() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return paths_;
    }

private:
    static int bound(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << port;
        return fd;
    }
    void loop()
    {
        while (!stop_) {
            pollfd pf[2] = {{fd67_, POLLIN, 0}, {fd69_, POLLIN, 0}};
            if (poll(pf, 2, 20) <= 0)
                continue;
            for (auto &p : pf) {
                if (!(p.revents & POLLIN))
                    continue;
                char buf[2048];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n <= 0)
                    continue;
                std::string req(buf, static_cast<size_t>(n));
                std::vector<std::string> out;
                if (p.fd == fd67_) {
                    ++requests_;
                    out = bootp_(req);
                } else if (req.size() > 2 && req[1] == 1) {
                    std::string path = req.substr(2, req.find('\0', 2) - 2);
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        paths_.push_back(path);
                    }
                    out = tftp_(path);
                }
                for (const auto &d : out)
                    sendto(p.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
            }
        }
    }
    bootp_fn bootp_;
    tftp_fn tftp_;
    int fd67_ = -1, fd69_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mu_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

// A BOOTP reply to the request: its transaction id, yiaddr 127.0.0.70, siaddr 127.0.0.1,
// then the vendor area given (cookie included, or not).
std::string bootp_reply(const std::string &req, const std::string &vendor, uint32_t xid_delta = 0)
{
    std::string r(236, '\0');
    r[0] = 2;
    r[1] = 1;
    r[2] = 6;
    uint32_t xid;
    std::memcpy(&xid, req.data() + 4, 4);
    xid = htonl(ntohl(xid) + xid_delta);
    std::memcpy(&r[4], &xid, 4);
    const unsigned char yi[4] = {127, 0, 0, 70}, si[4] = {127, 0, 0, 1};
    std::memcpy(&r[16], yi, 4);
    std::memcpy(&r[20], si, 4);
    std::memcpy(&r[28], req.data() + 28, 6);
    return r + vendor;
}

const std::string cookie = "\x63\x82\x53\x63";

std::string tftp_error(int code)
{
    return std::string("\0\5\0", 3) + static_cast<char>(code) + "nope" + '\0';
}

std::vector<std::string> no_files(const std::string &) { return {tftp_error(1)}; }

const std::string scripted_config =
    "pxe_rom client=127.0.0.70\nnet_time_scale 100\npxe_dhcp_server 127.0.0.1\n";

}  // namespace

// Replies no server sends: plain BOOTP used at once, a wrong transaction id ignored, a
// missing cookie reported, options cut by the datagram's end not read past it, and a long
// root path cut to 127 bytes.
TEST(PxeScripted, BootpReplies)
{
    if (!in_netns)
        GTEST_SKIP() << "needs a private network namespace";
    const std::string long_path(200, 'p');
    struct {
        const char *what;
        std::function<std::vector<std::string>(const std::string &)> reply;
        const char *var, *value;
        const char *screen;  // a line the run prints, or ""
    } cases[] = {
        {"plain BOOTP",
         [](const std::string &q) {
             return std::vector<std::string>{bootp_reply(q, cookie + "\x0c\x02hb\xff")};
         },
         "dhcp.host-name", "hb", ""},
        {"wrong xid first",
         [](const std::string &q) {
             return std::vector<std::string>{bootp_reply(q,
                                                         cookie + "\x0c\x03"
                                                                  "bad\xff",
                                                         1),
                                             bootp_reply(q, cookie + "\x0c\x04good\xff")};
         },
         "dhcp.host-name", "good", ""},
        {"no cookie",
         [](const std::string &q) { return std::vector<std::string>{bootp_reply(q, "\x01\x02\x03\x04")}; },
         "boot.netif.ip", "127.0.0.70", "bootprecv: unknown vendor 0x1020304"},
        {"truncated",
         [](const std::string &q) {
             return std::vector<std::string>{bootp_reply(q, cookie + "\x0c\x02hx\x11\x40/cut")};
         },
         "boot.nfsroot.path", "/", ""},
        {"long root path",
         [&](const std::string &q) {
             return std::vector<std::string>{
                 bootp_reply(q, cookie + "\x11" + static_cast<char>(200) + long_path + "\xff")};
         },
         "boot.nfsroot.path", "", ""},
    };
    for (auto &c : cases) {
        responder resp(c.reply, no_files);
        auto r = ldrtest::run_sim(scripted_config, "@wait 1\nshow\nreboot\n", 120);
        EXPECT_EQ(r.exit_code, 0) << c.what << r.stderr_text;
        std::string want = *c.value ? c.value : long_path.substr(0, 127);
        EXPECT_EQ(show(r, c.var), want) << c.what << "\n" << r.transcript;
        EXPECT_EQ(resp.bootp_requests(), 1) << c.what << ": one DISCOVER, no REQUEST";
        if (*c.screen) {
            EXPECT_NE(r.transcript.find(c.screen), std::string::npos) << c.what << "\n" << r.transcript;
        }
    }
}

// TFTP errors map to the loader's numbers; a data packet longer than a block is ignored.
TEST(PxeScripted, TftpErrorsAndLongData)
{
    if (!in_netns)
        GTEST_SKIP() << "needs a private network namespace";
    auto plain = [](const std::string &q) {
        return std::vector<std::string>{bootp_reply(q, cookie + "\xff")};
    };
    auto files = [](const std::string &path) -> std::vector<std::string> {
        if (path == "/e3")
            return {tftp_error(3)};
        if (path == "/e6")
            return {tftp_error(6)};
        if (path == "/e8")
            return {tftp_error(8)};
        if (path == "/long")  // 600 data bytes, then the real block of 10
            return {std::string("\0\3\0\1", 4) + std::string(600, 'x'),
                    std::string("\0\3\0\1", 4) + "short text"};
        return {tftp_error(1)};
    };
    responder resp(plain, files);
    auto r =
        ldrtest::run_sim(scripted_config, "@wait 1\nmore /e3\nmore /e6\nmore /e8\nmore /long\nreboot\n", 120);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    std::string why;
    EXPECT_TRUE(
        ldrtest::lines_in_order(r.transcript,
                                {"OK more /e3", ".*unknown error \\(28\\).*", "OK more /e6",
                                 ".*unknown error \\(17\\).*", "OK more /e8", ".*illegal tftp error 8",
                                 ".*input/output error.*", "OK more /long", ".*short text.*"},
                                &why))
        << why << "\n"
        << r.transcript;
}

// A failing UDP WRITE is reported (status 1 silently) and sent again after its timeout; a
// read whose length the firmware overstates still copies only what was asked.
TEST(PxeScripted, WriteStatusAndOverstatedRead)
{
    if (!in_netns)
        GTEST_SKIP() << "needs a private network namespace";
    auto plain = [](const std::string &q) {
        return std::vector<std::string>{bootp_reply(q, cookie + "\x0c\x02hb\xff")};
    };
    struct {
        const char *knobs;
        bool message;
    } cases[] = {{"write_fail=1:0x13", true}, {"write_fail=1:1", false}, {"long_read", false}};
    for (const auto &c : cases) {
        responder resp(plain, no_files);
        std::string cfg = "pxe_rom client=127.0.0.70 " + std::string(c.knobs) +
                          "\nnet_time_scale 100\npxe_dhcp_server 127.0.0.1\n";
        auto r = ldrtest::run_sim(cfg, "@wait 1\nshow\nreboot\n", 120);
        EXPECT_EQ(r.exit_code, 0) << c.knobs << r.stderr_text;
        EXPECT_EQ(show(r, "dhcp.host-name"), "hb") << c.knobs << "\n" << r.transcript;
        EXPECT_EQ(r.transcript.find("sendudp failed 13") != std::string::npos, c.message) << c.knobs;
        EXPECT_EQ(r.transcript.find("sendudp failed 1\n"), std::string::npos) << c.knobs;
    }
}

int main(int argc, char **argv)
{
    in_netns = enter_private_netns();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
