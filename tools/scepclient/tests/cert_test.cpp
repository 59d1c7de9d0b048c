/*
 * Checks the SCEP client's certificate helpers: key usage classification, CA/RA bundle building,
 * fingerprints, PKCS#7 lookups, subject parsing, policy objects, PKCS#10 requests and self-signed
 * certificates. Inputs are PEM fixtures loaded by name or certificates built in place, and results
 * are compared with known values, with reloaded fixtures or with what the openssl command prints.
 * Where log text matters, a test opens the log, starts a stdout capture, makes the call and stops
 * the capture before it searches the text. OpenSSL objects are held by small owning wrappers or
 * freed by hand at the end of a test. The policy and request tests must run init_oids and
 * scep_register_policy_oids before they use the registered identifiers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "scep/cert_utils.h"
#include "scep/fileutils.h"
#include "scep/scep_core.h"
#include "scep/scep_log.h"
#include "test_support.h"

using sceptest::pki;
using sceptest::pki_cert;
using sceptest::StdoutCapture;

namespace {
// Keeps the log open for one scope. Declare it before the StdoutCapture, so that destruction in
// reverse order ends the capture while the log still exists.
struct Logger {
  explicit Logger(int mask) { scep_log_create(mask, 0); }
  ~Logger() { scep_log_release(); }
};

// X509 is an opaque type that must be released with X509_free, so unique_ptr cannot use its
// default delete.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Returns an owned certificate. A missing fixture is recorded with EXPECT, because ASSERT cannot
// be used in a function that returns a value; the caller then goes on with a null pointer.
X509Ptr load(const std::string& name) {
  X509Ptr x(pki_cert(name));
  EXPECT_NE(x, nullptr) << name;
  return x;
}

// The caller owns the returned key and must release it with EVP_PKEY_free.
EVP_PKEY* load_key(const std::string& name) { return scep_read_private_key(pki(name + ".key").c_str()); }

// A list that borrows nothing: each entry is its own reference.
struct Stack {
  STACK_OF(X509) * sk = sk_X509_new_null();
  explicit Stack(const std::vector<std::string>& names) {
    for (const std::string& n : names) sk_X509_push(sk, pki_cert(n));
  }
  // Frees the entries as well as the list, which is right only because the constructor gives the
  // list its own references.
  ~Stack() { sk_X509_pop_free(sk, X509_free); }
};

// With a buffer supplied, X509_NAME_oneline writes into it and returns it, cutting names longer
// than 511 characters. The conversion to std::string copies the text before buf goes out of scope.
std::string subject_of(X509* x) {
  char buf[512];
  return X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
}

// Drops trailing line ends only, so that command output can be compared with a plain string;
// spaces are kept.
std::string strip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A certificate whose keyUsage has only the given bit, signed by the leaf key.
X509* with_key_usage_bit(int bit) {
  EVP_PKEY* key = load_key("leaf");
  X509* x = X509_new();
  // Version numbers are stored less one: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = scep_subject_parse("/CN=bit");
  // Both setters copy the name, so the one object serves as subject and issuer and can be freed
  // right after.
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  // Bit 0 is the top bit of the first byte. Bit 15 is therefore the lowest bit of the second byte,
  // giving the bytes 00 01.
  ASN1_BIT_STRING_set_bit(bits, bit, 1);
  // The value is encoded into the extension here, so bits can be freed on the next line. The
  // argument 1 marks the extension critical.
  X509_add1_ext_i2d(x, NID_key_usage, bits, 1, X509V3_ADD_DEFAULT);
  ASN1_BIT_STRING_free(bits);
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  EVP_PKEY_free(key);
  return x;
}
}  // namespace

// Compares the usage mask and the three class predicates for each fixture. 0xA0 is 0x80
// (digitalSignature) plus 0x20 (keyEncipherment), and having both makes a certificate general
// rather than signature and encryption at once. The root's 0x06 falls in no class.
TEST(ScepCert, KeyUsageClassification) {
  struct Row {
    const char* name;
    uint32_t usage;
    bool general, signature, encryption;
  } rows[] = {
      {"ra_general", 0, true, false, false},  // no keyUsage extension
      {"ra_both", 0xA0, true, false, false}, {"ra_sig", 0x80, false, true, false},
      {"ra_enc", 0x20, false, false, true},  {"root", 0x06, false, false, false},  // keyCertSign, cRLSign
  };
  for (const Row& r : rows) {
    X509Ptr x = load(r.name);
    EXPECT_EQ(scep_key_usage(x.get()), r.usage) << r.name;
    EXPECT_EQ(scep_cert_is_general(x.get()), r.general) << r.name;
    EXPECT_EQ(scep_cert_is_signature(x.get()), r.signature) << r.name;
    EXPECT_EQ(scep_cert_is_encryption(x.get()), r.encryption) << r.name;
  }
  // The second keyUsage byte lands in bits 8 to 15 of the mask, so the bytes 00 01 give 0x100.
  // Neither 0x80 nor 0x20 is set, yet the certificate must still count as general, unlike the root
  // with 0x06.
  X509Ptr bit15(with_key_usage_bit(15));
  EXPECT_EQ(scep_key_usage(bit15.get()), 0x100u);
  EXPECT_TRUE(scep_cert_is_general(bit15.get()));
}

// Runs scep_stack_to_bundle over mixed lists and checks the chosen CA, the RA kind and the log.
// The verify flag decides how a CA is picked: root, inter and ra_general give the intermediate
// when verifying, but are refused without it because two CAs are left to choose from. Conversely
// other1 with ra_general passes only unverified, since other1 is then simply the sole CA.
TEST(ScepBundle, FromLists) {
  struct Row {
    std::vector<std::string> certs;
    bool verify;
    const char* ca;  // subject CN of the chosen CA, "" for none, nullptr when refused
    // 1 stands for one general certificate, 2 for an encryption and signature pair, 0 for neither.
    int ra_kind;
    std::vector<std::string> logs;    // lines that must be logged
    std::vector<std::string> absent;  // lines that must not be
  } rows[] = {
      {{"root", "inter", "ra_general"},
       true,
       "Zent Test Intermediate CA",
       1,
       {},
       {"CA cert is not self-signed, but no higher cert given in reply."}},
      {{"inter", "ra_general"},
       true,
       "Zent Test Intermediate CA",
       1,
       {"CA cert is not self-signed, but no higher cert given in reply."},
       {}},
      {{"root", "ra_enc", "ra_sig"}, true, "Zent Test Root CA", 2, {}, {}},
      // The chain walk only logs.
      {{"root_impostor", "inter", "ra_general"},
       true,
       "Zent Test Intermediate CA",
       1,
       {"current cert did not verify."},
       {}},
      {{"root_named_leaf", "inter", "ra_general"},
       true,
       "Zent Test Intermediate CA",
       1,
       {"Next cert turns out not to be a CA cert."},
       {}},
      {{"root", "other1", "ra_enc", "ra_sig_other"},
       true,
       nullptr,
       0,
       {"encryption cert and signature cert have different issuers!"},
       {}},
      {{"root", "root"},
       true,
       "Zent Test Root CA",
       0,
       {"We have only have one of sig or enc, but need both."},
       {}},
      {{"other1", "other2"},
       true,
       nullptr,
       0,
       {"We have only have one of sig or enc, but need both.", "Multiple cacerts provided. How do I choose?"},
       {}},
      {{"root"}, true, "Zent Test Root CA", 0, {}, {}},
      {{"ra_general"}, true, "", 1, {}, {}},
      {{"root", "ra_general"}, true, nullptr, 0, {"No issuing cert found to verify against."}, {}},
      {{"other1", "ra_general"}, false, "Unrelated CA One", 1, {}, {}},
      {{"root", "inter", "ra_general"},
       false,
       nullptr,
       0,
       {"Multiple cacerts provided. How do I choose?"},
       {}},
      {{"ra_general", "leaf"},
       true,
       nullptr,
       0,
       {"Multiple general usage certs in reply?!", "No issuing cert found to verify against."},
       {}},
      {{"root", "ra_sig", "ra_general"}, true, nullptr, 0, {"Both general-usage and sig/enc certs!"}, {}},
      {{"root", "ra_sig", "ra_enc", "ra_sig"},
       true,
       "Zent Test Root CA",
       2,
       {"Multiple signature certs in reply?!"},
       {}},
  };
  for (const Row& r : rows) {
    // Names the input list in failure messages, since the rows have no titles of their own.
    std::string what;
    for (const auto& c : r.certs) what += c + " ";
    Stack list(r.certs);
    Logger log(1);
    StdoutCapture cap;
    CaCertBundlePtr bundle = scep_stack_to_bundle(list.sk, r.verify);
    std::string out = cap.stop();
    // The added newline requires the message to end its log line, while a prefix such as a
    // function name may stand before it.
    for (const std::string& line : r.logs)
      EXPECT_NE(out.find(line + "\n"), std::string::npos) << what << "\n" << out;
    for (const std::string& line : r.absent)
      EXPECT_EQ(out.find(line), std::string::npos) << what << "\n" << out;
    // A refused list must give no bundle at all, so the checks below, which read through the
    // pointer, are skipped.
    if (!r.ca) {
      EXPECT_EQ(bundle, nullptr) << what;
      continue;
    }
    ASSERT_NE(bundle, nullptr) << what << "\n" << out;
    EXPECT_EQ(bundle->ra_kind, r.ra_kind) << what;
    // An empty string means the bundle is valid but has no CA, as with ra_general alone.
    if (*r.ca) {
      ASSERT_NE(scep_bundle_ca(bundle.get()), nullptr) << what;
      EXPECT_NE(subject_of(scep_bundle_ca(bundle.get())).find(r.ca), std::string::npos) << what;
      // Compares pointers, not contents: the first list entry and the ca field must be the same
      // object.
      EXPECT_EQ(sk_X509_value(bundle->certs.get(), 0), bundle->ca);  // the CA first
    } else {
      EXPECT_EQ(scep_bundle_ca(bundle.get()), nullptr) << what;
    }
    // Every input certificate is in the bundle once.
    for (int i = 0; i < sk_X509_num(list.sk); ++i) {
      // Counts matches by content. For the input root, root both entries must find exactly one
      // match, so a repeated certificate has to be collapsed; the same holds for the row that
      // gives ra_sig twice.
      int seen = 0;
      for (int j = 0; j < sk_X509_num(bundle->certs.get()); ++j)
        seen += X509_cmp(sk_X509_value(list.sk, i), sk_X509_value(bundle->certs.get(), j)) == 0;
      EXPECT_EQ(seen, 1) << what << " cert " << i;
    }
  }
}

// The input order is deliberately mixed: signature, root, encryption, unrelated CA. The bundle
// must reorder it to CA, encryption, signature, and then whatever is left over.
TEST(ScepBundle, PairAccessorsAndOrder) {
  Stack list({"ra_sig", "root", "ra_enc", "other1"});
  CaCertBundlePtr bundle = scep_stack_to_bundle(list.sk, true);
  ASSERT_NE(bundle, nullptr);
  X509Ptr root = load("root"), sig = load("ra_sig"), enc = load("ra_enc"), other = load("other1");
  EXPECT_EQ(X509_cmp(scep_bundle_sign_cert(bundle.get()), sig.get()), 0);
  EXPECT_EQ(X509_cmp(scep_bundle_enc_cert(bundle.get()), enc.get()), 0);
  // The count covers the CA and the RA pair only. The list holds a fourth entry, other1, which is
  // kept but not counted.
  EXPECT_EQ(bundle->count, 3);
  ASSERT_EQ(sk_X509_num(scep_bundle_certs(bundle.get())), 4);
  EXPECT_EQ(X509_cmp(sk_X509_value(bundle->certs.get(), 0), root.get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(bundle->certs.get(), 1), enc.get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(bundle->certs.get(), 2), sig.get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(bundle->certs.get(), 3), other.get()), 0);

  // Without RA certificates both accessors fall back to the CA itself, checked by pointer.
  CaCertBundlePtr ca_only = scep_cert_bundle_new(root.get(), nullptr, nullptr);
  ASSERT_NE(ca_only, nullptr);
  EXPECT_EQ(scep_bundle_sign_cert(ca_only.get()), scep_bundle_ca(ca_only.get()));
  EXPECT_EQ(scep_bundle_enc_cert(ca_only.get()), scep_bundle_ca(ca_only.get()));
}

// Covers scep_cert_bundle_new, which takes the CA, encryption and signature certificates in fixed
// positions. A general certificate is accepted in either RA position, but two of them are refused,
// as are a swapped pair, half a pair and a CA argument that is not a CA. Three null arguments
// still give a bundle, of kind 0.
TEST(ScepBundle, FromGivenCertificates) {
  X509Ptr root = load("root"), gen = load("ra_general"), both = load("ra_both"), sig = load("ra_sig"),
          enc = load("ra_enc");
  X509Ptr bit15(with_key_usage_bit(15));
  struct Row {
    // Borrowed from the X509Ptr objects above, which must outlive the table.
    X509 *ca, *enc, *sig;
    int kind;  // -1: refused
    const char* log;
  } rows[] = {
      {root.get(), gen.get(), nullptr, 1, ""},
      {root.get(), nullptr, both.get(), 1, ""},
      {nullptr, bit15.get(), nullptr, 1, ""},
      {root.get(), enc.get(), sig.get(), 2, ""},
      {root.get(), gen.get(), both.get(), -1, "certs passed in are both general usage."},
      {root.get(), sig.get(), enc.get(), -1,
       "certs passed in are neither general purpose nor encryption/signature pair"},
      {root.get(), enc.get(), nullptr, -1,
       "certs passed in are neither general purpose nor encryption/signature pair"},
      {gen.get(), nullptr, nullptr, -1, "Certificate is not a CA cert"},
      {nullptr, nullptr, nullptr, 0, ""},
  };
  for (const Row& r : rows) {
    Logger log(1);
    StdoutCapture cap;
    CaCertBundlePtr bundle = scep_cert_bundle_new(r.ca, r.enc, r.sig);
    std::string out = cap.stop();
    if (r.kind < 0) {
      EXPECT_EQ(bundle, nullptr);
      // The whole output is compared, so a refusal must log this one line and nothing else.
      EXPECT_EQ(out, std::string("scep_cert_bundle_new: ") + r.log + "\n");
    } else {
      ASSERT_NE(bundle, nullptr) << out;
      EXPECT_EQ(bundle->ra_kind, r.kind);
      EXPECT_EQ(out, "");
    }
  }
}

// The issuer is the first argument and the subject the second. Only direct issuance counts: root
// issued inter and inter issued leaf, but root is not the issuer of leaf.
TEST(ScepCert, IssuedByAndVerify) {
  X509Ptr root = load("root"), inter = load("inter"), other = load("other1"), leaf = load("leaf");
  EXPECT_TRUE(scep_cert_issued_by(root.get(), inter.get()));
  EXPECT_TRUE(scep_cert_issued_by(inter.get(), leaf.get()));
  EXPECT_FALSE(scep_cert_issued_by(root.get(), leaf.get()));
  EXPECT_FALSE(scep_cert_issued_by(other.get(), inter.get()));
  Stack cas({"root", "inter"});
  // The result is the list entry that issued the certificate, here the second one, and not a yes
  // or no.
  EXPECT_EQ(X509_cmp(verify_bundle_cert(cas.sk, leaf.get()), inter.get()), 0);
}

// Uses the openssl command as an independent reference for both digests, then tries full,
// shortened and malformed fingerprints.
TEST(ScepCert, FingerprintsMatchTheOpensslCommand) {
  X509Ptr leaf = load("leaf");
  for (auto [md, opt] : {std::pair{EVP_md5(), "-md5"}, std::pair{EVP_sha1(), "-sha1"}}) {
    std::string cli = strip(
        sceptest::run("openssl x509 -noout -fingerprint " + std::string(opt) + " -in " + pki("leaf.pem")));
    // The command prints a label, an equals sign and colon-separated bytes. Cutting after the sign
    // and removing colons turns "label=AB:CD" into "ABCD", the form the library returns.
    cli = cli.substr(cli.find('=') + 1);
    cli.erase(std::remove(cli.begin(), cli.end(), ':'), cli.end());
    auto fp = scep_cert_fingerprint(leaf.get(), md);
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(*fp, cli) << opt;
    // A leading part is enough to match: 8 hex digits cover the first 4 bytes.
    EXPECT_TRUE(scep_cert_fingerprint_matches(leaf.get(), cli.substr(0, 8), md));
    EXPECT_TRUE(scep_cert_fingerprint_matches(leaf.get(), cli, md));
    // One digit more than the digest has must fail, even though the rest agrees.
    EXPECT_FALSE(scep_cert_fingerprint_matches(leaf.get(), cli + "0", md));
    // An empty string is a prefix of any fingerprint, so it has to be refused explicitly.
    EXPECT_FALSE(scep_cert_fingerprint_matches(leaf.get(), "", md));
    EXPECT_FALSE(scep_cert_fingerprint_matches(leaf.get(), "XYZ", md));
  }
}

// Has the openssl command pack a CRL and two certificates into a PKCS#7 structure, then tests the
// lookups on the list taken from it. The list and the CRL are used only while p7 is alive and are
// not freed separately.
TEST(ScepCert, Pkcs7AndListLookups) {
  sceptest::TempDir dir;
  const std::string p7path = dir.file("p7.der");
  sceptest::run("openssl crl2pkcs7 -in " + pki("root.crl") + " -certfile " + pki("root.pem") + " -certfile " +
                pki("leaf.pem") + " -outform DER -out " + p7path);
  std::string der = sceptest::read_file(p7path);
  // d2i_PKCS7 moves the pointer it is given past the parsed bytes, so it gets a separate variable
  // and der keeps its own start.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(p7, nullptr);
  STACK_OF(X509)* certs = scep_p7_certs(p7);
  ASSERT_EQ(sk_X509_num(certs), 2);
  X509_CRL* crl = scep_p7_first_crl(p7);
  ASSERT_NE(crl, nullptr);
  X509Ptr root = load("root"), leaf = load("leaf");
  EXPECT_EQ(X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(root.get())), 0);

  EXPECT_EQ(X509_cmp(scep_cert_by_pubkey(certs, X509_get0_pubkey(leaf.get())), leaf.get()), 0);
  // The root is in the list and its key matches, but the lookup by public key passes over
  // self-signed certificates.
  EXPECT_EQ(scep_cert_by_pubkey(certs, X509_get0_pubkey(root.get())), nullptr);  // self-signed
  EXPECT_EQ(X509_cmp(scep_cert_by_serial(certs, X509_get0_serialNumber(leaf.get())), leaf.get()), 0);
  ASN1_INTEGER* none = ASN1_INTEGER_new();
  ASN1_INTEGER_set(none, 123456789);
  EXPECT_EQ(scep_cert_by_serial(certs, none), nullptr);
  ASN1_INTEGER_free(none);

  // The leaf is already in the list, so the count stays at 2; inter is new and raises it to 3.
  scep_cert_add_unless_present(certs, pki_cert("leaf"));
  EXPECT_EQ(sk_X509_num(certs), 2);
  scep_cert_add_unless_present(certs, pki_cert("inter"));
  EXPECT_EQ(sk_X509_num(certs), 3);
  PKCS7_free(p7);

  // A PKCS#7 of type data has no certificate or CRL lists. Both helpers must check the type and
  // return null.
  PKCS7* data = PKCS7_new();
  PKCS7_set_type(data, NID_pkcs7_data);
  EXPECT_EQ(scep_p7_certs(data), nullptr);
  EXPECT_EQ(scep_p7_first_crl(data), nullptr);
  PKCS7_free(data);
}

// Checks the slash-separated subject syntax. A slash starts a new RDN and a plus sign adds to the
// current one, so "/CN=a+OU=b/O=c" gives the set indexes 0, 0, 1. A backslash makes the next
// separator part of the value. Refused are a missing leading slash, a missing equals sign, an
// unknown type, an empty value and a backslash with nothing after it.
TEST(ScepSubject, Parse) {
  struct Row {
    const char* text;
    const char* oneline;    // nullptr: refused
    std::vector<int> sets;  // RDN index of each entry
  } rows[] = {
      {"/CN=a+OU=b/O=c", "/CN=a+OU=b/O=c", {0, 0, 1}},
      {"/CN=a\\/b", "/CN=a\\/b", {0}},  // the one-line form escapes "/" again
      {"/CN=a\\+b", "/CN=a\\+b", {0}},
      {"/C=US/O=Zent Test/CN=x y ", "/C=US/O=Zent Test/CN=x y ", {0, 1, 2}},
      {"/commonName=long/2.5.4.10=dotted", "/CN=long/O=dotted", {0, 1}},
      {"/CN=a+OU=b+O=c", "/CN=a+OU=b+O=c", {0, 0, 0}},
      {"CN=a", nullptr, {}},
      {"/CN", nullptr, {}},
      {"/CN=a/OU", nullptr, {}},
      {"/XX=a", nullptr, {}},
      {"/CN=", nullptr, {}},
      {"/CN=a\\", nullptr, {}},
      {"/C\\", nullptr, {}},
      {"", nullptr, {}},
  };
  for (const Row& r : rows) {
    X509_NAME* name = scep_subject_parse(r.text);
    if (!r.oneline) {
      EXPECT_EQ(name, nullptr) << r.text;
      // Does nothing for the expected null, and releases the name if a bad text was accepted after
      // all.
      X509_NAME_free(name);
      continue;
    }
    ASSERT_NE(name, nullptr) << r.text;
    char buf[256];
    EXPECT_STREQ(X509_NAME_oneline(name, buf, sizeof buf), r.oneline);
    ASSERT_EQ(X509_NAME_entry_count(name), static_cast<int>(r.sets.size())) << r.text;
    // The one-line text alone does not prove the grouping, so the RDN index of each entry is read
    // as well.
    for (size_t i = 0; i < r.sets.size(); ++i)
      EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name, static_cast<int>(i))), r.sets[i])
          << r.text << " entry " << i;
    X509_NAME_free(name);
  }
  // Refused texts can leave OpenSSL errors queued on this thread, where later code would find
  // them.
  ERR_clear_error();
}

// Registers the policy identifiers twice and requires the same NIDs both times, then tries the
// policy helpers on fixtures and on empty input.
TEST(ScepPolicy, RegistrationIsIdempotentAndSharesTheRaOid) {
  ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS);
  ASSERT_TRUE(scep_register_policy_oids());
  const int ra = scep_nid_ra_auth(), avp = scep_nid_avp_attributes();
  ASSERT_TRUE(scep_register_policy_oids());
  EXPECT_EQ(scep_nid_ra_auth(), ra);
  EXPECT_EQ(scep_nid_avp_attributes(), avp);
  // The RA policy must reuse the NID that init_oids already set up, not register the same OID a
  // second time.
  EXPECT_EQ(ra, scep_oids().authzRa);
  EXPECT_STREQ(OBJ_nid2sn(ra), "authz-ra");
  EXPECT_STREQ(OBJ_nid2sn(avp), "id-tolva-avpAttributes");
  EXPECT_EQ(avp, OBJ_txt2nid(ZENT_SCEP_ENTERPRISE_ARC ".21.3.128"));

  X509Ptr fixture = load("ra_policy");
  // The returned list belongs to the caller, who frees it together with its entries.
  STACK_OF(POLICYINFO)* pols = scep_cert_policies(fixture.get());
  ASSERT_EQ(sk_POLICYINFO_num(pols), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_POLICYINFO_value(pols, 0)->policyid), ra);
  sk_POLICYINFO_pop_free(pols, POLICYINFO_free);
  X509Ptr plain = load("ra_general");
  // A certificate without policies gives null, not an empty list.
  EXPECT_EQ(scep_cert_policies(plain.get()), nullptr);
  EXPECT_EQ(scep_authz_policy(""), nullptr);
  // The pointer is valid but the length is 0, so it is the length that must cause the refusal.
  EXPECT_EQ(scep_policy_qualifier(reinterpret_cast<const uint8_t*>("x"), 0), nullptr);
  EXPECT_EQ(scep_policies_extension(nullptr), nullptr);
}

// Builds a request with a challenge password, extensions given as text, ready-made extensions and
// an extra attribute, then lets the openssl command verify and print it. It also reads the request
// back through the library and ends with two builds that must fail.
TEST(ScepRequest, BuiltRequestAsTheOpensslCommandSeesIt) {
  ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS);
  ASSERT_TRUE(scep_register_policy_oids());
  EVP_PKEY* key = load_key("leaf");
  ASSERT_NE(key, nullptr);
  X509_NAME* name = scep_subject_parse("/C=US/CN=req.example");

  STACK_OF(POLICYINFO)* pols = sk_POLICYINFO_new_null();
  sk_POLICYINFO_push(pols, scep_ra_policy());
  sk_POLICYINFO_push(pols, scep_authz_policy("role=admin;site=7"));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The extension holds its own encoding of the policies, which is why the list can be freed on
  // the next line, before the request is built.
  sk_X509_EXTENSION_push(exts, scep_policies_extension(pols));
  sk_POLICYINFO_pop_free(pols, POLICYINFO_free);

  STACK_OF(X509_ATTRIBUTE)* attrs = sk_X509_ATTRIBUTE_new_null();
  ASN1_INTEGER* seconds = ASN1_INTEGER_new();
  ASN1_INTEGER_set(seconds, 86400);
  // The attribute takes over the INTEGER, so seconds must not be freed on its own.
  sk_X509_ATTRIBUTE_push(attrs, X509_ATTRIBUTE_create(scep_oids().validity, V_ASN1_INTEGER, seconds));

  X509_REQ* req = scep_pkcs10_build(key, EVP_sha256(), name, "abcd", "digitalSignature,keyEncipherment",
                                    "clientAuth", "critical,CA:FALSE", exts, attrs, true);
  ASSERT_NE(req, nullptr);
  // Version 0 is the encoded value for PKCS#10 version 1.
  EXPECT_EQ(X509_REQ_get_version(req), 0);
  sceptest::TempDir dir;
  const std::string path = dir.file("req.pem");
  ASSERT_TRUE(scep_write_request(path.c_str(), req));

  int status = 0;
  std::string text = sceptest::run("openssl req -in " + path + " -verify -noout -text", &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("challengePassword        :abcd"), std::string::npos) << text;
  // The class [^] matches newlines too, which a dot does not, so the pattern spans lines and fixes
  // the order: extensions built from text first, then the key identifier, then the caller's
  // policies extension.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("X509v3 Key Usage:[^]*X509v3 Extended Key Usage:[^]*"
                       "X509v3 Basic Constraints: critical[^]*X509v3 Subject Key Identifier:[^]*"
                       "X509v3 Certificate Policies: critical")))
      << text;
  // The attributes come after the extension request, in the order given.
  size_t ext_at = text.find("Requested Extensions:");
  EXPECT_NE(ext_at, std::string::npos);
  EXPECT_LT(text.find("challengePassword"), text.find(ZENT_SCEP_ENTERPRISE_ARC ".21.3.254")) << text;

  // Inside the critical certificatePolicies value: the qualifiers as OCTET STRINGs.
  std::string dump = sceptest::run("openssl asn1parse -in " + path);
  std::smatch m;
  // Matches three consecutive lines of the dump: the extension name, the BOOLEAN that marks it
  // critical and the OCTET STRING with its value. Group 1 is the byte offset of that OCTET STRING.
  // The match refers into dump, which must stay alive while m is used.
  ASSERT_TRUE(std::regex_search(
      dump, m, std::regex("X509v3 Certificate Policies\\s*\\n.*BOOLEAN.*\\n\\s*([0-9]+):d=.*OCTET STRING")))
      << dump;
  // Passing the offset to -strparse makes the command decode the contents of the OCTET STRING as
  // ASN.1 of their own.
  std::string inner = sceptest::run("openssl asn1parse -in " + path + " -strparse " + m[1].str());
  // The closing newline matters: without it the OID ending in .21.3.1 would also be found inside
  // the one ending in .21.3.128.
  EXPECT_NE(inner.find(":" ZENT_SCEP_ENTERPRISE_ARC ".21.3.1\n"), std::string::npos) << inner;
  EXPECT_NE(inner.find(":" ZENT_SCEP_ENTERPRISE_ARC ".21.3.128\n"), std::string::npos) << inner;
  // This qualifier comes from scep_ra_policy, the next one from the text given to
  // scep_authz_policy.
  EXPECT_NE(inner.find("prim: OCTET STRING      :transport=http\n"), std::string::npos) << inner;
  EXPECT_NE(inner.find("prim: OCTET STRING      :role=admin;site=7\n"), std::string::npos) << inner;

  X509_REQ* back = scep_read_request(path.c_str());
  ASSERT_NE(back, nullptr);
  // Checks the request's signature with the public key it carries. That key is borrowed from back
  // and is not freed.
  EXPECT_EQ(X509_REQ_verify(back, X509_REQ_get0_pubkey(back)), 1);
  X509_REQ_free(back);

  // A text the extension builder refuses gives no request.
  Logger log(1);
  StdoutCapture cap;
  EXPECT_EQ(scep_pkcs10_build(key, EVP_sha256(), name, nullptr, "noSuchUsage", nullptr, nullptr, nullptr,
                              nullptr, false),
            nullptr);
  EXPECT_NE(cap.stop().find("cannot make extension keyUsage from 'noSuchUsage'"), std::string::npos);
  // A request without a subject name is refused too.
  EXPECT_EQ(scep_pkcs10_build(key, EVP_sha256(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, false),
            nullptr);
  ERR_clear_error();

  // The name, key, extensions and attributes still belong to the test after the build, so each is
  // released here.
  X509_REQ_free(req);
  sk_X509_ATTRIBUTE_pop_free(attrs, X509_ATTRIBUTE_free);  // owns the INTEGER
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_NAME_free(name);
  EVP_PKEY_free(key);
}

// Creates a self-signed certificate from a 32-byte serial and checks its names, key identifiers,
// lifetime and serial, then has the openssl command verify it.
TEST(ScepSelfSigned, IssuerKeyIdsValidityAndSerial) {
  EVP_PKEY* key = load_key("leaf");
  X509_NAME* name = scep_subject_parse("/CN=signer.example/O=Zent");
  std::vector<uint8_t> serial(32);
  // The first byte is 0x5A, which is neither zero nor has its top bit set, so the serial is
  // positive and keeps all 32 bytes when encoded. Later values wrap at 256: index 24 gives 90 +
  // 168 = 258, stored as 2.
  for (size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<uint8_t>(0x5A + i * 7);
  const long seconds = 525600;
  X509* x = scep_self_signed_cert(serial.data(), serial.size(), name, key, seconds, EVP_sha256());
  ASSERT_NE(x, nullptr);

  EXPECT_EQ(X509_get_version(x), 2);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)), 0);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x);
  ASSERT_NE(ski, nullptr);
  ASSERT_NE(aki, nullptr);
  EXPECT_GT(ASN1_STRING_length(ski), 0);
  // Subject and issuer share one key, so the two identifiers must be equal.
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski, aki), 0);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  // ASN1_TIME_diff splits the span into days and seconds: 525600 is 6 days (518400) plus 7200
  // seconds.
  EXPECT_EQ(days * 86400L + secs, seconds);
  const ASN1_INTEGER* sn = X509_get0_serialNumber(x);
  ASSERT_EQ(ASN1_STRING_length(sn), 32);
  EXPECT_EQ(std::memcmp(ASN1_STRING_get0_data(sn), serial.data(), 32), 0);

  sceptest::TempDir dir;
  const std::string path = dir.file("self.pem");
  ASSERT_TRUE(scep_write_cert(path.c_str(), x));
  int status = 0;
  // The certificate is given as its own trust anchor, so the check succeeds only if it verifies
  // under its own key.
  std::string out = sceptest::run("openssl verify -CAfile " + path + " " + path, &status);
  EXPECT_EQ(status, 0) << out;

  // The long serial prints as -1 and leaves nothing on the error queue.
  ERR_clear_error();
  Logger log(15);
  StdoutCapture cap;
  scep_log_cert_info(x, 0, "self");
  // A 32-byte serial does not fit a long, and -1 printed as an unsigned 64-bit number is 2^64 - 1,
  // the value expected here.
  EXPECT_NE(cap.stop().find("   Serial: 18446744073709551615\n"), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0u);

  X509_free(x);
  X509_NAME_free(name);
  EVP_PKEY_free(key);
}
