// The PKCS#7 layer against the real SCEP server, inside this program's own network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <openssl/pem.h>

#include "p7_support.h"
#include "scep/scep_http.h"
#include "scep/scep_log.h"

using namespace sceptest;

namespace {
// Sends enrollment requests over loopback HTTP and follows each reply back to the issued
// certificate. A request is built as key, PKCS#10 and self-signed signer certificate, wrapped by
// pkcs7_wrap, and posted; the reply then goes through scep_analyze_http_response and
// pkcs7_unwrap_and_verify. The same ScepTransaction must serve both directions, since the reply is
// checked against its id and nonce and opened with its key. One test varies cipher and challenge
// against the real server, the other gives identical bytes to the real and the fake server.
struct Logger {
  explicit Logger(int mask) { scep_log_create(mask, 0); }
  ~Logger() { scep_log_release(); }
};

// The -1 values mark stages that were not reached: rc keeps its -1 unless a reply with HTTP status
// 200 got as far as being unwrapped. The log is kept so that a failed assertion can print it.
struct Outcome {
  int http_status = -1;
  int rc = -1;
  ScepReply reply;
  std::string log;
};

// Enrolls a fresh key with a self-signed signer certificate, the request posted to /scep.
Outcome enroll(ScepPeer* peer, CaCertBundle* bundle, int cipher, const char* challenge,
               scep::PkeyPtr& key_out) {
  static int run = 0;  // a new subject each time: the server refuses a second live certificate
  const std::string subject = "/C=US/O=Zent/CN=appliance-" + std::to_string(++run);
  Outcome o;
  ScepTransaction t;
  t.bundle = bundle;
  t.cipher_code = cipher;
  t.digest_code = 2;
  t.message_type = SCEP_MSG_PKCSREQ;
  t.signer_key.reset(scep_rsa_key_new(2048));
  X509_NAME* name = scep_subject_parse(subject.c_str());
  t.request.reset(scep_pkcs10_build(t.signer_key.get(), EVP_sha256(), name, challenge, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, false));
  // 30 fixed characters plus two digits make the 32 that the signer certificate reads below.
  // Starting at 10 keeps the suffix at two digits: the first run gives 11, and the length holds up
  // to run 89.
  t.transaction_id = "00112233445566778899AABBCCDDEE" + std::to_string(10 + run);
  // The signer's serial: the transaction id's text as the INTEGER's content octets.
  t.signer_cert.reset(scep_self_signed_cert(reinterpret_cast<const uint8_t*>(t.transaction_id.data()), 32,
                                            name, t.signer_key.get(), 525600, EVP_sha1()));
  X509_NAME_free(name);
  // An early return leaves key_out untouched and both status fields at -1, so the caller's check
  // of http_status fails first.
  if (!t.request || !t.signer_cert || pkcs7_wrap(&t) != SCEP_STATUS_SUCCESS) return o;

  // Logging starts after the wrap, so the captured text covers just the exchange and the
  // unwrapping of the reply.
  Logger log(15);
  StdoutCapture cap;
  int fd = scep_send_pkioperation(peer, t.encoded.data(), t.encoded.size(), t.kind);
  if (fd >= 0 && scep_wait_for_data(fd, 20) > 0) {
    HttpReply reply;
    scep_read_reply(fd, reply.buffer);
    if (scep_analyze_http_response(reply, t.kind) > 0) {
      o.http_status = reply.status;
      // Only a 200 carries a SCEP message to unwrap. With any other status the caller has the HTTP
      // code and rc stays -1.
      if (reply.status == 200)
        o.rc = pkcs7_unwrap_and_verify(reply.payload(), reply.payload_len, &o.reply, &t);
    } else {
      o.http_status = reply.status;
    }
  } else if (fd >= 0) {
    // The request went out but no data came within the limit, so there is no status to record.
    scep_close(fd);
  }
  o.log = cap.stop();
  // The caller needs the key to compare it with the issued certificate; t is not used after this
  // move.
  key_out = std::move(t.signer_key);
  return o;
}
}  // namespace

TEST(P7Peer, EnrollmentAgainstScepserver) {
  ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS);
  ScepServer server(8080, "sesame");
  ASSERT_EQ(server.error(), "");
  auto peer = scep_url_to_peer("http://127.0.0.1:8080/scep");
  scep_peer_set_timeout(peer.get(), 20);
  // No GetCACaps request is made here, so the capability that selects HTTP POST is set by hand.
  scep_peer_add_caps(peer.get(), SCEP_CAPS_POSTPKIOPERATION);

  STACK_OF(X509)* ca_list = scep_read_cert_list((server.depot() + "/ca.pem").c_str());
  ASSERT_EQ(sk_X509_num(ca_list), 1);
  CaCertBundlePtr bundle = scep_stack_to_bundle(ca_list, true);
  // The list is freed before the bundle is first used, so the bundle must hold its own references
  // to the certificates.
  sk_X509_pop_free(ca_list, X509_free);
  ASSERT_NE(bundle, nullptr);

  // The cipher code affects only the request. Whichever is used, the reply is expected in DES, as
  // the log check below shows.
  for (int cipher : {2, 1, 5}) {
    SCOPED_TRACE("request cipher " + std::to_string(cipher));
    scep::PkeyPtr key;
    Outcome o = enroll(peer.get(), bundle.get(), cipher, "sesame", key);
    ASSERT_EQ(o.http_status, 200) << o.log;
    ASSERT_EQ(o.rc, SCEP_STATUS_SUCCESS) << o.log;
    EXPECT_EQ(o.reply.pki_status, 0);
    // scepserver always answers with DES: this needs the legacy provider.
    EXPECT_NE(o.log.find("pkcs7_unwrap_and_verify: Encrypted with DES-CBC\n"), std::string::npos) << o.log;
    ASSERT_NE(o.reply.inner, nullptr);
    STACK_OF(X509)* certs = scep_p7_certs(o.reply.inner.get());
    ASSERT_GE(sk_X509_num(certs), 1);
    // A matching public key shows that the certificate was issued for the request made in this
    // round.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(sk_X509_value(certs, 0)), key.get()), 1);
  }

  scep::PkeyPtr key;
  // A wrong challenge is refused inside SCEP and not by HTTP: the reply is a 200 that verifies and
  // parses, so rc is success. The refusal is in pki_status, and fail_info 2 is the reason logged
  // as "Transaction not permitted or not supported".
  Outcome wrong = enroll(peer.get(), bundle.get(), 2, "not the word", key);
  ASSERT_EQ(wrong.http_status, 200) << wrong.log;
  EXPECT_EQ(wrong.rc, SCEP_STATUS_SUCCESS) << wrong.log;
  EXPECT_EQ(wrong.reply.pki_status, SCEP_PKI_FAILURE);
  EXPECT_EQ(wrong.reply.fail_info, 2);

  // Cipher code 4 gets an HTTP error from this server instead of a SCEP failure reply, so there is
  // nothing to unwrap.
  Outcome aes192 = enroll(peer.get(), bundle.get(), 4, "sesame", key);
  EXPECT_EQ(aes192.http_status, 500) << aes192.log;
}

namespace {
// Returns the raw HTTP reply, headers included, or an empty string when sending fails. The caller
// parses it, which lets a failed assertion show the first bytes.
std::string post(int port, const std::vector<uint8_t>& der) {
  ScepPeer peer;
  peer.host = "127.0.0.1";
  peer.port = static_cast<uint16_t>(port);
  peer.path = "/scep";
  peer.timeout = 20;
  peer.caps = SCEP_CAPS_POSTPKIOPERATION;
  int fd = scep_send_pkioperation(&peer, der.data(), der.size(), SCEP_REPLY_ENROLL);
  std::vector<uint8_t> got;
  if (fd >= 0) scep_read_reply(fd, got);
  return std::string(got.begin(), got.end());
}
}  // namespace

TEST(P7Peer, OneRequestAcceptedByBothServers) {
  ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS);
  ScepServer real(8080, "sesame");
  ASSERT_EQ(real.error(), "");
  // The fake server, with the real server's CA as its own.
  TempDir pki_dir;
  // The whole test PKI is copied first and its root files are then replaced. The other order would
  // put the test root back, and the fake server could not open an envelope made for the real CA.
  std::filesystem::copy(SCEP_TEST_PKI_DIR, pki_dir.path(), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(real.depot() + "/ca.pem", pki_dir.file("root.pem"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(real.depot() + "/ca.key", pki_dir.file("root.key"),
                             std::filesystem::copy_options::overwrite_existing);
  // It is started only after the swapped root files are in place.
  FakeServer fake("PKIOperation rep=success\n", pki_dir.path());
  ASSERT_EQ(fake.error(), "");

  STACK_OF(X509)* ca_list = scep_read_cert_list((real.depot() + "/ca.pem").c_str());
  CaCertBundlePtr bundle = scep_stack_to_bundle(ca_list, true);
  sk_X509_pop_free(ca_list, X509_free);
  ASSERT_NE(bundle, nullptr);
  ScepTransaction t;
  t.bundle = bundle.get();
  t.cipher_code = 2;
  t.digest_code = 2;
  t.message_type = SCEP_MSG_PKCSREQ;
  t.signer_key.reset(scep_rsa_key_new(2048));
  X509_NAME* name = scep_subject_parse("/C=US/O=Zent/CN=both-servers");
  t.request.reset(scep_pkcs10_build(t.signer_key.get(), EVP_sha256(), name, "sesame", nullptr, nullptr,
                                    nullptr, nullptr, nullptr, false));
  t.transaction_id = "FEDCBA9876543210FEDCBA9876543210";
  t.signer_cert.reset(scep_self_signed_cert(reinterpret_cast<const uint8_t*>(t.transaction_id.data()), 32,
                                            name, t.signer_key.get(), 525600, EVP_sha1()));
  X509_NAME_free(name);
  // Wrapped once, outside the loop, so that both servers get the same bytes with the same nonce
  // and transaction id.
  ASSERT_EQ(pkcs7_wrap(&t), SCEP_STATUS_SUCCESS);

  for (int port : {real.port(), fake.port()}) {
    SCOPED_TRACE(port == real.port() ? "scepserver" : "fake server");
    std::string bytes = post(port, t.encoded);
    HttpReply reply;
    reply.buffer.assign(bytes.begin(), bytes.end());
    ASSERT_GT(scep_analyze_http_response(reply, SCEP_REPLY_ENROLL), 0) << bytes.substr(0, 200);
    ASSERT_EQ(reply.status, 200);
    ScepReply out;
    // Each reply is checked against the same t, so both servers must echo its id and nonce and
    // encrypt to its signer certificate.
    ASSERT_EQ(pkcs7_unwrap_and_verify(reply.payload(), reply.payload_len, &out, &t), SCEP_STATUS_SUCCESS);
    EXPECT_EQ(out.pki_status, 0);
    X509* issued = sk_X509_value(scep_p7_certs(out.inner.get()), 0);
    ASSERT_NE(issued, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issued), t.signer_key.get()), 1);
  }
  // This shows that the fake server itself verified and decrypted the request, and did not merely
  // send its scripted success. The space after the subject keeps a longer name from matching.
  EXPECT_NE(fake.requests_log().find(" sig=ok decrypt=ok inner=PKCS10 subject=/C=US/O=Zent/CN=both-servers "),
            std::string::npos)
      << fake.requests_log();
}
