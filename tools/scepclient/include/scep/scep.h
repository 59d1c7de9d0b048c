// The SCEP operations: capabilities, CA certificates, CRLs, enrollment with polling, GetCert.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/x509.h>

#include "scep/cert_utils.h"
#include "scep/scep_http.h"
#include "scep/scep_p7.h"

using ScepTransactionPtr = std::unique_ptr<ScepTransaction>;
using scep::CrlPtr;

int scep_GetCaps_parse_caps_str(const char* text, size_t len);
int scep_GetCaps_analyze_response(HttpReply& reply);
std::optional<std::string> scep_caps_text(int bits);
int scep_exchange_GetCaps(ScepPeer* peer, const char* ca_ident);

CaCertBundlePtr scep_GetCaCert_analyze_response(HttpReply& reply);
CaCertBundlePtr scep_exchange_GetCaCert(ScepPeer* peer, const char* ca_ident);
scep::Pkcs7Ptr scep_GetNextCaCert_p7(HttpReply& reply, const CaCertBundle* current);
CaCertBundlePtr scep_exchange_GetNextCaCert(const CaCertBundle* current, ScepPeer* peer,
                                            const char* ca_ident);
CrlPtr scep_GetCRL_light_analyze_response(HttpReply& reply);
CrlPtr scep_exchange_GetCRL_light(ScepPeer* peer, const char* ca_ident);

ScepTransactionPtr scep_request_new(int digest_code, int cipher_code, CaCertBundle* bundle);
// Keeps its own references to the key and the certificate (which may be none).
int scep_request_p7_siginfo_set(ScepTransaction* t, EVP_PKEY* key, X509* cert);
// Takes the request.
int scep_request_set_p10(ScepTransaction* t, X509_REQ* req);
int scep_request_set_recipient(ScepTransaction* t, X509* cert);
X509* scep_request_signer_cert(const ScepTransaction* t);
std::string scep_make_transaction_id(X509_REQ* req);
int scep_request_p7_wrap(ScepTransaction* t, int message_type);
// The validity-period attribute: an INTEGER whose content is the DER of an INTEGER.
X509_ATTRIBUTE* scep_validity_attribute(long seconds);

int scep_request_send_and_poll(ScepTransaction* t, ScepPeer* peer, int poll_interval, int max_polls,
                               int max_wait);
// A new reference to the enrolled certificate, or none.
X509* scep_enrollment_analyze_response(ScepTransaction* t);
X509* scep_GetCert_analyze_response(ScepTransaction* t, const ASN1_INTEGER* serial);
X509* scep_exchange_GetCert(ScepPeer* peer, int digest_code, int cipher_code, CaCertBundle* bundle,
                            X509* cert, EVP_PKEY* key, const ASN1_INTEGER* serial);
ScepTransactionPtr scep_GetCRL_create_request(int digest_code, int cipher_code, CaCertBundle* bundle,
                                              X509* cert, EVP_PKEY* key);
CrlPtr scep_exchange_GetCRL(ScepPeer* peer, int digest_code, int cipher_code, CaCertBundle* bundle,
                            X509* cert, EVP_PKEY* key);

bool scep_is_ra_authorized(X509* cert);
