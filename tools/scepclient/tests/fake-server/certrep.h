// Server-side SCEP message code for tests: CertRep replies and certificate issuing.
// Written against OpenSSL's CMS interface and independent of the client's PKCS#7 layer,
// so that one misreading is not made on both sides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace fakescep {

using Bytes = std::vector<uint8_t>;

// The SCEP attribute identifiers, registered (or found) by dotted text.
struct Oids {
  int message_type, pki_status, fail_info, sender_nonce, recipient_nonce, trans_id;
};
const Oids& oids();

struct CertRep {
  std::string transid;
  Bytes sender_nonce;     // the server's own
  Bytes recipient_nonce;  // the request's sender nonce, echoed
  int status = 0;         // pkiStatus: 0 success, 2 failure, 3 pending
  int failinfo = -1;
  const EVP_CIPHER* cipher = nullptr;  // envelope cipher (SUCCESS)
  X509* recipient = nullptr;           // the requester's certificate (SUCCESS)
  Bytes inner;                         // DER certificates-only PKCS#7 (SUCCESS)
  X509* signer = nullptr;
  EVP_PKEY* signer_key = nullptr;
  const EVP_MD* md = nullptr;  // SHA-256 when not set
  bool embed_signer = true;    // carry the signer's certificate
  std::string mutate;          // one deliberate fault, see certrep.cpp
};

// DER of the reply; empty on failure.
Bytes certrep_build(const CertRep& rep);

// A degenerate signedData: certificates (and a CRL), no signer, no content.
Bytes certs_only(const std::vector<X509*>& certs, X509_CRL* crl = nullptr);
// A signedData with content but no signer.
Bytes unsigned_with_content(const Bytes& content);
// A signedData by the given key over the content, the signer's certificate included.
Bytes signed_data(const Bytes& content, X509* signer, EVP_PKEY* key);

// A self-signed certificate for a fresh key (the "embedded" signer); the key is returned too.
X509* self_signed(const char* cn, EVP_PKEY** key_out);
// Issues a certificate for the public key and subject of the request.
X509* issue(X509_REQ* req, X509* ca, EVP_PKEY* ca_key, long serial);

std::string hex(const Bytes& b);

}  // namespace fakescep
