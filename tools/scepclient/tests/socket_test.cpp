// Sockets against child-process peers, inside this program's own network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "scep/scep_core.h"
#include "scep/scep_http.h"
#include "scep/scep_log.h"
#include "test_support.h"

using sceptest::RawResponder;
using sceptest::StdoutCapture;

namespace {
// Ties the log to a scope, so each test that checks messages has one from its declaration to its
// closing brace.
struct Logger {
  explicit Logger(int mask) { scep_log_create(mask, 0); }
  ~Logger() { scep_log_release(); }
};

// Binds to port 0, which makes the kernel pick a free port, reads the number back with getsockname
// and closes the socket. Nothing listens there afterwards, so a connection to it is refused. The
// port is not reserved once this returns.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::unique_ptr<ScepPeer> local_peer(int port, const char* path = "/scep") {
  return scep_url_to_peer("http://127.0.0.1:" + std::to_string(port) + path);
}

// The Content-Length of 16 is the length of "POSTPKIOperation" and must change with it. The array
// also holds a terminating zero, so tests compare byte counts with sizeof kCaCaps - 1.
const char kCaCaps[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\nPOSTPKIOperation";
}  // namespace

TEST(ScepSocket, UnknownHost) {
  Logger log(1);
  StdoutCapture cap;
  // The .invalid top-level domain is reserved and does not resolve, so the lookup fails whatever
  // the network looks like.
  EXPECT_EQ(scep_open_connection("nosuch.invalid", 80, 2), -1);
  EXPECT_EQ(cap.stop(), "scep_open_connection: unknown host 'nosuch.invalid'\n");
}

TEST(ScepSocket, RefusedPortIsNet) {
  const int port = unused_port();
  auto peer = local_peer(port);
  auto request = scep_getcacaps_msg(*peer, nullptr);
  Logger log(1);
  HttpReply reply;
  StdoutCapture cap;
  // A refused connection gives the NET status. AcceptAndCloseIsError shows the other case, where
  // the connection works but no reply comes back.
  EXPECT_EQ(send_msg(peer.get(), reply, *request), SCEP_STATUS_NET);
  EXPECT_EQ(cap.stop(), "scep_open_connection: cannot connect socket to 127.0.0.1:" + std::to_string(port) +
                            ": Connection refused\n");
}

TEST(ScepSocket, ExchangeRecordsTheGoldenRequest) {
  RawResponder responder(RawResponder::Mode::Reply, kCaCaps);
  // The URL has no path, so the request recorded below shows the default one,
  // /cgi-bin/pkiclient.exe. The null identifier likewise appears there as CAIdentifier.
  auto peer = scep_url_to_peer("http://127.0.0.1:" + std::to_string(responder.port()));
  auto request = scep_getcacert_msg(*peer, nullptr);
  HttpReply reply;
  ASSERT_EQ(send_msg(peer.get(), reply, *request), SCEP_STATUS_SUCCESS);
  EXPECT_EQ(std::string(reply.buffer.begin(), reply.buffer.end()), kCaCaps);
  // The canned body is a capability list although the request asked for a certificate, because the
  // responder sends the same bytes whatever it is asked. The reply is therefore analyzed as
  // GETCACAPS, and the result is its body length, 16.
  EXPECT_EQ(scep_analyze_http_response(reply, SCEP_REPLY_GETCACAPS), 16);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(responder.recorded(),
            "GET /cgi-bin/pkiclient.exe?operation=GetCACert&message=CAIdentifier HTTP/1.0\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(ScepSocket, PkiOperationByPostAndByGet) {
  RawResponder responder(RawResponder::Mode::Reply, kCaCaps);
  auto peer = local_peer(responder.port());
  // The explicit length of 6 is needed because the third byte is zero, which would otherwise end
  // the string after two bytes. In base64 the bytes 30 82 00 give MIIA and 01 FB FF give Afv/,
  // which is the message in the GET below, followed by an encoded newline.
  const std::string der("\x30\x82\x00\x01\xFB\xFF", 6);
  const auto* bytes = reinterpret_cast<const uint8_t*>(der.data());

  int fd = scep_send_pkioperation(peer.get(), bytes, der.size(), SCEP_REPLY_ENROLL);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> got;
  EXPECT_EQ(scep_read_reply(fd, got), sizeof kCaCaps - 1);

  // Without this capability the operation went out as a GET with the message in the URL. With it,
  // the same call sends a POST whose body is the six raw bytes.
  scep_peer_add_caps(peer.get(), SCEP_CAPS_POSTPKIOPERATION);
  fd = scep_send_pkioperation(peer.get(), bytes, der.size(), SCEP_REPLY_ENROLL);
  ASSERT_GE(fd, 0);
  // The vector still holds the first reply, yet the count is again that of one reply.
  EXPECT_EQ(scep_read_reply(fd, got), sizeof kCaCaps - 1);

  // The responder appends each request to one record, so both appear here in the order sent.
  // Adding der as a std::string keeps its zero byte in the comparison.
  EXPECT_EQ(responder.recorded(),
            "GET /scep?operation=PKIOperation&message=MIIAAfv/%0A HTTP/1.0\r\n"
            "Content-Length: 0\r\n\r\n"
            "POST /scep?operation=PKIOperation HTTP/1.0\r\nContent-Length: 6\r\n\r\n" +
                der);
}

TEST(ScepSocket, AcceptAndCloseIsError) {
  RawResponder responder(RawResponder::Mode::AcceptClose);
  auto peer = local_peer(responder.port());
  auto request = scep_getcacaps_msg(*peer, nullptr);
  Logger log(1);
  HttpReply reply;
  StdoutCapture cap;
  // The child reads the request and closes without sending a byte, so connecting and sending
  // succeed and the failure is the empty reply.
  EXPECT_EQ(send_msg(peer.get(), reply, *request), SCEP_STATUS_ERROR);
  EXPECT_EQ(cap.stop(), "send_msg: No reply received.\n");
}

TEST(ScepSocket, DelayedReplyTimesOutTheWait) {
  // The child waits 1500 ms after it has read the request. The first wait of 1 second therefore
  // ends empty, and the second, of up to 5 seconds, sees data about half a second later.
  RawResponder responder(RawResponder::Mode::Reply, kCaCaps, 1500);
  auto peer = local_peer(responder.port());
  auto request = scep_getcacaps_msg(*peer, nullptr);
  int fd = scep_send_msg(peer.get(), reinterpret_cast<const uint8_t*>(request->data()), request->size());
  ASSERT_GE(fd, 0);
  Logger log(1);
  StdoutCapture cap;
  EXPECT_EQ(scep_wait_for_data(fd, 1), 0);
  EXPECT_EQ(cap.stop(), "scep_wait_for_data: select timed out\n");
  // A timed-out wait leaves the descriptor open and usable, so the caller may wait on it again.
  EXPECT_GT(scep_wait_for_data(fd, 5), 0);
  scep_close(fd);
}

TEST(ScepSocket, FullBacklogGivesConnectTimeout) {
  RawResponder responder(RawResponder::Mode::NeverAccept);
  Logger log(1);
  StdoutCapture cap;
  auto start = std::chrono::steady_clock::now();
  // The responder has already filled its own backlog, so this connection is neither accepted nor
  // refused and the limit of 2 seconds has to end it.
  EXPECT_EQ(scep_open_connection("127.0.0.1", static_cast<uint16_t>(responder.port()), 2), -1);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(cap.stop(), "scep_open_connection: cannot connect socket to 127.0.0.1:" +
                            std::to_string(responder.port()) + ": connect-timeout\n");
  // The lower bound shows that the call really waited, with a little room for timer rounding. The
  // upper bound leaves room for a slow machine but catches a limit that is ignored.
  EXPECT_GE(secs, 1.9);
  EXPECT_LE(secs, 4.0);
}

TEST(ScepSocket, ReplyReadInBlocksAndCappedInSize) {
  // The headers take 36 bytes, so the whole reply is 3036. It has no Content-Length, so its end is
  // marked by the child closing the connection.
  std::string big = "HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\n" + std::string(3000, 'z');
  RawResponder responder(RawResponder::Mode::Reply, big);
  auto peer = local_peer(responder.port());
  auto request = scep_getcacaps_msg(*peer, nullptr);
  HttpReply reply;
  ASSERT_EQ(send_msg(peer.get(), reply, *request), SCEP_STATUS_SUCCESS);
  EXPECT_EQ(std::string(reply.buffer.begin(), reply.buffer.end()), big);

  // The settings outlive this test, so the cap is put back to 16 MiB on the last line for the
  // tests that follow.
  scep_settings().reply_size_cap = 1000;
  Logger log(1);
  StdoutCapture cap;
  int fd = scep_send_msg(peer.get(), reinterpret_cast<const uint8_t*>(request->data()), request->size());
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> got;
  // A reply over the cap is dropped whole: the count is 0 and the vector stays empty, with no
  // first 1000 bytes left in it.
  EXPECT_EQ(scep_read_reply(fd, got), 0u);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(cap.stop(), "scep_read_reply: reply exceeds 1000 bytes\n");
  scep_settings().reply_size_cap = 16u * 1024 * 1024;
}

TEST(ScepServerPeer, GetCaCapsGetCaCertAndWrongPath) {
  sceptest::ScepServer server(8080);
  ASSERT_EQ(server.error(), "");
  auto peer = local_peer(server.port());
  scep_peer_set_timeout(peer.get(), 10);

  HttpReply reply;
  ASSERT_EQ(send_msg(peer.get(), reply, *scep_getcacaps_msg(*peer, nullptr)), SCEP_STATUS_SUCCESS);
  int len = scep_analyze_http_response(reply, SCEP_REPLY_GETCACAPS);
  ASSERT_GT(len, 0);
  EXPECT_EQ(reply.status, 200);
  std::string caps(reinterpret_cast<const char*>(reply.payload()), reply.payload_len);
  EXPECT_NE(caps.find("POSTPKIOperation"), std::string::npos) << caps;

  // The same reply object serves all three exchanges, so it is cleared before each new one.
  reply.clear();
  ASSERT_EQ(send_msg(peer.get(), reply, *scep_getcacert_msg(*peer, nullptr)), SCEP_STATUS_SUCCESS);
  len = scep_analyze_http_response(reply, SCEP_REPLY_GETCACERT);
  ASSERT_GT(len, 0);
  EXPECT_EQ(reply.mime_kind, SCEP_MIME_CA_CERT);
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy.
  const unsigned char* p = reply.payload();
  X509* served = d2i_X509(nullptr, &p, len);
  ASSERT_NE(served, nullptr);
  // The file in the depot is read directly, which gives a copy of the CA certificate that did not
  // pass through the client code under test.
  FILE* f = std::fopen((server.depot() + "/ca.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* depot = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(depot, nullptr);
  EXPECT_EQ(X509_cmp(served, depot), 0);
  X509_free(served);
  X509_free(depot);

  auto default_path = scep_url_to_peer("http://127.0.0.1:" + std::to_string(server.port()));
  reply.clear();
  // A 404 still counts as a successful exchange, since send_msg reports on the transport. The HTTP
  // status is checked after the analysis of the reply.
  ASSERT_EQ(send_msg(default_path.get(), reply, *scep_getcacaps_msg(*default_path, nullptr)),
            SCEP_STATUS_SUCCESS);
  scep_analyze_http_response(reply, SCEP_REPLY_GETCACAPS);
  EXPECT_EQ(reply.status, 404);
}
