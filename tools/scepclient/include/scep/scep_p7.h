// The PKCS#7 message layer: request wrapping and reply checking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/asn1t.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "scep/cert_utils.h"
#include "scep/scep_http.h"
#include "scep/scep_ptr.h"

enum ScepMessageType : int {
  SCEP_MSG_CERTREP = 3,
  SCEP_MSG_PKCSREQ = 19,
  SCEP_MSG_GETCERTINITIAL = 20,
  SCEP_MSG_GETCERT = 21,
  SCEP_MSG_GETCRL = 22,
};

enum ScepPkiStatus : int { SCEP_PKI_SUCCESS = 0, SCEP_PKI_FAILURE = 2, SCEP_PKI_PENDING = 3 };

struct ScepReply {
  int pki_status = -1;
  int fail_info = -1;
  scep::Pkcs7Ptr inner;  // the certificates-only signedData of a SUCCESS reply
};

// One PKIOperation exchange. Everything but the bundle is owned.
struct ScepTransaction {
  CaCertBundle* bundle = nullptr;
  scep::X509Ptr recipient;  // replaces the bundle's encryption certificate when set
  int digest_code = 0;
  int cipher_code = 0;
  scep::X509Ptr signer_cert;
  scep::PkeyPtr signer_key;
  scep::ReqPtr request;
  ScepNonce sender_nonce;  // empty until the first wrap
  int message_type = 0;
  int kind = SCEP_REPLY_ENROLL;
  std::string transaction_id;
  scep::AsnIntPtr serial;  // GetCert
  std::vector<uint8_t> encoded;
  ScepReply reply;
};

// SEQUENCE { issuer Name, subject Name }; names without entries are refused both ways.
struct PKCS7_ISSUER_AND_SUBJECT {
  X509_NAME* issuer;
  X509_NAME* subject;
};
DECLARE_ASN1_FUNCTIONS(PKCS7_ISSUER_AND_SUBJECT)
using IssuerSubjectPtr = scep::Ptr<PKCS7_ISSUER_AND_SUBJECT, PKCS7_ISSUER_AND_SUBJECT_free>;

int pkcs7_wrap(ScepTransaction* t);
size_t request_inner_data_create(ScepTransaction* t, std::vector<uint8_t>& out);
size_t inner_pkcs7_encrypt(const uint8_t* data, size_t len, X509* recipient, const EVP_CIPHER* cipher,
                           std::vector<uint8_t>& out);
int pkcs7_wrap_data(const uint8_t* data, size_t len, const ScepNonce* sender_nonce,
                    const ScepNonce* recipient_nonce, int pki_status, int fail_info, const EVP_MD* md,
                    X509* signer_cert, EVP_PKEY* signer_key, const char* transaction_id, int message_type,
                    std::vector<uint8_t>& out);

int scep_attribute_add(STACK_OF(X509_ATTRIBUTE) * *attrs, int nid, int type, const uint8_t* bytes,
                       size_t len);
// The value's length (a PrintableString counts its added terminator), 0 when absent.
size_t scep_attribute_get(const STACK_OF(X509_ATTRIBUTE) * attrs, int nid, int type,
                          std::vector<uint8_t>& out);

int pkcs7_check_signature(PKCS7* p7, const CaCertBundle* bundle);
PKCS7* pkcs7_unwrap_reply(const uint8_t* der, size_t len, const CaCertBundle* bundle);
size_t pkcs7_get_content(PKCS7* p7, std::vector<uint8_t>& out);
STACK_OF(X509_ATTRIBUTE) * pkcs7_get_attribs(PKCS7* p7);
int pkcs7_verify_reply(PKCS7* p7, int expected_type, const std::string& transaction_id,
                       const ScepNonce& sender_nonce);
int pkcs7_unwrap_and_verify(const uint8_t* payload, size_t len, ScepReply* reply, ScepTransaction* t);
CaCertBundlePtr scep_get_nextcacerts_from_p7(PKCS7* p7);
