/*
 * Tests both directions of the PKCS#7 layer: pkcs7_wrap turns a transaction into a signed
 * envelope, and pkcs7_unwrap_and_verify turns a reply into a ScepReply. Requests are judged by the
 * openssl command, so an error shared by our encoder and decoder cannot hide. Replies are built by
 * the fakescep code, with one named fault each where needed. A transaction has to be wrapped
 * before a reply is made for it, because the reply echoes the nonce that wrapping creates. The
 * signer-check setting is global and is put back by the test that changes it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "certrep.h"
#include "p7_support.h"
#include "scep/scep_log.h"

using namespace sceptest;

namespace {
// A failed ASSERT returns from the test at once; the destructor still releases the log, so the
// next test can open its own.
struct Logger {
  explicit Logger(int mask) { scep_log_create(mask, 0); }
  ~Logger() { scep_log_release(); }
};

struct Oids : testing::Environment {};

// init_oids runs before each test in the same process, so it has to succeed when called again. A
// failure here is fatal and the test body is skipped.
class P7 : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS); }
};

// OpenSSL 3 keeps single DES in the legacy provider. Naming a provider turns off the automatic
// loading of the default one, so both are named.
const char* kLegacy = " -provider legacy -provider default";

// The number of bytes of the OCTET STRING value that `openssl cms -print` shows for an attribute.
size_t octets_of(const std::string& print, const std::string& oid) {
  size_t at = print.find("(" + oid + ")\n");
  if (at == std::string::npos) return 0;
  // A blank line ends an attribute in the dump. If none follows, end is npos and substr simply
  // stops at the end of the text.
  size_t end = print.find("\n\n", at);
  std::string block = print.substr(at, end - at);
  if (block.find("OCTET STRING:") == std::string::npos) return 0;
  size_t count = 0;
  // Matches the hex column of a dump line, such as "0000 - 5a 5a-5a ". Each byte is followed by
  // exactly one space or dash, so counting these separators counts the bytes: three in this
  // example. The text column is left out, since it is set off by more than one space.
  std::regex line("[0-9a-f]{4} - ((?:[0-9a-f]{2}[ -])+)");
  for (std::sregex_iterator it(block.begin(), block.end(), line), e; it != e; ++it) {
    std::string hex = (*it)[1].str();
    count += static_cast<size_t>(
        std::count_if(hex.begin(), hex.end(), [](char c) { return c == ' ' || c == '-'; }));
  }
  return count;
}
}  // namespace

TEST_F(P7, RequestAsTheOpensslCommandSeesIt) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  ASSERT_NE(bundle, nullptr);
  TempDir dir;
  // All five cipher codes are combined with both digest codes, ten messages in all. SCOPED_TRACE
  // names the pair when one fails.
  for (int cipher = 1; cipher <= 5; ++cipher) {
    for (int digest = 1; digest <= 2; ++digest) {
      SCOPED_TRACE("cipher " + std::to_string(cipher) + " digest " + std::to_string(digest));
      ScepTransaction t = make_txn(bundle.get(), cipher, digest, SCEP_MSG_PKCSREQ);
      ASSERT_EQ(pkcs7_wrap(&t), SCEP_STATUS_SUCCESS);
      // The nonce is set by pkcs7_wrap; make_txn leaves it alone.
      ASSERT_EQ(t.sender_nonce.bytes.size(), 16u);
      const std::string msg = dir.file("msg.p7"), env = dir.file("env.der"), inner = dir.file("inner.der");
      write_file(msg, str(t.encoded));

      std::string print = run("openssl cms -cmsout -print -inform DER -in " + msg);
      // The pattern ties the value to its attribute: the object line, one more line, then the set
      // with the string type and value. A plain search for "19" could hit anywhere in the dump.
      // The dots and brackets in the identifier are escaped because it becomes part of a regex.
      auto attr = [&](const char* oid, const char* type, const std::string& value) {
        std::regex re(std::string("object: ") + oid + "[^\\n]*\\n[^\\n]*set:\\n\\s*" + type + ":" + value);
        return std::regex_search(print, re);
      };
      EXPECT_TRUE(
          attr("undefined \\(2\\.16\\.840\\.1\\.113733\\.1\\.9\\.7\\)", "PRINTABLESTRING", t.transaction_id))
          << print;
      EXPECT_TRUE(attr("undefined \\(2\\.16\\.840\\.1\\.113733\\.1\\.9\\.2\\)", "PRINTABLESTRING", "19"))
          << print;
      EXPECT_EQ(octets_of(print, "2.16.840.1.113733.1.9.5"), 16u) << print;
      EXPECT_NE(print.find("object: contentType (1.2.840.113549.1.9.3)"), std::string::npos);
      EXPECT_NE(print.find("object: signingTime (1.2.840.113549.1.9.5)"), std::string::npos);
      EXPECT_NE(print.find("object: messageDigest (1.2.840.113549.1.9.4)"), std::string::npos);
      // Status, failure reason and recipient nonce belong to replies, so a request must not carry
      // them. The full prefix is needed: the standard contentType attribute also ends in 1.9.3 and
      // is present.
      for (const char* absent : {"1.9.3)", "1.9.4)", "1.9.6)"})
        EXPECT_EQ(print.find(std::string("2.16.840.1.113733.") + absent), std::string::npos) << absent;
      int status = 0;
      // -noverify skips the certificate chain but still checks the signature. The signed content,
      // which is the envelope, is written out for the next step.
      std::string out =
          run("openssl cms -verify -noverify -inform DER -binary -in " + msg + " -out " + env, &status);
      ASSERT_EQ(status, 0) << out;
      // The envelope is addressed to the CA, the only certificate in the bundle, so the root's key
      // has to open it.
      out = run("openssl cms -decrypt -inform DER -binary -recip " + pki("root.pem") + " -inkey " +
                    pki("root.key") + " -in " + env + " -out " + inner + kLegacy,
                &status);
      ASSERT_EQ(status, 0) << out;
      // A byte-for-byte match shows that neither the signing nor the encryption layer altered the
      // request.
      EXPECT_EQ(read_file(inner), der_of(t.request.get()));
    }
  }
}

TEST_F(P7, InnerDataByMessageType) {
  CaCertBundlePtr bundle = bundle_of({"inter", "ra_general"});  // encryption cert: the RA
  ASSERT_NE(bundle, nullptr);
  std::vector<uint8_t> out;

  ScepTransaction gci = make_txn(bundle.get(), 3, 2, SCEP_MSG_GETCERTINITIAL);
  // A poll names the CA and the subject instead of sending the request again: one outer SEQUENCE
  // holding two names.
  ASSERT_GT(request_inner_data_create(&gci, out), 0u);
  TempDir dir;
  write_file(dir.file("ias.der"), str(out));
  std::string dump = run("openssl asn1parse -inform DER -in " + dir.file("ias.der"));
  // In this regex syntax [^] matches any character, newlines included, so the pattern can run
  // across lines. It requires the issuer before the subject.
  EXPECT_TRUE(std::regex_search(
      dump, std::regex("d=0 [^\\n]*SEQUENCE[^\\n]*\\n[^\\n]*d=1 [^\\n]*SEQUENCE[^]*Zent Test Intermediate CA"
                       "[^]*\\n[^\\n]*d=1 [^\\n]*SEQUENCE[^]*client\\.example")))
      << dump;
  const unsigned char* p = out.data();
  PKCS7_ISSUER_AND_SUBJECT* ias = d2i_PKCS7_ISSUER_AND_SUBJECT(nullptr, &p, static_cast<long>(out.size()));
  ASSERT_NE(ias, nullptr);
  // The issuer is the name that signed the RA certificate, not the RA's own subject.
  EXPECT_EQ(X509_NAME_cmp(ias->issuer, X509_get_issuer_name(bundle->ra_first)), 0);
  EXPECT_EQ(X509_NAME_cmp(ias->subject, X509_REQ_get_subject_name(gci.request.get())), 0);
  PKCS7_ISSUER_AND_SUBJECT_free(ias);
  // Empty names are refused when decoding too.
  const unsigned char empty[] = {0x30, 0x04, 0x30, 0x00, 0x30, 0x00};
  p = empty;
  EXPECT_EQ(d2i_PKCS7_ISSUER_AND_SUBJECT(nullptr, &p, sizeof empty), nullptr);
  // The failure above was expected; its entries must not stay in OpenSSL's error queue for later
  // calls.
  ERR_clear_error();

  ScepTransaction crl = make_txn(bundle.get(), 3, 2, SCEP_MSG_GETCRL);
  crl.serial.reset(ASN1_INTEGER_new());
  // A decoy: the result below must carry serial 1, so GetCRL does not take the number from the
  // transaction. GetCert, further down, does use its 77.
  ASN1_INTEGER_set(crl.serial.get(), 77);
  ASSERT_GT(request_inner_data_create(&crl, out), 0u);
  // Each decode advances p, so it is set back to the start of the new output.
  p = out.data();
  PKCS7_ISSUER_AND_SERIAL* isn = d2i_PKCS7_ISSUER_AND_SERIAL(nullptr, &p, static_cast<long>(out.size()));
  ASSERT_NE(isn, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(isn->serial), 1);
  EXPECT_EQ(X509_NAME_cmp(isn->issuer, X509_get_issuer_name(bundle->ra_first)), 0);
  PKCS7_ISSUER_AND_SERIAL_free(isn);

  ScepTransaction cert = make_txn(bundle.get(), 3, 2, SCEP_MSG_GETCERT);
  cert.serial.reset(ASN1_INTEGER_new());
  ASN1_INTEGER_set(cert.serial.get(), 77);
  ASSERT_GT(request_inner_data_create(&cert, out), 0u);
  p = out.data();
  isn = d2i_PKCS7_ISSUER_AND_SERIAL(nullptr, &p, static_cast<long>(out.size()));
  ASSERT_NE(isn, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(isn->serial), 77);
  PKCS7_ISSUER_AND_SERIAL_free(isn);

  Logger log(1);
  struct Bad {
    ScepTransaction t;
    const char* log;
  };
  ScepTransaction no_serial = make_txn(bundle.get(), 3, 2, SCEP_MSG_GETCERT);
  ScepTransaction zero_serial = make_txn(bundle.get(), 3, 2, SCEP_MSG_GETCERT);
  // A new ASN1_INTEGER holds 0, which counts as not set, just like a null pointer.
  zero_serial.serial.reset(ASN1_INTEGER_new());
  // A null subject makes make_txn use an empty X509_NAME, which cannot name the pending request.
  ScepTransaction no_subject = make_txn(bundle.get(), 3, 2, SCEP_MSG_GETCERTINITIAL, nullptr);
  ScepTransaction no_id = make_txn(bundle.get(), 3, 2, SCEP_MSG_PKCSREQ);
  no_id.transaction_id.clear();
  const std::pair<ScepTransaction*, const char*> bad[] = {
      {&no_serial, "request_inner_data_create: Getcert needs a serial number and none set.\n"},
      {&zero_serial, "request_inner_data_create: Getcert needs a serial number and none set.\n"},
      {&no_subject, "request_inner_data_create: error setting GetCertInitial data\n"},
      {&no_id, "pkcs7_wrap: No transaction ID in request.\n"},
  };
  for (const auto& [t, text] : bad) {
    StdoutCapture cap;
    // Each fault gives the same return code, so the log text is what tells them apart. The exact
    // comparison also rules out a second error line from an outer function.
    EXPECT_EQ(pkcs7_wrap(t), SCEP_STATUS_P7);
    EXPECT_EQ(cap.stop(), text);
    // A failed wrap must leave no partial message that a caller could send.
    EXPECT_TRUE(t->encoded.empty());
  }
}

namespace {
// A reply built by the server-side code for the wrapped transaction t.
struct ReplyCase {
  // Names the one change the builder makes to an otherwise good reply; empty means none.
  std::string mutate;
  // From here to cipher are inputs for the builder; a failinfo of -1 goes with replies that are
  // not failures.
  int status;
  int failinfo;
  const char* cipher;  // des, 3des, aes
  // From here on are the expected results. A -1 in pki_status or fail_info means that unwrapping
  // stopped before the field was filled.
  int rc;
  int pki_status;
  int fail_info;
  std::vector<std::string> logs;
};

// A null or unknown name falls back to 3DES, so rows that don't care about the cipher pass
// nullptr.
const EVP_CIPHER* cipher_named(const char* name) {
  std::string n = name ? name : "3des";
  if (n == "des") return EVP_des_cbc();
  if (n == "aes") return EVP_aes_256_cbc();
  return EVP_des_ede3_cbc();
}

std::vector<uint8_t> reply_for(const ScepTransaction& t, const ReplyCase& c, X509* signer,
                               EVP_PKEY* signer_key, X509* issued, bool embed = true) {
  fakescep::CertRep rep;
  rep.transid = t.transaction_id;
  rep.sender_nonce = std::vector<uint8_t>(16, 0x5A);
  // The client compares this with the nonce it sent, so t must have been wrapped already.
  rep.recipient_nonce = t.sender_nonce.bytes;
  rep.status = c.status;
  rep.failinfo = c.failinfo;
  rep.cipher = cipher_named(c.cipher);
  // The reply is encrypted to the certificate that signed the request, so t's signer key can open
  // it.
  rep.recipient = t.signer_cert.get();
  rep.inner = fakescep::certs_only({issued});
  rep.signer = signer;
  rep.signer_key = signer_key;
  rep.embed_signer = embed;
  rep.mutate = c.mutate;
  // A negative status builds nothing. Callers assert that the result is not empty before they use
  // it.
  return rep.status >= 0 ? fakescep::certrep_build(rep) : std::vector<uint8_t>{};
}
}  // namespace

TEST_F(P7, RepliesFromTheServerSide) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  // One wrapped transaction serves every row, so the id and nonce to be matched stay the same
  // throughout.
  ScepTransaction t = make_txn(bundle.get(), 3, 2, SCEP_MSG_PKCSREQ);
  ASSERT_EQ(pkcs7_wrap(&t), SCEP_STATUS_SUCCESS);
  scep::X509Ptr ca(pki_cert("root"));
  scep::PkeyPtr ca_key(pki_key("root"));
  scep::X509Ptr issued(fakescep::issue(t.request.get(), ca.get(), ca_key.get(), 1001));
  ASSERT_NE(issued, nullptr);

  // Inside this test the name P7 is the status code and hides the fixture class.
  const int P7 = SCEP_STATUS_P7, OK = SCEP_STATUS_SUCCESS;
  // The expected fields show the order of checks. A wrong id, nonce or message type leaves
  // pki_status at -1, so those come before the status is stored. Status 4 and failInfo 7 or 9 are
  // stored first and then refused, so they show up next to an error code. A bad envelope fails
  // last, with pki_status already 0. A missing senderNonce is only logged, while a missing
  // recipientNonce is an error.
  const ReplyCase cases[] = {
      {"", 0, -1, "des", OK, 0, -1, {"pkistatus: SUCCESS"}},
      {"", 0, -1, "3des", OK, 0, -1, {}},
      {"", 0, -1, "aes", OK, 0, -1, {}},
      {"",
       2,
       0,
       nullptr,
       OK,
       2,
       0,
       {"pkistatus: FAILURE", "reason: Unrecognized or unsupported algorithm ident"}},
      {"", 2, 1, nullptr, OK, 2, 1, {}},
      {"", 2, 2, nullptr, OK, 2, 2, {"reason: Transaction not permitted or not supported"}},
      {"", 2, 3, nullptr, OK, 2, 3, {}},
      {"", 2, 4, nullptr, OK, 2, 4, {"reason: No certificate could be identified matching"}},
      {"", 2, 9, nullptr, P7, 2, 9, {"wrong failInfo(9) in reply"}},
      {"", 2, 7, nullptr, P7, 2, 7, {"wrong failInfo(7) in reply"}},
      {"", 3, -1, nullptr, OK, 3, -1, {"pkistatus: PENDING"}},
      {"transid-change",
       0,
       -1,
       nullptr,
       P7,
       -1,
       -1,
       {"transaction id mismatch", "Reply could not be parsed"}},
      {"transid-prefix", 0, -1, nullptr, P7, -1, -1, {"transaction id mismatch"}},
      {"nonce-flip", 0, -1, nullptr, P7, -1, -1, {"corrupted nonce received"}},
      {"nonce-length", 0, -1, nullptr, P7, -1, -1, {"corrupted nonce received"}},
      {"no-recipient-nonce", 0, -1, nullptr, P7, -1, -1, {"cannot find recipientNonce"}},
      {"no-sender-nonce", 0, -1, nullptr, OK, 0, -1, {"cannot find senderNonce"}},
      {"msgtype=19", 0, -1, nullptr, P7, -1, -1, {"wrong message type in reply"}},
      {"no-pkistatus", 0, -1, nullptr, P7, -1, -1, {"cannot find pkiStatus"}},
      {"pkistatus=4", 0, -1, nullptr, P7, 4, -1, {"wrong pkistatus in reply"}},
      {"inner-signed",
       0,
       -1,
       nullptr,
       P7,
       0,
       -1,
       {"request is signed and should be enveloped.", "error decrypting inner PKCS#7"}},
      {"inner-encrypted",
       0,
       -1,
       nullptr,
       P7,
       0,
       -1,
       {"request is encrypted and should be enveloped.", "error decrypting inner PKCS#7"}},
      {"wrong-recipient", 0, -1, nullptr, P7, 0, -1, {"error decrypting inner PKCS#7"}},
      {"garbage", 0, -1, nullptr, P7, -1, -1, {"Could not parse p7 reply"}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE("mutate '" + c.mutate + "' status " + std::to_string(c.status) + " failinfo " +
                 std::to_string(c.failinfo));
    std::vector<uint8_t> der = reply_for(t, c, ca.get(), ca_key.get(), issued.get());
    ASSERT_FALSE(der.empty());
    // A fresh reply for each row, so that fields left at -1 are not hidden by values from the row
    // before.
    ScepReply reply;
    Logger log(7);
    StdoutCapture cap;
    EXPECT_EQ(pkcs7_unwrap_and_verify(der.data(), der.size(), &reply, &t), c.rc);
    std::string out = cap.stop();
    EXPECT_EQ(reply.pki_status, c.pki_status) << out;
    EXPECT_EQ(reply.fail_info, c.fail_info) << out;
    // The ": " in front and the newline behind pin the whole message after the function name, so a
    // longer message that merely contains the text does not count.
    for (const std::string& line : c.logs)
      EXPECT_NE(out.find(": " + line + "\n"), std::string::npos) << line << "\n" << out;
    if (c.rc == OK && c.pki_status == 0) {
      ASSERT_NE(reply.inner, nullptr);
      STACK_OF(X509)* certs = scep_p7_certs(reply.inner.get());
      ASSERT_EQ(sk_X509_num(certs), 1);
      EXPECT_EQ(X509_cmp(sk_X509_value(certs, 0), issued.get()), 0);
    } else {
      // Certificates are handed on only by a successful reply; failures, pending replies and
      // errors all leave inner null.
      EXPECT_EQ(reply.inner, nullptr);
    }
  }
}

TEST_F(P7, ReplySignerUnderBothSettings) {
  CaCertBundlePtr root_bundle = bundle_of({"root"});
  CaCertBundlePtr pair_bundle = bundle_of({"root", "ra_enc", "ra_sig"});
  ASSERT_NE(pair_bundle, nullptr);
  ASSERT_EQ(pair_bundle->ra_kind, SCEP_RA_PAIR);
  // Loads a certificate with its own key, so each signer below makes a signature that is correct
  // in itself. What varies is whether that signer is accepted.
  auto load = [](const char* n) { return std::pair{scep::X509Ptr(pki_cert(n)), scep::PkeyPtr(pki_key(n))}; };
  auto [ca, ca_key] = load("root");
  auto [sig, sig_key] = load("ra_sig");
  auto [enc, enc_key] = load("ra_enc");
  auto [foreign, foreign_key] = load("other1");
  EVP_PKEY* self_key = nullptr;
  scep::X509Ptr self(fakescep::self_signed("embedded signer", &self_key));
  // self_signed returns the key through a plain pointer; this owner frees it, and self_key stays
  // usable in the table.
  scep::PkeyPtr self_key_owner(self_key);

  // Under Bundle the signer must be the CA or the RA's signature certificate, and the RA's
  // encryption certificate is refused. Compat also accepts these other signers when their
  // certificate is embedded in the reply. The foreign CA is not embedded and not in the bundle, so
  // it fails under both. "CA not embedded" passes because the certificate can be taken from the
  // bundle.
  struct Row {
    const char* what;
    CaCertBundle* bundle;
    X509* signer;
    EVP_PKEY* key;
    bool embed;
    bool ok_bundle, ok_compat;
  } rows[] = {
      {"CA", root_bundle.get(), ca.get(), ca_key.get(), true, true, true},
      {"CA not embedded", root_bundle.get(), ca.get(), ca_key.get(), false, true, true},
      {"RA signature", pair_bundle.get(), sig.get(), sig_key.get(), true, true, true},
      {"RA encryption", pair_bundle.get(), enc.get(), enc_key.get(), true, false, true},
      {"foreign CA", root_bundle.get(), foreign.get(), foreign_key.get(), false, false, false},
      {"embedded self-signed", root_bundle.get(), self.get(), self_key, true, false, true},
  };
  for (bool compat : {false, true}) {
    // The setting is global, so it holds for every row of this pass and until it is changed again.
    scep_settings().signer_check =
        compat ? ScepSettings::SignerCheck::Compat : ScepSettings::SignerCheck::Bundle;
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (compat ? " compat" : " bundle"));
      ScepTransaction t = make_txn(r.bundle, 3, 2, SCEP_MSG_PKCSREQ);
      ASSERT_EQ(pkcs7_wrap(&t), SCEP_STATUS_SUCCESS);
      // A pending reply delivers no certificates, so no decryption result can blur the outcome: rc
      // depends on the signer. The trailing zeros are expected-result fields that reply_for does
      // not read.
      ReplyCase pending{"", 3, -1, nullptr, 0, 0, 0, {}};
      std::vector<uint8_t> der = reply_for(t, pending, r.signer, r.key, nullptr, r.embed);
      ASSERT_FALSE(der.empty());
      ScepReply reply;
      Logger log(1);
      StdoutCapture cap;
      int rc = pkcs7_unwrap_and_verify(der.data(), der.size(), &reply, &t);
      std::string out = cap.stop();
      const bool ok = compat ? r.ok_compat : r.ok_bundle;
      EXPECT_EQ(rc, ok ? SCEP_STATUS_SUCCESS : SCEP_STATUS_P7) << out;
      if (!ok) {
        // Both messages are required, from the check itself and from its caller, so the failure is
        // known to come from the signature and not from a later step.
        EXPECT_NE(out.find("pkcs7_unwrap_reply: error verifying signature\n"), std::string::npos) << out;
        EXPECT_NE(out.find("pkcs7_check_signature: Could not verify signature.\n"), std::string::npos) << out;
      }
    }
  }
  // Later tests in this process rely on the Bundle setting.
  scep_settings().signer_check = ScepSettings::SignerCheck::Bundle;
}

TEST_F(P7, SignerlessSignedData) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  scep::X509Ptr root(pki_cert("root"));
  auto parse = [](const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return scep::Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  };
  // A certificates-only message has no signer and no content, so there is nothing to verify and
  // the check reports success.
  scep::Pkcs7Ptr degenerate = parse(fakescep::certs_only({root.get()}));
  ASSERT_NE(degenerate, nullptr);
  Logger log(15);
  StdoutCapture cap;
  EXPECT_EQ(pkcs7_check_signature(degenerate.get(), bundle.get()), SCEP_STATUS_SUCCESS);
  EXPECT_NE(cap.stop().find("pkcs7_check_signature: Degenerate certificate-only pkcs7. Skipping verify.\n"),
            std::string::npos);
  // The same lack of signers is an error once there is content, since that content would be
  // accepted without a signature.
  scep::Pkcs7Ptr with_content = parse(fakescep::unsigned_with_content({'h', 'i'}));
  ASSERT_NE(with_content, nullptr);
  EXPECT_EQ(pkcs7_check_signature(with_content.get(), bundle.get()), SCEP_STATUS_P7);
  EXPECT_EQ(pkcs7_check_signature(nullptr, bundle.get()), SCEP_STATUS_P7);
}

TEST_F(P7, NextCaFromSignedContent) {
  CaCertBundlePtr current = bundle_of({"root"});
  std::vector<X509*> next;
  for (const char* n : {"root", "ra_enc", "ra_sig"}) next.push_back(pki_cert(n));
  scep::X509Ptr root(pki_cert("root"));
  scep::PkeyPtr root_key(pki_key("root"));
  // Two layers: a certificates-only PKCS#7 with the next certificates, carried as the content of a
  // message signed by the current root.
  std::vector<uint8_t> der = fakescep::signed_data(fakescep::certs_only(next), root.get(), root_key.get());
  // The certificates are already encoded in der, so the originals can go.
  for (X509* x : next) X509_free(x);
  // The signature is checked against the current bundle, while the new bundle is read from the
  // content afterwards.
  scep::Pkcs7Ptr p7(pkcs7_unwrap_reply(der.data(), der.size(), current.get()));
  ASSERT_NE(p7, nullptr);
  CaCertBundlePtr bundle = scep_get_nextcacerts_from_p7(p7.get());
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->ra_kind, SCEP_RA_PAIR);
  EXPECT_EQ(X509_cmp(scep_bundle_ca(bundle.get()), root.get()), 0);

  // Content that is no PKCS#7.
  std::vector<uint8_t> junk = fakescep::signed_data({1, 2, 3}, root.get(), root_key.get());
  scep::Pkcs7Ptr bad(pkcs7_unwrap_reply(junk.data(), junk.size(), current.get()));
  ASSERT_NE(bad, nullptr);
  Logger log(1);
  StdoutCapture cap;
  EXPECT_EQ(scep_get_nextcacerts_from_p7(bad.get()), nullptr);
  EXPECT_EQ(cap.stop(), "scep_get_nextcacerts_from_p7: Inner data is not a p7\n");
}

TEST_F(P7, AttributeGetByType) {
  // Starts as null: the first add has to create the stack, hence the pointer to the pointer.
  STACK_OF(X509_ATTRIBUTE)* attrs = nullptr;
  const uint8_t text[] = {'1', '9'};
  ASSERT_EQ(scep_attribute_add(&attrs, scep_oids().messageType, V_ASN1_PRINTABLESTRING, text, 2), 1);
  ASSERT_EQ(scep_attribute_add(&attrs, scep_oids().senderNonce, V_ASN1_OCTET_STRING, text, 2), 1);
  // An empty value is refused and adds nothing, which is why the last lookup of transId finds no
  // attribute.
  EXPECT_EQ(scep_attribute_add(&attrs, scep_oids().transId, V_ASN1_PRINTABLESTRING, text, 0), 0);
  std::vector<uint8_t> v;
  // Printable strings come back with a terminating zero that is included in the count: "19" gives
  // 3. Octet strings are returned as they are, so the same two bytes give 2.
  EXPECT_EQ(scep_attribute_get(attrs, scep_oids().messageType, V_ASN1_PRINTABLESTRING, v), 3u);
  EXPECT_EQ(v, (std::vector<uint8_t>{'1', '9', 0}));
  EXPECT_EQ(scep_attribute_get(attrs, scep_oids().senderNonce, V_ASN1_OCTET_STRING, v), 2u);
  // The attribute exists but has another type, and that gives 0 just like a missing one.
  EXPECT_EQ(scep_attribute_get(attrs, scep_oids().senderNonce, V_ASN1_PRINTABLESTRING, v), 0u);
  EXPECT_EQ(scep_attribute_get(attrs, scep_oids().transId, V_ASN1_PRINTABLESTRING, v), 0u);
  sk_X509_ATTRIBUTE_pop_free(attrs, X509_ATTRIBUTE_free);
}

TEST_F(P7, ServerSideCertRepAsTheOpensslCommandSeesIt) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  ScepTransaction t = make_txn(bundle.get(), 3, 2, SCEP_MSG_PKCSREQ);
  ASSERT_EQ(pkcs7_wrap(&t), SCEP_STATUS_SUCCESS);
  scep::X509Ptr ca(pki_cert("root"));
  scep::PkeyPtr ca_key(pki_key("root"));
  scep::X509Ptr issued(fakescep::issue(t.request.get(), ca.get(), ca_key.get(), 1002));
  TempDir dir;

  // A FAILURE reply carries pkiStatus and failInfo as PrintableString.
  std::vector<uint8_t> failure =
      reply_for(t, {"", 2, 3, nullptr, 0, 0, 0, {}}, ca.get(), ca_key.get(), issued.get());
  write_file(dir.file("fail.p7"), str(failure));
  std::string print = run("openssl cms -cmsout -print -inform DER -in " + dir.file("fail.p7"));
  // The spaces copy the indentation of the openssl dump exactly, and the newline after the value
  // stops 3 from matching a longer number.
  auto text_attr = [&](const char* arc, const std::string& value) {
    return print.find(std::string("(2.16.840.1.113733.1.9.") + arc +
                      ")\n            set:\n              PRINTABLESTRING:" + value + "\n") !=
           std::string::npos;
  };
  EXPECT_TRUE(text_attr("7", t.transaction_id)) << print;
  // 3 is the message type of a reply, where the request carried 19.
  EXPECT_TRUE(text_attr("2", "3")) << print;
  EXPECT_TRUE(text_attr("3", "2")) << print;
  EXPECT_TRUE(text_attr("4", "3")) << print;
  EXPECT_EQ(octets_of(print, "2.16.840.1.113733.1.9.5"), 16u) << print;
  // The recipient nonce is the 16 bytes created when t was wrapped, sent back by the server side.
  EXPECT_EQ(octets_of(print, "2.16.840.1.113733.1.9.6"), 16u) << print;

  // A SUCCESS reply's envelope opens with the client's key.
  std::vector<uint8_t> success =
      reply_for(t, {"", 0, -1, "des", 0, 0, 0, {}}, ca.get(), ca_key.get(), issued.get());
  write_file(dir.file("ok.p7"), str(success));
  int status = 0;
  std::string out = run("openssl cms -verify -noverify -inform DER -binary -in " + dir.file("ok.p7") +
                            " -out " + dir.file("env.der"),
                        &status);
  ASSERT_EQ(status, 0) << out;
  // The leaf signed the request, so its key opens the reply. The content was encrypted with DES,
  // hence kLegacy.
  out = run("openssl cms -decrypt -inform DER -binary -recip " + pki("leaf.pem") + " -inkey " +
                pki("leaf.key") + " -in " + dir.file("env.der") + " -out " + dir.file("inner.der") + kLegacy,
            &status);
  ASSERT_EQ(status, 0) << out;
  // The expected bytes are built anew, so this also relies on certs_only giving the same encoding
  // for the same certificate.
  EXPECT_EQ(read_file(dir.file("inner.der")), str(fakescep::certs_only({issued.get()})));
}
