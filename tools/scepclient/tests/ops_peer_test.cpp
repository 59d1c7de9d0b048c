// The SCEP operations against scepserver, inside this program's own network namespace.
#include <gtest/gtest.h>

#include <string>

#include "p7_support.h"
#include "scep/scep.h"
#include "scep/scep_log.h"

using namespace sceptest;

namespace {
struct Logger {
  explicit Logger(int mask) { scep_log_create(mask, 0); }
  ~Logger() { scep_log_release(); }
};

// Starts a fresh server for each test, with its own CA files and the challenge "sesame". The port
// is fixed, so two of these tests cannot run side by side in one network namespace.
class OpsPeer : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ScepServer>(8080, "sesame");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_EQ(server_->error(), "");
    peer_ = scep_url_to_peer("http://127.0.0.1:8080/scep");
    scep_peer_set_timeout(peer_.get(), 20);
  }
  std::string ca_pem() const { return server_->depot() + "/ca.pem"; }

  struct Enrolled {
    int status;
    ScepTransactionPtr t;
    scep::X509Ptr cert;
    std::string log;
  };
  // Runs one enrollment with a new 2048-bit key and returns everything the tests inspect. The
  // status starts as ERROR, so a failed wrap is reported without contacting the server. The
  // certificate stays null unless the server granted the request.
  Enrolled enroll(CaCertBundle* bundle, int digest, int cipher, const char* challenge) {
    // The counter lasts for the whole program, so every enrollment asks for a different subject:
    // ops-1, ops-2 and so on.
    static int n = 0;
    Enrolled e{SCEP_STATUS_ERROR, scep_request_new(digest, cipher, bundle), nullptr, {}};
    scep::PkeyPtr key(scep_rsa_key_new(2048));
    scep_request_p7_siginfo_set(e.t.get(), key.get(), nullptr);
    X509_NAME* name = scep_subject_parse(("/C=US/O=Zent/CN=ops-" + std::to_string(++n)).c_str());
    scep_request_set_p10(e.t.get(), scep_pkcs10_build(key.get(), EVP_sha256(), name, challenge, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr, true));
    X509_NAME_free(name);
    if (scep_request_p7_wrap(e.t.get(), SCEP_MSG_PKCSREQ) != SCEP_STATUS_SUCCESS) return e;
    // Callers must not hold a logger of their own here: this create would be ignored, and the
    // release on return would take theirs away. Mask 15 includes the debug level.
    Logger log(15);
    StdoutCapture cap;
    e.status = scep_request_send_and_poll(e.t.get(), peer_.get(), 0, 1, 20);
    if (e.status == SCEP_STATUS_SUCCESS) e.cert.reset(scep_enrollment_analyze_response(e.t.get()));
    e.log = cap.stop();
    return e;
  }

  std::unique_ptr<ScepServer> server_;
  std::unique_ptr<ScepPeer> peer_;
};
}  // namespace

TEST_F(OpsPeer, CapabilitiesAndCaCert) {
  Logger log(1);
  StdoutCapture cap;
  // 0x2EC is 0x200 + 0x80 + 0x40 + 0x20 + 0x8 + 0x4, one bit for each of the six names in the text
  // form checked below. SCEPStandard adds no bit and is just logged.
  EXPECT_EQ(scep_exchange_GetCaps(peer_.get(), nullptr), 0x2EC);
  CaCertBundlePtr bundle = scep_exchange_GetCaCert(peer_.get(), nullptr);
  std::string out = cap.stop();
  EXPECT_NE(out.find("scep_GetCaps_parse_caps_str: Unknown capability <SCEPStandard>\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("scep_exchange_GetCaps: ===== SCEP_OPERATION_GETCAPS(start) =====\n"),
            std::string::npos);
  EXPECT_NE(out.find("scep_exchange_GetCaCert: ===== SCEP_OPERATION_GETCA(end) =====\n"), std::string::npos);
  EXPECT_EQ(scep_caps_text(0x2EC).value(), "POSTPKIOperation\nRenewal\nSHA-256\nSHA-1\nDES3\nAES\n");
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->ra_kind, SCEP_RA_NONE);
  scep::X509Ptr depot(scep_read_cert(ca_pem().c_str()));
  EXPECT_EQ(X509_cmp(scep_bundle_ca(bundle.get()), depot.get()), 0);
  // With no RA in the bundle, the CA certificate also serves as the one to encrypt for, so both
  // lookups must give the depot's file.
  EXPECT_EQ(X509_cmp(scep_bundle_enc_cert(bundle.get()), depot.get()), 0);
}

TEST_F(OpsPeer, EnrollmentByCipher) {
  // The result is ignored because the call stores the capabilities in the peer, which later
  // operations share.
  scep_exchange_GetCaps(peer_.get(), nullptr);
  CaCertBundlePtr bundle = scep_exchange_GetCaCert(peer_.get(), nullptr);
  ASSERT_NE(bundle, nullptr);
  TempDir dir;
  for (int cipher : {1, 2, 3, 5}) {
    SCOPED_TRACE("cipher " + std::to_string(cipher));
    Enrolled e = enroll(bundle.get(), 2, cipher, "sesame");
    ASSERT_EQ(e.status, SCEP_STATUS_SUCCESS) << e.log;
    // The reply comes back in DES-CBC whichever cipher the request used, so the client has to read
    // the cipher from the message instead of assuming its own.
    EXPECT_NE(e.log.find("pkcs7_unwrap_and_verify: Encrypted with DES-CBC\n"), std::string::npos);
    EXPECT_NE(e.log.find("scep_request_send_and_poll: return status SCEP_STATUS_SUCCESS\n"),
              std::string::npos);
    ASSERT_NE(e.cert, nullptr) << e.log;
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(e.cert.get()), X509_REQ_get0_pubkey(e.t->request.get())), 1);
    ASSERT_TRUE(scep_write_cert(dir.file("mine.pem").c_str(), e.cert.get()));
    int status = 0;
    std::string out = run("openssl verify -CAfile " + ca_pem() + " " + dir.file("mine.pem"), &status);
    EXPECT_EQ(status, 0) << out;
  }
}

TEST_F(OpsPeer, RefusalsAndUnsupportedOperations) {
  scep_exchange_GetCaps(peer_.get(), nullptr);
  CaCertBundlePtr bundle = scep_exchange_GetCaCert(peer_.get(), nullptr);
  ASSERT_NE(bundle, nullptr);
  // A wrong challenge is refused inside a proper SCEP reply, with failInfo 2. Digest 1, below,
  // ends in a plain HTTP 500 instead, hence ERROR and not FAILURE.
  Enrolled wrong = enroll(bundle.get(), 2, 3, "open up");
  EXPECT_EQ(wrong.status, SCEP_STATUS_FAILURE) << wrong.log;
  EXPECT_EQ(wrong.t->reply.fail_info, 2);
  Enrolled md5 = enroll(bundle.get(), 1, 3, "sesame");
  EXPECT_EQ(md5.status, SCEP_STATUS_ERROR);
  EXPECT_NE(md5.log.find("scep_request_send_and_poll: Server returned 500\n"), std::string::npos) << md5.log;

  scep::X509Ptr cert(pki_cert("leaf"));
  scep::PkeyPtr key(pki_key("leaf"));
  scep::AsnIntPtr serial(ASN1_INTEGER_new());
  ASN1_INTEGER_set(serial.get(), 2);
  // Created after the enrollments, since enroll sets up and releases its own logger.
  Logger log(1);
  StdoutCapture cap;
  EXPECT_EQ(scep_exchange_GetCert(peer_.get(), 2, 3, bundle.get(), cert.get(), key.get(), serial.get()),
            nullptr);
  EXPECT_EQ(scep_exchange_GetCRL(peer_.get(), 2, 3, bundle.get(), cert.get(), key.get()), nullptr);
  std::string out = cap.stop();
  // The text spans two log lines, so it matches only if the 500 directly precedes this operation's
  // own message; the same holds for the CRL check.
  EXPECT_NE(out.find("scep_request_send_and_poll: Server returned 500\nscep_exchange_GetCert: Sending and "
                     "polling getcert failed!\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("scep_request_send_and_poll: Server returned 500\nscep_exchange_GetCRL: Sending and "
                     "polling getcrl failed!\n"),
            std::string::npos)
      << out;
}
