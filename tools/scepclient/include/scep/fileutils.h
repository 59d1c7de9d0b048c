// PEM and PKCS#12 files. Every file is written whole to a temporary file beside the target and
// renamed over it, so a failed write leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <functional>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

// Writes what fill() puts into a memory BIO to path, created with the given mode (less the umask).
bool scep_write_file_atomic(const char* path, mode_t mode, const std::function<bool(BIO*)>& fill);

X509* scep_read_cert(const char* path);
// none when the file cannot be opened; an empty list when it holds no certificate.
STACK_OF(X509) * scep_read_cert_list(const char* path);
bool scep_write_cert(const char* path, X509* cert);
bool scep_write_cert_list(const char* path, STACK_OF(X509) * certs);
EVP_PKEY* scep_read_private_key(const char* path);
// No path: nothing is written, and that is success. The file is 0600.
bool scep_write_private_key(const char* path, EVP_PKEY* key);
X509_REQ* scep_read_request(const char* path);
// 0600: the request may hold the challenge password.
bool scep_write_request(const char* path, X509_REQ* req);
bool scep_write_crl(const char* path, X509_CRL* crl);
// The certificate, its key and the CA certificates of the list; 0600.
bool scep_write_pkcs12(const char* path, X509* cert, EVP_PKEY* key, STACK_OF(X509) * certs,
                       const char* password);
