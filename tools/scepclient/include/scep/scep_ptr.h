// Owners of the library's objects: one unique_ptr alias per type, freed with its own _free.
// Every object the client makes is held by one of these from the line that makes it; a hand-over
// to the library (set0, push, set1 after a dup) is written as release() at that call.
//
// Lists: <Type>List frees its entries with the list; <Type>RefList holds borrowed entries and
// frees only the list.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace scep {
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

namespace detail {
// Wrappers for what the library declares as macros or with a wider signature.
inline void bio_free_all(BIO* b) { BIO_free_all(b); }
inline void bytes_free(unsigned char* p) { OPENSSL_free(p); }
inline void x509_list_free(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void x509_ref_list_free(STACK_OF(X509) * s) { sk_X509_free(s); }
inline void attr_list_free(STACK_OF(X509_ATTRIBUTE) * s) {
  sk_X509_ATTRIBUTE_pop_free(s, X509_ATTRIBUTE_free);
}
inline void ext_list_free(STACK_OF(X509_EXTENSION) * s) {
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
inline void policy_list_free(STACK_OF(POLICYINFO) * s) { sk_POLICYINFO_pop_free(s, POLICYINFO_free); }
inline void qualifier_list_free(STACK_OF(POLICYQUALINFO) * s) {
  sk_POLICYQUALINFO_pop_free(s, POLICYQUALINFO_free);
}
}  // namespace detail

using X509Ptr = Ptr<X509, X509_free>;
using CrlPtr = Ptr<X509_CRL, X509_CRL_free>;
using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using ReqPtr = Ptr<X509_REQ, X509_REQ_free>;
using Pkcs7Ptr = Ptr<PKCS7, PKCS7_free>;
using Pkcs12Ptr = Ptr<PKCS12, PKCS12_free>;
using IssuerSerialPtr = Ptr<PKCS7_ISSUER_AND_SERIAL, PKCS7_ISSUER_AND_SERIAL_free>;
using AsnIntPtr = Ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using AsnObjectPtr = Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;
using AsnOctetsPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using AsnStringPtr = Ptr<ASN1_STRING, ASN1_STRING_free>;
using AsnTypePtr = Ptr<ASN1_TYPE, ASN1_TYPE_free>;
using NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using ExtPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using AttrPtr = Ptr<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using PolicyPtr = Ptr<POLICYINFO, POLICYINFO_free>;
using QualifierPtr = Ptr<POLICYQUALINFO, POLICYQUALINFO_free>;
using StorePtr = Ptr<X509_STORE, X509_STORE_free>;
// A single BIO or a chain; freeing it frees every BIO pushed onto it.
using BioPtr = Ptr<BIO, detail::bio_free_all>;
// Bytes the library allocated for the caller (i2d output).
using BytesPtr = Ptr<unsigned char, detail::bytes_free>;

using X509List = Ptr<STACK_OF(X509), detail::x509_list_free>;
using X509RefList = Ptr<STACK_OF(X509), detail::x509_ref_list_free>;
using AttrList = Ptr<STACK_OF(X509_ATTRIBUTE), detail::attr_list_free>;
using ExtList = Ptr<STACK_OF(X509_EXTENSION), detail::ext_list_free>;
using PolicyList = Ptr<STACK_OF(POLICYINFO), detail::policy_list_free>;
using QualifierList = Ptr<STACK_OF(POLICYQUALINFO), detail::qualifier_list_free>;

// A new reference to an object the caller does not own; empty when there is none.
inline X509Ptr up_ref(X509* x) { return X509Ptr(x && X509_up_ref(x) ? x : nullptr); }
inline PkeyPtr up_ref(EVP_PKEY* k) { return PkeyPtr(k && EVP_PKEY_up_ref(k) ? k : nullptr); }
}  // namespace scep
