// Fuzz target: scepclient's analysis of HTTP replies and its handling of CertReps. An input
// is a whole reply as the server sends it. It is analysed as the answer to every request
// kind; a pkiMessage is unwrapped and checked against one fixed enrollment (the identity in
// identity/, the transaction of reply_fuzz.h), and a SUCCESS reply's certificate taken.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "reply_fuzz.h"
#include "scep/scep.h"
#include "scep/scep_core.h"

namespace {

// Built once and shared by all inputs, so a transaction must borrow, copy or add a reference to
// these objects, never take them over.
struct Identity {
  CaCertBundlePtr bundle;
  scep::X509Ptr cert;
  scep::PkeyPtr key;
  scep::ReqPtr request;
};
// Null until the first input arrives; it is then kept for the life of the process.
Identity* id;

// Reads the certificate, then the key, from one file. Aborts if either is missing, since without
// the identity no CertRep could be checked.
void load(const char* name, scep::X509Ptr& cert, scep::PkeyPtr& key) {
  std::string path = std::string(SCEP_FUZZ_IDENTITY_DIR) + "/" + name;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f) {
    cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (!cert || !key) {
    std::fprintf(stderr, "scep fuzz: cannot read %s\n", path.c_str());
    std::abort();
  }
}

// Registers the object identifiers before anything else is built, as their NIDs are NID_undef
// until init_oids has run. The CA key is read only because load() requires both parts, and is
// dropped on return.
void setup() {
  scep_crypto_init();
  init_oids();
  id = new Identity;
  scep::X509Ptr ca;
  scep::PkeyPtr ca_key;
  load("ca.pem", ca, ca_key);
  load("requester.pem", id->cert, id->key);
  // The bundle keeps its own copy, so ca may be freed at the end of setup. No RA certificates are
  // given.
  id->bundle = scep_cert_bundle_new(ca.get(), nullptr, nullptr);
  X509_NAME* name = scep_subject_parse("/CN=fuzz requester");
  id->request.reset(scep_pkcs10_build(id->key.get(), EVP_sha256(), name, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, false));
  X509_NAME_free(name);
  if (!id->bundle || !id->request) std::abort();
}

// Gives each analysis a fresh copy of the input, because an analysis records its findings, such as
// the payload's place, in the reply it is handed.
HttpReply reply_of(const uint8_t* data, size_t size) {
  HttpReply r;
  r.buffer.assign(data, data + size);
  return r;
}

// Rebuilds the transaction for every input, so nothing left by one reply reaches the next. Input
// that does not pass as an enrollment reply stops before any PKCS#7 work.
void certrep(const uint8_t* data, size_t size) {
  HttpReply r = reply_of(data, size);
  if (scep_analyze_http_response(r, SCEP_REPLY_ENROLL) <= 0) return;
  ScepTransaction t;
  t.bundle = id->bundle.get();
  t.kind = SCEP_REPLY_ENROLL;
  t.message_type = SCEP_MSG_PKCSREQ;
  t.transaction_id = scepfuzz::kTransactionId;
  t.sender_nonce = scep_nonce_new(sizeof scepfuzz::kSenderNonce, scepfuzz::kSenderNonce);
  t.signer_cert.reset(X509_dup(id->cert.get()));
  t.signer_key.reset(id->key.get());
  // The reset above made t a second owner of the shared key. This extra reference balances the
  // release when t is destroyed; without it the first input would free the key in id.
  EVP_PKEY_up_ref(id->key.get());
  t.request.reset(X509_REQ_dup(id->request.get()));
  if (pkcs7_unwrap_and_verify(r.payload(), r.payload_len, &t.reply, &t) != SCEP_STATUS_SUCCESS) return;
  // A verified message may still report pending or failure, so the certificate is taken only for
  // status 0. The call returns a new reference, which is dropped at once.
  if (t.reply.pki_status == SCEP_PKI_SUCCESS) X509_free(scep_enrollment_analyze_response(&t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!id) setup();
  HttpReply caps = reply_of(data, size);
  // The analysis returns the text's length, so the parser runs only when there is something to
  // parse.
  if (int len = scep_GetCaps_analyze_response(caps); len > 0)
    scep_GetCaps_parse_caps_str(reinterpret_cast<const char*>(caps.payload()), static_cast<size_t>(len));
  HttpReply ca = reply_of(data, size);
  scep_GetCaCert_analyze_response(ca);
  HttpReply next = reply_of(data, size);
  // Certificates are extracted only if the message yields a PKCS#7 when checked against the
  // current bundle.
  if (scep::Pkcs7Ptr p7 = scep_GetNextCaCert_p7(next, id->bundle.get()))
    scep_get_nextcacerts_from_p7(p7.get());
  HttpReply crl = reply_of(data, size);
  scep_GetCRL_light_analyze_response(crl);
  certrep(data, size);
  // Empties OpenSSL's error queue so that errors from one input do not carry over to the next.
  ERR_clear_error();
  return 0;
}
