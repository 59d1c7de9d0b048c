/*
 * Builds the messages a SCEP server sends, along with the certificates inside them, as DER byte
 * vectors. A successful reply has two layers: the inner certificates are encrypted for the
 * requester, and the result is signed together with the SCEP attributes. One named mutation can
 * bend a single step, so that a client can be shown a reply that is wrong in exactly one way. An
 * empty vector reports that building or encoding failed.
 */
#include "certrep.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace fakescep {

namespace {
int nid_for(const char* dotted, const char* name) {
  // Looked up first because OBJ_create fails for an identifier that OpenSSL already knows.
  int nid = OBJ_txt2nid(dotted);
  return nid != NID_undef ? nid : OBJ_create(dotted, name, name);
}

Bytes bio_bytes(BIO* b) {
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller
  // frees the BIO.
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? Bytes(p, p + n) : Bytes{};
}

Bytes cms_der(CMS_ContentInfo* cms) {
  Bytes out;
  if (!cms) return out;
  BIO* mem = BIO_new(BIO_s_mem());
  if (i2d_CMS_bio(mem, cms) == 1) out = bio_bytes(mem);
  BIO_free(mem);
  return out;
}

Bytes p7_der(PKCS7* p7) {
  unsigned char* der = nullptr;
  // With der null on entry, i2d_PKCS7 allocates the buffer itself, hence the OPENSSL_free below,
  // which also accepts the null left by a failure.
  int n = i2d_PKCS7(p7, &der);
  Bytes out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

bool add_text(CMS_SignerInfo* si, int nid, const std::string& text) {
  return CMS_signed_add1_attr_by_NID(si, nid, V_ASN1_PRINTABLESTRING, text.data(),
                                     static_cast<int>(text.size())) == 1;
}

bool add_octets(CMS_SignerInfo* si, int nid, const Bytes& b) {
  return CMS_signed_add1_attr_by_NID(si, nid, V_ASN1_OCTET_STRING, b.data(), static_cast<int>(b.size())) == 1;
}

Bytes envelope(const Bytes& data, X509* to, const EVP_CIPHER* cipher) {
  STACK_OF(X509)* recips = sk_X509_new_null();
  sk_X509_push(recips, to);
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  CMS_ContentInfo* cms = CMS_encrypt(recips, in, cipher, CMS_BINARY);
  Bytes out = cms_der(cms);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  // Frees only the stack; the recipient certificate still belongs to the caller.
  sk_X509_free(recips);
  return out;
}
}  // namespace

const Oids& oids() {
  // Filled once, on the first call, even if several connection threads arrive together. The
  // entries must keep the field order of Oids.
  static const Oids o{
      nid_for("2.16.840.1.113733.1.9.2", "messageType"),    nid_for("2.16.840.1.113733.1.9.3", "pkiStatus"),
      nid_for("2.16.840.1.113733.1.9.4", "failInfo"),       nid_for("2.16.840.1.113733.1.9.5", "senderNonce"),
      nid_for("2.16.840.1.113733.1.9.6", "recipientNonce"), nid_for("2.16.840.1.113733.1.9.7", "transId"),
  };
  return o;
}

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    // High nibble first, so 0x1F gives "1F".
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

Bytes signed_data(const Bytes& content, X509* signer, EVP_PKEY* key) {
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo* cms = CMS_sign(signer, key, nullptr, in, CMS_BINARY | CMS_NOSMIMECAP);
  Bytes out = cms_der(cms);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return out;
}

// Mutations (at most one): transid-change, transid-prefix, nonce-flip, nonce-length,
// no-recipient-nonce, no-sender-nonce, msgtype=N, no-pkistatus, pkistatus=N, inner-signed,
// inner-encrypted, wrong-recipient, garbage.
Bytes certrep_build(const CertRep& rep) {
  const std::string& m = rep.mutate;
  if (m == "garbage") {
    Bytes junk(200);
    RAND_bytes(junk.data(), static_cast<int>(junk.size()));
    junk[0] = 0x04;  // an OCTET STRING, never a PKCS#7
    return junk;
  }
  std::string transid = rep.transid;
  // Keeps the length and changes only the last character: "12A" becomes "12B" and "127" becomes
  // "12A".
  if (m == "transid-change" && !transid.empty()) transid.back() = transid.back() == 'A' ? 'B' : 'A';
  if (m == "transid-prefix" && !transid.empty()) transid.pop_back();
  Bytes rnonce = rep.recipient_nonce;
  if (m == "nonce-flip" && !rnonce.empty()) rnonce[0] ^= 0x01;
  if (m == "nonce-length" && !rnonce.empty()) rnonce.pop_back();
  std::string msgtype = "3";
  // rfind with position 0 is a prefix test; the prefix has 8 characters, so "msgtype=19" yields
  // "19".
  if (m.rfind("msgtype=", 0) == 0) msgtype = m.substr(8);
  std::string status = std::to_string(rep.status);
  // Changes only the attribute text. rep.status still decides about the envelope and failInfo, so
  // "pkistatus=2" on a success reply keeps its envelope and has no failInfo.
  if (m.rfind("pkistatus=", 0) == 0) status = m.substr(10);

  Bytes content;
  // Only a success carries content; failure and pending replies are signed over zero bytes.
  if (rep.status == 0) {
    if (m == "inner-signed") {
      content = signed_data(rep.inner, rep.signer, rep.signer_key);
    } else if (m == "inner-encrypted") {
      unsigned char key[16];
      // The key is dropped after use, so nobody can decrypt this content, and its type is
      // EncryptedData where a client expects EnvelopedData.
      RAND_bytes(key, sizeof key);
      BIO* in = BIO_new_mem_buf(rep.inner.data(), static_cast<int>(rep.inner.size()));
      CMS_ContentInfo* cms = CMS_EncryptedData_encrypt(in, EVP_aes_128_cbc(), key, sizeof key, CMS_BINARY);
      content = cms_der(cms);
      CMS_ContentInfo_free(cms);
      BIO_free(in);
    } else {
      // Encrypting to the signer gives a well-formed envelope that names the wrong recipient.
      X509* to = m == "wrong-recipient" ? rep.signer : rep.recipient;
      content = envelope(rep.inner, to, rep.cipher ? rep.cipher : EVP_des_ede3_cbc());
    }
    if (content.empty()) return {};
  }

  // CMS_PARTIAL leaves the structure open. The signature is made in CMS_final, so the signer and
  // every signed attribute must be added before that call.
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY);
  if (!cms) return {};
  unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
  if (!rep.embed_signer) flags |= CMS_NOCERTS;
  CMS_SignerInfo* si =
      CMS_add1_signer(cms, rep.signer, rep.signer_key, rep.md ? rep.md : EVP_sha256(), flags);
  const Oids& o = oids();
  // From here the first failure clears ok, the remaining steps are skipped and the result is
  // empty.
  bool ok = si && add_text(si, o.trans_id, transid) && add_text(si, o.message_type, msgtype);
  if (ok && m != "no-pkistatus") ok = add_text(si, o.pki_status, status);
  if (ok && rep.status == 2) ok = add_text(si, o.fail_info, std::to_string(rep.failinfo));
  if (ok && m != "no-sender-nonce") ok = add_octets(si, o.sender_nonce, rep.sender_nonce);
  if (ok && m != "no-recipient-nonce") ok = add_octets(si, o.recipient_nonce, rnonce);
  // data() of an empty vector may be null, which BIO_new_mem_buf rejects, so a valid address is
  // passed with length 0.
  static const uint8_t nothing = 0;
  BIO* in = BIO_new_mem_buf(content.empty() ? &nothing : content.data(), static_cast<int>(content.size()));
  ok = ok && CMS_final(cms, in, nullptr, CMS_BINARY) == 1;
  BIO_free(in);
  Bytes out = ok ? cms_der(cms) : Bytes{};
  CMS_ContentInfo_free(cms);
  return out;
}

Bytes certs_only(const std::vector<X509*>& certs, X509_CRL* crl) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  // No content at all, as a certificates-only reply has.
  ASN1_OCTET_STRING_free(p7->d.sign->contents->d.data);
  // PKCS7_content_new put an empty octet string here, which would be encoded as present but empty;
  // a null pointer leaves the field out.
  p7->d.sign->contents->d.data = nullptr;
  // PKCS7_add_certificate takes its own reference, so the caller still has to free its
  // certificates.
  for (X509* c : certs) PKCS7_add_certificate(p7, c);
  if (crl) PKCS7_add_crl(p7, crl);
  Bytes out = p7_der(p7);
  PKCS7_free(p7);
  return out;
}

Bytes unsigned_with_content(const Bytes& content) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, content.data(), static_cast<int>(content.size()));
  Bytes out = p7_der(p7);
  PKCS7_free(p7);
  return out;
}

X509* self_signed(const char* cn, EVP_PKEY** key_out) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  *key_out = key;
  return x;
}

X509* issue(X509_REQ* req, X509* ca, EVP_PKEY* ca_key, long serial) {
  // Borrowed from the request, so it must not be freed here.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  if (!pub) return nullptr;
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_set_subject_name(x, X509_REQ_get_subject_name(req));
  X509_set_issuer_name(x, X509_get_subject_name(ca));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
  X509_set_pubkey(x, pub);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca, x, nullptr, nullptr, 0);
  X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "digitalSignature,keyEncipherment");
  // X509_add_ext stores a copy, which is why ku is freed right after.
  if (ku) X509_add_ext(x, ku, -1);
  X509_EXTENSION_free(ku);
  if (X509_sign(x, ca_key, EVP_sha256()) <= 0) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

}  // namespace fakescep
