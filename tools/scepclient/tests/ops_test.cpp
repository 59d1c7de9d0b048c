// SCEP operations without a peer: capabilities, transaction ids, attributes, RA test, results.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "certrep.h"
#include "p7_support.h"
#include "scep/scep.h"
#include "scep/scep_log.h"

using namespace sceptest;

namespace {
// Calls the client's SCEP functions directly and compares return values, object fields and the log
// text printed to stdout. The usual pattern is a Logger, then a StdoutCapture, then the call, then
// stop(), which hands back the text to compare. A Logger keeps the log open with its mask for one
// scope, and its destructor releases it even when a failed ASSERT leaves the test early.
// Certificates and keys are fetched from the test PKI by name, and ready-made transactions come
// from make_txn.
struct Logger {
  explicit Logger(int mask) { scep_log_create(mask, 0); }
  ~Logger() { scep_log_release(); }
};
}  // namespace

// Words end at spaces as well as at line ends, and a known name matches at the start of a word:
// "AES256 SHA-1024" gives 0x200 for AES plus 0x40 for SHA-1, so 0x240. An unknown word is logged
// and adds no bit. The value 1 comes back when nothing known was found, as for the empty text and
// "Foo Bar".
TEST(ScepCaps, ParseTable) {
  struct Row {
    std::string text;
    int bits;
    std::string log;  // an ERR line, or ""
  } rows[] = {
      {"POSTPKIOperation\r\nSHA-1\r\n", 0x44, ""},
      {"Renewal\nSHA-1\nSHA-256\nAES\nDES3\nSCEPStandard\nPOSTPKIOperation", 0x2EC,
       "scep_GetCaps_parse_caps_str: Unknown capability <SCEPStandard>"},
      {"Foo Bar", 1, "scep_GetCaps_parse_caps_str: Unknown capability <Foo>"},
      {"", 1, ""},
      {"AES256 SHA-1024", 0x240, ""},
      {"GetNextCACert CertPolicy SHA-512", 0x112, ""},
      {"  \n\n SHA-256  ", 0x20, ""},
  };
  for (const Row& r : rows) {
    Logger log(1);
    StdoutCapture cap;
    EXPECT_EQ(scep_GetCaps_parse_caps_str(r.text.data(), r.text.size()), r.bits) << r.text;
    std::string out = cap.stop();
    if (r.log.empty()) {
      EXPECT_EQ(out, "") << r.text;
    } else {
      // Only this one line is required, so a further line, such as one for Bar, would not fail the
      // row. Rows without a log text must print nothing at all.
      EXPECT_NE(out.find(r.log + "\n"), std::string::npos) << out;
    }
  }
}

TEST(ScepCaps, Text) {
  // 0 has no text, while 1 gives the default line. 0x3FF contains that bit too, yet its text lacks
  // the line, so the other bits suppress it. The order of names is fixed and not the server's:
  // 0x2EC is the second row of ParseTable, where Renewal was sent first.
  EXPECT_FALSE(scep_caps_text(0).has_value());
  EXPECT_EQ(scep_caps_text(1).value(), "Only default capabilities\n");
  EXPECT_EQ(scep_caps_text(0x2EC).value(), "POSTPKIOperation\nRenewal\nSHA-256\nSHA-1\nDES3\nAES\n");
  EXPECT_EQ(scep_caps_text(0x3FF).value(),
            "GetNextCACert\nPOSTPKIOperation\nCertPolicy\nRenewal\nSHA-512\nSHA-256\nSHA-1\nDES3\nAES\n");
}

TEST(ScepOps, BannerNames) {
  // A refused call still shows both banners under the exchange's name.
  Logger log(1);
  StdoutCapture cap;
  // Every argument is null or zero, and the one error logged concerns the algorithms, so that
  // check must come before anything that uses the pointers.
  EXPECT_EQ(scep_exchange_GetCRL(nullptr, 0, 0, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(cap.stop(),
            "scep_exchange_GetCRL: ===== SCEP_OPERATION_GETCRL(start) =====\n"
            "scep_exchange_GetCRL: Encryption or signature algorithm not provided.\n"
            "scep_exchange_GetCRL: ===== SCEP_OPERATION_GETCRL(end) =====\n");
}

TEST(ScepOps, TransactionIdMatchesTheOpensslCommand) {
  ScepTransaction t = make_txn(nullptr, 3, 2, SCEP_MSG_PKCSREQ);
  const std::string id = scep_make_transaction_id(t.request.get());
  std::string cli = run("openssl pkey -in " + pki("leaf.key") + " -pubout -outform DER | openssl md5");
  // The command prints a label, "= " and the digest. An MD5 digest is 16 bytes, hence 32 hex
  // digits, which are upper-cased below because the id uses capitals.
  cli = cli.substr(cli.find("= ") + 2, 32);
  for (char& c : cli) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(id, cli);
  EXPECT_EQ(scep_make_transaction_id(t.request.get()), id);  // same key, same id
  // Without a request there is no key to hash, so the id must differ from call to call. Its 40
  // digits also set it apart from the 32 of a key-derived id.
  const std::string a = scep_make_transaction_id(nullptr), b = scep_make_transaction_id(nullptr);
  EXPECT_EQ(a.size(), 40u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{40}")));
}

TEST(ScepOps, ValidityAttributeWrapsAnEncodedInteger) {
  ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS);
  // 86400 is 0x015180. The leading octet 01 has its top bit clear, so three octets are enough and
  // DER adds no zero in front.
  X509_ATTRIBUTE* attr = scep_validity_attribute(86400);
  ASSERT_NE(attr, nullptr);
  STACK_OF(X509_ATTRIBUTE)* attrs = sk_X509_ATTRIBUTE_new_null();
  // The stack owns the attribute from here on. The request builder only borrows the stack, which
  // is why it is freed separately at the end.
  sk_X509_ATTRIBUTE_push(attrs, attr);
  EVP_PKEY* key = pki_key("leaf");
  X509_NAME* name = scep_subject_parse("/CN=v");
  X509_REQ* req =
      scep_pkcs10_build(key, EVP_sha256(), name, nullptr, nullptr, nullptr, nullptr, nullptr, attrs, false);
  ASSERT_NE(req, nullptr);
  TempDir dir;
  ASSERT_TRUE(scep_write_request(dir.file("r.pem").c_str(), req));
  std::string dump = run("openssl asn1parse -in " + dir.file("r.pem"));
  // INTEGER 02 03 01 51 80 (86400) as the content octets of the attribute's INTEGER.
  EXPECT_TRUE(std::regex_search(
      dump, std::regex(":" ZENT_SCEP_ENTERPRISE_ARC
                       "\\.21\\.3\\.254\\n[^\\n]*SET[^\\n]*\\n[^\\n]*prim: INTEGER +:0203015180\\n")))
      << dump;
  X509_REQ_free(req);
  X509_NAME_free(name);
  EVP_PKEY_free(key);
  sk_X509_ATTRIBUTE_pop_free(attrs, X509_ATTRIBUTE_free);
}

TEST(ScepOps, RaAuthorization) {
  ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS);
  struct Row {
    const char* name;
    bool authorized;
  } rows[] = {
      {"ra_ou", true}, {"ra_oux", false}, {"ra_policy", true}, {"ra_general", false}, {"root", false}};
  // The three refused certificates matter as much as the two accepted ones: a function that always
  // said yes would fail on them.
  for (const Row& r : rows) {
    scep::X509Ptr x(pki_cert(r.name));
    EXPECT_EQ(scep_is_ra_authorized(x.get()), r.authorized) << r.name;
  }
}

TEST(ScepOps, TransactionSetUp) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  Logger log(1);
  {
    StdoutCapture cap;
    // A cipher code of 0 and a missing bundle both leave no encryption certificate to work with,
    // so they end in the same message.
    EXPECT_EQ(scep_request_new(0, 3, bundle.get()), nullptr);
    EXPECT_EQ(scep_request_new(2, 3, nullptr), nullptr);
    EXPECT_EQ(cap.stop(),
              "scep_request_new: Unable to determine encryption cert when initializing scep request\n"
              "scep_request_new: Unable to determine encryption cert when initializing scep request\n");
  }
  ScepTransactionPtr t = scep_request_new(2, 3, bundle.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, SCEP_REPLY_ENROLL);
  // -1 marks a field that no reply has filled yet; 0 would not do, because it is the status of a
  // successful reply.
  EXPECT_EQ(t->reply.pki_status, -1);
  EXPECT_EQ(t->reply.fail_info, -1);
  scep::PkeyPtr key(pki_key("leaf"));
  scep::X509Ptr other(pki_cert("root"));
  StdoutCapture cap;
  // The leaf's key with the root's certificate is a mismatch and must be refused. A key alone is
  // accepted below, but neither key nor certificate is an error.
  EXPECT_EQ(scep_request_p7_siginfo_set(t.get(), key.get(), other.get()), SCEP_STATUS_ERROR);
  EXPECT_EQ(cap.stop(), "scep_request_p7_siginfo_set: Cert does not match key\n");
  EXPECT_EQ(scep_request_p7_siginfo_set(t.get(), nullptr, nullptr), SCEP_STATUS_ERROR);
  ASSERT_EQ(scep_request_p7_siginfo_set(t.get(), key.get(), nullptr), SCEP_STATUS_SUCCESS);

  // No signer certificate: the wrap makes the self-signed one from the transaction id.
  ScepTransaction base = make_txn(bundle.get(), 3, 2, SCEP_MSG_PKCSREQ);
  // release() hands the request over to t, so base must not be used for it afterwards.
  ASSERT_EQ(scep_request_set_p10(t.get(), base.request.release()), SCEP_STATUS_SUCCESS);
  ASSERT_EQ(scep_request_p7_wrap(t.get(), SCEP_MSG_GETCERTINITIAL), SCEP_STATUS_SUCCESS);
  EXPECT_EQ(t->message_type, SCEP_MSG_GETCERTINITIAL);
  EXPECT_EQ(t->transaction_id, scep_make_transaction_id(t->request.get()));
  X509* self = scep_request_signer_cert(t.get());
  ASSERT_NE(self, nullptr);
  // The serial is not a number parsed from the id: the 32 ASCII characters themselves are the
  // INTEGER's content octets.
  const ASN1_INTEGER* sn = X509_get0_serialNumber(self);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sn)),
                        static_cast<size_t>(ASN1_STRING_length(sn))),
            t->transaction_id.substr(0, 32));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(self), X509_REQ_get_subject_name(t->request.get())), 0);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(self), X509_get0_notAfter(self));
  // The lifetime is in seconds: 525600 is 6 days (518400) plus 7200 seconds, which ASN1_TIME_diff
  // returns in two parts.
  EXPECT_EQ(days * 86400 + secs, 525600);

  StdoutCapture cap2;
  EXPECT_EQ(scep_request_p7_wrap(t.get(), 21), SCEP_STATUS_ERROR);
  // The same transaction is turned into another kind, so 19, the PKCSReq type, is now refused
  // because of the kind and not because of the number.
  t->kind = SCEP_REPLY_GETCERT;
  EXPECT_EQ(scep_request_p7_wrap(t.get(), 19), SCEP_STATUS_ERROR);
  EXPECT_EQ(cap2.stop(),
            "scep_request_p7_wrap: Bad request-type.\n"
            "scep_request_p7_wrap: Passed in a request that is not an enrollment request.\n");
}

TEST(ScepOps, EnrolledCertificateIsOursNotTheFirst) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  ScepTransaction t = make_txn(bundle.get(), 3, 2, SCEP_MSG_PKCSREQ);
  scep::X509Ptr ca(pki_cert("root"));
  scep::PkeyPtr ca_key(pki_key("root"));
  scep::X509Ptr ours(fakescep::issue(t.request.get(), ca.get(), ca_key.get(), 77));
  // A self-signed certificate with our key comes first among ours; it is skipped.
  X509_NAME* name = scep_subject_parse("/CN=self");
  const uint8_t serial[] = {1};
  scep::X509Ptr self(scep_self_signed_cert(serial, 1, name, t.signer_key.get(), 60, EVP_sha256()));
  X509_NAME_free(name);
  // The order is the point: the CA has another key, and self has our key but is self-signed.
  // Matching on the key alone would return self instead of the issued certificate.
  std::vector<uint8_t> der = fakescep::certs_only({ca.get(), self.get(), ours.get()});
  const unsigned char* p = der.data();
  // d2i_PKCS7 moves p past what it read, so a copy of the data pointer is passed.
  t.reply.inner.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  Logger log(3);
  StdoutCapture cap;
  scep::X509Ptr got(scep_enrollment_analyze_response(&t));
  EXPECT_EQ(cap.stop(), "scep_enrollment_analyze_response: First cert is not our cert.\n");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(X509_cmp(got.get(), ours.get()), 0);
}
