// Packet shapes that no server sends, from a scripted responder on a UDP socket in the test:
// odd BOOTP replies, TFTP errors and stray data packets, block numbers past 16 bits, and
// failing firmware calls.
// Before the system headers, whose byte-order macros would rewrite the loader's names.
#include "net/net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net_test_support.h"

using namespace nettest;

namespace {

// A few lines of UDP for packet shapes no server sends: BOOTP replies on 127.0.0.1:67 and
// TFTP answers on 127.0.0.1:69, made by the test's functions from each request.
class responder {
public:
    using bootp_fn = std::function<std::vector<std::string>(const std::string &request)>;
    using tftp_fn = std::function<std::vector<std::string>(const std::string &path)>;
    // Answers to an acknowledgement of the block (its 16-bit number on the wire).
    using ack_fn = std::function<std::vector<std::string>(uint16_t block)>;
    responder(bootp_fn b, tftp_fn t, ack_fn a = nullptr)
        : bootp_(std::move(b)), tftp_(std::move(t)), ack_(std::move(a))
    {
        fd67_ = bound(67);
        fd69_ = bound(69);
        stray_ = bound(0);
        thread_ = std::thread([this] { loop(); });
    }
    ~responder()
    {
        stop_ = true;
        thread_.join();
        close(fd67_);
        close(fd69_);
        close(stray_);
    }
    int bootp_requests() const { return requests_; }
    std::vector<std::string> tftp_paths() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return paths_;
    }
    // The client's port of each read request.
    std::vector<uint16_t> tftp_ports() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return ports_;
    }
    // A packet to the client's port, from port 69 or from a port of no transfer.
    void send(uint16_t port, const std::string &pkt, bool from_stray_port = false)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(from_stray_port ? stray_ : fd69_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to);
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
                        ports_.push_back(ntohs(from.sin_port));
                    }
                    out = tftp_(path);
                } else if (req.size() == 4 && req[1] == 4 && ack_) {
                    out = ack_(static_cast<uint16_t>(static_cast<uint8_t>(req[2]) << 8 |
                                                     static_cast<uint8_t>(req[3])));
                }
                for (const auto &d : out)
                    sendto(p.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
            }
        }
    }
    bootp_fn bootp_;
    tftp_fn tftp_;
    ack_fn ack_;
    int fd67_ = -1, fd69_ = -1, stray_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mu_;
    std::vector<std::string> paths_;
    std::vector<uint16_t> ports_;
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

std::string tftp_data(uint16_t block, const std::string &payload)
{
    return std::string("\0\3", 2) + static_cast<char>(block >> 8) + static_cast<char>(block) + payload;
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
    NEED_NETNS();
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

// TFTP errors map to the loader's numbers, and code 0 keeps the wait going until the
// exchange gives up; a data packet longer than a block, and a duplicate of an older block,
// are ignored; a path longer than the request holds fails with 63 and sends nothing.
TEST(PxeScripted, TftpErrorsAndStrayPackets)
{
    NEED_NETNS();
    auto plain = [](const std::string &q) {
        return std::vector<std::string>{bootp_reply(q, cookie + "\xff")};
    };
    const std::string first = text_of(512), second = text_of(512, 'A');
    auto files = [&](const std::string &path) -> std::vector<std::string> {
        if (path == "/e0")
            return {tftp_error(0)};
        if (path == "/e3")
            return {tftp_error(3)};
        if (path == "/e6")
            return {tftp_error(6)};
        if (path == "/e8")
            return {tftp_error(8)};
        if (path == "/long")  // 600 data bytes, then the real block of 10
            return {tftp_data(1, std::string(600, 'x')), tftp_data(1, "short text")};
        if (path == "/dup")
            return {tftp_data(1, first)};
        return {tftp_error(1)};
    };
    // Only /dup is acknowledged: block 1 again, with other bytes, before the last block.
    auto acks = [&](uint16_t block) -> std::vector<std::string> {
        if (block != 1)
            return {};
        return {tftp_data(1, second), tftp_data(2, "the end\n")};
    };
    const std::string long_path = "/" + std::string(128, 'p');
    responder resp(plain, files, acks);
    auto r = ldrtest::run_sim(scripted_config,
                              start_keys + "more " + long_path +
                                  "\nmore /e0\nmore /e3\nmore /e6\nmore /e8\nmore /long\nmore /dup\nreboot\n",
                              120);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    std::string why;
    EXPECT_TRUE(ldrtest::lines_in_order(
        r.transcript,
        {"OK more /p+", ".*unknown error \\(63\\).*", "OK more /e0", ".*operation timed out.*", "OK more /e3",
         ".*unknown error \\(28\\).*", "OK more /e6", ".*unknown error \\(17\\).*", "OK more /e8",
         ".*illegal tftp error 8", ".*input/output error.*", "OK more /long", ".*short text.*"},
        &why))
        << why << "\n"
        << r.transcript;
    auto paths = resp.tftp_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/e0"), 6) << "the request is sent six times";
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string &p) { return p.size() > 128; }),
              0);
    EXPECT_EQ(shown_file(unspun(r.transcript), "/dup"), first + "the end\n");
}

// Block numbers are 16 bits on the wire while the loader counts on: after block 65535 the
// wire's block 0 is not block 65536, so the loader acknowledges 65535 six times and the read
// gives up with 60 (the load reports its own code). The file looks like a bzImage, whose load
// reads block 2 and then restarts the transfer from block 1 for its seek back to 0.
TEST(PxeScripted, TransferPastBlock65535TimesOut)
{
    NEED_NETNS();
    auto plain = [](const std::string &q) {
        return std::vector<std::string>{bootp_reply(q, cookie + "\xff")};
    };
    auto block = [](uint16_t n) {
        std::string p(512, static_cast<char>('0' + n % 10));
        if (n == 2)
            std::memcpy(&p[2], "HdrS", 4);
        return tftp_data(n, p);
    };
    std::atomic<int> last_acks{0};
    responder resp(
        plain,
        [&](const std::string &path) {
            return path == "/huge" ? std::vector<std::string>{block(1)}
                                   : std::vector<std::string>{tftp_error(1)};
        },
        [&](uint16_t acked) {
            if (acked == 65535)
                ++last_acks;
            return std::vector<std::string>{block(static_cast<uint16_t>(acked + 1))};
        });
    auto r = ldrtest::run_sim(scripted_config, "@wait 1\nload /huge\nreboot\n", 240);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    std::string why;
    EXPECT_TRUE(ldrtest::lines_in_order(r.transcript, {"OK load /huge", ".*can't load file .*huge.*"}, &why))
        << why << "\n"
        << r.transcript;
    EXPECT_EQ(last_acks, 6);
    // The name lookup's stat, the package and initrd probes and the bzImage load each open
    // the file; the seek back after the header in block 2 sends the fifth request.
    auto paths = resp.tftp_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/huge"), 5);
}

// Packets of other transfers are not taken. Each request goes out from a port of its own, so
// a server's resend of an earlier file's unacknowledged last block does not reach the next
// transfer; after block 1 only the transfer's port is heard.
TEST(PxeScripted, OtherTransfersPacketsAreIgnored)
{
    NEED_NETNS();
    auto plain = [](const std::string &q) {
        return std::vector<std::string>{bootp_reply(q, cookie + "\xff")};
    };
    const std::string first = "the first file\n", second = text_of(512, 'A');
    responder *self = nullptr;
    auto port_of = [&](const std::string &path) {
        auto paths = self->tftp_paths();
        auto at = std::find(paths.rbegin(), paths.rend(), path);
        return self->tftp_ports()[static_cast<size_t>(paths.rend() - at - 1)];
    };
    auto files = [&](const std::string &path) -> std::vector<std::string> {
        if (path == "/a")
            return {tftp_data(1, first)};
        if (path != "/b")
            return {tftp_error(1)};
        // The resend for /a goes to /a's port, ahead of /b's own block 1.
        self->send(port_of("/a"), tftp_data(1, first));
        return {tftp_data(1, second)};
    };
    auto acks = [&](uint16_t block) -> std::vector<std::string> {
        self->send(port_of("/b"), tftp_data(2, "stray\n"), true);
        return {tftp_data(static_cast<uint16_t>(block + 1), "the end\n")};
    };
    responder resp(plain, files, acks);
    self = &resp;
    auto r = ldrtest::run_sim(scripted_config, start_keys + "more /a\nmore /b\nreboot\n", 120);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    std::string screen = unspun(r.transcript);
    EXPECT_EQ(shown_file(screen, "/a"), first) << screen;
    EXPECT_EQ(shown_file(screen, "/b"), second + "the end\n") << screen;
    // Every request (the start's included) from a port of its own.
    auto ports = resp.tftp_ports();
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size());
}

// A failing UDP WRITE is reported (status 1 silently) and sent again after its timeout; a
// read whose length the firmware overstates still copies only what was asked.
TEST(PxeScripted, WriteStatusAndOverstatedRead)
{
    NEED_NETNS();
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
