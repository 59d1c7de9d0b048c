// Network boot on the stand-in, in a private network namespace with one dnsmasq serving DHCP
// and TFTP: loader-sim reads the guest kernel (about 8 MiB, `load`) and a 30 MiB file
// (`load -t raw`) over TFTP, and tftp-hpa's client (`tftp -m binary 127.0.0.1 -c get F`)
// fetches the same files from the same server at its default 512-byte blocks. A packet
// capture on lo times each transfer, from its (last) read request to the first copy of its
// final data packet from the server's transfer port, and counts its round trips (packets the client sent) and
// retransmissions (copies of a packet either side had already sent). It also times the DHCP
// exchange, from DISCOVER to the ACK. Per row, best of three: MB/s, round trips and
// retransmissions per MB; then tftp_ratio = loader MB/s / client MB/s for each file (goal
// >= 0.9) and the DHCP exchange in ms. The loader runs at net_time_scale 1.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net_fixture.h"

namespace {

// One UDP datagram seen on lo: kernel time stamp, ports, and the first bytes of its payload.
struct datagram {
    double t;
    uint16_t sport, dport;
    size_t len;  // payload bytes
    uint8_t head[40];
};

// Captures every UDP datagram on lo (each once: the outgoing copy is skipped) until stopped.
class capture {
public:
    capture()
    {
        fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        int big = 256 << 20, on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
        timeval tv{0, 20000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&ll), sizeof ll) == 0;
        if (ok_)
            thread_ = std::thread([this] { loop(); });
    }
    ~capture()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    // What was seen so far, after letting the capture drain; the count of packets the
    // kernel dropped for want of room, which must be 0 for the figures to hold.
    std::vector<datagram> take(unsigned *dropped)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tpacket_stats st{};
        socklen_t sl = sizeof st;
        getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &sl);  // read and reset
        *dropped = st.tp_drops;
        std::lock_guard<std::mutex> g(mu_);
        std::vector<datagram> out;
        out.swap(seen_);
        return out;
    }

private:
    static constexpr unsigned BATCH = 256;
    struct slot {
        uint8_t buf[20 + 8 + 40];  // IPv4 header without options, UDP header, payload head
        alignas(cmsghdr) char ctl[64];
        iovec iov;
    };
    void loop()
    {
        std::vector<slot> slots(BATCH);
        std::vector<mmsghdr> msgs(BATCH);
        while (!stop_) {
            for (unsigned i = 0; i < BATCH; ++i) {
                slots[i].iov = {slots[i].buf, sizeof slots[i].buf};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &slots[i].iov;
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = slots[i].ctl;
                msgs[i].msg_hdr.msg_controllen = sizeof slots[i].ctl;
            }
            int n = recvmmsg(fd_, msgs.data(), BATCH, MSG_TRUNC | MSG_WAITFORONE, nullptr);
            if (n <= 0)
                continue;
            std::lock_guard<std::mutex> g(mu_);
            for (int i = 0; i < n; ++i)
                keep(slots[static_cast<unsigned>(i)].buf, msgs[static_cast<unsigned>(i)].msg_len,
                     &msgs[static_cast<unsigned>(i)].msg_hdr);
        }
    }
    void keep(const uint8_t *buf, size_t n, msghdr *mh)
    {
        if (n < 28 || (buf[0] >> 4) != 4 || (buf[0] & 15u) != 5 || buf[9] != IPPROTO_UDP)
            return;
        datagram d{};
        for (cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                d.t = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
            }
        d.sport = static_cast<uint16_t>(buf[20] << 8 | buf[21]);
        d.dport = static_cast<uint16_t>(buf[22] << 8 | buf[23]);
        d.len = n - 28;
        std::memcpy(d.head, buf + 28, std::min<size_t>(sizeof d.head, d.len));
        seen_.push_back(d);
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<datagram> seen_;
    std::thread thread_;
};

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct transfer {
    bool found = false;
    double seconds = 0;
    long round_trips = 0, retransmissions = 0;
};

// The transfer of the file that the last read request for it started.
transfer find_transfer(const std::vector<datagram> &seen, const std::string &path)
{
    transfer x;
    size_t start = seen.size();
    for (size_t i = 0; i < seen.size(); ++i) {
        const datagram &d = seen[i];
        if (d.dport == 69 && d.len > 2 + path.size() && get16(d.head) == 1 &&
            std::memcmp(d.head + 2, path.data(), std::min(path.size(), sizeof d.head - 2)) == 0)
            start = i;
    }
    if (start == seen.size())
        return x;
    // The server's transfer port is the source of the first block 1 that reaches the client;
    // packets from other ports are resends of earlier transfers to the same client port.
    uint16_t client = seen[start].sport, server = 0;
    std::set<std::tuple<bool, uint16_t, uint16_t>> sent;  // (from the client, opcode, block)
    for (size_t i = start; i < seen.size(); ++i) {
        const datagram &d = seen[i];
        if (!server && d.dport == client && d.len >= 4 && get16(d.head) == 3 && get16(d.head + 2) == 1)
            server = d.sport;
        bool from_client = d.sport == client && (d.dport == 69 || d.dport == server);
        bool to_client = d.dport == client && d.sport == server && server;
        if (!from_client && !to_client)
            continue;
        uint16_t op = get16(d.head), block = d.len >= 4 ? get16(d.head + 2) : 0;
        if (from_client)
            ++x.round_trips;
        if (!sent.insert({from_client, op, block}).second)
            ++x.retransmissions;
        if (to_client && op == 3 && d.len < 4 + 512) {
            x.found = true;
            x.seconds = d.t - seen[start].t;
            return x;
        }
    }
    return x;
}

// DISCOVER to the last reply from port 67.
double dhcp_ms(const std::vector<datagram> &seen)
{
    double first = -1, last = -1;
    for (const auto &d : seen) {
        if (d.dport == 67 && first < 0)
            first = d.t;
        if (d.sport == 67)
            last = d.t;
    }
    return first < 0 || last < first ? -1 : (last - first) * 1e3;
}

// Runs a program to its end; its exit status, or -1.
int run(std::vector<std::string> args)
{
    pid_t pid = ldrnet::spawn_quiet(std::move(args));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct row {
    transfer best;
    double mb = 0;
};

void keep_best(row *r, const transfer &t)
{
    if (t.found && (!r->best.found || t.seconds < r->best.seconds))
        r->best = t;
}

void print_row(const char *who, const char *file, const row &r)
{
    if (!r.best.found) {
        printf("%-11s %-8s  (no transfer seen)\n", who, file);
        return;
    }
    printf("%-11s %-8s %8.2f MB %8.3f s %8.2f MB/s %10.1f round trips/MB %8.2f retransmissions/MB\n", who,
           file, r.mb, r.best.seconds, r.mb / r.best.seconds, static_cast<double>(r.best.round_trips) / r.mb,
           static_cast<double>(r.best.retransmissions) / r.mb);
}

}  // namespace

int main()
{
    if (!ldrnet::enter_private_netns()) {
        fprintf(stderr, "net_bench: no private network namespace\n");
        return 1;
    }
    for (const char *p : {"dnsmasq", "tftp"})
        if (!ldrnet::have_program(p)) {
            fprintf(stderr, "net_bench: %s is not installed (scripts/install-deps installs it)\n", p);
            return 1;
        }
    std::string list = ldrnet::run_output("ls " GUEST_KERNEL_DIR "/vmlinuz-* 2>/dev/null");
    std::string kernel = list.empty() ? "" : ldrnet::read_file(list.substr(0, list.find('\n')));
    if (kernel.size() < (4u << 20)) {
        fprintf(stderr, "net_bench: no guest kernel in %s (run make)\n", GUEST_KERNEL_DIR);
        return 1;
    }
    ldrnet::dnsmasq server({"--dhcp-host=52:54:00:12:34:56,bench,127.0.0.60"});
    if (!server.running()) {
        fprintf(stderr, "net_bench: dnsmasq did not start\n");
        return 1;
    }
    std::string big(30u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + (i >> 9));
    ldrnet::write_file(server.root() + "/vmlinuz", kernel);
    ldrnet::write_file(server.root() + "/big30", big);
    const std::string work = server.root() + "/../bench";
    mkdir(work.c_str(), 0755);
    ldrnet::write_file(work + "/config",
                       "pxe_rom client=127.0.0.60\nnet_time_scale 1\npxe_dhcp_server 127.0.0.1\n");
    ldrnet::write_file(work + "/keys", "@wait 1\nload /vmlinuz\nload -t raw /big30\nreboot\n");

    capture cap;
    if (!cap.ok()) {
        fprintf(stderr, "net_bench: no packet capture on lo\n");
        return 1;
    }
    const char *files[] = {"/vmlinuz", "/big30"};
    const double sizes[] = {static_cast<double>(kernel.size()) / (1 << 20),
                            static_cast<double>(big.size()) / (1 << 20)};
    row loader[2], client[2];
    double dhcp = -1;
    unsigned drops = 0;
    for (int round = 0; round < 3; ++round) {
        int rc = run({LOADER_SIM_PATH, "--config", work + "/config", "--keys", work + "/keys", "--transcript",
                      work + "/transcript"});
        unsigned dropped = 0;
        auto seen = cap.take(&dropped);
        if (rc != 0)
            fprintf(stderr, "net_bench: loader-sim exited with %d\n", rc);
        double ms = dhcp_ms(seen);
        if (ms >= 0 && (dhcp < 0 || ms < dhcp))
            dhcp = ms;
        for (int f = 0; f < 2; ++f)
            keep_best(&loader[f], find_transfer(seen, files[f]));
        for (int f = 0; f < 2; ++f) {
            run({"tftp", "-m", "binary", "127.0.0.1", "-c", "get", files[f], work + "/got"});
            unsigned lost = 0;
            keep_best(&client[f], find_transfer(cap.take(&lost), files[f]));
            dropped += lost;
        }
        drops += dropped;
    }
    for (int f = 0; f < 2; ++f) {
        loader[f].mb = client[f].mb = sizes[f];
        print_row("loader-sim", files[f] + 1, loader[f]);
        print_row("tftp-hpa", files[f] + 1, client[f]);
    }
    for (int f = 0; f < 2; ++f)
        if (loader[f].best.found && client[f].best.found)
            printf("tftp_ratio %-8s %6.3f (goal >= 0.9)\n", files[f] + 1,
                   client[f].best.seconds / loader[f].best.seconds);
    printf("dhcp_exchange %.2f ms (DISCOVER to ACK)\n", dhcp);
    if (drops)
        printf("capture_drops %u: the capture missed packets, the counts above are low\n", drops);
    return 0;
}
