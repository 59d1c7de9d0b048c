/*
 * Builds outgoing SCEP messages and opens the replies, both as nested PKCS#7. On the way out, a
 * payload chosen by message type is encrypted to the recipient, and the envelope is signed
 * together with attributes holding the transaction ID, message type and sender nonce. On the way
 * in, the outer signature is checked first, then the attributes are compared with the same
 * transaction, and only then is the inner envelope decrypted. The ScepTransaction links the two
 * directions, so it must keep its ID, nonce, signer certificate and key until the reply has been
 * handled.
 */
#include "scep/scep_p7.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "scep/scep_core.h"
#include "scep/scep_log.h"

// ---------------------------------------------------------------- IssuerAndSubject

namespace {
// Shared by the ASN.1 callback and the GetCertInitial code. A name that is present but has no
// entries is refused just like a missing one.
bool ias_names_ok(const PKCS7_ISSUER_AND_SUBJECT* v) {
  return v && v->issuer && v->subject && X509_NAME_entry_count(v->issuer) > 0 &&
         X509_NAME_entry_count(v->subject) > 0;
}

int ias_cb(int operation, ASN1_VALUE** pval, const ASN1_ITEM*, void*) {
  // Runs after decoding and before encoding; returning 0 makes that operation fail, so a structure
  // with an empty name can be neither read nor written.
  if (operation == ASN1_OP_D2I_POST || operation == ASN1_OP_I2D_PRE)
    return ias_names_ok(reinterpret_cast<PKCS7_ISSUER_AND_SUBJECT*>(*pval)) ? 1 : 0;
  return 1;
}
}  // namespace

// The field order is the encoded order: a SEQUENCE of issuer, then subject.
ASN1_SEQUENCE_cb(PKCS7_ISSUER_AND_SUBJECT, ias_cb) =
    {
        ASN1_SIMPLE(PKCS7_ISSUER_AND_SUBJECT, issuer, X509_NAME),
        ASN1_SIMPLE(PKCS7_ISSUER_AND_SUBJECT, subject, X509_NAME),
} ASN1_SEQUENCE_END_cb(PKCS7_ISSUER_AND_SUBJECT, PKCS7_ISSUER_AND_SUBJECT)

        IMPLEMENT_ASN1_FUNCTIONS(PKCS7_ISSUER_AND_SUBJECT)

    // ---------------------------------------------------------------- helpers

    namespace {
  bool debug_on() { return scep_log_mask() & SCEP_LOG_DEBUG; }

  // Writes to stdout directly and not through the logger, so callers test debug_on() first. The
  // flushes keep the PEM block in order with the log lines around it.
  void print_pem(PKCS7 * p7) {
    std::fflush(stdout);
    PEM_write_PKCS7(stdout, p7);
    std::fflush(stdout);
  }

  // The pointer belongs to the BIO and dies with it, hence the copy. An empty BIO counts as
  // failure and leaves out as it was.
  bool mem_bytes(BIO * mem, std::vector<uint8_t> & out) {
    char* data = nullptr;
    long len = BIO_get_mem_data(mem, &data);
    if (len <= 0) return false;
    out.assign(data, data + len);
    return true;
  }

  const char* nid_name(int nid) {
    const char* sn = OBJ_nid2sn(nid);
    // OBJ_nid2sn gives null for an unknown NID, which must not reach a %s.
    return sn ? sn : "unknown";
  }

  // Works on printable strings from scep_attribute_get, whose appended NUL stops strtol at the end
  // of the buffer.
  long decimal(const std::vector<uint8_t>& text) {
    return std::strtol(reinterpret_cast<const char*>(text.data()), nullptr, 10);
  }
}  // namespace

// ---------------------------------------------------------------- attributes

int scep_attribute_add(STACK_OF(X509_ATTRIBUTE) * *attrs, int nid, int type, const uint8_t* bytes,
                       size_t len) {
  SCEP_LOG(SCEP_LOG_DEBUG, "adding attribute %s", nid_name(nid));
  if (!attrs || !bytes || len == 0 || len > INT32_MAX ||
      !X509at_add1_attr_by_NID(attrs, nid, type, bytes, static_cast<int>(len))) {
    SCEP_LOG(SCEP_LOG_ERR, "error adding attribute %s", nid_name(nid));
    return 0;
  }
  return 1;
}

// Reads the first value of the first attribute with this NID and demands the exact ASN.1 type.
// Printable strings get a NUL that is counted in the result: the text "19" returns 3. An empty
// printable string therefore returns 1, whereas an empty octet string returns 0, the same as a
// missing attribute or one of another type.
size_t scep_attribute_get(const STACK_OF(X509_ATTRIBUTE) * attrs, int nid, int type,
                          std::vector<uint8_t>& out) {
  out.clear();
  int idx = X509at_get_attr_by_NID(attrs, nid, -1);
  if (idx < 0) return 0;
  X509_ATTRIBUTE* attr = X509at_get_attr(attrs, idx);
  ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
  if (!value || ASN1_TYPE_get(value) != type) return 0;
  // Reading this union member is valid because the type was matched above and the callers here ask
  // only for string types.
  const ASN1_STRING* s = value->value.asn1_string;
  const unsigned char* data = ASN1_STRING_get0_data(s);
  size_t len = static_cast<size_t>(ASN1_STRING_length(s));
  size_t total = type == V_ASN1_PRINTABLESTRING ? len + 1 : len;
  SCEP_LOG(SCEP_LOG_DEBUG, "allocating %d bytes for attribute %s.", static_cast<int>(total), nid_name(nid));
  out.assign(data, data + len);
  if (type == V_ASN1_PRINTABLESTRING) out.push_back(0);
  return out.size();
}

// ---------------------------------------------------------------- request side

namespace {
// An INTEGER with no bytes or only zero bytes counts as not set, so serial number 0 cannot be
// asked for.
bool serial_set(const ASN1_INTEGER* serial) {
  if (!serial) return false;
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  for (int i = 0; i < ASN1_STRING_length(serial); ++i)
    if (data[i]) return true;
  return false;
}
}  // namespace

// Produces the plain DER that inner_pkcs7_encrypt later wraps. Returns its size, or 0 with out
// left empty on failure or for a message type that has no case here.
size_t request_inner_data_create(ScepTransaction* t, std::vector<uint8_t>& out) {
  out.clear();
  if (!t) return 0;
  scep::BioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem) return 0;
  // May be null. PKCSREQ does not need it; the other cases test it before use.
  X509* enc = scep_bundle_enc_cert(t->bundle);
  switch (t->message_type) {
    case SCEP_MSG_PKCSREQ:
      if (!t->request || i2d_X509_REQ_bio(mem.get(), t->request.get()) != 1) {
        SCEP_LOG(SCEP_LOG_ERR, "error writing certificate request in bio");
        return 0;
      }
      break;
    case SCEP_MSG_GETCERTINITIAL: {
      if (!t->request || !enc) return 0;
      // Names the pending request by the issuer taken from the encryption certificate and the
      // subject of the original request. Both names start out empty, so checking them after the
      // copy catches a certificate without an issuer or a request without a subject.
      IssuerSubjectPtr ias{PKCS7_ISSUER_AND_SUBJECT_new()};
      if (!ias) return 0;
      // X509_NAME_set copies the name and frees the one it replaces.
      if (!X509_NAME_set(&ias->issuer, X509_get_issuer_name(enc)) ||
          !X509_NAME_set(&ias->subject, X509_REQ_get_subject_name(t->request.get())) ||
          !ias_names_ok(ias.get())) {
        SCEP_LOG(SCEP_LOG_ERR, "error setting GetCertInitial data");
        return 0;
      }
      if (ASN1_item_i2d_bio(ASN1_ITEM_rptr(PKCS7_ISSUER_AND_SUBJECT), mem.get(), ias.get()) != 1) {
        SCEP_LOG(SCEP_LOG_ERR, "error writing GetCertInitial data in bio");
        return 0;
      }
      break;
    }
    // Both queries send an issuer and serial pair. GETCERT takes the serial from the transaction,
    // while GETCRL ignores that field and sends the fixed serial 1.
    case SCEP_MSG_GETCERT:
    case SCEP_MSG_GETCRL: {
      if (t->message_type == SCEP_MSG_GETCERT && !serial_set(t->serial.get())) {
        SCEP_LOG(SCEP_LOG_ERR, "Getcert needs a serial number and none set.");
        return 0;
      }
      if (!enc) return 0;
      scep::IssuerSerialPtr ias{PKCS7_ISSUER_AND_SERIAL_new()};
      if (!ias || !X509_NAME_set(&ias->issuer, X509_get_issuer_name(enc))) return 0;
      // The serial is written into the INTEGER the structure already holds.
      const bool serial_ok = t->message_type == SCEP_MSG_GETCERT
                                 ? ASN1_STRING_copy(ias->serial, t->serial.get()) == 1
                                 : ASN1_INTEGER_set(ias->serial, 1) == 1;
      if (!serial_ok) {
        SCEP_LOG(SCEP_LOG_ERR, "error converting serial");
        return 0;
      }
      if (ASN1_item_i2d_bio(ASN1_ITEM_rptr(PKCS7_ISSUER_AND_SERIAL), mem.get(), ias.get()) != 1) {
        SCEP_LOG(SCEP_LOG_ERR, "error writing GetCert data in bio");
        return 0;
      }
      break;
    }
    default: return 0;
  }
  if (BIO_flush(mem.get()) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "flush failed.");
    return 0;
  }
  if (!mem_bytes(mem.get(), out)) return 0;
  return out.size();
}

// Returns the DER size of an enveloped PKCS#7 for one recipient, or 0 on failure. A null recipient
// or cipher is refused here, so pkcs7_wrap can pass its lookups straight in.
size_t inner_pkcs7_encrypt(const uint8_t* data, size_t len, X509* recipient, const EVP_CIPHER* cipher,
                           std::vector<uint8_t>& out) {
  out.clear();
  if (!data || !len || !recipient || !cipher || len > INT32_MAX) return 0;
  SCEP_LOG(SCEP_LOG_DEBUG, "creating inner PKCS#7: %s", nid_name(EVP_CIPHER_get_nid(cipher)));
  SCEP_LOG(SCEP_LOG_DEBUG, "data payload size: %d bytes", static_cast<int>(len));
  scep::X509RefList recips(sk_X509_new_null());
  if (!recips) {
    SCEP_LOG(SCEP_LOG_ERR, "error creating certificate stack");
    return 0;
  }
  // sk_X509_push takes no reference of its own; the certificate still belongs to the caller and
  // must outlive the list.
  if (!sk_X509_push(recips.get(), recipient)) {
    SCEP_LOG(SCEP_LOG_ERR, "error adding recipient encryption certificate");
    return 0;
  }
  // Reads the caller's buffer in place without copying, and takes an int length, which is why len
  // was limited above.
  scep::BioPtr in(BIO_new_mem_buf(data, static_cast<int>(len)));
  if (!in) {
    SCEP_LOG(SCEP_LOG_ERR, "error creating data bio");
    return 0;
  }
  // PKCS7_BINARY turns off the text conversion that would change a lone 0A byte into 0D 0A and so
  // damage the DER payload.
  scep::Pkcs7Ptr p7(PKCS7_encrypt(recips.get(), in.get(), cipher, PKCS7_BINARY));
  if (!p7) {
    SCEP_LOG(SCEP_LOG_ERR, "request payload encrypt failed");
    scep_log_openssl_err();
    return 0;
  }
  char name[1024];
  SCEP_LOG(SCEP_LOG_DEBUG, "successfully encrypted payload");
  SCEP_LOG(SCEP_LOG_DEBUG, "payload encrypted with cert for subject %s",
           X509_NAME_oneline(X509_get_subject_name(recipient), name, sizeof name));
  scep::BioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem || i2d_PKCS7_bio(mem.get(), p7.get()) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "error writing encrypted data");
    return 0;
  }
  if (BIO_flush(mem.get()) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "flush failed.");
    return 0;
  }
  if (!mem_bytes(mem.get(), out)) return 0;
  SCEP_LOG(SCEP_LOG_DEBUG, "envelope size: %d bytes", static_cast<int>(out.size()));
  if (debug_on()) {
    SCEP_LOG(SCEP_LOG_DEBUG, "encrypted inner PKCS#7");
    print_pem(p7.get());
  }
  return out.size();
}

// Signs data into an outer PKCS#7 and returns it as DER in out. A null recipient_nonce or a
// negative pki_status leaves that attribute out, and fail_info is used only with SCEP_PKI_FAILURE.
// The steps depend on their order: type, certificate and signer, attributes, content, final
// signature.
int pkcs7_wrap_data(const uint8_t* data, size_t len, const ScepNonce* sender_nonce,
                    const ScepNonce* recipient_nonce, int pki_status, int fail_info, const EVP_MD* md,
                    X509* signer_cert, EVP_PKEY* signer_key, const char* transaction_id, int message_type,
                    std::vector<uint8_t>& out) {
  out.clear();
  if (!data || !len || len > INT32_MAX || !sender_nonce || sender_nonce->bytes.empty() || !md ||
      !signer_cert || !signer_key || !transaction_id || message_type < 0) {
    SCEP_LOG(SCEP_LOG_DEBUG, "missing parameters");
    return SCEP_STATUS_P7;
  }
  const ScepOids& oids = scep_oids();
  // The failures below all leave through here, so they log the OpenSSL errors and hand back an
  // empty out.
  auto fail = [&]() {
    scep_log_openssl_err();
    out.clear();
    return SCEP_STATUS_P7;
  };
  SCEP_LOG(SCEP_LOG_DEBUG, "creating outer PKCS#7");
  scep::Pkcs7Ptr p7(PKCS7_new());
  if (!p7) {
    SCEP_LOG(SCEP_LOG_ERR, "failed creating PKCS#7 for signing");
    return fail();
  }
  // Must come first: certificates and signers can only be added once the structure has a type that
  // holds them.
  if (!PKCS7_set_type(p7.get(), NID_pkcs7_signed)) {
    SCEP_LOG(SCEP_LOG_ERR, "failed setting PKCS#7 type");
    return fail();
  }
  // Points into p7, which owns the signer entry, so it is not freed here.
  PKCS7_SIGNER_INFO* si = nullptr;
  if (!PKCS7_add_certificate(p7.get(), signer_cert) ||
      !(si = PKCS7_add_signature(p7.get(), signer_cert, signer_key, md))) {
    SCEP_LOG(SCEP_LOG_ERR, "error adding PKCS#7 signature");
    return fail();
  }
  SCEP_LOG(SCEP_LOG_DEBUG, "adding signed attributes");
  // Added straight to the signer's list: copying a list in (PKCS7_set_signed_attributes) leaves
  // it sharing entries with ours when a copy runs out of memory, and both would free them.
  STACK_OF(X509_ATTRIBUTE)** attrs_at = &si->auth_attr;
  // Numbers travel as decimal text: 19 is sent as the two characters 1 and 9.
  const std::string type_text = std::to_string(message_type);
  // The chain stops at the first attribute that fails, and ok then skips the optional ones below.
  bool ok =
      scep_attribute_add(attrs_at, oids.transId, V_ASN1_PRINTABLESTRING,
                         reinterpret_cast<const uint8_t*>(transaction_id), std::strlen(transaction_id)) &&
      scep_attribute_add(attrs_at, oids.messageType, V_ASN1_PRINTABLESTRING,
                         reinterpret_cast<const uint8_t*>(type_text.data()), type_text.size()) &&
      scep_attribute_add(attrs_at, oids.senderNonce, V_ASN1_OCTET_STRING, sender_nonce->bytes.data(),
                         sender_nonce->bytes.size());
  if (ok && recipient_nonce)
    ok = scep_attribute_add(attrs_at, oids.recipientNonce, V_ASN1_OCTET_STRING, recipient_nonce->bytes.data(),
                            recipient_nonce->bytes.size());
  if (ok && pki_status >= 0) {
    const std::string status_text = std::to_string(pki_status);
    ok = scep_attribute_add(attrs_at, oids.pkiStatus, V_ASN1_PRINTABLESTRING,
                            reinterpret_cast<const uint8_t*>(status_text.data()), status_text.size());
    if (ok && pki_status == SCEP_PKI_FAILURE) {
      const std::string fail_text = std::to_string(fail_info);
      ok = scep_attribute_add(attrs_at, oids.failInfo, V_ASN1_PRINTABLESTRING,
                              reinterpret_cast<const uint8_t*>(fail_text.data()), fail_text.size());
    }
  }
  if (!ok) return fail();
  // PKCS#7 requires a contentType attribute as soon as there are signed attributes, and it has to
  // match the type of the content set next.
  if (!PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data))) {
    SCEP_LOG(SCEP_LOG_ERR, "error adding NID_pkcs9_contentType");
    return fail();
  }
  // The envelope is carried as opaque data. The content must exist before PKCS7_dataInit, which
  // sets up the BIO for it.
  if (!PKCS7_content_new(p7.get(), NID_pkcs7_data)) {
    SCEP_LOG(SCEP_LOG_ERR, "failed setting PKCS#7 content type");
    return fail();
  }
  // Bytes written to this BIO chain are stored and also pass through the digest filter that the
  // signature relies on.
  scep::BioPtr bio(PKCS7_dataInit(p7.get(), nullptr));
  if (!bio) {
    SCEP_LOG(SCEP_LOG_ERR, "error opening bio for writing PKCS#7 data");
    return fail();
  }
  if (BIO_write(bio.get(), data, static_cast<int>(len)) != static_cast<int>(len)) {
    SCEP_LOG(SCEP_LOG_ERR, "error writing PKCS#7 data");
    return fail();
  }
  SCEP_LOG(SCEP_LOG_DEBUG, "PKCS#7 data written successfully");
  // Adds the message digest attribute and then signs the attribute set, so all attributes and data
  // must be in place by now; anything added later would not be covered by the signature.
  if (!PKCS7_dataFinal(p7.get(), bio.get())) {
    SCEP_LOG(SCEP_LOG_ERR, "error finalizing outer PKCS#7");
    return fail();
  }
  // This loop only reports the digest algorithms in the log and changes nothing.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    X509_ALGOR* dig = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(sk_PKCS7_SIGNER_INFO_value(infos, i), nullptr, &dig, nullptr);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
    SCEP_LOG(SCEP_LOG_DEBUG, "Digest %s", nid_name(OBJ_obj2nid(obj)));
  }
  if (debug_on()) {
    SCEP_LOG(SCEP_LOG_DEBUG, "Signed outer PKCS#7");
    print_pem(p7.get());
  }
  unsigned char* der_out = nullptr;
  const int der_len = i2d_PKCS7(p7.get(), &der_out);
  // Takes over the buffer that i2d_PKCS7 allocated before the length is tested, so it is freed on
  // the error path too.
  scep::BytesPtr der{der_out};
  if (der_len <= 0) {
    SCEP_LOG(SCEP_LOG_ERR, "Writing p7 to buffer failed.");
    return fail();
  }
  out.assign(der.get(), der.get() + der_len);
  SCEP_LOG(SCEP_LOG_DEBUG, "payload size: %d bytes", der_len);
  return SCEP_STATUS_SUCCESS;
}

// Runs payload, envelope and signature in turn for one transaction. t->encoded is replaced only
// when all steps succeed, though a nonce generated on the way stays in t even if signing then
// fails.
int pkcs7_wrap(ScepTransaction* t) {
  if (!t) return SCEP_STATUS_P7;
  if (t->transaction_id.empty()) {
    SCEP_LOG(SCEP_LOG_ERR, "No transaction ID in request.");
    return SCEP_STATUS_P7;
  }
  std::vector<uint8_t> inner;
  if (request_inner_data_create(t, inner) == 0) return SCEP_STATUS_P7;
  // An explicitly set recipient takes precedence over the encryption certificate of the bundle.
  X509* recipient = t->recipient ? t->recipient.get() : scep_bundle_enc_cert(t->bundle);
  std::vector<uint8_t> envelope;
  if (inner_pkcs7_encrypt(inner.data(), inner.size(), recipient, scep_cipher_by_code(t->cipher_code),
                          envelope) == 0)
    return SCEP_STATUS_P7;
  // An ordinary memset on a buffer that is not read again could be optimized away; OPENSSL_cleanse
  // is not.
  OPENSSL_cleanse(inner.data(), inner.size());
  // A nonce that is already set is kept; otherwise one of 16 bytes is made. It has to stay in t
  // because pkcs7_verify_reply expects the reply to return it.
  if (t->sender_nonce.bytes.empty()) {
    t->sender_nonce = scep_nonce_new(16, nullptr);
    if (t->sender_nonce.bytes.empty()) return SCEP_STATUS_P7;
  }
  scep_log_nonce(t->sender_nonce, "Sender Nonce before send");
  if (!t->signer_key) return SCEP_STATUS_P7;
  std::vector<uint8_t> der;
  // The null, -1 and 0 leave out recipientNonce, pkiStatus and failInfo, which this client reads
  // from replies but does not send.
  int rc = pkcs7_wrap_data(envelope.data(), envelope.size(), &t->sender_nonce, nullptr, -1, 0,
                           scep_digest_by_code(t->digest_code), t->signer_cert.get(), t->signer_key.get(),
                           t->transaction_id.c_str(), t->message_type, der);
  if (rc != SCEP_STATUS_SUCCESS) return SCEP_STATUS_P7;
  t->encoded = std::move(der);
  return SCEP_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- reply side

namespace {
// Expects a signed PKCS#7, since it reads that member of the union. Plain data counts only if it
// has at least one byte; content of another type counts by being there.
bool has_content(PKCS7* p7) {
  PKCS7* contents = p7->d.sign ? p7->d.sign->contents : nullptr;
  if (!contents || !contents->d.ptr) return false;
  if (PKCS7_type_is_data(contents)) return ASN1_STRING_length(contents->d.data) > 0;
  return true;
}
}  // namespace

// Checks the outer signature against certificates from the bundle and returns a status code. It
// does not look at the SCEP attributes, which are left to pkcs7_verify_reply.
int pkcs7_check_signature(PKCS7* p7, const CaCertBundle* bundle) {
  if (!p7 || !PKCS7_type_is_signed(p7) || !p7->d.sign) {
    SCEP_LOG(SCEP_LOG_ERR, "PKCS#7 is not signed!");
    return SCEP_STATUS_P7;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) {
    SCEP_LOG(SCEP_LOG_DEBUG, "PKCS7 has no signers");
    // Without signers there is nothing to verify. That is accepted for a message that just carries
    // certificates, but content that nobody signed is refused.
    if (has_content(p7)) return SCEP_STATUS_P7;
    SCEP_LOG(SCEP_LOG_DEBUG, "PKCS7 has no data");
    SCEP_LOG(SCEP_LOG_INFO, "Degenerate certificate-only pkcs7. Skipping verify.");
    return SCEP_STATUS_SUCCESS;
  }
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    X509_ALGOR* dig = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(sk_PKCS7_SIGNER_INFO_value(infos, i), nullptr, &dig, nullptr);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
    SCEP_LOG(SCEP_LOG_DEBUG, "Digest %s", nid_name(OBJ_obj2nid(obj)));
  }
  STACK_OF(X509)* certs = scep_bundle_certs(bundle);
  scep::StorePtr store(X509_STORE_new());
  // A bundle without certificates fails here, before any verification is tried.
  bool store_ok = store && sk_X509_num(certs) > 0;
  for (int i = 0; store_ok && i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    bool seen = false;
    // Adds just the first certificate for each subject name: if the first and third share a
    // subject, the third is skipped.
    for (int j = 0; j < i; ++j)
      seen = seen ||
             X509_NAME_cmp(X509_get_subject_name(sk_X509_value(certs, j)), X509_get_subject_name(c)) == 0;
    if (!seen && !X509_STORE_add_cert(store.get(), c)) store_ok = false;
  }
  if (!store_ok) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not create cert store");
    return SCEP_STATUS_P7;
  }
  SCEP_LOG(SCEP_LOG_WARN, "Not chaining certificate verify.");

  // By default only the bundle's own signing and CA certificates may have signed; the
  // compatible setting also takes every bundle certificate and those the reply carries.
  scep::X509RefList candidates(sk_X509_new_null());
  if (!candidates) return SCEP_STATUS_P7;
  // Turns off chain building for the signer's certificate; the signature and the content digest
  // are still checked.
  int flags = PKCS7_NOVERIFY;
  if (scep_settings().signer_check == ScepSettings::SignerCheck::Compat) {
    for (int i = 0; i < sk_X509_num(certs); ++i) sk_X509_push(candidates.get(), sk_X509_value(certs, i));
  } else {
    // PKCS7_NOINTERN ignores certificates inside the message, so the signer must be found among
    // the candidates pushed below.
    flags |= PKCS7_NOINTERN;
    if (X509* sign = scep_bundle_sign_cert(bundle)) sk_X509_push(candidates.get(), sign);
    X509* ca = scep_bundle_ca(bundle);
    // The same certificate can fill both roles; the pointer comparison avoids listing it twice.
    if (ca && ca != scep_bundle_sign_cert(bundle)) sk_X509_push(candidates.get(), ca);
  }
  // With no separate input, the content embedded in p7 is verified. The null output discards it,
  // and pkcs7_get_content reads it again later.
  if (PKCS7_verify(p7, candidates.get(), store.get(), nullptr, nullptr, flags) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not verify signature.");
    scep_log_openssl_err();
    // scep_log_openssl_err empties the queue only when debug is on, so it is cleared here for the
    // other case.
    ERR_clear_error();
    return SCEP_STATUS_P7;
  }
  SCEP_LOG(SCEP_LOG_INFO, "signature ok");
  return SCEP_STATUS_SUCCESS;
}

// Returns a PKCS#7 that the caller must free, or null if parsing or the signature check fails. A
// certificate-only message without signers can pass here, but pkcs7_verify_reply then refuses it
// for lack of signer info.
PKCS7* pkcs7_unwrap_reply(const uint8_t* der, size_t len, const CaCertBundle* bundle) {
  if (!der || !len || len > INT32_MAX) return nullptr;
  scep::BioPtr bio(BIO_new_mem_buf(der, static_cast<int>(len)));
  if (!bio) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not create bio");
    return nullptr;
  }
  scep::Pkcs7Ptr p7(d2i_PKCS7_bio(bio.get(), nullptr));
  if (!p7) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not parse p7 reply");
    scep_log_openssl_err();
    ERR_clear_error();
    return nullptr;
  }
  if (debug_on()) {
    SCEP_LOG(SCEP_LOG_DEBUG, "Signed outer reply PKCS#7");
    print_pem(p7.get());
  }
  if (!PKCS7_type_is_signed(p7.get())) {
    SCEP_LOG(SCEP_LOG_ERR, "PKCS#7 is not signed!");
    return nullptr;
  }
  if (pkcs7_check_signature(p7.get(), bundle) != SCEP_STATUS_SUCCESS) {
    SCEP_LOG(SCEP_LOG_ERR, "error verifying signature");
    return nullptr;
  }
  // Ownership leaves the smart pointer here; the earlier returns let it free the structure.
  return p7.release();
}

// Appends the embedded content block by block and returns its size: 2500 bytes arrive as 1024,
// 1024 and 452. Failure and empty content both return 0, so callers treat the two alike.
size_t pkcs7_get_content(PKCS7* p7, std::vector<uint8_t>& out) {
  out.clear();
  if (!p7) return 0;
  scep::BioPtr bio(PKCS7_dataInit(p7, nullptr));
  if (!bio) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot get PKCS#7 data");
    scep_log_openssl_err();
    ERR_clear_error();
    return 0;
  }
  uint8_t block[1024];
  int n;
  while ((n = BIO_read(bio.get(), block, sizeof block)) > 0) out.insert(out.end(), block, block + n);
  SCEP_LOG(SCEP_LOG_DEBUG, "PKCS#7 contains %d bytes of enveloped data", static_cast<int>(out.size()));
  return out.size();
}

// Gives the signed attributes of the first signer. The list is still owned by p7 and must not be
// freed or used after it. Counting a null stack yields -1, so a null p7 and a message without
// signers both return null.
STACK_OF(X509_ATTRIBUTE) * pkcs7_get_attribs(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = p7 ? PKCS7_get_signer_info(p7) : nullptr;
  if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) return nullptr;
  return PKCS7_get_signed_attributes(sk_PKCS7_SIGNER_INFO_value(infos, 0));
}

// Ties a reply to its request by transaction ID, message type and nonce, then returns its
// pkiStatus, or -1 if a check fails. It does not verify the signature, so p7 must have come
// through pkcs7_unwrap_reply for the attributes to mean anything.
int pkcs7_verify_reply(PKCS7* p7, int expected_type, const std::string& transaction_id,
                       const ScepNonce& sender_nonce) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = p7 ? PKCS7_get_signer_info(p7) : nullptr;
  if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) {
    SCEP_LOG(SCEP_LOG_ERR, "No signer info in pkcs7");
    return -1;
  }
  STACK_OF(X509_ATTRIBUTE)* attrs = pkcs7_get_attribs(p7);
  if (sk_X509_ATTRIBUTE_num(attrs) <= 0) {
    SCEP_LOG(SCEP_LOG_ERR, "no attributes found");
    return -1;
  }
  const ScepOids& oids = scep_oids();
  std::vector<uint8_t> value;

  if (!scep_attribute_get(attrs, oids.transId, V_ASN1_PRINTABLESTRING, value)) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot find transId");
    return -1;
  }
  SCEP_LOG(SCEP_LOG_DEBUG, "reply transaction id: %s", reinterpret_cast<const char*>(value.data()));
  // The size is at least 1 here and includes the appended NUL: for the ID "AB12" value holds 5
  // bytes and 4 are compared. Testing the lengths first keeps memcmp inside both buffers.
  if (value.size() - 1 != transaction_id.size() ||
      std::memcmp(value.data(), transaction_id.data(), transaction_id.size()) != 0) {
    SCEP_LOG(SCEP_LOG_ERR, "transaction id mismatch");
    return -1;
  }

  if (!scep_attribute_get(attrs, oids.messageType, V_ASN1_PRINTABLESTRING, value)) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot find messageType");
    return -1;
  }
  if (decimal(value) != expected_type) {
    SCEP_LOG(SCEP_LOG_ERR, "wrong message type in reply");
    return -1;
  }
  SCEP_LOG(SCEP_LOG_INFO, "reply message type is good");

  // The server's own nonce is only logged, so a reply without it goes on; the check that matters
  // uses recipientNonce below.
  if (scep_attribute_get(attrs, oids.senderNonce, V_ASN1_OCTET_STRING, value)) {
    scep_log_nonce(ScepNonce{value}, "SenderNonce in reply");
  } else {
    SCEP_LOG(SCEP_LOG_ERR, "cannot find senderNonce");
  }

  if (!scep_attribute_get(attrs, oids.recipientNonce, V_ASN1_OCTET_STRING, value)) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot find recipientNonce");
    return -1;
  }
  ScepNonce recipient{value};
  scep_log_nonce(recipient, "recipientNonce in reply");
  // The server must send back the nonce from our request, so a genuine reply to an earlier request
  // with another nonce is refused.
  if (!scep_nonce_equal(recipient, sender_nonce)) {
    SCEP_LOG(SCEP_LOG_ERR, "corrupted nonce received");
    return -1;
  }

  if (!scep_attribute_get(attrs, oids.pkiStatus, V_ASN1_PRINTABLESTRING, value)) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot find pkiStatus");
    return -1;
  }
  // Unknown values are passed on as they are; pkcs7_unwrap_and_verify rejects those it has no case
  // for.
  return static_cast<int>(decimal(value));
}

// SCEP_STATUS_SUCCESS means the reply was understood, not that a certificate was issued, so
// callers must also look at reply->pki_status. reply->inner is filled only for SUCCESS and
// reply->fail_info only for FAILURE. t must be the transaction that sent the request.
int pkcs7_unwrap_and_verify(const uint8_t* payload, size_t len, ScepReply* reply, ScepTransaction* t) {
  if (!payload || !len || !reply || !t || !t->bundle) return SCEP_STATUS_P7;
  scep::Pkcs7Ptr p7(pkcs7_unwrap_reply(payload, len, t->bundle));
  if (!p7) return SCEP_STATUS_P7;
  reply->pki_status = pkcs7_verify_reply(p7.get(), SCEP_MSG_CERTREP, t->transaction_id, t->sender_nonce);
  if (reply->pki_status == -1) {
    SCEP_LOG(SCEP_LOG_ERR, "Reply could not be parsed");
    return SCEP_STATUS_P7;
  }
  switch (reply->pki_status) {
    case SCEP_PKI_SUCCESS: {
      SCEP_LOG(SCEP_LOG_INFO, "pkistatus: SUCCESS");
      std::vector<uint8_t> content;
      if (pkcs7_get_content(p7.get(), content) == 0) {
        SCEP_LOG(SCEP_LOG_ERR, "No payload");
        return SCEP_STATUS_P7;
      }
      SCEP_LOG(SCEP_LOG_DEBUG, "reading inner PKCS#7");
      // d2i_PKCS7 advances the pointer it is given, so it gets a copy and content keeps its start.
      const unsigned char* p = content.data();
      scep::Pkcs7Ptr inner(d2i_PKCS7(nullptr, &p, static_cast<long>(content.size())));
      if (!inner) {
        SCEP_LOG(SCEP_LOG_ERR, "cannot read inner PKCS#7");
        ERR_clear_error();
        return SCEP_STATUS_P7;
      }
      if (debug_on()) {
        SCEP_LOG(SCEP_LOG_DEBUG, "Encrypted inner reply PKCS#7");
        print_pem(inner.get());
      }
      // These two messages only explain the problem; the type test before decryption is what turns
      // such replies away.
      if (PKCS7_type_is_signed(inner.get()))
        SCEP_LOG(SCEP_LOG_INFO, "request is signed and should be enveloped.");
      if (PKCS7_type_is_encrypted(inner.get()))
        SCEP_LOG(SCEP_LOG_INFO, "request is encrypted and should be enveloped.");
      SCEP_LOG(SCEP_LOG_DEBUG, "decrypting inner PKCS#7");
      // Looks up the cipher name for the log only, testing each level because a parsed structure
      // may lack it.
      if (PKCS7_type_is_enveloped(inner.get()) && inner->d.enveloped && inner->d.enveloped->enc_data &&
          inner->d.enveloped->enc_data->algorithm) {
        const ASN1_OBJECT* alg = nullptr;
        X509_ALGOR_get0(&alg, nullptr, nullptr, inner->d.enveloped->enc_data->algorithm);
        SCEP_LOG(SCEP_LOG_DEBUG, "Encrypted with %s", nid_name(OBJ_obj2nid(alg)));
      }
      scep::BioPtr out(BIO_new(BIO_s_mem()));
      // The reply is encrypted to the certificate that signed the request, so the same key opens
      // it. The certificate is used to find the matching recipient entry.
      if (!out || !PKCS7_type_is_enveloped(inner.get()) ||
          PKCS7_decrypt(inner.get(), t->signer_key.get(), t->signer_cert.get(), out.get(), 0) != 1) {
        SCEP_LOG(SCEP_LOG_ERR, "error decrypting inner PKCS#7");
        scep_log_openssl_err();
        ERR_clear_error();
        return SCEP_STATUS_P7;
      }
      std::vector<uint8_t> plain;
      // An empty plaintext leaves plain empty, and the parse below then fails, so the result needs
      // no test here.
      mem_bytes(out.get(), plain);
      p = plain.data();
      reply->inner.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(plain.size())));
      if (!reply->inner) {
        SCEP_LOG(SCEP_LOG_ERR, "Could not parse internal pkcs7");
        ERR_clear_error();
        return SCEP_STATUS_P7;
      }
      if (debug_on()) {
        SCEP_LOG(SCEP_LOG_DEBUG, "This PKCS#7 was inside the Encrypted inner reply");
        print_pem(reply->inner.get());
      }
      return SCEP_STATUS_SUCCESS;
    }
    // A refusal by the server is still a well-formed reply: once the reason has been read, the
    // function returns success.
    case SCEP_PKI_FAILURE: {
      SCEP_LOG(SCEP_LOG_ERR, "pkistatus: FAILURE");
      STACK_OF(X509_ATTRIBUTE)* attrs = pkcs7_get_attribs(p7.get());
      if (!attrs) {
        SCEP_LOG(SCEP_LOG_ERR, "No attribs found");
        return SCEP_STATUS_P7;
      }
      std::vector<uint8_t> value;
      if (!scep_attribute_get(attrs, scep_oids().failInfo, V_ASN1_PRINTABLESTRING, value)) {
        SCEP_LOG(SCEP_LOG_ERR, "cannot find failInfo");
        return SCEP_STATUS_P7;
      }
      reply->fail_info = static_cast<int>(decimal(value));
      // Only the codes 0 to 4 are accepted: "2" is reported with its text, while "7" makes the
      // whole reply fail.
      if (reply->fail_info < 0 || reply->fail_info > 4) {
        SCEP_LOG(SCEP_LOG_ERR, "wrong failInfo(%d) in reply", reply->fail_info);
        return SCEP_STATUS_P7;
      }
      SCEP_LOG(SCEP_LOG_INFO, "reason: %s", scep_failinfo_text(reply->fail_info));
      return SCEP_STATUS_SUCCESS;
    }
    // A pending reply has nothing to decrypt, so reply->inner and reply->fail_info are left
    // untouched.
    case SCEP_PKI_PENDING: SCEP_LOG(SCEP_LOG_INFO, "pkistatus: PENDING"); return SCEP_STATUS_SUCCESS;
    default: SCEP_LOG(SCEP_LOG_ERR, "wrong pkistatus in reply"); return SCEP_STATUS_P7;
  }
}

// Extracts the next CA certificates from a signed message whose content is itself a PKCS#7. That
// content is not enveloped, so it is parsed without a key. The signature is not checked here; p7
// has to have passed pkcs7_check_signature before. Returns null if the content is empty or cannot
// be parsed.
CaCertBundlePtr scep_get_nextcacerts_from_p7(PKCS7* p7) {
  std::vector<uint8_t> content;
  if (!p7 || pkcs7_get_content(p7, content) == 0) {
    SCEP_LOG(SCEP_LOG_ERR, "No payload");
    return nullptr;
  }
  const unsigned char* p = content.data();
  scep::Pkcs7Ptr inner(d2i_PKCS7(nullptr, &p, static_cast<long>(content.size())));
  if (!inner) {
    SCEP_LOG(SCEP_LOG_ERR, "Inner data is not a p7");
    scep_log_openssl_err();
    ERR_clear_error();
    return nullptr;
  }
  STACK_OF(X509)* certs = scep_p7_certs(inner.get());
  if (!certs) {
    SCEP_LOG(SCEP_LOG_ERR, "Inner data is not a p7");
    return nullptr;
  }
  return scep_stack_to_bundle(certs, true);
}
