/*
 * Sorts certificates by key usage, bundles a CA's certificates with the ones to encrypt to and
 * verify with, and builds requests, self-signed certificates and policy extensions. A received
 * list goes through scep_stack_to_bundle, which sorts and checks it and then calls
 * scep_cert_bundle_new; the scep_bundle_ getters later pick from the result. Pointers read out of
 * a bundle, list or PKCS#7 are borrowed, while the build functions return objects the caller must
 * free. The policy functions share two ids that stay undefined until scep_register_policy_oids has
 * run.
 */
#include "scep/cert_utils.h"

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "scep/scep_core.h"
#include "scep/scep_log.h"

// ---------------------------------------------------------------- key usage

uint32_t scep_key_usage(X509* cert) {
  // Without the extension the library reports all bits set; here that means "none".
  if (!cert || !(X509_get_extension_flags(cert) & EXFLAG_KUSAGE)) return 0;
  return X509_get_key_usage(cert);
}

// General means fit for both signing and encrypting: either no key usage is stated (0), or
// digitalSignature (0x80) and keyEncipherment (0x20) are both set. So 0xA0 and 0xE0 are general,
// while 0x80 or 0x20 alone is not. Null gives false, which lets scep_cert_bundle_new ask about a
// certificate it was not given.
bool scep_cert_is_general(X509* cert) {
  if (!cert) return false;
  uint32_t ku = scep_key_usage(cert);
  return ku == 0 || ku == 0x100 || (ku & 0xA0) == 0xA0;
}

// A usage of 0xC0 counts as signature: 0x80 is set and 0x20 is not. With 0xA0 the general test
// wins, so one certificate never falls into both groups.
bool scep_cert_is_signature(X509* cert) {
  return cert && !scep_cert_is_general(cert) && (scep_key_usage(cert) & 0x80);
}

// For example 0x30 is an encryption certificate. One that states only other usages, such as 0x08,
// fails all three tests and is reported as unknown by scep_stack_to_bundle.
bool scep_cert_is_encryption(X509* cert) {
  return cert && !scep_cert_is_general(cert) && !scep_cert_is_signature(cert) &&
         (scep_key_usage(cert) & 0x20);
}

// ---------------------------------------------------------------- bundles

CaCertBundle::CaCertBundle() : certs(sk_X509_new_null()) {}

// The list stays the bundle's own; a caller must not free it or keep it longer than the bundle. A
// null list is fine for the loops here, since sk_X509_num gives -1 for it.
STACK_OF(X509) * scep_bundle_certs(const CaCertBundle* b) { return b ? b->certs.get() : nullptr; }
X509* scep_bundle_ca(const CaCertBundle* b) { return b ? b->ca : nullptr; }

// In a pair the signature certificate is ra_second, and a general one sits in ra_first. Without an
// RA certificate the CA signs for itself, so the CA is the fallback.
X509* scep_bundle_sign_cert(const CaCertBundle* b) {
  if (!b) return nullptr;
  X509* cert = nullptr;
  if (b->ra_kind == SCEP_RA_PAIR)
    cert = b->ra_second;
  else if (b->ra_kind == SCEP_RA_GENERAL)
    cert = b->ra_first;
  return cert ? cert : b->ca;
}

// ra_first serves both kinds, because scep_cert_bundle_new puts the encryption certificate of a
// pair there as well as a lone general one. The result is null only when there is neither an RA
// certificate nor a CA.
X509* scep_bundle_enc_cert(const CaCertBundle* b) {
  if (!b) return nullptr;
  X509* cert = nullptr;
  if (b->ra_kind == SCEP_RA_PAIR || b->ra_kind == SCEP_RA_GENERAL) cert = b->ra_first;
  return cert ? cert : b->ca;
}

namespace {
// Adds one more reference, not a duplicate, so the returned pointer equals the one passed in and
// the list now holds a share of it. The reference is released to the list only after the push has
// worked; otherwise it is dropped here.
X509* push_copy(STACK_OF(X509) * certs, X509* cert) {
  scep::X509Ptr copy = scep::up_ref(cert);
  if (!copy || !sk_X509_push(certs, copy.get())) return nullptr;
  return copy.release();
}

// X509_cmp compares the certificates' contents, so two separately parsed copies of one certificate
// count as the same.
bool in_list(STACK_OF(X509) * certs, X509* cert) {
  for (int i = 0; i < sk_X509_num(certs); ++i)
    if (X509_cmp(sk_X509_value(certs, i), cert) == 0) return true;
  return false;
}
}  // namespace

// Each argument may be null. One general certificate, given as either enc or sig, makes a GENERAL
// bundle; enc with 0x20 and sig with 0x80 make a PAIR; neither makes a CA-only bundle. Other mixes
// are refused. The bundle takes its own references, so the caller keeps and frees what it passed
// in.
CaCertBundlePtr scep_cert_bundle_new(X509* ca, X509* enc, X509* sig) {
  // With -1 the library tests no purpose; it only decodes and caches the extensions. This fails
  // for a certificate whose extensions cannot be decoded, before the usage tests below rely on
  // them.
  if (sig && X509_check_purpose(sig, -1, 0) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not check purpose of sigcert");
    return nullptr;
  }
  if (enc && X509_check_purpose(enc, -1, 0) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not check purpose of enccert_or_usage");
    return nullptr;
  }
  if (ca && X509_check_purpose(ca, -1, 0) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not check purpose of cacert");
    return nullptr;
  }
  auto bundle = std::make_unique<CaCertBundle>();
  if (!bundle->certs) return nullptr;
  if (ca) {
    // The library returns several nonzero values for different grounds to accept a CA, for
    // instance 3 for a self-signed version 1 certificate, so the test is for zero and not for 1.
    if (!X509_check_ca(ca)) {
      SCEP_LOG(SCEP_LOG_ERR, "Certificate is not a CA cert");
      return nullptr;
    }
    if (!(bundle->ca = push_copy(bundle->certs.get(), ca))) return nullptr;
  }
  // Both are false for a null certificate, so the branches below need the separate null tests to
  // tell "absent" from "not general".
  const bool enc_general = scep_cert_is_general(enc);
  const bool sig_general = scep_cert_is_general(sig);
  if (enc_general && !sig) {
    if (!(bundle->ra_first = push_copy(bundle->certs.get(), enc))) return nullptr;
    bundle->ra_kind = SCEP_RA_GENERAL;
  } else if (sig_general && !enc) {
    if (!(bundle->ra_first = push_copy(bundle->certs.get(), sig))) return nullptr;
    bundle->ra_kind = SCEP_RA_GENERAL;
  } else if (enc_general && sig_general) {
    SCEP_LOG(SCEP_LOG_ERR, "certs passed in are both general usage.");
    // Two general certificates leave no way to tell which should encrypt and which should sign.
    return nullptr;
  } else if (enc && sig && (scep_key_usage(enc) & 0x20) && (scep_key_usage(sig) & 0x80)) {
    // Only the two bits are tested, so a general enc with 0xA0 beside a signature-only sig with
    // 0x80 also passes as a pair. An enc without a key usage extension reads as 0 and does not.
    if (!(bundle->ra_first = push_copy(bundle->certs.get(), enc))) return nullptr;
    if (!(bundle->ra_second = push_copy(bundle->certs.get(), sig))) return nullptr;
    bundle->ra_kind = SCEP_RA_PAIR;
  } else if (enc || sig) {
    // Reached by a lone certificate that is not general, and by two whose bits do not fit their
    // roles, such as enc and sig passed in swapped order.
    SCEP_LOG(SCEP_LOG_ERR, "certs passed in are neither general purpose nor encryption/signature pair");
    return nullptr;
  }
  bundle->count = sk_X509_num(bundle->certs.get());
  return bundle;
}

// X509_check_issued compares names and key identifiers but does no cryptography, so the signature
// is checked as a second step. X509_verify can return a negative value on error, hence the
// comparison with 1.
bool scep_cert_issued_by(X509* issuer, X509* cert) {
  if (!issuer || !cert) return false;
  if (X509_check_issued(issuer, cert) != X509_V_OK) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  return key && X509_verify(cert, key) == 1;
}

// Finds the CA by name first and checks the signature afterwards, which lets the log tell a
// missing issuer from a bad signature. The result is borrowed from cas.
X509* verify_bundle_cert(STACK_OF(X509) * cas, X509* cert) {
  if (!cert) return nullptr;
  X509* issuer = nullptr;
  for (int i = 0; i < sk_X509_num(cas); ++i) {
    X509* ca = sk_X509_value(cas, i);
    if (X509_NAME_cmp(X509_get_subject_name(ca), X509_get_issuer_name(cert)) == 0) {
      issuer = ca;
      break;
    }
  }
  if (!issuer) {
    SCEP_LOG(SCEP_LOG_ERR, "No issuing cert found to verify against.");
    return nullptr;
  }
  if (!scep_cert_issued_by(issuer, cert)) {
    SCEP_LOG(SCEP_LOG_ERR, "Signature cert did not verify.");
    return nullptr;
  }
  return issuer;
}

namespace {
// Climbs from the chosen CA towards a self-issued one, looking up each issuer by name in the whole
// list and checking it as a CA and as the signer. It returns nothing: what it finds goes to the
// log and does not change the bundle.
void chain_walk(STACK_OF(X509) * all, X509* ca) {
  X509* cur = ca;
  // Bounded by the list size, so that a loop of cross-issued certificates cannot hang.
  for (int steps = 0; steps <= sk_X509_num(all); ++steps) {
    X509_NAME* issuer = X509_get_issuer_name(cur);
    // Equal issuer and subject names mark the top of the chain.
    if (X509_NAME_cmp(issuer, X509_get_subject_name(cur)) == 0) return;
    X509* next = nullptr;
    for (int i = 0; i < sk_X509_num(all); ++i) {
      X509* c = sk_X509_value(all, i);
      if (X509_NAME_cmp(X509_get_subject_name(c), issuer) == 0) {
        next = c;
        break;
      }
    }
    if (!next) {
      SCEP_LOG(SCEP_LOG_ERR, "CA cert is not self-signed, but no higher cert given in reply.");
      return;
    }
    if (!X509_check_ca(next)) {
      SCEP_LOG(SCEP_LOG_ERR, "Next cert turns out not to be a CA cert.");
      return;
    }
    if (!scep_cert_issued_by(next, cur)) {
      SCEP_LOG(SCEP_LOG_ERR, "current cert did not verify.");
      return;
    }
    cur = next;
  }
}
}  // namespace

// Sorts the list into CAs and RA certificates, settles on one CA, and builds the bundle from them.
// With verify set, the CA is the one that issued the RA certificates. The input list is only
// borrowed; the bundle holds its own references.
CaCertBundlePtr scep_stack_to_bundle(STACK_OF(X509) * certs, bool verify) {
  const int n = sk_X509_num(certs);
  // A null list gives -1 and is refused like an empty one.
  if (n <= 0) {
    SCEP_LOG(SCEP_LOG_ERR, "No certs passed in.");
    return nullptr;
  }
  // A single certificate has no companion to be checked against, so it takes the unverified path.
  if (n == 1) verify = false;
  // The entries still belong to certs, so this list must not free them.
  scep::X509RefList cas{sk_X509_new_null()};
  if (!cas) return nullptr;
  X509 *gen = nullptr, *sig = nullptr, *enc = nullptr;
  for (int i = 0; i < n; ++i) {
    X509* cert = sk_X509_value(certs, i);
    char label[64];
    std::snprintf(label, sizeof label, "scep_stack_to_bundle Cert %d", i);
    scep_log_cert_info(cert, 0, label);
    // The CA test comes first: a CA certificate without key usage would otherwise pass as a
    // general RA certificate.
    if (X509_check_ca(cert)) {
      // Repeats are left out because the CA choice below depends on there being exactly one.
      if (!in_list(cas.get(), cert)) sk_X509_push(cas.get(), cert);
    } else if (scep_cert_is_general(cert)) {
      if (gen)
        SCEP_LOG(SCEP_LOG_ERR, "Multiple general usage certs in reply?!");
      else if (sig || enc)
        SCEP_LOG(SCEP_LOG_ERR, "Both general-usage and sig/enc certs!");
      // A second certificate of one kind is logged and then replaces the first; the same holds for
      // sig and enc.
      gen = cert;
    } else if (scep_cert_is_signature(cert)) {
      if (sig)
        SCEP_LOG(SCEP_LOG_ERR, "Multiple signature certs in reply?!");
      else if (gen)
        SCEP_LOG(SCEP_LOG_ERR, "Both general-usage and sig/enc certs!");
      sig = cert;
    } else if (scep_cert_is_encryption(cert)) {
      if (enc)
        SCEP_LOG(SCEP_LOG_ERR, "Multiple encryption certs in reply?!");
      else if (gen)
        SCEP_LOG(SCEP_LOG_ERR, "Both general-usage and sig/enc certs!");
      enc = cert;
    } else {
      SCEP_LOG(SCEP_LOG_ERR, "Unknown cert type in reply");
    }
  }

  X509* ca = nullptr;
  if (verify) {
    if (gen) {
      if (!(ca = verify_bundle_cert(cas.get(), gen))) return nullptr;
    } else if (sig && enc) {
      X509* sig_ca = verify_bundle_cert(cas.get(), sig);
      X509* enc_ca = verify_bundle_cert(cas.get(), enc);
      if (!sig_ca || !enc_ca) return nullptr;
      // The two issuers were found separately, so they are compared by content; a pair must come
      // from one CA.
      if (X509_cmp(sig_ca, enc_ca) != 0) {
        SCEP_LOG(SCEP_LOG_ERR, "encryption cert and signature cert have different issuers!");
        return nullptr;
      }
      ca = sig_ca;
    } else {
      // Also reached when the list holds only CAs. It does not stop here: ca stays null and the
      // count below decides.
      SCEP_LOG(SCEP_LOG_ERR, "We have only have one of sig or enc, but need both.");
    }
    if (!ca) {
      // One CA is an unambiguous choice; with two or more there is no RA certificate whose issuer
      // could decide.
      if (sk_X509_num(cas.get()) == 1) {
        ca = sk_X509_value(cas.get(), 0);
      } else if (sk_X509_num(cas.get()) > 1) {
        SCEP_LOG(SCEP_LOG_ERR, "Multiple cacerts provided. How do I choose?");
        return nullptr;
      }
    }
    if (!ca) {
      SCEP_LOG(SCEP_LOG_ERR, "No CA certificate found in the bundle.");
      return nullptr;
    }
    if (!X509_check_ca(ca)) {
      SCEP_LOG(SCEP_LOG_ERR, "CA cert turns out not to be a CA cert.");
      return nullptr;
    }
    chain_walk(certs, ca);
  } else {
    // With no CA in the list, ca stays null and scep_cert_bundle_new makes a bundle from the RA
    // certificate alone.
    if (sk_X509_num(cas.get()) == 1) {
      ca = sk_X509_value(cas.get(), 0);
    } else if (sk_X509_num(cas.get()) > 1) {
      SCEP_LOG(SCEP_LOG_ERR, "Multiple cacerts provided. How do I choose?");
      return nullptr;
    }
  }

  // A general certificate takes the encryption place. For a list of one CA and one encryption-only
  // certificate, the CA is found above but this call still refuses, since a lone enc with 0x20 is
  // neither general nor a pair.
  CaCertBundlePtr bundle = scep_cert_bundle_new(ca, gen ? gen : enc, sig);
  if (!bundle) return nullptr;
  // Adds what is left, such as intermediate CAs. The chosen CA and RA certificates are already in
  // the bundle and are skipped.
  for (int i = 0; i < n; ++i) {
    X509* cert = sk_X509_value(certs, i);
    if (!in_list(bundle->certs.get(), cert) && !push_copy(bundle->certs.get(), cert)) return nullptr;
  }
  return bundle;
}

// ---------------------------------------------------------------- lookups

std::optional<std::string> scep_cert_fingerprint(X509* cert, const EVP_MD* md) {
  if (!cert || !md) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0x3F becomes "3F".
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 0xF]);
  }
  return text;
}

// The text may be just the leading part of the fingerprint: "3FA2" matches one that starts with
// those digits. It must be upper case without separators. Empty text is refused because it would
// match every certificate.
bool scep_cert_fingerprint_matches(X509* cert, std::string_view text, const EVP_MD* md) {
  if (text.empty()) return false;
  auto fp = scep_cert_fingerprint(cert, md);
  return fp && fp->size() >= text.size() && fp->compare(0, text.size(), text) == 0;
}

STACK_OF(X509) * scep_p7_certs(PKCS7* p7) {
  // d is a union whose valid member depends on the type, so the type test has to come before
  // d.sign is read.
  if (!p7 || !PKCS7_type_is_signed(p7) || !p7->d.sign) return nullptr;
  return p7->d.sign->cert;
}

// The CRL still belongs to p7; a caller that outlives p7 needs its own copy.
X509_CRL* scep_p7_first_crl(PKCS7* p7) {
  if (!p7 || !PKCS7_type_is_signed(p7) || !p7->d.sign) return nullptr;
  STACK_OF(X509_CRL)* crls = p7->d.sign->crl;
  return sk_X509_CRL_num(crls) > 0 ? sk_X509_CRL_value(crls, 0) : nullptr;
}

// A certificate whose subject equals its issuer is passed over even when the key fits. A
// self-signed one made over the same key, as scep_self_signed_cert does, is therefore not mistaken
// for the issued one.
X509* scep_cert_by_pubkey(STACK_OF(X509) * certs, EVP_PKEY* key) {
  if (!key) return nullptr;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    EVP_PKEY* pub = X509_get0_pubkey(c);
    if (pub && EVP_PKEY_eq(pub, key) == 1 &&
        X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)) != 0)
      return c;
  }
  return nullptr;
}

X509* scep_cert_by_serial(STACK_OF(X509) * certs, const ASN1_INTEGER* serial) {
  if (!serial) return nullptr;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    if (ASN1_INTEGER_cmp(X509_get0_serialNumber(c), serial) == 0) return c;
  }
  return nullptr;
}

// Takes over the caller's reference whatever happens: it goes to the list, or is freed when the
// entry is a repeat, the list is null or the push fails.
void scep_cert_add_unless_present(STACK_OF(X509) * certs, X509* cert) {
  scep::X509Ptr owned{cert};
  if (owned && certs && !in_list(certs, cert) && sk_X509_push(certs, cert)) (void)owned.release();
}

// ---------------------------------------------------------------- keys and names

EVP_PKEY* scep_rsa_key_new(int bits) {
  // Negative sizes must stop here, as the cast to unsigned would turn them into huge ones. Zero
  // asks for the default of 2048.
  if (bits < 0) return nullptr;
  return EVP_RSA_gen(static_cast<unsigned int>(bits ? bits : 2048));
}

// Parses "/type=value" text, where "/" starts a new RDN, "+" adds to the current one and a
// backslash takes the next character literally. "/CN=a\/b+OU=x" gives CN "a/b" with OU "x" in the
// same RDN. All pairs are read before the name is built; the caller owns the result.
X509_NAME* scep_subject_parse(const char* text) {
  if (!text || text[0] != '/') return nullptr;
  struct Pair {
    std::string type, value;
    bool new_rdn;
  };
  std::vector<Pair> pairs;
  const char* p = text + 1;
  bool new_rdn = true;
  for (;;) {
    Pair pair{{}, {}, new_rdn};
    for (;; ++p) {
      if (*p == '\0') return nullptr;  // type without "="
      if (*p == '\\') {
        if (*++p == '\0') return nullptr;
        pair.type.push_back(*p);
      } else if (*p == '=') {
        ++p;
        break;
      } else {
        pair.type.push_back(*p);
      }
    }
    // An "=" is ordinary here, so "CN=a=b" has the value "a=b".
    for (; *p && *p != '/' && *p != '+'; ++p) {
      if (*p == '\\' && *++p == '\0') return nullptr;
      pair.value.push_back(*p);
    }
    pairs.push_back(std::move(pair));
    if (*p == '\0') break;
    // After a separator another pair must follow, so a trailing "/" ends in the missing "=" case
    // and the whole text is refused.
    new_rdn = *p == '/';
    ++p;
  }
  scep::NamePtr name{X509_NAME_new()};
  if (!name) return nullptr;
  for (const Pair& pair : pairs) {
    // An empty value or a type the library does not know refuses the whole name. In the last
    // argument 0 opens a new RDN and -1 joins the previous one.
    if (pair.value.empty() ||
        !X509_NAME_add_entry_by_txt(name.get(), pair.type.c_str(), MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(pair.value.c_str()), -1, -1,
                                    pair.new_rdn ? 0 : -1))
      return nullptr;
  }
  return name.release();
}

// ---------------------------------------------------------------- requests and certificates

X509_REQ* scep_pkcs10_build(EVP_PKEY* key, const EVP_MD* md, X509_NAME* name, const char* challenge,
                            const char* key_usage, const char* ext_key_usage, const char* basic_constraints,
                            const STACK_OF(X509_EXTENSION) * extensions,
                            const STACK_OF(X509_ATTRIBUTE) * attributes, bool key_identifier) {
  // Fills the request, gathers all extensions into one list, adds that as a single attribute, then
  // the challenge and other attributes, and signs last. The arguments stay the caller's; the
  // returned request is the caller's to free.
  if (!key || !md || !name) return nullptr;
  scep::ReqPtr req{X509_REQ_new()};
  scep::ExtList exts{sk_X509_EXTENSION_new_null()};
  if (!req || !exts || !X509_REQ_set_version(req.get(), 0) || !X509_REQ_set_subject_name(req.get(), name) ||
      !X509_REQ_set_pubkey(req.get(), key))
    return nullptr;

  X509V3_CTX ctx;
  // The context points the extension builder at the request. The "hash" key identifier is computed
  // from the request's public key, so the key must be set before this.
  X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
  const std::pair<int, const char*> texts[] = {{NID_key_usage, key_usage},
                                               {NID_ext_key_usage, ext_key_usage},
                                               {NID_basic_constraints, basic_constraints}};
  for (const auto& [nid, value] : texts) {
    if (!value || !*value) continue;
    scep::ExtPtr ext{X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)};
    if (!ext || !sk_X509_EXTENSION_push(exts.get(), ext.get())) {
      SCEP_LOG(SCEP_LOG_ERR, "cannot make extension %s from '%s'", OBJ_nid2sn(nid), value);
      scep_log_openssl_err();
      return nullptr;
    }
    (void)ext.release();
  }
  if (key_identifier) {
    scep::ExtPtr ext{X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash")};
    if (!ext || !sk_X509_EXTENSION_push(exts.get(), ext.get())) return nullptr;
    (void)ext.release();
  }
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    // Duplicated because exts frees its entries, and the originals belong to the caller's list.
    scep::ExtPtr ext{X509_EXTENSION_dup(sk_X509_EXTENSION_value(extensions, i))};
    if (!ext || !sk_X509_EXTENSION_push(exts.get(), ext.get())) return nullptr;
    (void)ext.release();
  }
  if (sk_X509_EXTENSION_num(exts.get()) > 0 && !X509_REQ_add_extensions(req.get(), exts.get()))
    return nullptr;

  if (challenge && *challenge &&
      !X509_REQ_add1_attr_by_NID(req.get(), NID_pkcs9_challengePassword, MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(challenge), -1))
    return nullptr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i)
    if (!X509_REQ_add1_attr(req.get(), sk_X509_ATTRIBUTE_value(attributes, i))) return nullptr;

  // Signing covers the subject, key and attributes, so nothing may be changed after it. The check
  // against the request's own public key catches a key whose two halves do not belong together.
  if (X509_REQ_sign(req.get(), key, md) <= 0 ||
      X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot sign the request");
    scep_log_openssl_err();
    return nullptr;
  }
  return req.release();
}

X509* scep_self_signed_cert(const uint8_t* serial, size_t serial_len, X509_NAME* name, EVP_PKEY* key,
                            long validity_seconds, const EVP_MD* md) {
  // The serial bytes are used as given, from 1 to 64 of them.
  if (!serial || serial_len == 0 || serial_len > 64 || !name || !key || !md) return nullptr;
  scep::X509Ptr x{X509_new()};
  if (!x || !X509_set_version(x.get(), 2) ||
      !ASN1_STRING_set(X509_get_serialNumber(x.get()), serial, static_cast<int>(serial_len)) ||
      !X509_set_subject_name(x.get(), name) || !X509_set_pubkey(x.get(), key))
    return nullptr;
  time_t now = time(nullptr);
  if (!X509_time_adj(X509_getm_notBefore(x.get()), 0, &now) ||
      !X509_time_adj(X509_getm_notAfter(x.get()), validity_seconds, &now))
    return nullptr;

  X509V3_CTX ctx;
  // Issuer and subject are the same certificate. The authority identifier is copied from the
  // subject key identifier already in it, so that extension has to be added first.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  scep::ExtPtr ski{X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash")};
  if (!ski || !X509_add_ext(x.get(), ski.get(), -1)) return nullptr;
  if (!X509_set_issuer_name(x.get(), name)) return nullptr;
  // "always": on a self-signed certificate plain keyid would leave the identifier empty.
  scep::ExtPtr aki{X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always")};
  if (!aki || !X509_add_ext(x.get(), aki.get(), -1)) return nullptr;
  if (X509_sign(x.get(), key, md) <= 0) return nullptr;
  // The purpose check needs the signed certificate.
  if (X509_check_purpose(x.get(), -1, 0) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "purpose check of the self-signed certificate failed");
    return nullptr;
  }
  return x.release();
}

// ---------------------------------------------------------------- policies

namespace {
// Process-wide ids; while they are undefined, the policy builders return null.
int g_nid_ra_auth = NID_undef;
int g_nid_avp = NID_undef;

// With an arc of "1.2.3", sub 128 gives "1.2.3.21.3.128".
std::string policy_oid(unsigned long sub) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s.%lu", (scep_settings().enterprise_arc + ".21.3").c_str(), sub);
  return buf;
}

POLICYINFO* policy_with_qualifier(int policy_nid, const std::string& text) {
  if (policy_nid == NID_undef || g_nid_avp == NID_undef) return nullptr;
  scep::PolicyPtr pol{POLICYINFO_new()};
  if (!pol) return nullptr;
  // Puts the policy's id in place and frees the object the new structure came with, in one
  // statement.
  scep::AsnObjectPtr{std::exchange(pol->policyid, OBJ_nid2obj(policy_nid))};
  if (!text.empty()) {
    scep::QualifierPtr q{scep_policy_qualifier(reinterpret_cast<const uint8_t*>(text.data()), text.size())};
    scep::QualifierList quals{sk_POLICYQUALINFO_new_null()};
    if (!q || !quals || !sk_POLICYQUALINFO_push(quals.get(), q.get())) return nullptr;
    (void)q.release();
    pol->qualifiers = quals.release();
  }
  return pol.release();
}
}  // namespace

// Has to run before policies are built. The id ending in 1 is the one scep_is_ra_authorized looks
// for.
bool scep_register_policy_oids() {
  char ra_name[64], avp_name[64];
  std::snprintf(ra_name, sizeof ra_name, "id-tolva-%s", "raAuth");
  std::snprintf(avp_name, sizeof avp_name, "id-tolva-%s", "avpAttributes");
  g_nid_ra_auth = scep_oid_register(policy_oid(1), ra_name, ra_name);
  g_nid_avp = scep_oid_register(policy_oid(128), avp_name, avp_name);
  return g_nid_ra_auth != NID_undef && g_nid_avp != NID_undef;
}

int scep_nid_ra_auth() { return g_nid_ra_auth; }
int scep_nid_avp_attributes() { return g_nid_avp; }

POLICYQUALINFO* scep_policy_qualifier(const uint8_t* data, size_t len) {
  if (!data || len == 0 || len > INT32_MAX || g_nid_avp == NID_undef) return nullptr;
  scep::QualifierPtr q{POLICYQUALINFO_new()};
  scep::AsnOctetsPtr os{ASN1_OCTET_STRING_new()};
  scep::AsnTypePtr any{ASN1_TYPE_new()};
  if (!q || !os || !any || !ASN1_OCTET_STRING_set(os.get(), data, static_cast<int>(len))) return nullptr;
  // The ANY value takes over the octet string, hence release() in the call; after that, freeing
  // any frees both.
  ASN1_TYPE_set(any.get(), V_ASN1_OCTET_STRING, os.release());
  q->pqualid = OBJ_nid2obj(g_nid_avp);
  q->d.other = any.release();
  return q.release();
}

POLICYINFO* scep_ra_policy() {
  // Lines "key=value" joined by newlines: no domain is given, the transport is http.
  std::vector<std::string> lines;
  // Fixed to bit 1, so the text is "transport=http". A value of 3 would give
  // "transport=http;https".
  const unsigned transports = 1;
  std::string list;
  const std::pair<unsigned, const char*> names[] = {{1, "http"}, {2, "https"}, {4, "tls"}};
  for (const auto& [bit, word] : names) {
    if (!(transports & bit)) continue;
    if (!list.empty()) list += ";";
    list += word;
  }
  if (!list.empty()) lines.push_back("transport=" + list);
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  return policy_with_qualifier(g_nid_ra_auth, text);
}

// Here the same id names both the policy and its qualifier, and the text goes in unchanged.
POLICYINFO* scep_authz_policy(const char* authz) {
  if (!authz || !*authz) return nullptr;
  return policy_with_qualifier(g_nid_avp, authz);
}

// The extension is marked critical. It holds an encoding of the list, so the caller still frees
// policies.
X509_EXTENSION* scep_policies_extension(STACK_OF(POLICYINFO) * policies) {
  if (sk_POLICYINFO_num(policies) <= 0) return nullptr;
  return X509V3_EXT_i2d(NID_certificate_policies, 1, policies);
}

// The caller owns the decoded list and its entries. Null covers a missing extension as well as a
// repeated or undecodable one.
STACK_OF(POLICYINFO) * scep_cert_policies(X509* cert) {
  if (!cert) return nullptr;
  return static_cast<STACK_OF(POLICYINFO)*>(
      X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr));
}
