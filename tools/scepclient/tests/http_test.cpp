#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scep/scep_core.h"
#include "scep/scep_http.h"
#include "scep/scep_log.h"
#include "test_support.h"

using sceptest::StdoutCapture;

namespace {
struct Logger {
  explicit Logger(int mask) { scep_log_create(mask, 0); }
  ~Logger() { scep_log_release(); }
};

std::string bytes_of(const std::optional<std::string>& s) { return s ? *s : "<none>"; }
}  // namespace

TEST(ScepUrl, ParsesHostPortAndPath) {
  struct Row {
    const char* url;
    const char* host;
    int port;
    const char* path;  // nullptr: the default applies
  } rows[] = {
      {"http://ca.example/scep/enroll", "ca.example", 80, "/scep/enroll"},
      {"http://ca.example:8080/scep/enroll", "ca.example", 8080, "/scep/enroll"},
      {"http://ca.example", "ca.example", 80, nullptr},
      {"http://ca.example/", "ca.example", 80, nullptr},
      {"HTTP://ca.example:65535/a/b?x=1", "ca.example", 65535, "/a/b?x=1"},
      {"http://10.1.2.3:1/", "10.1.2.3", 1, nullptr},
  };
  for (const Row& r : rows) {
    auto peer = scep_url_to_peer(r.url);
    ASSERT_NE(peer, nullptr) << r.url;
    EXPECT_EQ(peer->host, r.host) << r.url;
    EXPECT_EQ(peer->port, r.port) << r.url;
    EXPECT_FALSE(peer->https);
    if (r.path) {
      EXPECT_EQ(peer->path.value_or("<none>"), r.path) << r.url;
    } else {
      EXPECT_FALSE(peer->path.has_value()) << r.url;
    }
  }
}

TEST(ScepUrl, RefusesWithTheReason) {
  struct Row {
    const char* url;
    const char* log;
  } rows[] = {
      {"http://user:password@ca.example/scep",
       "scep_url_to_peer: username and password encoding in the url is not yet supported.\n"},
      {"ftp://ca.example/scep", "scep_url_to_peer: Unknown transport ftp:\n"},
      {"ca.example", "scep_url_to_peer: Unknown transport ca.example\n"},
      {"https://ca.example/scep",
       "scep_url_to_peer: https is not supported: this client speaks plain HTTP only\n"},
      {"HTTPS://ca.example:443/",
       "scep_url_to_peer: https is not supported: this client speaks plain HTTP only\n"},
      {"http://ca.example:70000/", "scep_url_to_peer: invalid port '70000'\n"},
      {"http://ca.example:0/", "scep_url_to_peer: invalid port '0'\n"},
      {"http://ca.example:80x/", "scep_url_to_peer: invalid port '80x'\n"},
      {"http://ca.example:/", "scep_url_to_peer: invalid port ''\n"},
      {"http://ca.example:-1/", "scep_url_to_peer: invalid port '-1'\n"},
      {"http:///scep", "scep_url_to_peer: no host in url\n"},
      {"http://:80/scep", "scep_url_to_peer: no host in url\n"},
  };
  for (const Row& r : rows) {
    Logger log(1);
    StdoutCapture cap;
    EXPECT_EQ(scep_url_to_peer(r.url), nullptr) << r.url;
    EXPECT_EQ(cap.stop(), r.log) << r.url;
  }
}

TEST(ScepUrl, DestinationAndServerText) {
  auto peer = scep_url_to_peer("http://ca.example:8080/scep");
  ASSERT_NE(peer, nullptr);
  scep_peer_set_timeout(peer.get(), 7);
  std::string host;
  uint16_t port = 0;
  int timeout = 0;
  ASSERT_EQ(scep_get_dest_info(peer.get(), host, port, timeout), SCEP_STATUS_SUCCESS);
  EXPECT_EQ(host, "ca.example");
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(timeout, 7);
  EXPECT_EQ(scep_server_url_text(*peer), "http://ca.example:8080/scep");

  ASSERT_EQ(scep_peer_set_proxy(peer.get(), "proxy.example", 0), SCEP_STATUS_SUCCESS);
  ASSERT_EQ(scep_get_dest_info(peer.get(), host, port, timeout), SCEP_STATUS_SUCCESS);
  EXPECT_EQ(host, "proxy.example");
  EXPECT_EQ(port, 80);

  ScepPeer bare;
  bare.host = "h";
  EXPECT_EQ(scep_server_url_text(bare), "http://h/cgi-bin/pkiclient.exe");
  bare.path = "/" + std::string(600, 'p');
  EXPECT_EQ(scep_server_url_text(bare).size(), 500u);
  ScepPeer nohost;
  EXPECT_EQ(scep_get_dest_info(&nohost, host, port, timeout), SCEP_STATUS_ERROR);
  scep_peer_add_caps(&nohost, 0x4);
  scep_peer_add_caps(&nohost, 0x2);
  EXPECT_EQ(nohost.caps, 0x6);
}

TEST(ScepRequest, GoldenBytes) {
  auto plain = scep_url_to_peer("http://ca.example");
  auto scep = scep_url_to_peer("http://ca.example/scep");
  auto proxied = scep_url_to_peer("http://ca.example:8080/scep");
  auto proxied80 = scep_url_to_peer("http://ca.example/scep");
  scep_peer_set_proxy(proxied.get(), "proxy.example", 3128);
  scep_peer_set_proxy(proxied80.get(), "proxy.example", 3128);
  auto post = scep_url_to_peer("http://ca.example/scep");
  scep_peer_add_caps(post.get(), SCEP_CAPS_POSTPKIOPERATION);
  const std::string der("\x30\x03\x02\x01\x00", 5);
  const auto* der_bytes = reinterpret_cast<const uint8_t*>(der.data());

  struct Row {
    std::optional<std::string> got;
    std::string want;
  } rows[] = {
      {scep_getcacert_msg(*plain, nullptr),
       "GET /cgi-bin/pkiclient.exe?operation=GetCACert&message=CAIdentifier HTTP/1.0\r\n"
       "Content-Length: 0\r\n\r\n"},
      {scep_getcacaps_msg(*scep, "my ca/1"),
       "GET /scep?operation=GetCACaps&message=my%20ca%2F1 HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
      {scep_getnextcacert_msg(*scep, "a-b.c_d~e"),
       "GET /scep?operation=GetNextCACert&message=a-b.c_d~e HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
      {scep_getcrl_msg(*proxied, nullptr),
       "GET http://ca.example:8080/scep?operation=GetCRL&message=CAIdentifier HTTP/1.0\r\n"
       "Content-Length: 0\r\n\r\n"},
      {scep_getcacaps_msg(*proxied80, nullptr),
       "GET http://ca.example/scep?operation=GetCACaps&message=CAIdentifier HTTP/1.0\r\n"
       "Content-Length: 0\r\n\r\n"},
      {make_http_get_string(*post, "PKIOperation", der_bytes, der.size()),
       "POST /scep?operation=PKIOperation HTTP/1.0\r\nContent-Length: 5\r\n\r\n" + der},
      // Only PKIOperation goes by POST.
      {make_http_get_string(*post, "GetCACaps", reinterpret_cast<const uint8_t*>("X"), 1),
       "GET /scep?operation=GetCACaps&message=X HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(bytes_of(r.got), r.want);
}

TEST(ScepRequest, CaIdentifierWithControlBytesIsRefused) {
  auto peer = scep_url_to_peer("http://ca.example/scep");
  Logger log(1);
  for (const char* ident : {"ca\r\nHost: evil", "ca\x7f", "\t"}) {
    StdoutCapture cap;
    EXPECT_FALSE(scep_getcacert_msg(*peer, ident).has_value()) << ident;
    EXPECT_EQ(cap.stop(), "plain_get: CA identifier holds control characters\n");
  }
}

TEST(ScepBase64, LinesOf64AndEscapes) {
  std::vector<uint8_t> in48(48, 0x41);
  std::string b64;
  ASSERT_EQ(base64_encode(in48.data(), in48.size(), b64), SCEP_STATUS_SUCCESS);
  EXPECT_EQ(b64.size(), 65u);
  EXPECT_EQ(b64.find('\n'), 64u);
  std::string esc = scep_escape_base64(b64);
  EXPECT_EQ(esc, b64.substr(0, 64) + "%0A");

  std::vector<uint8_t> in49(49, 0x41);
  ASSERT_EQ(base64_encode(in49.data(), in49.size(), b64), SCEP_STATUS_SUCCESS);
  EXPECT_EQ(scep_escape_base64(b64),
            std::string(64, 'Q').replace(0, 64, b64.substr(0, 64)) + "%0AQQ%3D%3D%0A");

  const uint8_t plus_slash[] = {0xFB, 0xFF};
  ASSERT_EQ(base64_encode(plus_slash, 2, b64), SCEP_STATUS_SUCCESS);
  EXPECT_EQ(b64, "+/8=\n");
  EXPECT_EQ(scep_escape_base64(b64), "%2B/8%3D%0A");
  EXPECT_EQ(scep_escape_base64("a-b"), "a%2Db");
}

namespace {
struct AnalyzeRow {
  std::string reply;
  int kind;
  int result;
  int status;
  int mime;
  std::string log;  // a line that must be in the log ("" for none)
};

void check(const AnalyzeRow& row) {
  Logger log(15);
  HttpReply reply;
  reply.buffer.assign(row.reply.begin(), row.reply.end());
  StdoutCapture cap;
  int got = scep_analyze_http_response(reply, row.kind);
  std::string out = cap.stop();
  EXPECT_EQ(got, row.result) << row.reply << "\n" << out;
  if (row.result >= 0) {
    EXPECT_EQ(reply.status, row.status) << row.reply;
    EXPECT_EQ(reply.mime_kind, row.mime) << row.reply;
    EXPECT_EQ(reply.payload_len, static_cast<uint32_t>(row.result));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.payload()), reply.payload_len),
              row.reply.substr(row.reply.size() - reply.payload_len));
  }
  if (!row.log.empty()) {
    EXPECT_NE(out.find(row.log + "\n"), std::string::npos) << out;
  }
}

std::string ok(const std::string& type, const std::string& body = "abcd") {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n\r\n" + body;
}
}  // namespace

TEST(ScepReply, StatusLineAndSeparators) {
  const AnalyzeRow rows[] = {
      {"HTTP/1.0 200 OK\r\nContent-Type: application/x-pki-message\r\nContent-Length: 4\r\n\r\nab\r\n", 2, 4,
       200, 3, "scep_analyze_http_response: header info: <Content-Length: 4>"},
      {"HTTP/1.1 200 OK\nContent-Type: application/x-x509-ca-cert\n\nabcd", 1, 4, 200, 1,
       "scep_analyze_http_response: Http response is <HTTP/1.1 200 OK>"},
      {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n", 5, -1, 0, 0,
       "scep_analyze_http_response: Bad http response (no data)."},
      {"HTTP/1.0 200 OK\r\n\r\nabcd", 5, -1, 0, 0,
       "scep_analyze_http_response: Bad http response (no data)."},
      {"HTTP/1.0 200 OK\r\nContent-Type: x\r\nContent-Length: 10\r\n\r\nabcd", 5, 4, 200, 0,
       "scep_analyze_http_response: Header Content-Length lied! (payload is 4)"},
      {"HTTP/1.0 200 OK\r\nContent-Type: x\r\nContent-Length: 0\r\n\r\n", 5, 0, 200, 0,
       "scep_analyze_http_response: WARNING: payload len says it is 0 (this may be OK for some exchanges)"},
      {"HTTP/1.0\r\nContent-Type: x\r\n\r\nab", 5, -1, 0, 0,
       "scep_analyze_http_response: Bad http response (no return code)."},
      {"HTTX/1.0 200 OK\r\nContent-Type: x\r\n\r\nab", 5, -1, 0, 0,
       "scep_analyze_http_response: Bad http response (no HTTP/ string)."},
      {"", 5, -1, 0, 0, ""},
      {"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnope", 5, 4, 404, 0,
       "scep_analyze_http_response: server returned status code 404"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 16\r\n\r\nPOSTPKIOperation", 5, 16, 200, 0, ""},
      // Header names are compared case-sensitively.
      {"HTTP/1.0 200 OK\r\ncontent-type: application/x-x509-ca-cert\r\n\r\nab", 1, -1, 0, 0,
       "scep_analyze_http_response: No mime-type found in reply!"},
  };
  for (const AnalyzeRow& row : rows) check(row);
}

TEST(ScepReply, MimeTable) {
  const AnalyzeRow rows[] = {
      {ok("application/x-x509-ca-cert"), 1, 4, 200, 1,
       "scep_analyze_http_response: MIME header: application/x-x509-ca-cert"},
      {ok("application/x-x509-ca-ra-cert"), 1, 4, 200, 2,
       "scep_analyze_http_response: MIME header: application/x-x509-ca-ra-cert"},
      {ok("application/x-x509-ra-ca-certs"), 1, 4, 200, 2,
       "scep_analyze_http_response: MIME header: application/x-x509-ca-ra-cert"},
      {ok("text/plain"), 1, -1, 0, 0, "scep_analyze_http_response: wrong MIME content type"},
      {ok("application/pkix-crl"), 4, 4, 200, 4, ""},
      {ok("application/x-pki-message"), 4, 4, 200, 0, ""},
      {ok("application/x-x509-next-ca-cert"), 6, 4, 200, 2, ""},
      {ok("application/x-x509-ca-cert"), 6, -1, 0, 0, "scep_analyze_http_response: wrong MIME content type"},
      {ok("application/x-pki-message"), 2, 4, 200, 3,
       "scep_analyze_http_response: MIME header: application/x-pki-message\n"},
      {ok("application/x-pki-message; charset=x"), 3, 4, 200, 3, ""},
      {ok("application/x-x509-ca-cert"), 3, -1, 0, 0, "scep_analyze_http_response: wrong MIME content type"},
      {ok("anything"), 5, 4, 200, 0, ""},
      {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabcd", 4, -1, 0, 0,
       "scep_analyze_http_response: No mime-type found in reply!"},
  };
  for (const AnalyzeRow& row : rows) check(row);
}

TEST(ScepNonce, NewCompareAndLog) {
  const uint8_t given[] = {0x01, 0xAB, 0xFF};
  ScepNonce a = scep_nonce_new(3, given);
  ScepNonce b = scep_nonce_new(3, given);
  EXPECT_TRUE(scep_nonce_equal(a, b));
  ScepNonce r1 = scep_nonce_new(16, nullptr), r2 = scep_nonce_new(16, nullptr);
  EXPECT_EQ(r1.bytes.size(), 16u);
  EXPECT_FALSE(scep_nonce_equal(r1, r2));
  EXPECT_FALSE(scep_nonce_equal(a, scep_nonce_new(2, given)));
  Logger log(15);
  StdoutCapture cap;
  scep_log_nonce(a, "senderNonce");
  EXPECT_EQ(cap.stop(), "scep_log_nonce: senderNonce: 01ABFF\n\n");
}
