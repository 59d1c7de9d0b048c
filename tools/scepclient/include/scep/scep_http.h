// HTTP/1.0 transport over plain TCP: server context, request texts, sockets and reply parsing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* SCEP_DEFAULT_PATH = "/cgi-bin/pkiclient.exe";
inline constexpr const char* SCEP_DEFAULT_CA_IDENT = "CAIdentifier";

struct ScepPeer {
  std::string host;
  uint16_t port = 80;
  bool https = false;
  std::string proxy_host;   // empty: no proxy
  uint16_t proxy_port = 0;  // 0 is taken as 80
  std::optional<std::string> path;
  int timeout = 0;  // seconds; 0 means none
  int caps = 0;
};

enum ScepMimeKind : int {
  SCEP_MIME_NONE = 0,
  SCEP_MIME_CA_CERT = 1,
  SCEP_MIME_CA_RA_CERT = 2,
  SCEP_MIME_PKI_MESSAGE = 3,
  SCEP_MIME_CRL = 4,
};

// What the caller expects back from an exchange.
enum ScepReplyKind : int {
  SCEP_REPLY_GETCACERT = 1,
  SCEP_REPLY_ENROLL = 2,
  SCEP_REPLY_GETCERT = 3,
  SCEP_REPLY_CRL = 4,
  SCEP_REPLY_GETCACAPS = 5,
  SCEP_REPLY_GETNEXTCACERT = 6,
};

// Capability bits of a GetCACaps reply.
enum ScepCaps : int {
  SCEP_CAPS_DEFAULT = 0x1,
  SCEP_CAPS_GETNEXTCACERT = 0x2,
  SCEP_CAPS_POSTPKIOPERATION = 0x4,
  SCEP_CAPS_RENEWAL = 0x8,
  SCEP_CAPS_SHA512 = 0x10,
  SCEP_CAPS_SHA256 = 0x20,
  SCEP_CAPS_SHA1 = 0x40,
  SCEP_CAPS_DES3 = 0x80,
  SCEP_CAPS_CERTPOLICY = 0x100,
  SCEP_CAPS_AES = 0x200,
};

struct HttpReply {
  int mime_kind = SCEP_MIME_NONE;
  int status = -1;
  std::vector<uint8_t> buffer;
  size_t payload_offset = 0;
  uint32_t payload_len = 0;
  bool mime_refused = false;  // the analysis failed on the Content-Type

  void clear() { *this = HttpReply{}; }
  const uint8_t* payload() const { return buffer.data() + payload_offset; }
};

struct ScepNonce {
  std::vector<uint8_t> bytes;
};

// Server context.
std::unique_ptr<ScepPeer> scep_url_to_peer(std::string_view url);
int scep_peer_set_proxy(ScepPeer* peer, const char* host, uint16_t port);
int scep_peer_set_timeout(ScepPeer* peer, int seconds);
int scep_peer_add_caps(ScepPeer* peer, int bits);
int scep_get_dest_info(const ScepPeer* peer, std::string& host, uint16_t& port, int& timeout);
// "http://host[:port]path", cut to 500 bytes.
std::string scep_server_url_text(const ScepPeer& peer);

// Request texts. The result holds the whole request, body included; its size is the length.
std::optional<std::string> make_http_get_string(const ScepPeer& peer, const char* operation,
                                                const uint8_t* msg, size_t len);
// The plain GET exchanges; a null identifier means "CAIdentifier". The identifier is
// percent-encoded; one with control bytes is refused.
std::optional<std::string> scep_getcacaps_msg(const ScepPeer& peer, const char* ca_ident);
std::optional<std::string> scep_getcacert_msg(const ScepPeer& peer, const char* ca_ident);
std::optional<std::string> scep_getnextcacert_msg(const ScepPeer& peer, const char* ca_ident);
std::optional<std::string> scep_getcrl_msg(const ScepPeer& peer, const char* ca_ident);

int base64_encode(const uint8_t* data, size_t len, std::string& out);
// Escapes newline, "+", "-" and "=" of a base64 text for the query string.
std::string scep_escape_base64(std::string_view text);

// Sockets.
int scep_open_connection(const char* host, uint16_t port, int timeout);
size_t scep_send_message(int fd, const uint8_t* data, size_t len);
int scep_wait_for_data(int fd, int seconds);
// Reads to the end of the stream and closes the socket; 0 on nothing, failure or over the cap.
size_t scep_read_reply(int fd, std::vector<uint8_t>& out);
int scep_send_msg(const ScepPeer* peer, const uint8_t* data, size_t len);
int send_msg(const ScepPeer* peer, HttpReply& reply, const std::string& request);
// The PKIOperation request for the DER message: POST with SCEP_CAPS_POSTPKIOPERATION, else GET with the
// escaped base64 text. Returns the connected socket, the request sent, or -1.
int scep_send_pkioperation(const ScepPeer* peer, const uint8_t* der, size_t der_len, int kind);
void scep_close(int fd);

int scep_analyze_http_response(HttpReply& reply, int expected_kind);

// Nonces, random bytes, sleeping.
ScepNonce scep_nonce_new(size_t len, const uint8_t* bytes);
bool scep_nonce_equal(const ScepNonce& a, const ScepNonce& b);
void scep_log_nonce(const ScepNonce& nonce, const char* label);
int scep_random_bytes(uint8_t* buf, size_t len);
void scep_sleep(unsigned seconds);
