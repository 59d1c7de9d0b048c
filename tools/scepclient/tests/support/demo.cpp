// Demonstration of the enrollment library against the SCEP test server, in a private network
// namespace: capabilities, the CA certificate, and an enrollment of a new key.
#include <cstdio>
#include <string>

#include <openssl/x509.h>

#include "scep/cert_utils.h"
#include "scep/scep.h"
#include "scep/scep_core.h"
#include "scep/scep_log.h"
#include "test_support.h"

int main() {
  scep_crypto_init();
  // A new namespace has its own ports, so the fixed port 8080 cannot clash with a server already
  // running on the machine.
  if (!sceptest::enter_private_netns()) {
    std::printf("cannot enter a private network namespace\n");
    return 1;
  }
  std::printf("Using %s\n", scep_library_version());
  init_oids();
  sceptest::ScepServer server(8080, "sesame");
  if (!server.error().empty()) {
    std::printf("%s\n", server.error().c_str());
    return 1;
  }
  auto peer = scep_url_to_peer("http://127.0.0.1:8080/scep");
  scep_peer_set_timeout(peer.get(), 10);

  int caps = scep_exchange_GetCaps(peer.get(), nullptr);
  // When the bits yield no text, the fallback line is printed and the run goes on.
  std::string caps_text = scep_caps_text(caps).value_or("...no capabilities discovered\n");
  std::printf("GetCACaps (bits 0x%X):\n%s", caps, caps_text.c_str());

  // The bundle comes before the enrollment because scep_request_new below takes it.
  CaCertBundlePtr bundle = scep_exchange_GetCaCert(peer.get(), nullptr);
  if (!bundle || !scep_bundle_ca(bundle.get())) {
    std::printf("Could not get ca certs.\n");
    return 1;
  }
  char name[512];
  // The certificate belongs to the bundle, so it is not freed here.
  X509* ca = scep_bundle_ca(bundle.get());
  // X509_NAME_oneline writes into name and returns it. The buffer is reused for the issued
  // certificate, so each printf may hold one such call.
  std::printf("GetCACert: CA %s\n  SHA1 fingerprint %s\n",
              X509_NAME_oneline(X509_get_subject_name(ca), name, sizeof name),
              scep_cert_fingerprint(ca, EVP_sha1())->c_str());

  // Enrollment: new key, request with the challenge, self-signed signer, POST (caps 0x4).
  ScepTransactionPtr t = scep_request_new(2, 3, bundle.get());
  scep::PkeyPtr key(scep_rsa_key_new(2048));
  scep_request_p7_siginfo_set(t.get(), key.get(), nullptr);
  X509_NAME* subject = scep_subject_parse("/C=US/O=Zent/CN=appliance-0001");
  // The challenge must be the one the server was started with above, "sesame".
  scep_request_set_p10(
      t.get(), scep_pkcs10_build(key.get(), EVP_sha256(), subject, "sesame", "digitalSignature", nullptr,
                                 nullptr, nullptr, nullptr, true));
  // The built request does not take over the subject, so it is freed here, after its last use.
  X509_NAME_free(subject);
  if (scep_request_p7_wrap(t.get(), 19) != SCEP_STATUS_SUCCESS) return 1;
  std::printf("enroll: transaction %s\n", t->transaction_id.c_str());
  int status = scep_request_send_and_poll(t.get(), peer.get(), 0, 1, 10);
  std::printf("  result %s\n", scep_status_name(status));
  // The response is analyzed only after a success. With any other status mine stays null, and the
  // program ends with 1 after printing the status name.
  scep::X509Ptr mine(status == SCEP_STATUS_SUCCESS ? scep_enrollment_analyze_response(t.get()) : nullptr);
  if (!mine) return 1;
  std::printf("  issued: %s\n", X509_NAME_oneline(X509_get_subject_name(mine.get()), name, sizeof name));
  std::printf("  by:     %s\n", X509_NAME_oneline(X509_get_issuer_name(mine.get()), name, sizeof name));
  return 0;
}
