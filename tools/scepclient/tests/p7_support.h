// Shared set-up of the PKCS#7 tests: a signer, a request and transactions over the test PKI.
#pragma once

#include <string>
#include <vector>

#include "scep/cert_utils.h"
#include "scep/fileutils.h"
#include "scep/scep_core.h"
#include "scep/scep_p7.h"
#include "test_support.h"

namespace sceptest {

inline CaCertBundlePtr bundle_of(const std::vector<std::string>& names) {
  STACK_OF(X509)* sk = sk_X509_new_null();
  for (const std::string& n : names) sk_X509_push(sk, pki_cert(n));
  CaCertBundlePtr b = scep_stack_to_bundle(sk, true);
  sk_X509_pop_free(sk, X509_free);
  return b;
}

inline EVP_PKEY* pki_key(const std::string& name) {
  return scep_read_private_key(pki(name + ".key").c_str());
}

// A transaction signed by the leaf's key and certificate, for a request with that key.
inline ScepTransaction make_txn(CaCertBundle* bundle, int cipher, int digest, int type,
                                const char* subject = "/C=US/CN=client.example") {
  ScepTransaction t;
  t.bundle = bundle;
  t.cipher_code = cipher;
  t.digest_code = digest;
  t.message_type = type;
  t.signer_cert.reset(pki_cert("leaf"));
  t.signer_key.reset(pki_key("leaf"));
  X509_NAME* name = subject ? scep_subject_parse(subject) : X509_NAME_new();
  t.request.reset(scep_pkcs10_build(t.signer_key.get(), EVP_sha256(), name, "abcd", nullptr, nullptr, nullptr,
                                    nullptr, nullptr, false));
  X509_NAME_free(name);
  t.transaction_id = "0123456789ABCDEF0123456789ABCDEF";
  return t;
}

inline std::string der_of(X509_REQ* req) {
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req, &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return s;
}

inline std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace sceptest
