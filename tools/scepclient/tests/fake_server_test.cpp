// The fake SCEP server's own behaviour: scripted HTTP replies and the request log.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "p7_support.h"
#include "scep/scep_http.h"
#include "scep/scep_log.h"

using namespace sceptest;

namespace {
std::string fetch(int port, const std::string& request) {
  ScepPeer peer;
  peer.host = "127.0.0.1";
  peer.port = static_cast<uint16_t>(port);
  peer.timeout = 10;
  int fd = scep_send_msg(&peer, reinterpret_cast<const uint8_t*>(request.data()), request.size());
  if (fd < 0) return "<no connection>";
  std::vector<uint8_t> got;
  scep_read_reply(fd, got);
  return std::string(got.begin(), got.end());
}

std::string get(const char* op) {
  return std::string("GET /scep?operation=") + op +
         "&message=CAIdentifier HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
}
}  // namespace

TEST(FakeServer, ScriptedHttpReplies) {
  TempDir dir;
  write_file(dir.file("raw"), "HTTP/1.0 200 OK\nX: y\n\nraw body");
  struct Row {
    std::string scenario;
    const char* op;
    std::vector<std::string> replies;  // one fetch each
  } rows[] = {
      {"GetCACaps body=\"A B\"",
       "GetCACaps",
       {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nA B"}},
      {"GetCACaps status=404 mime=none length=none sep=lf body=empty",
       "GetCACaps",
       {"HTTP/1.0 404 Not Found\n\n"}},
      {"GetCACaps sep=none body=\"x\"",
       "GetCACaps",
       {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\nx"}},
      {"GetCACaps length=99 mime=application/x-test body=\"x\"",
       "GetCACaps",
       {"HTTP/1.0 200 OK\r\nContent-Type: application/x-test\r\nContent-Length: 99\r\n\r\nx"}},
      {"GetCACaps close", "GetCACaps", {""}},
      {"# comment line\nGetCRL body=\"one\"  # trailing\nGetCRL body=\"two\"\n",
       "GetCRL",
       {"HTTP/1.0 200 OK\r\nContent-Type: application/pkix-crl\r\nContent-Length: 3\r\n\r\none",
        "HTTP/1.0 200 OK\r\nContent-Type: application/pkix-crl\r\nContent-Length: 3\r\n\r\ntwo",
        "HTTP/1.0 200 OK\r\nContent-Type: application/pkix-crl\r\nContent-Length: 3\r\n\r\ntwo"}},
      {"GetCACert raw=@" + dir.file("raw"), "GetCACert", {"HTTP/1.0 200 OK\nX: y\n\nraw body"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scenario);
    FakeServer server(r.scenario);
    ASSERT_EQ(server.error(), "");
    for (const std::string& want : r.replies) EXPECT_EQ(fetch(server.port(), get(r.op)), want);
  }
}

TEST(FakeServer, DefaultsDelayAndWrongPath) {
  FakeServer server("GetCACaps delay=1\n");
  ASSERT_EQ(server.error(), "");
  auto start = std::chrono::steady_clock::now();
  std::string caps = fetch(server.port(), get("GetCACaps"));
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
  EXPECT_NE(caps.find("\r\n\r\nPOSTPKIOperation\n"), std::string::npos) << caps;

  HttpReply reply;
  std::string ca = fetch(server.port(), get("GetCACert"));
  reply.buffer.assign(ca.begin(), ca.end());
  ASSERT_GT(scep_analyze_http_response(reply, SCEP_REPLY_GETCACERT), 0);
  EXPECT_EQ(reply.mime_kind, SCEP_MIME_CA_CERT);
  const unsigned char* p = reply.payload();
  scep::X509Ptr served(d2i_X509(nullptr, &p, reply.payload_len));
  scep::X509Ptr root(pki_cert("root"));
  EXPECT_EQ(X509_cmp(served.get(), root.get()), 0);

  std::string wrong =
      fetch(server.port(), "GET /cgi-bin/pkiclient.exe?operation=GetCACaps&message=x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(wrong.rfind("HTTP/1.0 404 ", 0), 0u) << wrong;
}

TEST(FakeServer, NeverAcceptGivesConnectTimeout) {
  FakeServer server("noaccept\n");
  ASSERT_EQ(server.error(), "");
  EXPECT_EQ(scep_open_connection("127.0.0.1", static_cast<uint16_t>(server.port()), 1), -1);
}

TEST(FakeServer, LogsTheDecodedRequestsOfThisLayer) {
  ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS);
  FakeServer server(
      "PKIOperation type=19 rep=success cipher=des\nPKIOperation type=20 rep=pending\n"
      "PKIOperation type=21 content=cert:4711\nPKIOperation type=22 content=crl\n");
  ASSERT_EQ(server.error(), "");
  CaCertBundlePtr bundle = bundle_of({"root"});
  auto peer = scep_url_to_peer("http://127.0.0.1:" + std::to_string(server.port()) + "/scep");
  scep_peer_set_timeout(peer.get(), 10);

  struct Step {
    int type;
    bool post;
    int pki_status;
  } steps[] = {{19, true, 0}, {20, false, 3}, {21, true, 0}, {22, false, 0}};
  std::vector<std::string> nonces;
  for (const Step& s : steps) {
    SCOPED_TRACE("type " + std::to_string(s.type));
    ScepTransaction t = make_txn(bundle.get(), 3, 2, s.type);
    if (s.type == 21) {
      t.kind = SCEP_REPLY_GETCERT;
      t.serial.reset(ASN1_INTEGER_new());
      ASN1_INTEGER_set(t.serial.get(), 4711);
    }
    if (s.type == 22) t.kind = SCEP_REPLY_CRL;
    ASSERT_EQ(pkcs7_wrap(&t), SCEP_STATUS_SUCCESS);
    peer->caps = s.post ? SCEP_CAPS_POSTPKIOPERATION : 0;
    int fd = scep_send_pkioperation(peer.get(), t.encoded.data(), t.encoded.size(), t.kind);
    ASSERT_GE(fd, 0);
    HttpReply reply;
    ASSERT_GT(scep_read_reply(fd, reply.buffer), 0u);
    ASSERT_GT(scep_analyze_http_response(reply, t.kind), 0);
    ASSERT_EQ(pkcs7_unwrap_and_verify(reply.payload(), reply.payload_len, &t.reply, &t), SCEP_STATUS_SUCCESS);
    EXPECT_EQ(t.reply.pki_status, s.pki_status);
    if (s.type == 19) {
      STACK_OF(X509)* certs = scep_p7_certs(t.reply.inner.get());
      ASSERT_EQ(sk_X509_num(certs), 1);
      EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(sk_X509_value(certs, 0)), t.signer_key.get()), 1);
    }
    if (s.type == 21) {
      X509* got = sk_X509_value(scep_p7_certs(t.reply.inner.get()), 0);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(got)), 4711);
    }
    if (s.type == 22) {
      EXPECT_NE(scep_p7_first_crl(t.reply.inner.get()), nullptr);
    }
    std::string hex;
    for (uint8_t b : t.sender_nonce.bytes) {
      char h[3];
      std::snprintf(h, sizeof h, "%02X", b);
      hex += h;
    }
    nonces.push_back(hex);
  }

  std::string log = server.requests_log();
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  const std::string common = " transid=" + id + " sendernonce=";
  const std::string ias = "/C=US/O=Zent Test/CN=Zent Test Root CA";
  std::string want[] = {
      "n=1 ms=[0-9]+ method=POST op=PKIOperation msgtype=19" + common + nonces[0] +
          " sig=ok decrypt=ok inner=PKCS10 subject=/C=US/CN=client.example issuer=- serial=-",
      "n=2 ms=[0-9]+ method=GET op=PKIOperation msgtype=20" + common + nonces[1] +
          " sig=ok decrypt=ok inner=IssuerAndSubject subject=/C=US/CN=client.example issuer=" + ias +
          " serial=-",
      "n=3 ms=[0-9]+ method=POST op=PKIOperation msgtype=21" + common + nonces[2] +
          " sig=ok decrypt=ok inner=IssuerAndSerial subject=- issuer=" + ias + " serial=4711",
      "n=4 ms=[0-9]+ method=GET op=PKIOperation msgtype=22" + common + nonces[3] +
          " sig=ok decrypt=ok inner=IssuerAndSerial subject=- issuer=" + ias + " serial=1",
  };
  std::string pattern;
  for (const std::string& w : want) pattern += w + "\n";
  EXPECT_TRUE(std::regex_match(log, std::regex(pattern))) << log;
  // The raw request and the DER message are kept.
  EXPECT_EQ(
      read_file(server.log_dir() + "/req-1.http").rfind("POST /scep?operation=PKIOperation HTTP/1.0\r\n", 0),
      0u);
  EXPECT_GT(read_file(server.log_dir() + "/req-2.p7").size(), 100u);
}
