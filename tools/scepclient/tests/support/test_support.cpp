/*
 * Gives the tests peers to talk to and ways to see what was sent or printed. The peers are child
 * processes, and each constructor returns once its child is ready or has failed: RawResponder
 * passes its port through a pipe, ScepServer is probed until it accepts a connection, and
 * FakeServer prints a line that is parsed. The destructors stop the child by PID and reap it.
 * Children inherit the network namespace, so enter_private_netns has to run before any of them is
 * created.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/pem.h>

namespace sceptest {

StdoutCapture::StdoutCapture() {
  // Text printed earlier is flushed first, or it would end up in the capture file. The redirection
  // works on descriptor 1 itself, so it catches output that does not go through this program's
  // stdio as well.
  std::fflush(stdout);
  char tmpl[] = "/tmp/scep-capture-XXXXXX";
  int fd = mkstemp(tmpl);
  path_ = tmpl;
  saved_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

// Flushes while descriptor 1 still points at the file, then puts the old output back. Further
// calls just read the file again, which lets the destructor call this whether or not the test did.
std::string StdoutCapture::stop() {
  if (!stopped_) {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    stopped_ = true;
  }
  std::string text = read_file(path_);
  return text;
}

StdoutCapture::~StdoutCapture() {
  stop();
  unlink(path_.c_str());
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // A normal exit gives its code, so "exit 3" gives 3. A command ended by a signal gives -1, as
  // does a failed popen.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// A file that is missing or cannot be opened reads as an empty string, so callers cannot tell it
// from an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string pki(const std::string& name) { return std::string(SCEP_TEST_PKI_DIR) + "/" + name; }

// Returns null if the file is missing or does not parse. Otherwise the caller owns the certificate
// and frees it.
X509* pki_cert(const std::string& name) {
  FILE* f = std::fopen(pki(name + ".pem").c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

bool enter_private_netns() {
  // A network namespace alone needs privileges. The second attempt adds a user namespace, which an
  // ordinary user may be allowed to create, but the kernel refuses that in a process with several
  // threads.
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Loopback starts out down in a new namespace. Its flags are read first so that the two new ones
  // are added to those already set.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

namespace {
// Port 0 lets the kernel choose, and bound_port then tells which port it was. Returns -1 if the
// port cannot be bound or listened on.
int listen_loopback(int backlog, int port = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  struct sockaddr_in addr {};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool connect_loopback(int fd, int port) {
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Reads one request: the header block, then as many body bytes as Content-Length says.
std::string read_request(int fd) {
  // A client that goes silent ends the read after five seconds, so it cannot hold up the child's
  // accept loop.
  struct timeval tv {
    5, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[4096];
  size_t want = std::string::npos;
  for (;;) {
    if (want == std::string::npos) {
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = end + 4;
        size_t cl = req.find("Content-Length: ");
        // The value starts 16 characters after the header name, and a match past the end of the
        // headers is ignored. For the six-byte POST in the socket tests, the header block ends at
        // 61, the body starts at 65 and want becomes 71. Without the header the length is 0.
        long n = cl != std::string::npos && cl < end ? std::atol(req.c_str() + cl + 16) : 0;
        want = body + static_cast<size_t>(n);
      }
    }
    if (want != std::string::npos && req.size() >= want) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A closed connection or a timeout ends the loop too, and the caller gets whatever has
    // arrived.
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  return req;
}

void send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error, where SIGPIPE would kill the child.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

RawResponder::RawResponder(Mode mode, std::string reply, int delay_ms) {
  char tmpl[] = "/tmp/scep-record-XXXXXX";
  // The parent creates the record file, since the child opens it without O_CREAT. Before the first
  // request, recorded() therefore returns an empty string.
  close(mkstemp(tmpl));
  record_path_ = tmpl;
  int pipefd[2];
  if (pipe(pipefd) != 0) return;
  std::fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    close(pipefd[0]);
    int lfd = listen_loopback(mode == Mode::NeverAccept ? 0 : 16);
    int port = lfd < 0 ? 0 : bound_port(lfd);
    int filler = -1;
    if (mode == Mode::NeverAccept && lfd >= 0) {
      // One connection fills the backlog of 0; the next one waits.
      filler = socket(AF_INET, SOCK_STREAM, 0);
      connect_loopback(filler, port);
    }
    (void)!write(pipefd[1], &port, sizeof port);
    close(pipefd[1]);
    if (lfd < 0 || mode == Mode::NeverAccept) {
      // The child has to stay alive, because its exit would close the listening socket and the
      // filler connection that keep the backlog full.
      for (;;) pause();
    }
    for (;;) {
      int cfd = accept(lfd, nullptr, nullptr);
      if (cfd < 0) continue;
      std::string req = read_request(cfd);
      // The request is recorded before the reply goes out, so a test that has received its reply
      // can count on finding the request in the record.
      int rfd = open(record_path_.c_str(), O_WRONLY | O_APPEND);
      if (rfd >= 0) {
        (void)!write(rfd, req.data(), req.size());
        close(rfd);
      }
      if (mode == Mode::Reply) {
        if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
        send_all(cfd, reply);
      }
      close(cfd);
    }
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // bytes instead of blocking, and the port becomes 0.
  close(pipefd[1]);
  if (pid_ > 0 && read(pipefd[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
  close(pipefd[0]);
}

RawResponder::~RawResponder() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(record_path_.c_str());
}

std::string RawResponder::recorded() const { return read_file(record_path_); }

namespace {
// Starts args[0], which must be a path since execv does not search PATH, and appends its output
// and errors to the log. A program that cannot be executed shows up as exit code 127. _exit keeps
// the child from running the parent's exit handlers.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}
}  // namespace

ScepServer::ScepServer(int port, const std::string& challenge) : port_(port) {
  const std::string bin = SCEP_TEST_SCEPSERVER;
  if (access(bin.c_str(), X_OK) != 0) {
    error_ = bin + " is missing: run scripts/install-deps";
    return;
  }
  const std::string log = dir_.file("scepserver.log");
  // The server needs the CA in the depot, so this step must finish with code 0 before the server
  // is started on the same directory.
  pid_t init = spawn({bin, "ca", "-init", "-depot", depot(), "-keySize", "2048"}, log);
  int status = 0;
  if (init < 0 || waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = "scepserver ca -init failed: " + read_file(log);
    return;
  }
  std::vector<std::string> args = {bin, "-port", std::to_string(port), "-depot", depot()};
  if (!challenge.empty()) {
    args.push_back("-challenge");
    args.push_back(challenge);
  }
  pid_ = spawn(args, log);
  // Up to 200 attempts with pauses of 50 ms give the server about 10 seconds to accept a
  // connection.
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool up = connect_loopback(fd, port);
    close(fd);
    if (up) return;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped here, so its PID may be reused. Clearing it keeps the destructor
      // from signalling an unrelated process.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "scepserver did not start: " + read_file(log);
}

ScepServer::~ScepServer() {
  if (pid_ > 0) {
    // The members are destroyed after this body, so the server has ended before dir_ goes away.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

FakeServer::FakeServer(const std::string& scenario, const std::string& pki_dir) {
  const std::string bin = SCEP_TEST_FAKE_SERVER;
  write_file(dir_.file("scenario"), scenario);
  // The directory is passed to the server as --log, and requests_log reads from it later.
  std::filesystem::create_directory(log_dir());
  int out[2];
  if (pipe(out) != 0) {
    error_ = "pipe";
    return;
  }
  std::fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the test, even when the test dies before its destructors run.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string pki_path = pki_dir.empty() ? std::string(SCEP_TEST_PKI_DIR) : pki_dir;
    execl(bin.c_str(), bin.c_str(), "--scenario", dir_.file("scenario").c_str(), "--pki", pki_path.c_str(),
          "--log", log_dir().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once the parent's write end is closed, a child that exits without a full line ends the read
  // loop below, and the error then quotes what it did print.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  const std::string prefix = "listening 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) {
    error_ = "scep-fake-server did not start: '" + line + "'";
    return;
  }
  port_ = std::atoi(line.c_str() + prefix.size());
}

FakeServer::~FakeServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FakeServer::requests_log() const { return read_file(log_dir() + "/requests.log"); }

}  // namespace sceptest
