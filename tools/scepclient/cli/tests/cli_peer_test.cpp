// scepclient against the real peer (scepserver) and the fake SCEP server, in a private network
// namespace. Every case runs the built program and checks status, standard output and error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <regex>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "cli_support.h"
#include "scep/fileutils.h"
#include "scep/scep.h"
#include "scep/scep_ptr.h"

using clitest::Result;
using clitest::run_client;
using sceptest::TempDir;

namespace {

// Given to scepserver at start and to enroll runs as the challenge. One test also searches the
// client's output for this text, so it must not be a string the client could print for another
// reason.
const std::string kChallenge = "peer-test-challenge";
// Pasted unquoted into openssl shell commands as pass:..., so it must stay free of spaces and
// shell characters.
const std::string kP12Pass = "p12-test-pass";

// scepserver with a fresh depot; extra arguments after the defaults.
class Peer {
 public:
  // Checks the binary, creates the CA, starts the server and waits until its port answers. A
  // failure at any step is kept in error_ and not thrown, so a test has to check error() before
  // using the peer. The port is fixed by the caller; two peers alive together need different ones.
  explicit Peer(int port, std::vector<std::string> extra = {}) : port_(port) {
    const std::string bin = SCEP_TEST_SCEPSERVER;
    if (access(bin.c_str(), X_OK) != 0) {
      error_ = bin + " is missing: run scripts/install-deps";
      return;
    }
    int st = 0;
    // Runs to its end before the fork, because the server started below works from this depot. The
    // same step leaves the ca.pem that ca_pem() names.
    sceptest::run(bin + " ca -init -keySize 2048 -depot " + depot() + " >/dev/null 2>&1", &st);
    if (st != 0) {
      error_ = "ca -init failed";
      return;
    }
    // Built before the fork so that the child only has to take pointers into these strings. They
    // stay valid until execv replaces the process.
    std::vector<std::string> args = {bin,          "-port",   std::to_string(port), "-depot", depot(),
                                     "-challenge", kChallenge};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      // The server's own output goes to a log in the temporary directory, which keeps it out of
      // the test's output.
      int log = open(dir_.file("server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
      // from the test process. The parent learns of the failure because the port never opens.
      _exit(127);
    }
    // Up to 200 tries with a pause of 50 ms give the server about 10 seconds to listen. Each try
    // opens a new socket, since one whose connect failed cannot portably be used again.
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "scepserver did not start";
  }
  ~Peer() {
    // pid_ is -1 when the constructor stopped early or fork failed. Passing -1 to kill would
    // signal every process the user may signal, so only a real child is stopped.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure the server has ended before dir_, which holds its
      // depot and log, is destroyed.
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would stop and reap the same process a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const std::string& error() const { return error_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/scep"; }
  std::string ca_pem() const { return depot() + "/ca.pem"; }
  std::string depot() const { return dir_.path() + "/depot"; }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  std::string error_;
};

std::string fake_url(const sceptest::FakeServer& f) {
  return "http://127.0.0.1:" + std::to_string(f.port()) + "/scep";
}

// Runs a shell command and returns its output. Standard error is part of it only where the command
// itself redirects it; without a status pointer the caller judges by the text alone.
std::string sh(const std::string& cmd, int* status = nullptr) { return sceptest::run(cmd, status); }

// Upper-case hexadecimal fingerprint without colons, from the openssl command.
std::string openssl_fingerprint(const std::string& pem, const char* md) {
  std::string out = sh("openssl x509 -noout -fingerprint -" + std::string(md) + " -in " + pem);
  // The label before the equals sign goes first, because it holds hexadecimal characters itself,
  // such as the A and the 1 of SHA1, which the filter below would keep.
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  return hex;
}

// This and pubkey_of_key print the public key in the same PEM form, so comparing the two strings
// tells whether a certificate belongs to a key.
std::string pubkey_of_cert(const std::string& pem) { return sh("openssl x509 -noout -pubkey -in " + pem); }
std::string pubkey_of_key(const std::string& pem) { return sh("openssl pkey -pubout -in " + pem); }

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa". The PEM markers counted here cannot overlap.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The result is empty when the file cannot be read as a certificate, so callers assert on it
// before using it.
scep::X509Ptr load_cert(const std::string& path) { return scep::X509Ptr(scep_read_cert(path.c_str())); }

// ---------------------------------------------------------------- scepserver

class AgainstScepserver : public testing::Test {
 protected:
  // One server and one CA serve the whole suite, because creating them for each test would be
  // slow. Certificates issued in one test therefore remain in the depot for the next, and the
  // tests enroll under different names.
  static void SetUpTestSuite() { peer_ = new Peer(8080); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // GoogleTest skips a test's body after a fatal failure here, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_EQ(peer_->error(), ""); }
  // A CA file fetched once per test.
  std::string fetch_ca() {
    const std::string ca = dir_.file("ca.pem");
    Result r = run_client({"getca", "-u", peer_->url(), "-c", ca});
    // A fatal assertion returns without a value and does not compile in a function that returns a
    // string. The test goes on and fails later at the missing file.
    EXPECT_EQ(r.status, 0) << r.err;
    return ca;
  }
  // The CA file must exist already, so fetch_ca comes first. The challenge has to remain the last
  // element: WrongChallenge replaces args.back().
  std::vector<std::string> enroll(const std::string& cn) {
    return {"enroll", "-u", peer_->url(),         "-c", dir_.file("ca.pem"),   "-g",
            cn,       "-k", dir_.file("key.pem"), "-l", dir_.file("cert.pem"), "--challenge=" + kChallenge};
  }
  static Peer* peer_;
  TempDir dir_;
};
Peer* AgainstScepserver::peer_ = nullptr;

TEST_F(AgainstScepserver, GetCaps) {
  Result r = run_client({"getcaps", "-u", peer_->url()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Checking for CA capabilities we know:\n"
            "POSTPKIOperation\nRenewal\nSHA-256\nSHA-1\nDES3\nAES\n");
  EXPECT_EQ(r.err, "");
  // The server also announces SCEPStandard. The exact comparison above shows that the client
  // passes over it silently, and this run shows that -d makes it report the word.
  Result d = run_client({"getcaps", "-u", peer_->url(), "-d"});
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("Unknown capability <SCEPStandard>"), std::string::npos) << d.out;
}

TEST_F(AgainstScepserver, GetCa) {
  const std::string ca = dir_.file("ca.pem");
  // The expected values come from the openssl command and the depot's own ca.pem, so they do not
  // depend on the client's digest code.
  const std::string md5 = openssl_fingerprint(peer_->ca_pem(), "md5");
  const std::string sha1 = openssl_fingerprint(peer_->ca_pem(), "sha1");
  // An openssl command that failed would leave an empty string. 16 bytes of MD5 give 32 digits and
  // 20 bytes of SHA-1 give 40.
  ASSERT_EQ(md5.size(), 32u);
  ASSERT_EQ(sha1.size(), 40u);
  const std::string written = "SCEP: CA certificate(s) written as " + ca + "\n";

  Result r = run_client({"getca", "-u", peer_->url(), "-c", ca});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "CA Certificate has following attributes\n  Fingerprint MD5: " + md5 +
                       "\n  Fingerprint SHA1: " + sha1 + "\n" + written);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sceptest::read_file(ca), sceptest::read_file(peer_->ca_pem()));

  // Without -F both fingerprints are listed; with it a single line carries the chosen digest, and
  // the attributes heading is gone.
  for (auto [word, fp] : {std::pair<const char*, std::string>{"sha1", sha1}, {"md5", md5}}) {
    Result f = run_client({"getca", "-u", peer_->url(), "-c", ca, "-F", word});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "SCEP: CA Certificate fingerprint: " + fp + "\n" + written);
  }

  Result v = run_client({"getca", "-u", peer_->url(), "-c", ca, "--verifycafp=" + peer_->ca_pem()});
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(
      v.out.find("Verified fingerprint MD5 " + md5 + "\nVerified fingerprint SHA1 " + sha1 + "\n" + written),
      std::string::npos)
      << v.out;

  const std::string other = dir_.file("other.pem");
  const std::string foreign = sceptest::pki("other1.pem");
  // Makes sure that a file found after the run could only have come from the run.
  std::remove(other.c_str());
  Result m = run_client({"getca", "-u", peer_->url(), "-c", other, "--verifycafp=" + foreign});
  EXPECT_EQ(m.status, 255);
  EXPECT_EQ(m.err, "Fingerprints mismatch in CA obtained from file " + foreign + " and getca\n");
  EXPECT_EQ(access(other.c_str(), F_OK), -1);  // nothing written

  Result o = run_client({"getca", "-u", peer_->url(), "-c", other, "--caonly"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(count(sceptest::read_file(other), "-----BEGIN CERTIFICATE-----"), 1);
}

TEST_F(AgainstScepserver, EnrollWritesEveryFile) {
  fetch_ca();
  struct Case {
    const char* flag;
    const char* subject;
    const char* expect_subject;
  } cases[] = {{"-g", "every-file-g", "subject=CN = every-file-g"},
               {"-G", "/O=Zent/CN=every-file-G", "subject=O = Zent, CN = every-file-G"}};
  // Both passes use the same paths, so the second also shows that existing files are replaced: its
  // subject check would fail on the certificate left by the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    const std::string key = dir_.file("key.pem"), cert = dir_.file("cert.pem"), req = dir_.file("req.pem"),
                      self = dir_.file("self.pem"), p12 = dir_.file("cert.p12"), ca = dir_.file("ca.pem");
    Result r = run_client({"enroll", "-u", peer_->url(), "-c", ca, c.flag, c.subject, "-k", key, "-l", cert,
                           "-r", req, "-L", self, "--p12-file=" + p12, "--p12-pass=" + kP12Pass,
                           "--challenge=" + kChallenge});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "SCEP: selfsigned certificate written as " + self + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sh("openssl verify -CAfile " + ca + " " + cert), cert + ": OK\n");
    EXPECT_EQ(sh("openssl x509 -noout -subject -in " + cert), std::string(c.expect_subject) + "\n");
    EXPECT_EQ(pubkey_of_cert(cert), pubkey_of_key(key));
    int st = -1;
    sh("openssl req -verify -noout -in " + req, &st);
    EXPECT_EQ(st, 0);
    // The key and the PKCS#12 file hold the private key and the request holds the challenge
    // password, so only their owner may read them. The certificate is public and is not checked.
    for (const std::string& f : {key, req, p12}) EXPECT_EQ(clitest::file_mode(f), 0600u) << f;

    // The self-signed signer: 525600 s, serial = the transaction id's ASCII, AKI = SKI.
    scep::X509Ptr ss = load_cert(self);
    ASSERT_TRUE(ss);
    int days = 0, secs = 0;
    // The difference comes back split into whole days and remaining seconds. 525600 s is 6 days
    // (518400 s) and 7200 s, so both parts have to be added up.
    ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ss.get()), X509_get0_notAfter(ss.get())));
    EXPECT_EQ(days * 86400 + secs, 525600);
    scep::ReqPtr request{scep_read_request(req.c_str())};
    ASSERT_TRUE(request);
    // Recomputed from the request file, which ties the signer certificate to the request that was
    // written. The serial's content bytes can be compared directly as text, since the identifier's
    // characters are all nonzero and no leading byte is dropped.
    const std::string tid = scep_make_transaction_id(request.get());
    const ASN1_INTEGER* serial = X509_get0_serialNumber(ss.get());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                          static_cast<size_t>(ASN1_STRING_length(serial))),
              tid);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ss.get());
    const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(ss.get());
    ASSERT_TRUE(ski && aki);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski, aki), 0);
    EXPECT_EQ(X509_check_issued(ss.get(), ss.get()), X509_V_OK);

    // The PKCS#12 file: certificate, key and the CA, under the modern profile.
    const std::string pass = " -passin pass:" + kP12Pass;
    // openssl prints the -info details on standard error, hence the redirection.
    std::string info = sh("openssl pkcs12 -info -noout -in " + p12 + pass + " 2>&1");
    EXPECT_NE(info.find("PBES2"), std::string::npos) << info;
    std::string certs = sh("openssl pkcs12 -nokeys -in " + p12 + pass + " 2>/dev/null");
    EXPECT_EQ(count(certs, "-----BEGIN CERTIFICATE-----"), 2);
    // -nodes writes the key unencrypted, so the second openssl command can read it from the pipe
    // without asking for a passphrase.
    std::string keyout =
        sh("openssl pkcs12 -nocerts -nodes -in " + p12 + pass + " 2>/dev/null | openssl pkey -pubout");
    EXPECT_EQ(keyout, pubkey_of_key(key));
  }
}

TEST_F(AgainstScepserver, Pkcs12CompatProfileFromTheConfigurationFile) {
  fetch_ca();
  const std::string cfg = dir_.file("scep.conf"), p12 = dir_.file("compat.p12");
  // This one line changes the profile; EnrollWritesEveryFile runs without -f and gets PBES2. The
  // -legacy option below lets openssl open files that use older encryption schemes.
  sceptest::write_file(cfg, "Pkcs12Profile compat\n");
  std::vector<std::string> args = enroll("compat-p12");
  args.insert(args.end(), {"-f", cfg, "--p12-file=" + p12, "--p12-pass=" + kP12Pass});
  Result r = run_client(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string info =
      sh("openssl pkcs12 -legacy -info -noout -in " + p12 + " -passin pass:" + kP12Pass + " 2>&1");
  EXPECT_NE(info.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << info;
}

TEST_F(AgainstScepserver, AlgorithmVariants) {
  fetch_ca();
  struct Case {
    // An option and its value. The trace line reads both elements, so each row needs exactly these
    // two.
    std::vector<std::string> opts;
    bool ok;
  } cases[] = {
      {{"-E", "des"}, true},    {{"-E", "3des"}, true},    {{"-E", "aes"}, true},
      {{"-E", "aes128"}, true}, {{"-E", "3aes256"}, true}, {{"-S", "sha1"}, true},
      {{"-z", "3072"}, true},   {{"-E", "aes192"}, false}, {{"-S", "md5"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts[0] + " " + c.opts[1]);
    // Gives every variant a subject of its own, variant-1 to variant-9, on the shared server.
    std::vector<std::string> args = enroll("variant-" + std::to_string(++n));
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    Result r = run_client(args);
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (c.opts[0] == "-z") {
        // The size is read from the issued certificate, which shows that the longer key went
        // through the whole enrollment and was not just accepted as an option.
        EXPECT_NE(sh("openssl x509 -noout -text -in " + dir_.file("cert.pem")).find("(3072 bit)"),
                  std::string::npos);
      }
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "Could not get certificate (0).\n");
    }
  }
}

TEST_F(AgainstScepserver, WrongChallenge) {
  fetch_ca();
  std::vector<std::string> args = enroll("wrong-challenge");
  args.back() = "--challenge=not-the-one";
  Result r = run_client(args);
  EXPECT_EQ(r.status, 255);
  // A refusal by the server is reported on standard output and leaves standard error empty, unlike
  // the failures in AlgorithmVariants.
  EXPECT_EQ(r.out, "Enroll failed: Transaction not permitted or not supported\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AgainstScepserver, TemporaryKeyWithARequestFile) {
  fetch_ca();
  const std::string cfg = dir_.file("req.cnf"), rkey = dir_.file("rkey.pem"), req = dir_.file("req.pem"),
                    cert = dir_.file("cert.pem");
  // The client is given no --challenge here and cannot add one to a request that is already
  // signed. The password therefore has to be in the request when openssl creates it.
  sceptest::write_file(cfg,
                       "[req]\ndistinguished_name=dn\nattributes=attr\nprompt=no\n[dn]\n"
                       "CN=temp-key-request\n[attr]\nchallengePassword=" +
                           kChallenge + "\n");
  int st = -1;
  sh("openssl req -new -newkey rsa:2048 -nodes -config " + cfg + " -keyout " + rkey + " -out " + req +
         " 2>/dev/null",
     &st);
  ASSERT_EQ(st, 0);
  Result r =
      run_client({"enroll", "-u", peer_->url(), "-c", dir_.file("ca.pem"), "-K", "-r", req, "-l", cert});
  EXPECT_EQ(r.status, 0) << r.err;
  // The certificate must carry the key of the request. The temporary key from -K only signs the
  // SCEP message and must not end up in it.
  EXPECT_EQ(pubkey_of_cert(cert), pubkey_of_key(rkey));

  // -k without --reuse-local-key loads no key.
  Result k = run_client({"enroll", "-u", peer_->url(), "-c", dir_.file("ca.pem"), "-k", rkey, "-r", req, "-l",
                         dir_.file("other.pem")});
  EXPECT_EQ(k.status, 255);
  EXPECT_EQ(k.err, "Could not set signing identity.\n");
  EXPECT_EQ(k.out, "");
}

TEST_F(AgainstScepserver, SecretsStayOutOfTheDebugOutput) {
  fetch_ca();
  std::vector<std::string> args = enroll("secret-check");
  args.insert(args.end(), {"-D", "--p12-file=" + dir_.file("s.p12"), "--p12-pass=" + kP12Pass});
  Result r = run_client(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(kChallenge), std::string::npos);
  EXPECT_EQ(r.out.find(kP12Pass), std::string::npos);
  EXPECT_EQ(r.err.find(kChallenge), std::string::npos);
  // Proves that the debug output was really produced, PEM blocks included. Without it the searches
  // for the secrets would also pass on an empty output.
  EXPECT_NE(r.out.find("===== SCEP_OPERATION_ENROLL(start) ====="), std::string::npos);
  EXPECT_NE(r.out.find("-----BEGIN"), std::string::npos);
}

TEST(ScepserverRenewal, ReusedKeyAndCertificate) {
  // A server of its own, because the renewals need -allowrenew, which the shared peer is started
  // without. All runs below ask for the same subject while the first certificate is still new.
  Peer peer(8081, {"-allowrenew", "0"});
  ASSERT_EQ(peer.error(), "");
  TempDir dir;
  const std::string ca = dir.file("ca.pem"), key = dir.file("key.pem"), cert = dir.file("cert.pem");
  ASSERT_EQ(run_client({"getca", "-u", peer.url(), "-c", ca}).status, 0);
  const std::vector<std::string> base = {"enroll", "-u", peer.url(), "-c",
                                         ca,       "-g", "renew-me", "-k",
                                         key,      "-l", cert,       "--challenge=" + kChallenge};
  Result first = run_client(base);
  ASSERT_EQ(first.status, 0) << first.err;
  // Loaded into memory now, because the renewal overwrites cert.pem.
  scep::X509Ptr old = load_cert(cert);
  std::vector<std::string> renew = base;
  const std::string req = dir.file("req.pem");
  renew.insert(renew.end(), {"--reuse-local-key", "--reuse-local-cert", "-r", req});
  Result second = run_client(renew);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  scep::X509Ptr fresh = load_cert(cert);
  ASSERT_TRUE(old && fresh);
  // A higher serial shows that a new certificate was issued and the old file was not just left in
  // place. EVP_PKEY_eq returns 1 only for equal keys; 0 and negative values mean different or not
  // comparable.
  EXPECT_GT(ASN1_INTEGER_cmp(X509_get0_serialNumber(fresh.get()), X509_get0_serialNumber(old.get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(fresh.get()), X509_get0_pubkey(old.get())), 1);

  // The written request again, signed with the identity named by --use-local-key/-cert.
  const std::string third = dir.file("third.pem");
  // unused.pem does not exist, so this run succeeds only if the identity comes from the two
  // --use-local options. The result goes to third.pem and leaves the signing certificate
  // untouched.
  Result r = run_client({"enroll", "-u", peer.url(), "-c", ca, "-k", dir.file("unused.pem"), "-r", req, "-l",
                         third, "--use-local-key=" + key, "--use-local-cert=" + cert});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  scep::X509Ptr last = load_cert(third);
  ASSERT_TRUE(last);
  EXPECT_GT(ASN1_INTEGER_cmp(X509_get0_serialNumber(last.get()), X509_get0_serialNumber(fresh.get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(last.get()), X509_get0_pubkey(old.get())), 1);
  // -l is given twice and the last one counts, as the file name in the message shows. That message
  // ends without a newline.
  Result missing = run_client({"enroll", "-u", peer.url(), "-c", ca, "-k", key, "-r", req, "-l", third,
                               "--reuse-local-cert", "-l", dir.file("absent.pem")});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, "Error reading cert from " + dir.file("absent.pem") + ".");
}

// ---------------------------------------------------------------- fake server

class AgainstFake : public testing::Test {
 protected:
  std::string root() const { return sceptest::pki("root.pem"); }
  // Joins the named test certificates in the given order. Each call overwrites the same
  // bundle.pem, so a path returned earlier then shows the new content.
  std::string bundle_file(std::initializer_list<const char*> names) {
    std::string text;
    for (const char* n : names) text += sceptest::read_file(sceptest::pki(std::string(n) + ".pem"));
    const std::string path = dir_.file("bundle.pem");
    sceptest::write_file(path, text);
    return path;
  }
  TempDir dir_;
};

TEST_F(AgainstFake, RaWarnings) {
  struct Case {
    std::initializer_list<const char*> certs;
    std::string err;
  } cases[] = {
      {{"root", "ra_enc", "ra_sig"},
       "WARNING: Signing RA certificate is not authorized for RA\n"
       "WARNING: Encryption RA certificate is not authorized for RA\n"},
      {{"root", "ra_oux"},  // general RA (kind 1), unit name near but not the RA's
       "WARNING: Signing RA certificate is not authorized for RA\n"
       "WARNING: Encryption RA certificate is not authorized for RA\n"},
      {{"root", "ra_ou"}, ""},
  };
  for (const Case& c : cases) {
    const std::string file = bundle_file(c.certs);
    sceptest::FakeServer fake("GetCACert certs=@" + file + "\n");
    ASSERT_EQ(fake.error(), "");
    Result r = run_client({"getca", "-u", fake_url(fake), "-c", dir_.file("out.pem")});
    // The warnings do not fail the run: every certificate served is still written, three in the
    // first case and two in the others. In the second case a single RA certificate fills both
    // roles and so causes both warnings.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(count(sceptest::read_file(dir_.file("out.pem")), "BEGIN CERTIFICATE"),
              static_cast<int>(c.certs.size()));
  }
}

TEST_F(AgainstFake, GetNextCa) {
  const std::string next = sceptest::pki("other1.pem");
  const std::string caps = dir_.file("caps.txt");
  sceptest::write_file(caps, "GetNextCACert\nPOSTPKIOperation\n");
  sceptest::FakeServer fake("GetCACaps body=@" + caps + "\nGetNextCACert certs=@" + next + " signer=ca\n");
  ASSERT_EQ(fake.error(), "");
  const std::string out = dir_.file("next.pem");
  // The options change their direction here: -c is the CA file that is read and -l names the file
  // for the new certificates, while getca writes to -c.
  Result r = run_client({"getnextca", "-u", fake_url(fake), "-c", root(), "-l", out, "-F", "sha1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "SCEP: CA Certificate fingerprint: " + openssl_fingerprint(next, "sha1") +
                       "\nSCEP: New CA certificate(s) written as " + out + "\n");
  EXPECT_EQ(sceptest::read_file(out), sceptest::read_file(next));
}

TEST_F(AgainstFake, GetCertAndGetCrl) {
  const std::vector<std::string> id = {
      "-c", root(), "-l", sceptest::pki("leaf.pem"), "-k", sceptest::pki("leaf.key")};
  // The operation word must be the first argument, so head opens the list and the address and
  // identity follow it.
  auto args = [&](std::vector<std::string> head, const sceptest::FakeServer& f) {
    head.insert(head.end(), {"-u", fake_url(f)});
    head.insert(head.end(), id.begin(), id.end());
    return head;
  };
  const std::string w = dir_.file("w.pem");
  {
    // Types 21 and 22 are SCEP's GetCert and GetCRL messages. The serial check below shows that
    // the fake issues a certificate for the number asked for with -s.
    sceptest::FakeServer fake("PKIOperation type=21 content=issue\n");
    ASSERT_EQ(fake.error(), "");
    Result r = run_client(args({"getcert", "-s", "4711", "-w", w}, fake));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote returned cert to " + w + "\n");
    scep::X509Ptr got = load_cert(w);
    ASSERT_TRUE(got);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(got.get())), 4711);
  }
  {
    sceptest::FakeServer fake("PKIOperation type=21 rep=failure\n");
    Result r = run_client(args({"getcert", "-s", "4711", "-w", dir_.file("none.pem")}, fake));
    EXPECT_EQ(r.status, 255);
    // This failure goes to standard output without a newline, while a failed getcrl reports on
    // standard error with one.
    EXPECT_EQ(r.out, "GetCERT failed.");
  }
  {
    sceptest::FakeServer fake("PKIOperation type=22 content=crl\n");
    Result r = run_client(args({"getcrl", "-w", w}, fake));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    int st = -1;
    // openssl checks the CRL's signature against the CA and prints its verdict on standard error.
    // The text is compared as well, so the test does not rest on the exit status alone.
    std::string v = sh("openssl crl -noout -in " + w + " -CAfile " + root() + " 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(v.find("verify OK"), std::string::npos) << v;
  }
  {
    sceptest::FakeServer fake("PKIOperation type=22 rep=failure\n");
    Result r = run_client(args({"getcrl", "-w", dir_.file("none.crl")}, fake));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Could not get CRL.\n");
  }
}

TEST_F(AgainstFake, GetCrlLight) {
  const std::string w = dir_.file("light.crl");
  {
    sceptest::FakeServer fake("");
    ASSERT_EQ(fake.error(), "");
    // The light form needs no CA file, key or certificate, only the address and the output file.
    Result r = run_client({"getcrllight", "-u", fake_url(fake), "-w", w, "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("SCEP: SCEP_OPERATION_GETCRL (light)\n"), std::string::npos);
    int st = -1;
    sh("openssl crl -noout -in " + w + " -CAfile " + root() + " 2>&1", &st);
    EXPECT_EQ(st, 0);
  }
  {
    // The wrong content type alone is enough for the client to reject the reply.
    sceptest::FakeServer fake("GetCRL mime=text/plain\n");
    Result r = run_client({"getcrllight", "-u", fake_url(fake), "-w", dir_.file("x.crl")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Could not get CRL.\n");
  }
}

TEST_F(AgainstFake, PendingExhaustionAndResume) {
  sceptest::FakeServer fake("PKIOperation rep=pending\n");
  ASSERT_EQ(fake.error(), "");
  const std::string key = dir_.file("key.pem"), req = dir_.file("req.pem"), cert = dir_.file("cert.pem");
  // -t 0 polls without a pause and -n 2 limits the polling, so the run ends quickly although the
  // server stays at pending. Key and request are left on disk for the second run.
  Result r = run_client({"enroll", "-u", fake_url(fake), "-c", root(), "-g", "pending-unit", "-k", key, "-r",
                         req, "-l", cert, "--challenge=x", "-t", "0", "-n", "2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Could not get certificate (1).\n");
  // Resume: the same key and request give GetCertInitial with the same transaction id.
  Result again = run_client({"enroll", "-u", fake_url(fake), "-c", root(), "-k", key, "-r", req, "-l", cert,
                             "--reuse-local-key", "-R", "-t", "0", "-n", "0"});
  EXPECT_EQ(again.status, 255);
  const std::string log = fake.requests_log();
  std::smatch m;
  // In SCEP, message type 19 is the enrollment request and 20 the poll for its result. The first
  // request's transaction id is the yardstick for all later messages.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("msgtype=19 transid=([0-9A-F]+)"))) << log;
  const std::string tid = m[1];
  std::vector<std::string> types;
  // A named object, because the iterator keeps a pointer to the expression and it must outlive the
  // loop.
  std::regex line_re("op=PKIOperation msgtype=(\\d+) transid=([0-9A-F]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line_re); it != std::sregex_iterator(); ++it) {
    types.push_back((*it)[1]);
    EXPECT_EQ((*it)[2], tid);
  }
  ASSERT_GE(types.size(), 3u) << log;
  // The log covers both runs. It has to open with the enrollment and close with a poll, so the
  // resumed run did not end on a new enrollment.
  EXPECT_EQ(types.front(), "19");
  EXPECT_EQ(types.back(), "20");
}

TEST_F(AgainstFake, RequestExtensionsAndAttributes) {
  sceptest::FakeServer fake("PKIOperation rep=success\n");
  ASSERT_EQ(fake.error(), "");
  const std::string req = dir_.file("req.pem"), cert = dir_.file("cert.pem");
  Result r = run_client({"enroll", "-u", fake_url(fake), "-c", root(), "-G", "/O=Zent/CN=ext-unit", "-r", req,
                         "-l", cert, "--challenge=x", "--ra-auth", "--authz=unit 40",
                         "--usage=digitalSignature,keyEncipherment", "--xusage=clientAuth",
                         "--basic-constraints=CA:FALSE", "--validity=86400"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string text = sh("openssl req -noout -text -in " + req);
  const std::string arc = ZENT_SCEP_ENTERPRISE_ARC;
  // The newlines after the policy numbers matter: without one, the text ending in .21.3.1 would
  // also be found inside .21.3.128 and the first check could pass on the second policy.
  const std::vector<std::string> wanted = {"X509v3 Key Usage",
                                           "Digital Signature, Key Encipherment",
                                           "TLS Web Client Authentication",
                                           "CA:FALSE",
                                           "X509v3 Certificate Policies: critical",
                                           "Policy: " + arc + ".21.3.1\n",
                                           "Policy: " + arc + ".21.3.128\n",
                                           "challengePassword",
                                           "X509v3 Subject Key Identifier"};
  for (const std::string& want : wanted)
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The fake logs the subject it found in the message, so this shows that the server received what
  // -G named, not only that the file holds it.
  EXPECT_NE(fake.requests_log().find("subject=/O=Zent/CN=ext-unit"), std::string::npos)
      << fake.requests_log();
}

TEST_F(AgainstFake, GetOrPostByCapabilities) {
  const std::string caps = dir_.file("caps.txt");
  // POSTPKIOperation is left out, so the client must use GET unless --post overrides the server's
  // answer.
  sceptest::write_file(caps, "SHA-1\nDES3\n");
  for (bool post : {false, true}) {
    SCOPED_TRACE(post);
    sceptest::FakeServer fake("GetCACaps body=@" + caps + "\nPKIOperation rep=failure\n");
    ASSERT_EQ(fake.error(), "");
    std::vector<std::string> args = {"enroll",      "-u", fake_url(fake),     "-c",           root(), "-g",
                                     "method-unit", "-l", dir_.file("c.pem"), "--challenge=x"};
    if (post) args.push_back("--post");
    Result r = run_client(args);
    EXPECT_EQ(r.status, 255);
    // rfind with position 0 tests whether the output starts with the text, so the notice about
    // POST has to come before anything else.
    EXPECT_EQ(r.out.rfind(post ? "Will force POST processing.\n" : "Enroll failed: ", 0), 0u) << r.out;
    const std::string log = fake.requests_log();
    EXPECT_NE(log.find(post ? "method=POST op=PKIOperation" : "method=GET op=PKIOperation"),
              std::string::npos)
        << log;
    if (!post) {
      // The capabilities query is the first request of the run, which makes the PKIOperation the
      // second one in the fake's log directory.
      const std::string http = sceptest::read_file(fake.log_dir() + "/req-2.http");
      const std::string line = http.substr(0, http.find("\r\n"));
      // 8 is the length of "message=". The rest of the line still includes the HTTP version, so
      // the checks below look only for characters that part does not contain.
      const std::string msg = line.substr(line.find("message=") + 8);
      EXPECT_EQ(line.rfind("GET /scep?operation=PKIOperation&message=", 0), 0u) << line;
      // Base64 uses + and =, and a server may read a plain + in a query as a space. The line
      // breaks inside the Base64 text must arrive as %0A, since a bare one would end the request
      // line.
      EXPECT_EQ(msg.find_first_of("+=\n"), std::string::npos) << line;  // escaped
      EXPECT_NE(msg.find("%0A"), std::string::npos) << line;
    }
  }
}

TEST_F(AgainstFake, GetCapsWithoutAnAnswer) {
  const std::string none = "Checking for CA capabilities we know:\n...no capabilities discovered\n";
  // Nothing listens on this port in the test's network namespace, so the connection is refused at
  // once. For getcaps a missing answer means no capabilities and is not an error.
  Result refused = run_client({"getcaps", "-u", "http://127.0.0.1:9/scep"});
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, none);

  // The fake listens but does not accept. The kernel still completes the connection, so the client
  // waits for a reply until the 2 seconds of -T are over.
  sceptest::FakeServer fake("noaccept\n");
  ASSERT_EQ(fake.error(), "");
  auto start = std::chrono::steady_clock::now();
  Result silent = run_client({"getcaps", "-u", fake_url(fake), "-T", "2"});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.out, none);
  // The lower bound shows that the client really waited, with 0.1 s of slack for timing; the upper
  // one leaves room for a slow machine.
  EXPECT_GE(secs, 1.9);
  EXPECT_LE(secs, 5.0);
}

TEST_F(AgainstFake, RefusedInputSendsNothing) {
  sceptest::FakeServer fake("");
  ASSERT_EQ(fake.error(), "");
  const std::string port = std::to_string(fake.port());
  // Points at the fake's own port, so that a client which tried to connect would reach this server
  // and not a closed port.
  Result https = run_client({"getcaps", "-u", "https://127.0.0.1:" + port + "/scep"});
  EXPECT_EQ(https.status, 255);
  EXPECT_EQ(https.err, "SCEP: https URLs are not supported (no TLS in this client)\n");
  // An unescaped line break in the identifier would split the HTTP request line, and the client
  // refuses such a value before it builds a request.
  Result ident = run_client({"getca", "-u", fake_url(fake), "-c", dir_.file("ca.pem"), "-i", "line\nbreak"});
  EXPECT_EQ(ident.status, 255);
  EXPECT_EQ(ident.err, "SCEP: invalid CA identifier\n");
  // Checked once after both runs; an empty log means that neither of them got as far as sending a
  // request.
  EXPECT_EQ(fake.requests_log(), "");
}

}  // namespace
