/*
 * Checks the client's log output by capturing standard output around logger calls and comparing
 * the text. The logger is process-wide state without a handle, so the tests hold it through a
 * scoped guard that releases it on destruction. The test that expects no logger depends on that
 * release having run in earlier tests. Certificate details are compared with what the openssl
 * command prints for the same file.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "scep/scep_core.h"
#include "scep/scep_log.h"
#include "test_support.h"

using sceptest::StdoutCapture;

namespace {
struct Logger {
  Logger(int mask, int flags) { scep_log_create(mask, flags); }
  ~Logger() { scep_log_release(); }
};

// The logger exists before the capture starts, and the text is fetched before either object is
// destroyed, so the result covers just this one message.
std::string capture(int mask, int flags, int level) {
  Logger log(mask, flags);
  StdoutCapture cap;
  scep_log_msg("scep_open_connection", level, "unknown host '%s'", "nosuch.invalid");
  return cap.stop();
}
}  // namespace

TEST(ScepLog, MaskDecidesWhichLevelsAreWritten) {
  const int levels[] = {SCEP_LOG_ERR, SCEP_LOG_WARN, SCEP_LOG_INFO, SCEP_LOG_DEBUG};
  struct Row {
    int mask;
    bool written[4];
  } rows[] = {
      {1, {true, false, false, false}}, {3, {true, true, false, false}}, {7, {true, true, true, false}},
      {15, {true, true, true, true}},   {31, {true, true, true, true}},  // only the low four bits count
  };
  // Each level has its own bit, in the order of the levels array: mask 3 is 1 + 2, so errors and
  // warnings pass while info and debug stay silent.
  for (const Row& row : rows) {
    for (int i = 0; i < 4; ++i) {
      std::string out = capture(row.mask, 0, levels[i]);
      EXPECT_EQ(!out.empty(), row.written[i]) << "mask " << row.mask << " level " << levels[i];
    }
  }
  Logger log(31, 0);
  EXPECT_EQ(scep_log_mask(), 15);
}

TEST(ScepLog, FlagsShapeTheLine) {
  // Flag 1 drops the function name but keeps the colon, flag 2 appends the level, and 3 does both.
  // The debug row uses mask 8, which enables that level without the lower ones.
  EXPECT_EQ(capture(1, 0, SCEP_LOG_ERR), "scep_open_connection: unknown host 'nosuch.invalid'\n");
  EXPECT_EQ(capture(1, 1, SCEP_LOG_ERR), ": unknown host 'nosuch.invalid'\n");
  EXPECT_EQ(capture(1, 2, SCEP_LOG_ERR), "scep_open_connection/ERR: unknown host 'nosuch.invalid'\n");
  EXPECT_EQ(capture(8, 3, SCEP_LOG_DEBUG), "/DEBUG: unknown host 'nosuch.invalid'\n");
  std::string stamped = capture(1, 4, SCEP_LOG_ERR);
  EXPECT_TRUE(
      std::regex_match(stamped, std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{1,2} "
                                           "[0-9]{1,2}:[0-9]{2}:[0-9]{2}:[0-9]{1,3} scep_open_connection: "
                                           "unknown host 'nosuch.invalid'\n")))
      << stamped;
}

TEST(ScepLog, NoLoggerWritesNothingAndMaskIsZero) {
  EXPECT_EQ(scep_log_mask(), 0);
  StdoutCapture cap;
  SCEP_LOG(SCEP_LOG_ERR, "never");
  scep_log_openssl_err();
  EXPECT_EQ(cap.stop(), "");
}

TEST(ScepLog, SecondCreateKeepsTheFirstLogger) {
  Logger first(1, 0);
  // The second create leaves the mask alone, yet both guards release at the end of the scope, so
  // scep_log_release runs twice for one logger.
  Logger second(15, 4);
  EXPECT_EQ(scep_log_mask(), 1);
}

TEST(ScepLog, MaskedOutCallDoesNotEvaluateItsArguments) {
  Logger log(7, 0);
  int evaluated = 0;
  StdoutCapture cap;
  // Mask 7 lacks the debug bit, so the macro has to test the mask before its arguments; a plain
  // function call would already have raised the counter.
  SCEP_LOG(SCEP_LOG_DEBUG, "count %d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  SCEP_LOG(SCEP_LOG_INFO, "count %d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  // The macro passes the caller's own name.
  EXPECT_EQ(cap.stop(), "TestBody: count 1\n");
}

TEST(ScepLog, ControlBytesFromPeersAreShownEscaped) {
  Logger log(1, 0);
  StdoutCapture cap;
  // Escape and delete come out as \x1B and \x7F, while the tab passes through unchanged.
  scep_log_msg("f", SCEP_LOG_ERR, "header info: <%s>", "a\x1b[2Jb\tc\x7f");
  EXPECT_EQ(cap.stop(), "f: header info: <a\\x1B[2Jb\tc\\x7F>\n");
}

TEST(ScepLog, OpenSslErrorDumpOnlyAtDebug) {
  ERR_raise(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
  {
    Logger log(7, 0);
    StdoutCapture cap;
    // The error was queued once, so this silent call must leave it in the queue for the dump at
    // mask 15 below.
    scep_log_openssl_err();
    EXPECT_EQ(cap.stop(), "");
  }
  Logger log(15, 0);
  StdoutCapture cap;
  scep_log_openssl_err();
  std::string out = cap.stop();
  EXPECT_EQ(out.rfind("scep_log_openssl_err:\n", 0), 0u) << out;
  EXPECT_GT(out.size(), std::string("scep_log_openssl_err:\n").size());
}

TEST(ScepLog, CertInfoMatchesTheOpensslCommand) {
  X509* cert = sceptest::pki_cert("leaf");
  ASSERT_NE(cert, nullptr);
  const std::string pem = sceptest::pki("leaf.pem");
  // Keeps the text after the first equals sign, without trailing newlines. With no equals sign,
  // npos + 1 wraps to 0 and the whole output stays.
  auto field = [&](const std::string& opt) {
    std::string out = sceptest::run("openssl x509 -noout -nameopt compat " + opt + " -in " + pem);
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  std::string fp = field("-fingerprint -sha1");
  fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());

  Logger log(15, 0);
  StdoutCapture cap;
  scep_log_cert_info(cert, 2, "leaf label");
  std::string out = cap.stop();
  EXPECT_NE(out.find("scep_log_cert_info: leaf label\nCertificate Information:\n"), std::string::npos);
  EXPECT_NE(out.find("   subject: " + field("-subject") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   issuer: " + field("-issuer") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   SHA1 fingerprint: " + fp + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   usage: Digital Signature, Key Encipherment\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   Serial: "), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
  X509_free(cert);
}

TEST(ScepLog, CertInfoWithoutDigestOrUsage) {
  X509* cert = sceptest::pki_cert("ra_general");
  ASSERT_NE(cert, nullptr);
  Logger log(15, 0);
  StdoutCapture cap;
  // Digest 0 suppresses the fingerprint line, and this certificate yields no usage line.
  scep_log_cert_info(cert, 0, "x");
  std::string out = cap.stop();
  EXPECT_EQ(out.find("fingerprint"), std::string::npos);
  EXPECT_EQ(out.find("usage:"), std::string::npos);
  X509_free(cert);
}

TEST(ScepLog, LibraryVersionText) {
  std::string line = std::string("Using ") + scep_library_version();
  EXPECT_TRUE(std::regex_search(line, std::regex("^Using OpenSSL 3\\."))) << line;
}
