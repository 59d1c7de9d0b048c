// Certificate work that is not protocol: bundles, lookups, keys, requests, policies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "scep/scep_ptr.h"

// Key-usage word: 0 without a keyUsage extension.
uint32_t scep_key_usage(X509* cert);
bool scep_cert_is_general(X509* cert);
bool scep_cert_is_signature(X509* cert);
bool scep_cert_is_encryption(X509* cert);

enum ScepRaKind : int { SCEP_RA_NONE = 0, SCEP_RA_GENERAL = 1, SCEP_RA_PAIR = 2 };

struct CaCertBundle {
  scep::X509List certs;  // owned copies, the CA first when there is one
  int count = 0;
  X509* ca = nullptr;  // points into certs
  int ra_kind = SCEP_RA_NONE;
  X509* ra_first = nullptr;   // general (kind 1) or encryption (kind 2)
  X509* ra_second = nullptr;  // signature (kind 2)

  CaCertBundle();
  CaCertBundle(const CaCertBundle&) = delete;
  CaCertBundle& operator=(const CaCertBundle&) = delete;
};
using CaCertBundlePtr = std::unique_ptr<CaCertBundle>;

STACK_OF(X509) * scep_bundle_certs(const CaCertBundle* bundle);
X509* scep_bundle_ca(const CaCertBundle* bundle);
X509* scep_bundle_sign_cert(const CaCertBundle* bundle);
X509* scep_bundle_enc_cert(const CaCertBundle* bundle);

CaCertBundlePtr scep_cert_bundle_new(X509* ca, X509* enc_or_general, X509* sig);
CaCertBundlePtr scep_stack_to_bundle(STACK_OF(X509) * certs, bool verify);
X509* verify_bundle_cert(STACK_OF(X509) * cas, X509* cert);
bool scep_cert_issued_by(X509* issuer, X509* cert);

// Upper-case hexadecimal digest of the DER certificate.
std::optional<std::string> scep_cert_fingerprint(X509* cert, const EVP_MD* md);
bool scep_cert_fingerprint_matches(X509* cert, std::string_view text, const EVP_MD* md);

// Borrowed from the PKCS#7; none unless it is signedData.
STACK_OF(X509) * scep_p7_certs(PKCS7* p7);
X509_CRL* scep_p7_first_crl(PKCS7* p7);
X509* scep_cert_by_pubkey(STACK_OF(X509) * certs, EVP_PKEY* key);
X509* scep_cert_by_serial(STACK_OF(X509) * certs, const ASN1_INTEGER* serial);
// Takes the certificate: pushes it, or frees it when an equal one is in the list.
void scep_cert_add_unless_present(STACK_OF(X509) * certs, X509* cert);

EVP_PKEY* scep_rsa_key_new(int bits);
X509_NAME* scep_subject_parse(const char* text);

X509_REQ* scep_pkcs10_build(EVP_PKEY* key, const EVP_MD* md, X509_NAME* name, const char* challenge,
                            const char* key_usage, const char* ext_key_usage, const char* basic_constraints,
                            const STACK_OF(X509_EXTENSION) * extensions,
                            const STACK_OF(X509_ATTRIBUTE) * attributes, bool key_identifier);

X509* scep_self_signed_cert(const uint8_t* serial, size_t serial_len, X509_NAME* name, EVP_PKEY* key,
                            long validity_seconds, const EVP_MD* md);

// Policies under the private arc.
bool scep_register_policy_oids();
int scep_nid_ra_auth();
int scep_nid_avp_attributes();
POLICYQUALINFO* scep_policy_qualifier(const uint8_t* data, size_t len);
POLICYINFO* scep_ra_policy();
POLICYINFO* scep_authz_policy(const char* authz);
X509_EXTENSION* scep_policies_extension(STACK_OF(POLICYINFO) * policies);
STACK_OF(POLICYINFO) * scep_cert_policies(X509* cert);
