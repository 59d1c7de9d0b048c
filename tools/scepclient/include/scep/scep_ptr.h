// Owning pointers for the library's objects.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace scep {
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

using X509Ptr = Ptr<X509, X509_free>;
using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using ReqPtr = Ptr<X509_REQ, X509_REQ_free>;
using Pkcs7Ptr = Ptr<PKCS7, PKCS7_free>;
using AsnIntPtr = Ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using NamePtr = Ptr<X509_NAME, X509_NAME_free>;
inline void bio_free_all(BIO* b) { BIO_free_all(b); }
using BioPtr = Ptr<BIO, bio_free_all>;
// A list whose entries are borrowed.
inline void x509_list_free(STACK_OF(X509)* s) { sk_X509_free(s); }
using X509ListRef = Ptr<STACK_OF(X509), x509_list_free>;
inline void attr_list_free(STACK_OF(X509_ATTRIBUTE)* s) {
  sk_X509_ATTRIBUTE_pop_free(s, X509_ATTRIBUTE_free);
}
using AttrListPtr = Ptr<STACK_OF(X509_ATTRIBUTE), attr_list_free>;
}  // namespace scep
