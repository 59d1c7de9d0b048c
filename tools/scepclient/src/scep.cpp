/*
 * Runs the client side of the SCEP exchanges. The plain GET exchanges build a request, send it
 * with send_msg and hand the reply to an analyze function. The signed ones fill a ScepTransaction,
 * wrap it with pkcs7_wrap and pass it to scep_request_send_and_poll, which leaves the opened reply
 * in the transaction for the result functions. Capabilities are remembered in the peer. A
 * transaction only points at its bundle, so the bundle must outlive it.
 */
#include "scep/scep.h"

#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "scep/scep_core.h"
#include "scep/scep_log.h"

// The plain GET exchanges keep their results whatever the HTTP status; a status other than
// 200 is logged so that a wrong path shows.
#define LOG_STATUS(reply)                                                                    \
  do {                                                                                       \
    if ((reply).status != 200) SCEP_LOG(SCEP_LOG_ERR, "Server returned %d", (reply).status); \
  } while (0)

namespace {
// Start and end banners, logged under the exchange function's own name.
class Banner {
 public:
  // Both strings are kept as pointers, so they must outlive the banner; __func__ and literals do.
  Banner(const char* func, const char* op) : func_(func), op_(op) {
    scep_log_msg(func_, SCEP_LOG_ERR, "===== %s(start) =====", op_);
  }
  // Logging the end here covers every early return of the exchange functions. Copying is disabled
  // so that the end is not logged twice.
  ~Banner() { scep_log_msg(func_, SCEP_LOG_ERR, "===== %s(end) =====", op_); }
  Banner(const Banner&) = delete;
  Banner& operator=(const Banner&) = delete;

 private:
  const char* func_;
  const char* op_;
};

struct CapWord {
  const char* word;
  int bit;
  const char* found;
};
// Words are matched as prefixes in this order and the first hit wins, so a new word that begins
// with an existing one must stand before it. The order is also that of the scep_caps_text output.
constexpr CapWord kCaps[] = {
    {"GetNextCACert", SCEP_CAPS_GETNEXTCACERT, "Found capability: SCEP_CAPS_GetNextCACert"},
    {"POSTPKIOperation", SCEP_CAPS_POSTPKIOPERATION, "Found capability: SCEP_CAPS_POSTPKIOperation"},
    {"CertPolicy", SCEP_CAPS_CERTPOLICY, "Found capability: SCEP_CAPS_CertPolicy"},
    {"Renewal", SCEP_CAPS_RENEWAL, "Found capability: SCEP_CAPS_Renewal"},
    {"SHA-512", SCEP_CAPS_SHA512, "Found capability: SCEP_CAPS_SHA512"},
    {"SHA-256", SCEP_CAPS_SHA256, "Found capability: SCEP_CAPS_SHA256"},
    {"SHA-1", SCEP_CAPS_SHA1, "Found capability: SCEP_CAPS_SHA1"},
    {"DES3", SCEP_CAPS_DES3, "Found capability: SCEP_CAPS_DES3"},
    {"AES", SCEP_CAPS_AES, "Found capability: SCEP_CAPS_AES"},
};

}  // namespace

// ---------------------------------------------------------------- capabilities

int scep_GetCaps_parse_caps_str(const char* text, size_t len) {
  // Splits the text at blanks and newlines and collects the bits of the known words. When nothing
  // is recognized the result is SCEP_CAPS_DEFAULT, not 0. Null text is treated as empty.
  int bits = 0;
  std::string_view all(text ? text : "", text ? len : 0);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = all.size();
    std::string word(all.substr(pos, end - pos));
    // After the last word this lies past the end, which stops the loop.
    pos = end + 1;
    // Two separators in a row give an empty word, which is not an unknown capability.
    if (word.empty()) continue;
    bool matched = false;
    for (const CapWord& cap : kCaps) {
      // Only the start has to match, so "AES\r" from a reply with CRLF line ends still counts as
      // AES.
      if (word.compare(0, std::strlen(cap.word), cap.word) == 0) {
        bits |= cap.bit;
        SCEP_LOG(SCEP_LOG_DEBUG, "%s", cap.found);
        matched = true;
        break;
      }
    }
    if (!matched) SCEP_LOG(SCEP_LOG_ERR, "Unknown capability <%s>", word.c_str());
  }
  if (bits == 0) {
    SCEP_LOG(SCEP_LOG_DEBUG, "No capabilities found");
    return SCEP_CAPS_DEFAULT;
  }
  return bits;
}

int scep_GetCaps_analyze_response(HttpReply& reply) {
  return scep_analyze_http_response(reply, SCEP_REPLY_GETCACAPS);
}

// 0 means the capabilities are not known and gives no text, which differs from the default set.
std::optional<std::string> scep_caps_text(int bits) {
  if (bits == 0) return std::nullopt;
  if (bits == SCEP_CAPS_DEFAULT) return std::string("Only default capabilities\n");
  std::string text;
  for (const CapWord& cap : kCaps)
    if (bits & cap.bit) text += std::string(cap.word) + "\n";
  return text;
}

// Asks the server once and keeps the answer in the peer. An error status or an unusable reply
// counts as the default set, while any other failed send gives 0.
int scep_exchange_GetCaps(ScepPeer* peer, const char* ca_ident) {
  Banner banner(__func__, "SCEP_OPERATION_GETCAPS");
  if (!peer) return 0;
  // 0 stands for "not known yet", so after an exchange that ended in 0 the next call asks again.
  if (peer->caps) return peer->caps;
  auto request = scep_getcacaps_msg(*peer, ca_ident);
  if (!request) return 0;
  HttpReply reply;
  int st = send_msg(peer, reply, *request);
  int bits = 0;
  if (st == SCEP_STATUS_ERROR) {
    bits = SCEP_CAPS_DEFAULT;
  } else if (st == SCEP_STATUS_SUCCESS) {
    if (scep_GetCaps_analyze_response(reply) <= 0) {
      bits = SCEP_CAPS_DEFAULT;
    } else {
      LOG_STATUS(reply);
      std::string text(reinterpret_cast<const char*>(reply.payload()), reply.payload_len);
      SCEP_LOG(SCEP_LOG_DEBUG, "Capabilities:\n%s\n", text.c_str());
      bits = scep_GetCaps_parse_caps_str(text.data(), text.size());
    }
  }
  peer->caps = bits;
  return bits;
}

// ---------------------------------------------------------------- CA certificates

CaCertBundlePtr scep_GetCaCert_analyze_response(HttpReply& reply) {
  // The MIME type decides how the payload is read: a single DER certificate becomes a CA-only
  // bundle, and a PKCS#7 goes through scep_stack_to_bundle with checking.
  int len = scep_analyze_http_response(reply, SCEP_REPLY_GETCACERT);
  if (len <= 0) {
    if (reply.mime_refused) SCEP_LOG(SCEP_LOG_ERR, "Unknown mime type in getca-analyze.");
    return nullptr;
  }
  LOG_STATUS(reply);
  // The d2i functions move the pointer they are given, so they get this local one.
  const unsigned char* p = reply.payload();
  if (reply.mime_kind == SCEP_MIME_CA_CERT) {
    scep::X509Ptr ca(d2i_X509(nullptr, &p, len));
    if (!ca) {
      SCEP_LOG(SCEP_LOG_ERR, "error reading getcacert data");
      ERR_clear_error();
      return nullptr;
    }
    // The bundle takes its own reference; ca drops this one on return.
    return scep_cert_bundle_new(ca.get(), nullptr, nullptr);
  }
  if (reply.mime_kind != SCEP_MIME_CA_RA_CERT) {
    SCEP_LOG(SCEP_LOG_ERR, "Unknown mime type in getca-analyze.");
    return nullptr;
  }
  scep::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, len));
  if (!p7) {
    SCEP_LOG(SCEP_LOG_ERR, "error reading getcacert data");
    ERR_clear_error();
    return nullptr;
  }
  if (scep_log_mask() & SCEP_LOG_DEBUG) {
    SCEP_LOG(SCEP_LOG_DEBUG, "CaCert RA type response PKCS#7");
    std::fflush(stdout);
    PEM_write_PKCS7(stdout, p7.get());
    std::fflush(stdout);
    SCEP_LOG(SCEP_LOG_DEBUG, "pkcs7 type is %s", OBJ_nid2sn(OBJ_obj2nid(p7->type)));
    if (PKCS7_type_is_signed(p7.get()) && p7->d.sign && p7->d.sign->contents)
      SCEP_LOG(SCEP_LOG_DEBUG, "pkcs7 signed data type is %s",
               OBJ_nid2sn(OBJ_obj2nid(p7->d.sign->contents->type)));
  }
  STACK_OF(X509)* certs = scep_p7_certs(p7.get());
  // The certificates belong to p7, which is freed on return. The list holds its own references and
  // leaves out repeats, so a CA sent twice does not count as two.
  scep::X509List list{sk_X509_new_null()};
  if (!list) return nullptr;
  for (int i = 0; i < sk_X509_num(certs); ++i)
    scep_cert_add_unless_present(list.get(), scep::up_ref(sk_X509_value(certs, i)).release());
  return scep_stack_to_bundle(list.get(), true);
}

CaCertBundlePtr scep_exchange_GetCaCert(ScepPeer* peer, const char* ca_ident) {
  Banner banner(__func__, "SCEP_OPERATION_GETCA");
  if (!peer) return nullptr;
  auto request = scep_getcacert_msg(*peer, ca_ident);
  if (!request) return nullptr;
  HttpReply reply;
  if (send_msg(peer, reply, *request) != SCEP_STATUS_SUCCESS) return nullptr;
  return scep_GetCaCert_analyze_response(reply);
}

// Hands the PKCS#7 back only after its signature has been checked against the current bundle, so
// callers need not check it again.
scep::Pkcs7Ptr scep_GetNextCaCert_p7(HttpReply& reply, const CaCertBundle* current) {
  int len = scep_analyze_http_response(reply, SCEP_REPLY_GETNEXTCACERT);
  if (len <= 0) return nullptr;
  LOG_STATUS(reply);
  const unsigned char* p = reply.payload();
  scep::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, len));
  if (!p7) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not read next-ca-cert p7-data");
    ERR_clear_error();
    return nullptr;
  }
  if (pkcs7_check_signature(p7.get(), current) != SCEP_STATUS_SUCCESS) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not verify next-ca-cert p7-data");
    return nullptr;
  }
  return p7;
}

CaCertBundlePtr scep_exchange_GetNextCaCert(const CaCertBundle* current, ScepPeer* peer,
                                            const char* ca_ident) {
  Banner banner(__func__, "SCEP_OPERATION_GETNEXTCA");
  if (!peer) return nullptr;
  int caps = scep_exchange_GetCaps(peer, ca_ident);
  // A result of 0 means the question could not be answered, and the request is tried anyway. Only
  // a known set without the bit stops here.
  if (caps != 0 && !(caps & SCEP_CAPS_GETNEXTCACERT)) {
    SCEP_LOG(SCEP_LOG_INFO, "CA does not support GetNextCaCert");
    return nullptr;
  }
  auto request = scep_getnextcacert_msg(*peer, ca_ident);
  if (!request) return nullptr;
  HttpReply reply;
  if (send_msg(peer, reply, *request) != SCEP_STATUS_SUCCESS) return nullptr;
  // The reply is checked against the current CA's bundle, so without that CA it cannot be used.
  if (!scep_bundle_ca(current)) return nullptr;
  scep::Pkcs7Ptr p7 = scep_GetNextCaCert_p7(reply, current);
  if (!p7) return nullptr;
  return scep_get_nextcacerts_from_p7(p7.get());
}

// Here the payload is the bare DER CRL. In scep_exchange_GetCRL it comes inside the PKCS#7 of a
// signed reply instead.
CrlPtr scep_GetCRL_light_analyze_response(HttpReply& reply) {
  int len = scep_analyze_http_response(reply, SCEP_REPLY_CRL);
  if (len <= 0) {
    SCEP_LOG(SCEP_LOG_ERR, "No reply found.");
    return nullptr;
  }
  LOG_STATUS(reply);
  if (reply.mime_kind != SCEP_MIME_CRL) {
    SCEP_LOG(SCEP_LOG_ERR, "Wrong mime type returned.");
    return nullptr;
  }
  const unsigned char* p = reply.payload();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, len));
  if (!crl) {
    SCEP_LOG(SCEP_LOG_ERR, "CRL could not be parsed.");
    ERR_clear_error();
  }
  return crl;
}

CrlPtr scep_exchange_GetCRL_light(ScepPeer* peer, const char* ca_ident) {
  Banner banner(__func__, "SCEP_OPERATION_GETCRL_LIGHT");
  if (!peer) return nullptr;
  auto request = scep_getcrl_msg(*peer, ca_ident);
  if (!request) return nullptr;
  SCEP_LOG(SCEP_LOG_DEBUG, "scep msg: %s", request->c_str());
  HttpReply reply;
  if (send_msg(peer, reply, *request) != SCEP_STATUS_SUCCESS) return nullptr;
  return scep_GetCRL_light_analyze_response(reply);
}

// ---------------------------------------------------------------- transactions

ScepTransactionPtr scep_request_new(int digest_code, int cipher_code, CaCertBundle* bundle) {
  // The encryption certificate is required at once, because the request is later encrypted to it.
  // A CA without RA certificates is enough, as scep_bundle_enc_cert falls back to it.
  if (!digest_code || !cipher_code || !bundle || !scep_bundle_enc_cert(bundle)) {
    SCEP_LOG(SCEP_LOG_ERR, "Unable to determine encryption cert when initializing scep request");
    return nullptr;
  }
  auto t = std::make_unique<ScepTransaction>();
  t->bundle = bundle;
  t->digest_code = digest_code;
  t->cipher_code = cipher_code;
  t->kind = SCEP_REPLY_ENROLL;
  return t;
}

// Sets who signs the request. The certificate may be null, in which case scep_request_p7_wrap
// makes a self-signed one. The transaction takes its own references, so the caller still frees
// both arguments.
int scep_request_p7_siginfo_set(ScepTransaction* t, EVP_PKEY* key, X509* cert) {
  if (!t || !key) return SCEP_STATUS_ERROR;
  if (cert && X509_check_private_key(cert, key) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "Cert does not match key");
    ERR_clear_error();
    return SCEP_STATUS_ERROR;
  }
  // Taken before anything is stored, so that on failure the transaction keeps its former signer.
  scep::PkeyPtr own_key = scep::up_ref(key);
  if (!own_key) return SCEP_STATUS_ERROR;
  t->signer_key = std::move(own_key);
  t->signer_cert = scep::up_ref(cert);
  return SCEP_STATUS_SUCCESS;
}

// Unlike the other setters this one takes over req itself, without a new reference. The caller
// must not free it after success, but still owns it after an error.
int scep_request_set_p10(ScepTransaction* t, X509_REQ* req) {
  if (!t || !req) return SCEP_STATUS_ERROR;
  t->request.reset(req);
  return SCEP_STATUS_SUCCESS;
}

int scep_request_set_recipient(ScepTransaction* t, X509* cert) {
  if (!t || !cert) return SCEP_STATUS_ERROR;
  t->recipient = scep::up_ref(cert);
  return t->recipient ? SCEP_STATUS_SUCCESS : SCEP_STATUS_ERROR;
}

X509* scep_request_signer_cert(const ScepTransaction* t) { return t ? t->signer_cert.get() : nullptr; }

// With a request the id is a digest of its encoded public key, so the same key gives the same id
// on each run. Without one it is a digest of 16 random bytes. An empty string reports failure.
std::string scep_make_transaction_id(X509_REQ* req) {
  if (req) {
    unsigned char* out = nullptr;
    const int len = i2d_X509_PUBKEY(X509_REQ_get_X509_PUBKEY(req), &out);
    // Owned before the length is tested, so the buffer is freed on each path.
    scep::BytesPtr der{out};
    if (len <= 0) return {};
    return scep_hex_digest(der.get(), static_cast<size_t>(len), 1);
  }
  uint8_t random[16];
  if (scep_random_bytes(random, sizeof random) != SCEP_STATUS_SUCCESS) return {};
  return scep_hex_digest(random, sizeof random, 2);
}

int scep_request_p7_wrap(ScepTransaction* t, int message_type) {
  // Checks that an enrollment transaction is complete, fills in the id and signer certificate
  // where missing, and wraps it. The request and signer key must have been set before. The id
  // comes first because the self-signed certificate takes its serial from it.
  if (message_type != SCEP_MSG_PKCSREQ && message_type != SCEP_MSG_GETCERTINITIAL) {
    SCEP_LOG(SCEP_LOG_ERR, "Bad request-type.");
    return SCEP_STATUS_ERROR;
  }
  if (!t) return SCEP_STATUS_ERROR;
  if (t->kind != SCEP_REPLY_ENROLL) {
    SCEP_LOG(SCEP_LOG_ERR, "Passed in a request that is not an enrollment request.");
    return SCEP_STATUS_ERROR;
  }
  if (!scep_bundle_enc_cert(t->bundle)) {
    SCEP_LOG(SCEP_LOG_ERR, "scep_enroll needs an encryption cert.");
    return SCEP_STATUS_ERROR;
  }
  if (!t->digest_code || !t->cipher_code) {
    SCEP_LOG(SCEP_LOG_ERR, "Encryption or signature algorithm not provided.");
    return SCEP_STATUS_ERROR;
  }
  if (!t->request) return SCEP_STATUS_ERROR;
  t->message_type = message_type;
  // An id that is already set is kept, so wrapping again stays within the same transaction.
  if (t->transaction_id.empty()) t->transaction_id = scep_make_transaction_id(t->request.get());
  if (!t->signer_key) return SCEP_STATUS_ERROR;
  if (!t->signer_cert) {
    // The serial is the transaction id's text taken as the INTEGER's content octets.
    if (t->transaction_id.size() < 32) {
      SCEP_LOG(SCEP_LOG_ERR, "error converting serial");
      return SCEP_STATUS_ERROR;
    }
    // Only the first 32 characters are used, as character codes: an id starting with "12" gives a
    // serial starting with the bytes 0x31 0x32. Subject and issuer are the request's subject.
    t->signer_cert.reset(scep_self_signed_cert(reinterpret_cast<const uint8_t*>(t->transaction_id.data()), 32,
                                               X509_REQ_get_subject_name(t->request.get()),
                                               t->signer_key.get(), 525600,
                                               scep_digest_by_code(t->digest_code)));
    if (!t->signer_cert) return SCEP_STATUS_ERROR;
  }
  if (pkcs7_wrap(t) != SCEP_STATUS_SUCCESS) {
    SCEP_LOG(SCEP_LOG_ERR, "PKCS7 Wrapping failed.");
    return SCEP_STATUS_ERROR;
  }
  return SCEP_STATUS_SUCCESS;
}

X509_ATTRIBUTE* scep_validity_attribute(long seconds) {
  // The attribute type is an id that must be registered beforehand; without it there is no
  // attribute. The caller owns the returned one.
  if (scep_oids().validity == NID_undef) return nullptr;
  scep::AsnIntPtr value(ASN1_INTEGER_new());
  if (!value || !ASN1_INTEGER_set_int64(value.get(), seconds)) return nullptr;
  unsigned char* out = nullptr;
  const int len = i2d_ASN1_INTEGER(value.get(), &out);
  scep::BytesPtr der{out};
  if (len <= 0) return nullptr;
  scep::AsnStringPtr wrapped{ASN1_STRING_type_new(V_ASN1_INTEGER)};
  if (!wrapped || !ASN1_STRING_set(wrapped.get(), der.get(), len)) return nullptr;
  X509_ATTRIBUTE* attr = X509_ATTRIBUTE_create(scep_oids().validity, V_ASN1_INTEGER, wrapped.get());
  if (attr) (void)wrapped.release();  // the attribute took it
  return attr;
}

// ---------------------------------------------------------------- send and poll

int scep_request_send_and_poll(ScepTransaction* t, ScepPeer* peer, int poll_interval, int max_polls,
                               int max_wait) {
  // Sends t->encoded, waits for the reply, opens it, and repeats while the CA answers "pending"
  // and polls remain. With max_polls 3 and a CA that stays pending, it sends three times, waits
  // twice and returns PENDING. With 0 it sends once. The returned status tells apart network
  // trouble, local errors, a refusal by the CA, pending and success.
  if (!t || t->kind == 0 || !peer) return SCEP_STATUS_ERROR;
  // Optional so that the end banner, when there is one, is logged on return from the whole
  // function and not from the if.
  std::optional<Banner> banner;
  if (t->kind == SCEP_REPLY_ENROLL) banner.emplace(__func__, "SCEP_OPERATION_ENROLL");
  // Kept across rounds: a failed connection on the first attempt returns NET, while one after a
  // pending reply still returns PENDING.
  int status = SCEP_STATUS_NET;
  int attempt = 1;
  for (;;) {
    int fd = scep_send_pkioperation(peer, t->encoded.data(), t->encoded.size(), t->kind);
    if (fd < 0) {
      SCEP_LOG(SCEP_LOG_ERR, "Could not open connection or send data.");
      break;
    }
    int ready = scep_wait_for_data(fd, max_wait);
    if (ready < 0) {
      SCEP_LOG(SCEP_LOG_ERR, "Could not open connection or send data.");
      // Closed by hand here and after a timeout, since in both cases scep_read_reply, which would
      // close it, is not reached.
      scep_close(fd);
      break;
    }
    if (ready == 0) {
      scep_close(fd);
      const int before = attempt++;
      // A timeout is only worth another try when an earlier reply said pending; otherwise it ends
      // the exchange.
      if (status == SCEP_STATUS_PENDING && before <= max_polls) continue;
      break;
    }
    HttpReply reply;
    if (scep_read_reply(fd, reply.buffer) == 0) {  // the read closes the socket
      SCEP_LOG(SCEP_LOG_ERR, "No response read.");
      if (scep_server_url_text(*peer).find("mscep.dll") != std::string::npos)
        SCEP_LOG(SCEP_LOG_WARN, "The MS SCEP server has a problem with large requests.");
      break;
    }
    const int len = scep_analyze_http_response(reply, t->kind);
    // An error page (text/plain) fails the MIME test; its status is the better report.
    if (len <= 0 && (reply.status < 0 || reply.status == 200)) {
      SCEP_LOG(SCEP_LOG_ERR, "Analyzing http reply failed.");
      status = SCEP_STATUS_ERROR;
      break;
    }
    // For example a 404 page in text/plain has no usable length, skips the test above and is
    // reported here with its status.
    if (reply.status != 200) {
      SCEP_LOG(SCEP_LOG_ERR, "Server returned %d", reply.status);
      status = SCEP_STATUS_ERROR;
      break;
    }
    SCEP_LOG(SCEP_LOG_ERR, "valid response from server");
    status = pkcs7_unwrap_and_verify(reply.payload(), reply.payload_len, &t->reply, t);
    if (status != SCEP_STATUS_SUCCESS) break;
    // A break inside the switch leaves only the switch, so this flag tells the loop whether to go
    // on.
    bool again = false;
    switch (t->reply.pki_status) {
      case SCEP_PKI_FAILURE: status = SCEP_STATUS_FAILURE; break;
      case SCEP_PKI_PENDING:
        status = SCEP_STATUS_PENDING;
        if (attempt < max_polls) {
          // After the first pending answer the message changes from the enrollment request to a
          // query for its result and is wrapped anew. Later polls send that same encoded query
          // again.
          if (t->message_type == SCEP_MSG_PKCSREQ) {
            t->message_type = SCEP_MSG_GETCERTINITIAL;
            if (pkcs7_wrap(t) != SCEP_STATUS_SUCCESS) {
              SCEP_LOG(SCEP_LOG_ERR, "Recreating pkcs7 inside send_and_poll failed.");
              status = SCEP_STATUS_ERROR;
              break;
            }
          }
          SCEP_LOG(SCEP_LOG_ERR, "waiting for %d secs", poll_interval);
          scep_sleep(poll_interval > 0 ? static_cast<unsigned>(poll_interval) : 0);
          SCEP_LOG(SCEP_LOG_ERR, "requesting certificate attempt #%d", attempt);
          ++attempt;
          again = true;
        }
        break;
      case SCEP_PKI_SUCCESS: status = SCEP_STATUS_SUCCESS; break;
      default: SCEP_LOG(SCEP_LOG_ERR, "unknown pkiStatus"); status = SCEP_STATUS_ERROR;
    }
    if (!again) break;
  }
  SCEP_LOG(SCEP_LOG_DEBUG, "return status %s", scep_status_name(status));
  return status;
}

// ---------------------------------------------------------------- results

X509* scep_enrollment_analyze_response(ScepTransaction* t) {
  // Picks the certificate issued for the request by comparing public keys, as the reply may also
  // carry others, such as the CA's. The caller gets its own reference, or null when none fits.
  if (!t || (t->message_type != SCEP_MSG_PKCSREQ && t->message_type != SCEP_MSG_GETCERTINITIAL)) {
    SCEP_LOG(SCEP_LOG_ERR, "Wrong request type.");
    return nullptr;
  }
  EVP_PKEY* pub = t->request ? X509_REQ_get0_pubkey(t->request.get()) : nullptr;
  if (!pub) {
    SCEP_LOG(SCEP_LOG_ERR, "Could not find public key in p10req.");
    return nullptr;
  }
  STACK_OF(X509)* certs = scep_p7_certs(t->reply.inner.get());
  if (!certs || sk_X509_num(certs) == 0) {
    SCEP_LOG(SCEP_LOG_ERR, "No certs in reply p7");
    return nullptr;
  }
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    char label[32];
    std::snprintf(label, sizeof label, "Cert %d", i);
    scep_log_cert_info(sk_X509_value(certs, i), 2, label);
  }
  X509* first = sk_X509_value(certs, 0);
  if (!first) {
    SCEP_LOG(SCEP_LOG_ERR, "No certs in p7 stack");
    return nullptr;
  }
  // Only a remark in the log: the search below does not depend on the position.
  if (EVP_PKEY_eq(X509_get0_pubkey(first), pub) != 1) SCEP_LOG(SCEP_LOG_WARN, "First cert is not our cert.");
  return scep::up_ref(scep_cert_by_pubkey(certs, pub)).release();
}

// The reply is searched for the serial that was asked for. The result is a new reference, so it
// stays valid after the transaction is freed.
X509* scep_GetCert_analyze_response(ScepTransaction* t, const ASN1_INTEGER* serial) {
  if (!t || t->message_type != SCEP_MSG_GETCERT) {
    SCEP_LOG(SCEP_LOG_ERR, "Bad request-type in scep_GetCert_analyze_response.\n");
    return nullptr;
  }
  return scep::up_ref(scep_cert_by_serial(scep_p7_certs(t->reply.inner.get()), serial)).release();
}

namespace {
// A GetCert or GetCRL transaction, wrapped; none after logging why.
ScepTransactionPtr pkioperation_txn(int kind, int type, int digest_code, int cipher_code,
                                    CaCertBundle* bundle, X509* cert, EVP_PKEY* key,
                                    const ASN1_INTEGER* serial) {
  // Keeps its own references to the certificate and key and its own copy of the serial, while the
  // bundle is only pointed at. There is no certificate request here, so the transaction id is
  // random.
  auto t = std::make_unique<ScepTransaction>();
  t->bundle = bundle;
  t->kind = kind;
  t->message_type = type;
  t->digest_code = digest_code;
  t->cipher_code = cipher_code;
  t->signer_cert = scep::up_ref(cert);
  t->signer_key = scep::up_ref(key);
  if (serial) t->serial.reset(ASN1_INTEGER_dup(serial));
  t->transaction_id = scep_make_transaction_id(nullptr);
  if (t->transaction_id.empty()) {
    scep_log_msg("scep_GetCRL_create_request", SCEP_LOG_ERR, "Creating transaction id failed.");
    return nullptr;
  }
  // Wrapping comes last because it works from the fields set above.
  if (pkcs7_wrap(t.get()) != SCEP_STATUS_SUCCESS) return nullptr;
  return t;
}
}  // namespace

X509* scep_exchange_GetCert(ScepPeer* peer, int digest_code, int cipher_code, CaCertBundle* bundle,
                            X509* cert, EVP_PKEY* key, const ASN1_INTEGER* serial) {
  Banner banner(__func__, "SCEP_OPERATION_GETCERT");
  if (!digest_code || !cipher_code) {
    SCEP_LOG(SCEP_LOG_ERR, "Encryption or signature algorithm not provided.");
    return nullptr;
  }
  if (!bundle || !scep_bundle_enc_cert(bundle)) {
    SCEP_LOG(SCEP_LOG_ERR, "No encrytion cert available.");
    return nullptr;
  }
  ScepTransactionPtr t = pkioperation_txn(SCEP_REPLY_GETCERT, SCEP_MSG_GETCERT, digest_code, cipher_code,
                                          bundle, cert, key, serial);
  if (!t) {
    SCEP_LOG(SCEP_LOG_ERR, "PKCS7 Wrapping failed.");
    return nullptr;
  }
  // No polling; the wait is bounded by the peer's timeout so that a silent server cannot hang us.
  int status = scep_request_send_and_poll(t.get(), peer, 0, 0, peer ? peer->timeout : 0);
  // FAILURE means the CA answered and refused, so there is a reason to log. Other bad statuses
  // carry none.
  if (status == SCEP_STATUS_FAILURE) {
    const char* why = scep_failinfo_text(t->reply.fail_info);
    SCEP_LOG(SCEP_LOG_ERR, "Getcert failed: %s", why ? why : "");
    return nullptr;
  }
  if (status != SCEP_STATUS_SUCCESS) {
    SCEP_LOG(SCEP_LOG_ERR, "Sending and polling getcert failed!");
    return nullptr;
  }
  return scep_GetCert_analyze_response(t.get(), serial);
}

ScepTransactionPtr scep_GetCRL_create_request(int digest_code, int cipher_code, CaCertBundle* bundle,
                                              X509* cert, EVP_PKEY* key) {
  ScepTransactionPtr t;
  // Without an encryption certificate nothing is built, and only the general message below is
  // logged. A failed wrap logs both messages.
  if (bundle && scep_bundle_enc_cert(bundle)) {
    t = pkioperation_txn(SCEP_REPLY_CRL, SCEP_MSG_GETCRL, digest_code, cipher_code, bundle, cert, key,
                         nullptr);
    if (!t) SCEP_LOG(SCEP_LOG_ERR, "PKCS7 Wrapping failed.");
  }
  if (!t) SCEP_LOG(SCEP_LOG_ERR, "Couldn't make getcrl request.");
  return t;
}

CrlPtr scep_exchange_GetCRL(ScepPeer* peer, int digest_code, int cipher_code, CaCertBundle* bundle,
                            X509* cert, EVP_PKEY* key) {
  Banner banner(__func__, "SCEP_OPERATION_GETCRL");
  if (!digest_code || !cipher_code) {
    SCEP_LOG(SCEP_LOG_ERR, "Encryption or signature algorithm not provided.");
    return nullptr;
  }
  // Both must come from the caller, since no self-signed certificate is made on this path.
  if (!cert || !key) {
    SCEP_LOG(SCEP_LOG_ERR, "Missing certs or key.");
    return nullptr;
  }
  ScepTransactionPtr t = scep_GetCRL_create_request(digest_code, cipher_code, bundle, cert, key);
  if (!t) return nullptr;
  int status = scep_request_send_and_poll(t.get(), peer, 0, 0, peer ? peer->timeout : 0);
  if (status == SCEP_STATUS_FAILURE) {
    const char* why = scep_failinfo_text(t->reply.fail_info);
    SCEP_LOG(SCEP_LOG_ERR, "Getcrl failed: %s", why ? why : "");
    return nullptr;
  }
  if (status != SCEP_STATUS_SUCCESS) {
    SCEP_LOG(SCEP_LOG_ERR, "Sending and polling getcrl failed!");
    return nullptr;
  }
  // Only the first CRL of the reply is used.
  X509_CRL* crl = scep_p7_first_crl(t->reply.inner.get());
  if (!crl) {
    SCEP_LOG(SCEP_LOG_ERR, "No crl found in reply!");
    return nullptr;
  }
  // Copied because the original belongs to the reply in t, which is freed on return.
  return CrlPtr(X509_CRL_dup(crl));
}

// ---------------------------------------------------------------- RA authorization

bool scep_is_ra_authorized(X509* cert) {
  // Two marks count: the subject's organizational unit has the fixed text, or the certificate
  // lists the RA policy id that scep_register_policy_oids registers.
  if (!cert) return false;
  char ou[1024];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationalUnitName, ou, sizeof ou) > 0 &&
      std::strcmp(ou, "brekt RA") == 0)
    return true;
  const int ra_nid = OBJ_txt2nid((scep_settings().enterprise_arc + ".21.3.1").c_str());
  // An unregistered policy in the certificate also maps to NID_undef, so without this test it
  // would compare equal and pass as the RA policy.
  if (ra_nid == NID_undef) return false;
  scep::PolicyList policies{scep_cert_policies(cert)};
  for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i)
    if (OBJ_obj2nid(sk_POLICYINFO_value(policies.get(), i)->policyid) == ra_nid) return true;
  return false;
}
