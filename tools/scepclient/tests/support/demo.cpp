// Demonstration of the enrollment core against the SCEP test server, in a private network
// namespace: capabilities, the CA certificate, and a signed request for a new key.
#include <cstdio>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "scep/cert_utils.h"
#include "scep/scep_core.h"
#include "scep/scep_http.h"
#include "scep/scep_log.h"
#include "test_support.h"

int main() {
  scep_crypto_init();
  if (!sceptest::enter_private_netns()) {
    std::printf("cannot enter a private network namespace\n");
    return 1;
  }
  std::printf("Using %s\n", scep_library_version());
  init_oids();
  sceptest::ScepServer server(8080);
  if (!server.error().empty()) {
    std::printf("%s\n", server.error().c_str());
    return 1;
  }
  scep_log_create(SCEP_LOG_ERR | SCEP_LOG_WARN, 0);
  auto peer = scep_url_to_peer("http://127.0.0.1:8080/scep");
  scep_peer_set_timeout(peer.get(), 10);

  HttpReply reply;
  auto caps_req = scep_getcacaps_msg(*peer, nullptr);
  std::printf("request:\n%s", caps_req->c_str());
  if (send_msg(peer.get(), reply, *caps_req) != SCEP_STATUS_SUCCESS ||
      scep_analyze_http_response(reply, SCEP_REPLY_GETCACAPS) <= 0)
    return 1;
  std::string caps(reinterpret_cast<const char*>(reply.payload()), reply.payload_len);
  std::printf("GetCACaps: HTTP %d, capabilities: ", reply.status);
  for (char c : caps) std::putchar(c == '\n' ? ' ' : c);
  std::printf("\n");

  reply.clear();
  if (send_msg(peer.get(), reply, *scep_getcacert_msg(*peer, nullptr)) != SCEP_STATUS_SUCCESS)
    return 1;
  int len = scep_analyze_http_response(reply, SCEP_REPLY_GETCACERT);
  const unsigned char* p = reply.payload();
  X509* ca = len > 0 ? d2i_X509(nullptr, &p, len) : nullptr;
  if (!ca) return 1;
  char name[512];
  std::printf("GetCACert: HTTP %d, MIME kind %d, CA %s\n", reply.status, reply.mime_kind,
              X509_NAME_oneline(X509_get_subject_name(ca), name, sizeof name));
  std::printf("  SHA1 fingerprint %s\n", scep_cert_fingerprint(ca, EVP_sha1())->c_str());
  STACK_OF(X509)* list = sk_X509_new_null();
  sk_X509_push(list, ca);
  CaCertBundlePtr bundle = scep_stack_to_bundle(list, true);
  std::printf("  bundle: %d certificate(s), RA kind %d\n", bundle ? bundle->count : 0,
              bundle ? bundle->ra_kind : -1);

  EVP_PKEY* key = scep_rsa_key_new(2048);
  X509_NAME* subject = scep_subject_parse("/C=US/O=Zent/CN=appliance-0001");
  X509_REQ* req = scep_pkcs10_build(key, EVP_sha256(), subject, "", "digitalSignature",
                                    nullptr, nullptr, nullptr, nullptr, true);
  std::printf("PKCS#10 for %s: %s\n", X509_NAME_oneline(subject, name, sizeof name),
              req ? "signed and verified" : "FAILED");
  X509_REQ_free(req);
  X509_NAME_free(subject);
  EVP_PKEY_free(key);
  sk_X509_pop_free(list, X509_free);
  scep_log_release();
  return 0;
}
