// scepclient without a peer: command line, usage text, log mask, configuration file, settings
// and the pid file.
#include <gtest/gtest.h>
#include <getopt.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cli_support.h"
#include "scep/scep_core.h"
#include "scep/scep_log.h"
#include "scepcli.h"

using clitest::Result;
using clitest::run_client;
using sceptest::TempDir;

namespace {

// getopt starts its messages with argv[0], and run_client passes this same path as argv[0], so the
// expected getopt errors in the table begin with kBin.
const std::string kBin = SCEPCLIENT_BIN;
// Closes standard error in the table rows that also expect the usage text on standard output; the
// rows that expect no output lack it.
const std::string kStderrTail = "This message sent to stderr\n";
const std::string kDeadUrl = "http://127.0.0.1:1/scep";  // nothing listens there

std::string usage() { return sceptest::read_file(std::string(SCEPCLI_TEST_DIR) + "/usage.golden"); }

// One command line and what the process must give back. A status of 255 is also what an exit value
// of -1 looks like, since the parent sees just the low 8 bits.
struct ArgvCase {
  std::vector<std::string> args;
  int status;
  // Nothing means empty standard output, Version the version line alone, VersionUsage the version
  // line followed by the golden usage text.
  enum { Nothing, Version, VersionUsage } out;
  std::string err;
};

// Each row runs a fresh process, so getopt's position and the settings of one row cannot leak into
// the next. Rows whose arguments pass the checks go on to kDeadUrl and end with "Could not get
// CRL.".
TEST(ScepCli, ArgvTable) {
  // The version line comes from the binary itself, so the rows don't depend on the exact OpenSSL
  // release. The assertion also stops the test when the binary cannot run, because v would then be
  // empty and the comparisons would mean little.
  const std::string v = clitest::version_line();
  ASSERT_EQ(v.rfind("Using OpenSSL 3.", 0), 0u) << v;
  const std::string illegal = "SCEP: missing or illegal operation parameter\n" + kStderrTail;
  const std::string badWait = "SCEP: invalid maximum poll time (-T)\n" + kStderrTail;
  // Some operation words match by prefix: getnextcafoo reaches the checks of getnextca and
  // getcrllightx asks for -w, while getcaX and getcap are illegal. In the enroll rows -K stands in
  // for -k, and -g for both key and request, so the next missing option is the one named. The last
  // -T value is 2^32 + 1, which would turn into a valid 1 if it were cut to 32 bits.
  const std::vector<ArgvCase> cases = {
      {{}, 255, ArgvCase::VersionUsage, kStderrTail},
      {{"--version"}, 0, ArgvCase::Version, ""},
      {{"getca", "-v", "--version", "-c", "x"}, 0, ArgvCase::Version, ""},
      {{"--versionx"}, 255, ArgvCase::VersionUsage, illegal},
      {{"getcap"}, 255, ArgvCase::VersionUsage, illegal},
      {{"getcaX"}, 255, ArgvCase::VersionUsage, illegal},
      {{"getnextcafoo"}, 255, ArgvCase::Nothing, "SCEP: missing CA certificate (-c)\n"},
      {{"getnextcafoo", "-c", "ca"}, 255, ArgvCase::Nothing, "SCEP: missing local cert (-l)\n"},
      {{"getcrllightx"}, 255, ArgvCase::Nothing, "SCEP: missing crl file (-w)\n"},
      {{"getca", "-x"}, 255, ArgvCase::VersionUsage, kBin + ": invalid option -- 'x'\n" + kStderrTail},
      {{"getca", "-c"},
       255,
       ArgvCase::VersionUsage,
       kBin + ": option requires an argument -- 'c'\n" + kStderrTail},
      {{"getca", "stray", "--bogus"},
       255,
       ArgvCase::VersionUsage,
       kBin + ": unrecognized option '--bogus'\n" + kStderrTail},
      // The per-operation checks, in their order.
      {{"getca"}, 255, ArgvCase::Nothing, "SCEP: missing CA certificate filename (-c)\n"},
      {{"enroll"}, 255, ArgvCase::Nothing, "SCEP: missing CA certificate (-c)\n"},
      {{"enroll", "-c", "ca"}, 255, ArgvCase::Nothing, "SCEP: missing private key (-k)\n"},
      {{"enroll", "-c", "ca", "-K"}, 255, ArgvCase::Nothing, "SCEP: missing request (-r)\n"},
      {{"enroll", "-c", "ca", "-g", "x"}, 255, ArgvCase::Nothing, "SCEP: missing local cert (-l)\n"},
      {{"enroll", "-c", "ca", "-k", "k", "-r", "r"},
       255,
       ArgvCase::Nothing,
       "SCEP: missing local cert (-l)\n"},
      {{"enroll", "-c", "ca", "-G", "/CN=x", "-l", "l", "--use-local-key=k"},
       255,
       ArgvCase::Nothing,
       "SCEP: need both use local key and use local cert\n"},
      {{"enroll", "-c", "ca", "-G", "/CN=x", "-l", "l", "--use-local-cert", "c"},
       255,
       ArgvCase::Nothing,
       "SCEP: need both use local key and use local cert\n"},
      {{"enroll", "-c", "ca", "-g", "x", "-l", "l", "--p12-pass=p"},
       255,
       ArgvCase::Nothing,
       "SCEP: need both pkcs12-file and pkcs12-pass\n"},
      {{"getcert", "-c", "ca"}, 255, ArgvCase::Nothing, "SCEP: missing local cert (-l)\n"},
      {{"getcert", "-c", "ca", "-l", "l"}, 255, ArgvCase::Nothing, "SCEP: missing serial no (-s)\n"},
      {{"getcert", "-c", "ca", "-l", "l", "-s", "7"},
       255,
       ArgvCase::Nothing,
       "SCEP: missing cert file (-w)\n"},
      {{"getcert", "-c", "ca", "-l", "l", "-s", "7", "-w", "w"},
       255,
       ArgvCase::Nothing,
       "SCEP: missing private key (-k)\n"},
      {{"getcrl", "-c", "ca", "-l", "l"}, 255, ArgvCase::Nothing, "SCEP: missing crl file (-w)\n"},
      {{"getcrl", "-c", "ca", "-l", "l", "-w", "w"},
       255,
       ArgvCase::Nothing,
       "SCEP: missing private key (-k)\n"},
      // Server URL.
      {{"getcaps"}, 255, ArgvCase::Nothing, "SCEP: missing URL (-u)\n"},
      {{"getcaps", "-u", "ftp://host/scep"}, 255, ArgvCase::Nothing, "Could not convert URL to ca_info.\n"},
      {{"getcaps", "-u", "http:///scep"}, 255, ArgvCase::Nothing, "Could not convert URL to ca_info.\n"},
      {{"getcaps", "-u", "HTTPS://host/scep"},
       255,
       ArgvCase::Nothing,
       "SCEP: https URLs are not supported (no TLS in this client)\n"},
      {{"getcrllight", "-w", "w", "-u", kDeadUrl, "-i", "bad\x01id"},
       255,
       ArgvCase::Nothing,
       "SCEP: invalid CA identifier\n"},
      {{"getcrllight", "-w", "w", "-u", kDeadUrl, "-i", "bad\x7fid"},
       255,
       ArgvCase::Nothing,
       "SCEP: invalid CA identifier\n"},
      {{"getcaps", "-u", kDeadUrl, "-p", "proxy:0"},
       255,
       ArgvCase::Nothing,
       "Could not set proxy information.\n"},
      {{"getcaps", "-u", kDeadUrl, "-p", "proxy:65536"},
       255,
       ArgvCase::Nothing,
       "Could not set proxy information.\n"},
      {{"getcaps", "-u", kDeadUrl, "-p", "proxy:8o"},
       255,
       ArgvCase::Nothing,
       "Could not set proxy information.\n"},
      // Algorithm words.
      {{"getcrllight", "-w", "w", "-u", kDeadUrl, "-E", "aes256"},
       255,
       ArgvCase::Nothing,
       "SCEP: unsupported algorithm: aes256\n"},
      {{"getcrllight", "-w", "w", "-u", kDeadUrl, "-E", "blowfish"},
       255,
       ArgvCase::Nothing,
       "SCEP: unsupported algorithm: blowfish\n"},
      {{"getcrllight", "-w", "w", "-u", kDeadUrl, "-S", "sha256"},
       255,
       ArgvCase::Nothing,
       "SCEP: unsupported algorithm: sha256\n"},
      {{"getcrllight", "-w", "w", "-u", kDeadUrl, "-F", "sha256x"},
       255,
       ArgvCase::Nothing,
       "SCEP: unsupported algorithm: sha256x\n"},
      {{"getcrllight", "-w", "w", "-u", kDeadUrl, "-E", "des3"},
       255,
       ArgvCase::Nothing,
       "SCEP: warning: -E des3 selects single DES\nCould not get CRL.\n"},
      {{"getcrllight", "-w", "w", "-u", kDeadUrl, "-E", "des"},
       255,
       ArgvCase::Nothing,
       "Could not get CRL.\n"},
      // Timeouts that no timer can wait.
      {{"getcaps", "-u", kDeadUrl, "-T", "-5"}, 255, ArgvCase::VersionUsage, badWait},
      {{"getcaps", "-u", kDeadUrl, "-T", "0"}, 255, ArgvCase::VersionUsage, badWait},
      {{"getcaps", "-u", kDeadUrl, "-T", "junk"}, 255, ArgvCase::VersionUsage, badWait},
      {{"getcaps", "-u", kDeadUrl, "-T", "99999999999999999999"}, 255, ArgvCase::VersionUsage, badWait},
      {{"getcaps", "-u", kDeadUrl, "-T", "4294967297"}, 255, ArgvCase::VersionUsage, badWait},
  };
  for (const ArgvCase& c : cases) {
    std::string label;
    // The brackets keep argument borders visible in a failure message, for instance [-T][-5] for
    // two arguments.
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Result r = run_client(c.args);
    EXPECT_EQ(r.status, c.status);
    // Compared in full with the output, so a stray extra line fails the row as well as a missing
    // one.
    const std::string out = c.out == ArgvCase::Nothing ? "" : c.out == ArgvCase::Version ? v : v + usage();
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ScepCli, UsageTextIsTheGoldenFile) {
  Result r = run_client({});
  const std::string v = clitest::version_line();
  // Must hold before the next line: substr with a start beyond the end of the string throws, which
  // would happen if the output were shorter than the version line.
  ASSERT_EQ(r.out.substr(0, v.size()), v);
  EXPECT_EQ(r.out.substr(v.size()), usage());
  EXPECT_EQ(r.err, kStderrTail);
  EXPECT_EQ(r.status, 255);
}

TEST(ScepCli, LogMaskAndVerboseLines) {
  const std::string v = clitest::version_line();
  const std::string verbose =
      "SCEP: hostname: 127.0.0.1\nSCEP: directory: /scep\nSCEP: port: 1\n"
      "SCEP: SCEP_OPERATION_GETCRL (light)\n";
  const std::vector<std::string> base = {"getcrllight", "-w", "w", "-u", kDeadUrl};
  // Works on a copy of base, so the flags of one run don't pile up in the next.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return run_client(a);
  };
  // Neither -d nor -v: no logger line, no version line.
  Result quiet = with({});
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "Could not get CRL.\n");
  // -v alone: version and verbose lines, no log line.
  Result v1 = with({"-v"});
  EXPECT_EQ(v1.out, v + verbose);
  // -d without -v: the version and verbose lines, and the error lines only.
  Result d1 = with({"-d"});
  // rfind with position 0 can match at the very start alone, which makes this a "starts with"
  // test; log lines may follow.
  EXPECT_EQ(d1.out.rfind(v + verbose, 0), 0u) << d1.out;
  // Log lines go to standard output, not standard error. One -d lets the failed connection through
  // but must keep the request line out.
  EXPECT_NE(d1.out.find("scep_open_connection: cannot connect socket to 127.0.0.1:1"), std::string::npos);
  EXPECT_EQ(d1.out.find("scep msg: GET"), std::string::npos);
  // Four -d, five -d and -D all reach the debug lines.
  for (auto extra :
       {std::vector<std::string>{"-d", "-d", "-d", "-d"},
        std::vector<std::string>{"-d", "-d", "-d", "-d", "-d"}, std::vector<std::string>{"-D"}}) {
    Result d = with(extra);
    // With no -i given, the request carries the identifier CAIdentifier. The line is expected
    // although nothing listens at the address, so it must be logged whether or not the connection
    // succeeds.
    EXPECT_NE(d.out.find("scep msg: GET /scep?operation=GetCRL&message=CAIdentifier HTTP/1.0"),
              std::string::npos)
        << extra.size();
    EXPECT_EQ(d.err, "Could not get CRL.\n");
  }
}

TEST(ScepCli, MissingLegacyProviderIsLoggedAsAWarning) {
  // OPENSSL_MODULES makes OpenSSL look for its loadable providers in a directory that doesn't
  // exist, so the legacy provider cannot load. The variable is set for this one command, which
  // therefore has to go through a shell.
  const std::string cmd = "OPENSSL_MODULES=/nonexistent " + kBin + " getcaps -u " + kDeadUrl;
  const std::string warn = "scep_cli_setup: legacy provider not loaded: DES unavailable\n";
  int st = -1;
  // Two -d give mask 3, which lets warnings through; the single -d below gives mask 1 and must
  // drop the line. The warning has to come first in the output, ahead of the version line.
  std::string out = sceptest::run(cmd + " -d -d </dev/null 2>/dev/null", &st);
  EXPECT_EQ(out.rfind(warn, 0), 0u) << out;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  out = sceptest::run(cmd + " -d </dev/null 2>/dev/null", &st);  // errors only
  EXPECT_EQ(out.find(warn), std::string::npos) << out;
}

// In-process runs of the settings builder.
class ScepCliSettings : public testing::Test {
 protected:
  // The settings object and the logger belong to the whole process, not to a CliSettings, so what
  // one test sets would still be there for the next. A setting that a test here changes through
  // the configuration file has to be put back here too.
  void TearDown() override {
    scep_log_release();
    scep_settings().default_challenge.clear();
    scep_settings().pkcs12_profile = ScepSettings::Pkcs12Profile::Modern;
    scep_settings().signer_check = ScepSettings::SignerCheck::Bundle;
    // 16 MiB, that is 16777216 bytes; BuildSettingKeys lowers it to 65536.
    scep_settings().reply_size_cap = 16u * 1024u * 1024u;
  }
  // Returns nullopt when the settings were built, otherwise the exit status the program would end
  // with. Each call replaces out_ and err_, so a check on them has to come before the next call.
  CliExit setup(std::vector<std::string> args, CliSettings& s) {
    return clitest::run_in_process(
        std::move(args), [&](int argc, char** argv) { return scep_cli_setup(argc, argv, s); }, out_, err_);
  }
  std::string out_, err_;
};

TEST_F(ScepCliSettings, AlgorithmWords) {
  // Codes are per option: 1 is des for -E but md5 for -S and -F. des3 shares code 1 with des,
  // which fits the single DES warning in ArgvTable, and aes shares 3 with aes128. A trailing
  // letter is accepted in md5x, while ArgvTable refuses sha256x.
  struct Case {
    const char* option;
    const char* word;
    int code;
  } cases[] = {
      {"-E", "des", 1},    {"-E", "des3", 1},   {"-E", "3des", 2},    {"-E", "aes", 3},
      {"-E", "aes128", 3}, {"-E", "aes192", 4}, {"-E", "3aes256", 5}, {"-S", "md5", 1},
      {"-S", "sha1", 2},   {"-F", "md5", 1},    {"-F", "sha1", 2},    {"-F", "md5x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.word);
    CliSettings s;
    ASSERT_EQ(setup({"getcaps", "-u", kDeadUrl, c.option, c.word}, s), std::nullopt) << err_;
    // The letter after the dash picks the field: E the cipher, S the message digest, anything else
    // the fingerprint digest.
    const int got = c.option[1] == 'E' ? s.cipher : c.option[1] == 'S' ? s.digest : s.fp_digest;
    EXPECT_EQ(got, c.code);
  }
  CliSettings s;
  ASSERT_EQ(setup({"getcaps", "-u", kDeadUrl}, s), std::nullopt);
  // Defaults without any option: the same codes as 3des, sha1 and, for the fingerprint, md5.
  EXPECT_EQ(s.cipher, 2);
  EXPECT_EQ(s.digest, 2);
  EXPECT_EQ(s.fp_digest, 1);
}

TEST_F(ScepCliSettings, LogMask) {
  // Each -d adds the next bit, so n of them give 2^n - 1: three give 7 and four give 15. A fifth
  // adds nothing, and -D sets all four bits at once.
  struct Case {
    std::vector<std::string> flags;
    int mask;
  } cases[] = {
      {{}, 0},
      {{"-d"}, 1},
      {{"-d", "-d"}, 3},
      {{"-d", "-d", "-d"}, 7},
      {{"-d", "-d", "-d", "-d"}, 15},
      {{"-d", "-d", "-d", "-d", "-d"}, 15},
      {{"-D"}, 15},
      {{"-d", "-D"}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.size());
    std::vector<std::string> args = {"getcaps", "-u", kDeadUrl};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CliSettings s;
    ASSERT_EQ(setup(args, s), std::nullopt);
    EXPECT_EQ(s.log_mask, c.mask);
    // The mask has to arrive in the logger as well as in the settings; a nonzero mask also
    // switches on the verbose lines.
    EXPECT_EQ(scep_log_mask(), c.mask);
    EXPECT_EQ(s.verbose >= 1, c.mask != 0);
    // Releases the logger before the next pass sets it up again; TearDown alone would do so just
    // once, after the last pass.
    scep_log_release();
  }
}

TEST_F(ScepCliSettings, TimeoutsAndPollingDefaults) {
  // Names all the files the enroll checks ask for, so setup gets as far as the timers. The test
  // doesn't create these files, and setup must succeed regardless.
  const std::vector<std::string> enroll = {"enroll", "-u", kDeadUrl, "-c", "ca", "-k",
                                           "k",      "-r", "r",      "-l", "l"};
  CliSettings plain;
  ASSERT_EQ(setup(enroll, plain), std::nullopt) << err_;
  // Without -T the two limits differ: 120 s for the connection, 28800 s (8 hours) for polling.
  // That is 96 intervals of 300 s, so the time limit is tighter than the 256 polls.
  EXPECT_EQ(plain.peer->timeout, 120);
  EXPECT_EQ(plain.poll_interval, 300);
  EXPECT_EQ(plain.max_poll_count, 256);
  EXPECT_EQ(plain.max_poll_time, 28800);

  std::vector<std::string> args = enroll;
  // -T sets both the connection timeout and the polling limit, hence 60 in both below.
  args.insert(args.end(), {"-T", "60", "-t", "-5", "-n", "junk"});
  CliSettings given;
  ASSERT_EQ(setup(args, given), std::nullopt) << err_;
  EXPECT_EQ(given.peer->timeout, 60);
  EXPECT_EQ(given.max_poll_time, 60);
  EXPECT_EQ(given.poll_interval, 0);   // a negative interval counts as none
  EXPECT_EQ(given.max_poll_count, 0);  // junk counts as 0

  CliSettings other;
  ASSERT_EQ(setup({"getcaps", "-u", kDeadUrl}, other), std::nullopt);
  EXPECT_EQ(other.peer->timeout, 120);
  // The 300 s interval is a default of enroll; getcaps leaves it at 0.
  EXPECT_EQ(other.poll_interval, 0);

  // The longest wait the timers take; MaxPollTime is held to the same bounds as -T.
  CliSettings longest;
  // 2147483647 is the largest 32-bit signed int, so this is the upper edge of what is accepted.
  ASSERT_EQ(setup({"getcaps", "-u", kDeadUrl, "-T", "2147483647"}, longest), std::nullopt);
  EXPECT_EQ(longest.peer->timeout, 2147483647);
  TempDir dir;
  sceptest::write_file(dir.file("scep.conf"), "MaxPollTime -5\n");
  CliSettings keyed;
  EXPECT_EQ(setup({"getcaps", "-u", kDeadUrl, "-f", dir.file("scep.conf")}, keyed), 255);
  EXPECT_EQ(err_, "SCEP: invalid maximum poll time (-T)\nThis message sent to stderr\n");
}

TEST_F(ScepCliSettings, ProxyIsSplitAtTheLastColon) {
  CliSettings s;
  ASSERT_EQ(setup({"getcaps", "-u", kDeadUrl, "-p", "proxy.example:3128"}, s), std::nullopt) << err_;
  EXPECT_EQ(s.peer->proxy_host, "proxy.example");
  EXPECT_EQ(s.peer->proxy_port, 3128);
  CliSettings d;
  // Without a colon the whole word is the host and the port falls back to 80. Ports out of range
  // or with stray letters are covered in ArgvTable.
  ASSERT_EQ(setup({"getcaps", "-u", kDeadUrl, "-p", "proxy.example"}, d), std::nullopt) << err_;
  EXPECT_EQ(d.peer->proxy_host, "proxy.example");
  EXPECT_EQ(d.peer->proxy_port, 80);
}

// One fixture file; the line numbers matter.
std::string config_fixture() {
  // "CertReqFile " has 12 characters, so with the 1011 letters SelfSignedFile starts at offset
  // 1023 of the line. A reader that takes lines in pieces of 1023 characters would see it as the
  // start of a new line and accept the setting.
  std::string long_line = "CertReqFile " + std::string(1011, 'a') + "SelfSignedFile injected.pem";
  return "# comment\n"                             // 1
         "\n"                                      // 2
         "  CAIdentifier \"my \\\"big\\\" ca\"\n"  // 3
         "URL http://config.example/scep\n"        // 4
         "CACertFile first.pem\n"                  // 5
         "CACertFile second.pem\n"                 // 6
         "EncAlgorithms des\n"                     // 7
         "PrivateKeyFiles k.pem\n"                 // 8
         "GetCertFile cert-out.pem\n"              // 9
         "LocalCertFile\n"                         // 10
         + long_line +
         "\n"                        // 11
         "SigAlgorithm md5\n"        // 12
         "GetCrlFile crl-out.pem\n"  // 13
         "MaxPollTime 60\n"          // 14
         "Proxy \"proxy host:81\n";  // 15: no closing quote
}

TEST_F(ScepCliSettings, ConfigurationFile) {
  TempDir dir;
  const std::string cfg = dir.file("scep.conf");
  sceptest::write_file(cfg, config_fixture());
  ASSERT_GT(config_fixture().find("SelfSignedFile"), 1023u);

  CliSettings s;
  // Only -u, -s and -k are given here; the CA certificate, local certificate and output file that
  // getcert demands must come from the fixture.
  ASSERT_EQ(setup({"getcert", "-f", cfg, "-u", kDeadUrl, "-s", "1", "-k", "key.pem"}, s), std::nullopt);
  // Without -v the empty LocalCertFile sets an empty path, so the checks pass on -l ...
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(s.local_cert.set);
  EXPECT_EQ(s.local_cert.value, "");
  EXPECT_EQ(s.ca_ident.value, "my \"big\" ca");
  EXPECT_EQ(s.url.value, kDeadUrl);  // -u beats the URL line
  // The first of two lines with the same key wins; second.pem is ignored.
  EXPECT_EQ(s.ca_file.value, "first.pem");
  // The fixture spells the key EncAlgorithms, and it still fills this field.
  EXPECT_EQ(s.enc_alg.value, "des");
  // The command line gives key.pem, so the k.pem of the PrivateKeyFiles line must not end up here.
  EXPECT_FALSE(s.key_file.set && s.key_file.value == "k.pem");
  EXPECT_EQ(s.out_file.value, "cert-out.pem");  // GetCertFile, for getcert only
  EXPECT_FALSE(s.req_file.set);                 // the long line is skipped whole
  EXPECT_FALSE(s.selfsigned.set);
  EXPECT_EQ(s.proxy.value, "proxy host:81");  // a missing closing quote takes the rest
  EXPECT_EQ(s.peer->proxy_port, 81);
  EXPECT_TRUE(s.max_poll_time_set);
  EXPECT_EQ(s.max_poll_time, 60);
  EXPECT_EQ(out_, "");

  // The same file read for another operation: the output name now comes from GetCrlFile instead of
  // GetCertFile. Digest 1 is the md5 of SigAlgorithm, cipher 1 the des of EncAlgorithms.
  CliSettings crl;
  setup({"getcrl", "-f", cfg, "-u", kDeadUrl, "-l", "l", "-k", "k"}, crl);
  EXPECT_EQ(crl.out_file.value, "crl-out.pem");
  EXPECT_EQ(crl.digest, 1);
  EXPECT_EQ(crl.cipher, 1);

  CliSettings caps;
  // getcaps takes neither output key, and with no -u the URL line of the file counts.
  setup({"getcaps", "-f", cfg}, caps);
  EXPECT_FALSE(caps.out_file.set);
  EXPECT_EQ(caps.url.value, "http://config.example/scep");
}

TEST(ScepCli, ConfigurationErrorsWithVerbose) {
  TempDir dir;
  const std::string cfg = dir.file("scep.conf");
  sceptest::write_file(cfg, config_fixture());
  Result r = run_client({"getcrl", "-v", "-f", cfg, "-k", "k"});
  EXPECT_EQ(r.err,
            "config file parse error, line 10\nconfig file parse error, line 11\n"
            "SCEP: missing local cert (-l)\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, clitest::version_line());
  // A Verbose line turns the reports on for the lines after it.
  sceptest::write_file(cfg, "CACertFile\nVerbose yes\nLocalCertFile\n");
  r = run_client({"getnextca", "-f", cfg});
  EXPECT_EQ(r.err, "config file parse error, line 3\nSCEP: missing local cert (-l)\n");
  // A file that cannot be opened doesn't end the run by itself; the checks go on and fail on the
  // URL it might have supplied.
  r = run_client({"getcaps", "-f", dir.file("absent.conf")});
  EXPECT_EQ(r.err, "SCEP: cannot open " + dir.file("absent.conf") + "\nSCEP: missing URL (-u)\n");
  // Lines of bytes no configuration holds are reported and taken as unknown keys.
  sceptest::write_file(cfg, std::string("URL\x01\x7f http://a/scep\nURL http://b/\x02scep\n"
                                        "CAIdentifier x\0y\nProxy p\r\n",
                                        65));
  r = run_client({"getcaps", "-v", "-f", cfg});
  EXPECT_EQ(r.err,
            "config file parse error, line 1\nconfig file parse error, line 2\n"
            "config file parse error, line 3\nSCEP: missing URL (-u)\n");
}

TEST(ScepCli, ConfigurationFileIsARegularFileOfBoundedSize) {
  TempDir dir;
  const std::string fifo = dir.file("fifo"), big = dir.file("big.conf");
  // Opening a FIFO for reading normally blocks until a writer opens it, so the client has to
  // notice the file type without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 2 MiB whose first line alone would do.
  std::string text = "URL http://config.example/scep\n";
  while (text.size() < 2u << 20) text += "# padding padding padding padding padding padding\n";
  sceptest::write_file(big, text);
  // The third case is about 2 MiB against a limit of 1048576 bytes (1 MiB).
  const struct {
    std::string path, why;
  } cases[] = {
      {fifo, "SCEP: cannot open " + fifo + ": not a regular file\n"},  // no writer ever comes
      {dir.path(), "SCEP: cannot open " + dir.path() + ": not a regular file\n"},
      {big, "SCEP: " + big + " is larger than 1048576 bytes; not read\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int st = -1;
    // Bounded, so that a run that waits for the FIFO fails instead of hanging.
    const std::string err =
        sceptest::run("(timeout 20 " + kBin + " getcaps -f " + c.path + " >/dev/null </dev/null)", &st);
    // The missing URL shows that the big file is refused as a whole: its first line holds a valid
    // URL that a partial read would have picked up. Standard output is discarded inside the
    // parentheses, so usage or version text cannot mix in.
    EXPECT_EQ(err, c.why + "SCEP: missing URL (-u)\n");
    EXPECT_EQ(st, 255);
  }
}

TEST_F(ScepCliSettings, DebugAndVerboseKeys) {
  TempDir dir;
  const std::string cfg = dir.file("scep.conf");
  // The value counts as on when it starts with yes, so yesplease works and 1 does not. Debugging
  // is accepted for Debug. Debug yes acts like -D: mask 15 and verbose 1.
  struct Case {
    const char* text;
    bool debug;
    int verbose;
  } cases[] = {{"Debug yes\n", true, 1},
               {"Debug no\n", false, 0},
               {"Verbose yesplease\n", false, 1},
               {"Verbose 1\n", false, 0},
               {"Debugging yes\n", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sceptest::write_file(cfg, c.text);
    CliSettings s;
    ASSERT_EQ(setup({"getcaps", "-f", cfg, "-u", kDeadUrl}, s), std::nullopt);
    EXPECT_EQ(s.debug_all, c.debug);
    EXPECT_EQ(s.log_mask, c.debug ? 15 : 0);
    EXPECT_EQ(s.verbose, c.verbose);
    scep_log_release();
  }
}

TEST_F(ScepCliSettings, BuildSettingKeys) {
  // The member pointer names the one field that the line must fill, so a single loop can check all
  // four keys.
  struct Case {
    const char* line;
    CliValue CliSettings::*field;
  } cases[] = {
      {"DefaultChallengePassword \"two words\"", &CliSettings::default_challenge},
      {"Pkcs12Profile compat", &CliSettings::pkcs12_profile},
      {"ReplySignerCheck compat", &CliSettings::signer_check},
      {"MaxReplyBytes 65536", &CliSettings::max_reply},
  };
  // Fields that must stay unset: a key matched too loosely would spill its value into one of them.
  CliValue CliSettings::*const others[] = {
      &CliSettings::ca_file,  &CliSettings::enc_cert, &CliSettings::enc_alg,    &CliSettings::fingerprint,
      &CliSettings::ca_ident, &CliSettings::key_file, &CliSettings::local_cert, &CliSettings::selfsigned,
      &CliSettings::proxy,    &CliSettings::req_file, &CliSettings::serial,     &CliSettings::sig_alg,
      &CliSettings::url,      &CliSettings::out_file,
  };
  TempDir dir;
  const std::string cfg = dir.file("scep.conf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sceptest::write_file(cfg, std::string(c.line) + "\n");
    CliSettings s;
    // The result is ignored because getcert fails here for want of its other options. The file has
    // been read by then, and what it put into s is what counts.
    setup({"getcert", "-f", cfg}, s);
    EXPECT_TRUE((s.*c.field).set);
    for (auto f : others) EXPECT_FALSE((s.*f).set);
    EXPECT_FALSE(s.debug_all);
    EXPECT_FALSE(s.max_poll_count_set || s.max_poll_time_set || s.poll_interval_set);
    EXPECT_EQ(s.verbose, 0);
  }
  sceptest::write_file(cfg,
                       "DefaultChallengePassword \"two words\"\nPkcs12Profile compat\n"
                       "ReplySignerCheck compat\nMaxReplyBytes 65536\n");
  CliSettings s;
  // All four lines together in a run that succeeds, to see that the values also reach the
  // process-wide settings and not just the CliSettings fields.
  ASSERT_EQ(setup({"getcaps", "-f", cfg, "-u", kDeadUrl}, s), std::nullopt) << err_;
  EXPECT_EQ(scep_settings().default_challenge, "two words");
  EXPECT_EQ(scep_settings().pkcs12_profile, ScepSettings::Pkcs12Profile::Compat);
  EXPECT_EQ(scep_settings().signer_check, ScepSettings::SignerCheck::Compat);
  EXPECT_EQ(scep_settings().reply_size_cap, 65536u);
  // Prefix words of the new keys are not theirs.
  sceptest::write_file(cfg, "Pkcs12ProfileX compat\nMaxReplyByte 1\n");
  CliSettings p;
  // Unlike EncAlgorithms or Debugging, a longer or shorter spelling doesn't match here. Setup
  // still succeeds, since an unknown key is not an error.
  ASSERT_EQ(setup({"getcaps", "-f", cfg, "-u", kDeadUrl}, p), std::nullopt);
  EXPECT_FALSE(p.pkcs12_profile.set || p.max_reply.set);
  // Bad values are refused.
  for (const char* bad :
       {"Pkcs12Profile legacy", "ReplySignerCheck none", "MaxReplyBytes 12k", "MaxReplyBytes 0"}) {
    sceptest::write_file(cfg, std::string(bad) + "\n");
    CliSettings b;
    // A bad value ends setup with 255, unlike an unknown key. 12k checks that trailing characters
    // are refused, 0 that the size must be positive.
    EXPECT_EQ(setup({"getcaps", "-f", cfg, "-u", kDeadUrl}, b), 255) << bad;
    EXPECT_NE(err_.find("SCEP: invalid "), std::string::npos) << err_;
  }
}

TEST(ScepCli, NoChallengeRefusedBeforeAnyKeyIsWritten) {
  TempDir dir;
  // A real certificate is copied in, so the run cannot be stopped by a missing CA file before it
  // gets to the challenge.
  sceptest::write_file(dir.file("ca.pem"), sceptest::read_file(sceptest::pki("root.pem")));
  Result r = run_client({"enroll", "-u", kDeadUrl, "-c", dir.file("ca.pem"), "-g", "x", "-k",
                         dir.file("key.pem"), "-l", dir.file("cert.pem")});
  EXPECT_EQ(r.err, "SCEP: no challenge password: give --challenge or set DefaultChallengePassword\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(access(dir.file("ca.pem").c_str(), F_OK), -1);
  // access gives -1 for a missing file: the new key that -g asks for must not have been written to
  // the -k path when the run is refused.
  EXPECT_EQ(access(dir.file("key.pem").c_str(), F_OK), -1);
}

// Two runs at once (each waits the 3 s of the pid file): one at a stale regular file, one at a
// symbolic link. Each run then connects to a listener of the test, which answers nothing until
// it has looked.
TEST(ScepCli, PidFile) {
  TempDir dir;
  const std::string pidfile = dir.file("run.pid"), link = dir.file("link.pid"), target = dir.file("target");
  sceptest::write_file(pidfile, "stale\n");
  sceptest::write_file(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // SOCK_CLOEXEC closes the listener in the clients when they call execl, so just the test process
  // holds it.
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one; getsockname then reads it back
  // for the URL.
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the clients do, so their connections wait in the queue even if the
  // test has not reached accept yet.
  ASSERT_EQ(listen(lfd, 4), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const timeval bound{30, 0};  // a run that never connects fails the test instead of hanging it
  // On Linux this timeout applies to accept too: after 30 s it returns -1, which the checks on ca
  // and cb turn into a failure.
  setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/scep";

  // execl keeps the process ID, so the value fork returns here is the client's own, the number
  // expected in the pid file.
  auto start = [&](const std::string& pid_path) {
    pid_t pid = fork();
    if (pid == 0) {
      int in = open("/dev/null", O_RDWR);
      dup2(in, 0);
      dup2(in, 1);
      dup2(in, 2);
      // The temporary strings live until the end of the full expression, long enough for execl to
      // use them. The cast matters because a variadic call needs a null of pointer type to end the
      // list.
      execl(kBin.c_str(), kBin.c_str(), "getcrllight", ("--pidfile=" + pid_path).c_str(), "-w",
            dir.file("crl").c_str(), "-u", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  pid_t a = start(pidfile);
  // Started before the first is waited for, so the two 3 s waits overlap.
  pid_t b = start(link);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // A run connects after its pid file is written.
  int ca = accept(lfd, nullptr, nullptr);
  // Which client arrives first is open, so both connections are taken before any file is looked
  // at.
  int cb = accept(lfd, nullptr, nullptr);
  EXPECT_GE(ca, 0);
  EXPECT_GE(cb, 0);
  // Both clients are still waiting for an answer, so the pid file must exist now: the stale text
  // replaced by the bare number, without a newline.
  EXPECT_EQ(sceptest::read_file(pidfile), std::to_string(a));
  EXPECT_EQ(clitest::file_mode(pidfile), 0600u);
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it to the target. The link must
  // survive and its target stay unchanged.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(sceptest::read_file(target), "keep");
  // Closing the connections unanswered lets the clients give up and exit; until then the waits
  // below would not return.
  close(ca);
  close(cb);
  close(lfd);
  int status = 0;
  // The client must have ended before its pid file is checked for removal.
  waitpid(a, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 255);  // no CRL
  waitpid(b, &status, 0);
  EXPECT_EQ(access(pidfile.c_str(), F_OK), -1);  // removed at exit
  // The run given the link must not remove it at exit either, nor touch the file behind it.
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(sceptest::read_file(target), "keep");
}

}  // namespace
