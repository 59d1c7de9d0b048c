// Network peers for the network-boot tests and the benchmark: the private network namespace
// that the program enters in main, dnsmasq and tftpd-hpa as its children there, and nftables
// rules with named counters.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ldrnet {

// unshare as root, else in a user namespace of our own; then lo up. Before any thread starts.
inline bool enter_private_netns()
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

// Root of the machine, not only of a user namespace: servers then drop to nobody.
inline bool real_root()
{
    std::ifstream in("/proc/self/uid_map");
    long inside = -1, outside = -1, count = 0;
    in >> inside >> outside >> count;
    return geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295L;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
}

inline bool have_program(const std::string &name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The output of a shell command.
inline std::string run_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Starts a program with its output thrown away; its pid, or -1.
inline pid_t spawn_quiet(std::vector<std::string> args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A child program, stopped with SIGTERM at the end.
class child {
public:
    child() = default;
    explicit child(std::vector<std::string> args) : pid_(spawn_quiet(std::move(args))) {}
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    ~child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// A fresh mode-0755 directory (servers that drop to nobody must traverse it) with a TFTP
// root holding /boot, removed at the end.
class server_dir {
public:
    server_dir()
    {
        char tmpl[] = "/tmp/ldr-net-XXXXXX";
        dir_ = mkdtemp(tmpl);
        chmod(dir_.c_str(), 0755);
        root_ = dir_ + "/root";
        mkdir(root_.c_str(), 0755);
        mkdir((root_ + "/boot").c_str(), 0755);
    }
    ~server_dir() { (void)!std::system(("rm -rf '" + dir_ + "'").c_str()); }
    const std::string &dir() const { return dir_; }
    const std::string &root() const { return root_; }

private:
    std::string dir_, root_;
};

inline void wait_until(const std::function<bool()> &ready)
{
    for (int i = 0; i < 150 && !ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A server program with its directory, started and given until it is ready.
class server {
public:
    const std::string &root() const { return d_.root(); }
    bool running() const { return running_; }

protected:
    void start(const std::vector<std::string> &args, const std::function<bool()> &ready)
    {
        proc_ = std::make_unique<child>(args);
        wait_until(ready);
        running_ = proc_->alive() && ready();
    }
    server_dir d_;

private:
    std::unique_ptr<child> proc_;
    bool running_ = false;
};

// dnsmasq on lo serving DHCP, and TFTP from the directory's root unless told not to.
class dnsmasq : public server {
public:
    explicit dnsmasq(const std::vector<std::string> &extra, bool tftp = true)
    {
        std::vector<std::string> args = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--port=0",
                                         "--interface=lo",
                                         "--bind-interfaces",
                                         "--dhcp-range=127.0.0.50,127.0.0.99,255.0.0.0",
                                         "--dhcp-broadcast",
                                         "--dhcp-leasefile=" + d_.dir() + "/leases",
                                         "--pid-file=" + d_.dir() + "/pid",
                                         "--log-dhcp",
                                         "--log-facility=" + log()};
        if (tftp) {
            args.push_back("--enable-tftp");
            args.push_back("--tftp-root=" + d_.root());
        }
        // In a user namespace it cannot change its group; it stays root there.
        if (!real_root()) {
            args.push_back("--user=root");
            args.push_back("--group=");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::string ready = tftp ? "TFTP root" : "DHCP, IP range";
        start(args, [this, ready] { return read_file(log()).find(ready) != std::string::npos; });
    }
    std::string log() const { return d_.dir() + "/log"; }
};

// True when something listens on UDP 127.0.0.1:port.
inline bool udp_bound(uint16_t port)
{
    char want[32];
    snprintf(want, sizeof want, " 0100007F:%04X ", port);
    return read_file("/proc/net/udp").find(want) != std::string::npos;
}

// tftpd-hpa on 127.0.0.1:69. Its address lookup ignores loopback addresses, so the
// namespace gets a veth with an IPv4 address first (once per namespace).
class tftpd_hpa : public server {
public:
    tftpd_hpa()
    {
        if (run_output("ip -o link show v0 2>/dev/null").empty())
            (void)!std::system("ip link add v0 type veth peer name v1 && ip addr add 192.0.2.1/24 dev v0 && "
                               "ip link set v0 up && ip link set v1 up");
        start({"in.tftpd", "-L", "-s", d_.root(), "-a", "127.0.0.1:69"}, [] { return udp_bound(69); });
    }
};

// An nftables ruleset in table inet t, removed at the end; counters are read by name.
class nft_table {
public:
    explicit nft_table(const std::string &body)
    {
        std::string file = d_.dir() + "/rules";
        write_file(file, "table inet t {\n" + body + "\n}\n");
        ok_ = std::system(("nft -f '" + file + "'").c_str()) == 0;
    }
    ~nft_table()
    {
        if (ok_)
            (void)!std::system("nft delete table inet t");
    }
    bool ok() const { return ok_; }
    // Packets counted by the named counter, -1 when it cannot be read.
    long packets(const std::string &counter) const
    {
        std::string out = run_output("nft list counter inet t " + counter);
        auto at = out.find("packets ");
        return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 8);
    }

private:
    server_dir d_;
    bool ok_ = false;
};

}  // namespace ldrnet
