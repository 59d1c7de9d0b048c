// Helpers shared by the scepclient tests: output capture, commands, network namespace,
// a raw HTTP responder and a SCEP server, each in a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "testsupport/temp_dir.h"

namespace sceptest {

// Captures what is written to standard output (the logger's stream) between start and stop.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string stop();

 private:
  int saved_ = -1;
  std::string path_;
  bool stopped_ = false;
};

// Runs a shell command; returns its standard output and error together.
std::string run(const std::string& command, int* status = nullptr);

using toolstest::TempDir;

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// The test PKI made by pki.sh.
std::string pki(const std::string& name);
X509* pki_cert(const std::string& name);

// Moves this process into a network namespace of its own, with loopback up.
bool enter_private_netns();

// A scripted HTTP peer in a child process. It records each request's bytes.
class RawResponder {
 public:
  enum class Mode { Reply, AcceptClose, NeverAccept };
  RawResponder(Mode mode, std::string reply = {}, int delay_ms = 0);
  ~RawResponder();
  int port() const { return port_; }
  // The bytes of every request received so far, in order.
  std::string recorded() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string record_path_;
};

// The peer SCEP server, run by PID in this process's network namespace.
class ScepServer {
 public:
  explicit ScepServer(int port, const std::string& challenge = {});
  ~ScepServer();
  // Empty on success, else the reason.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string depot() const { return dir_.path() + "/depot"; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_;
  std::string error_;
};

// The fake SCEP server (scep-fake-server) with a scenario, run by PID.
class FakeServer {
 public:
  explicit FakeServer(const std::string& scenario, const std::string& pki_dir = {});
  ~FakeServer();
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string log_dir() const { return dir_.file("log"); }
  std::string requests_log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace sceptest
