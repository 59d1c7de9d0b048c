/*
 * Carries SCEP messages over plain HTTP/1.0 on IPv4 sockets and takes the replies apart. A URL
 * becomes a ScepPeer, whose proxy, timeout and capability bits steer what follows: request texts
 * are built from it, scep_send_msg connects and sends, scep_read_reply collects bytes until the
 * stream ends, and scep_analyze_http_response finds status, MIME kind and payload inside the
 * buffer. send_msg joins sending and reading, while scep_send_pkioperation leaves the socket open
 * for its caller to read and close.
 */
#include "scep/scep_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "scep/scep_core.h"
#include "scep/scep_log.h"
#include "scep/scep_ptr.h"

// ---------------------------------------------------------------- server context

namespace {
bool parse_port(std::string_view text, uint16_t& port) {
  // Five digits at most keep value at or below 99999, so it cannot overflow before the range test.
  // The port is written only on success.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}
}  // namespace

std::unique_ptr<ScepPeer> scep_url_to_peer(std::string_view url) {
  size_t slash = url.find('/');
  std::string scheme(url.substr(0, slash));
  if (strncasecmp(scheme.c_str(), "https:", 6) == 0) {
    // No TLS is spoken here: refuse rather than send in the clear what was meant to be secret.
    SCEP_LOG(SCEP_LOG_ERR, "https is not supported: this client speaks plain HTTP only");
    return nullptr;
  }
  if (strncasecmp(scheme.c_str(), "http:", 5) != 0) {
    SCEP_LOG(SCEP_LOG_ERR, "Unknown transport %s", scheme.c_str());
    return nullptr;
  }
  std::string_view rest = slash == std::string_view::npos ? std::string_view{} : url.substr(slash + 1);
  size_t seg_end = rest.find('/');
  std::string_view seg = rest.substr(0, seg_end);
  if (seg.empty()) {
    rest = seg_end == std::string_view::npos ? std::string_view{} : rest.substr(seg_end + 1);
    seg_end = rest.find('/');
    seg = rest.substr(0, seg_end);
  }
  if (seg.empty()) {
    SCEP_LOG(SCEP_LOG_ERR, "no host in url");
    return nullptr;
  }
  if (seg.find('@') != std::string_view::npos) {
    SCEP_LOG(SCEP_LOG_ERR, "username and password encoding in the url is not yet supported.");
    return nullptr;
  }
  auto peer = std::make_unique<ScepPeer>();
  size_t colon = seg.find(':');
  if (colon != std::string_view::npos) {
    std::string port_text(seg.substr(colon + 1));
    if (!parse_port(port_text, peer->port)) {
      SCEP_LOG(SCEP_LOG_ERR, "invalid port '%s'", port_text.c_str());
      return nullptr;
    }
    peer->host = std::string(seg.substr(0, colon));
  } else {
    peer->host = std::string(seg);
  }
  if (peer->host.empty()) {
    SCEP_LOG(SCEP_LOG_ERR, "no host in url");
    return nullptr;
  }
  std::string_view after = seg_end == std::string_view::npos ? std::string_view{} : rest.substr(seg_end + 1);
  // path stays unset when nothing follows the host, which later selects SCEP_DEFAULT_PATH.
  if (!after.empty()) peer->path = "/" + std::string(after);
  return peer;
}

int scep_peer_set_proxy(ScepPeer* peer, const char* host, uint16_t port) {
  if (!peer || !host || !*host) return SCEP_STATUS_ERROR;
  peer->proxy_host = host;
  peer->proxy_port = port;
  return SCEP_STATUS_SUCCESS;
}

int scep_peer_set_timeout(ScepPeer* peer, int seconds) {
  if (peer) peer->timeout = seconds;
  return SCEP_STATUS_SUCCESS;
}

int scep_peer_add_caps(ScepPeer* peer, int bits) {
  if (peer) peer->caps |= bits;
  return SCEP_STATUS_SUCCESS;
}

int scep_get_dest_info(const ScepPeer* peer, std::string& host, uint16_t& port, int& timeout) {
  if (!peer) return SCEP_STATUS_ERROR;
  // A proxy replaces both host and port of the connection; the real server is then named in the
  // request target by make_http_get_string.
  if (!peer->proxy_host.empty()) {
    host = peer->proxy_host;
    port = peer->proxy_port;
  } else {
    host = peer->host;
    port = peer->port;
  }
  if (host.empty()) return SCEP_STATUS_ERROR;
  if (port == 0) {
    if (peer->https) {
      SCEP_LOG(SCEP_LOG_ERR, "transport is not HTTP");
      return SCEP_STATUS_ERROR;
    }
    port = 80;
  }
  timeout = peer->timeout;
  return SCEP_STATUS_SUCCESS;
}

namespace {
std::string host_port_text(const ScepPeer& peer) {
  std::string text = peer.host;
  // Port 80 is left out as the HTTP default: host "ca" gives "ca" with port 80 and "ca:8080" with
  // port 8080.
  if (peer.port != 80) text += ":" + std::to_string(peer.port);
  return text;
}
}  // namespace

std::string scep_server_url_text(const ScepPeer& peer) {
  std::string text = "http://" + host_port_text(peer) + peer.path.value_or(SCEP_DEFAULT_PATH);
  if (text.size() > 500) text.resize(500);
  return text;
}

// ---------------------------------------------------------------- request texts

std::optional<std::string> make_http_get_string(const ScepPeer& peer, const char* operation,
                                                const uint8_t* msg, size_t len) {
  if (!operation || (!msg && len)) return std::nullopt;
  const bool post = std::strcmp(operation, "PKIOperation") == 0 && (peer.caps & SCEP_CAPS_POSTPKIOPERATION);
  const std::string header = "Content-Length: " + std::to_string(post ? len : 0);
  // Through a proxy the target is the absolute form naming the server.
  std::string target;
  if (!peer.proxy_host.empty()) target = "http://" + host_port_text(peer);
  target += peer.path.value_or(SCEP_DEFAULT_PATH);

  std::string text = (post ? "POST " : "GET ") + target + "?operation=" + operation;
  // A GET message goes into the URL unchanged, so the caller must have escaped it already, as
  // plain_get and scep_send_pkioperation do.
  if (!post) {
    text += "&message=";
    text.append(reinterpret_cast<const char*>(msg), len);
  }
  text += " HTTP/1.0\r\n" + header + "\r\n\r\n";
  // The text is logged before the body is added, since raw DER may hold zero bytes and unprintable
  // ones.
  if (post) {
    SCEP_LOG(SCEP_LOG_DEBUG, "scep msg: %s", text.c_str());
    text.append(reinterpret_cast<const char*>(msg), len);
  } else {
    SCEP_LOG(SCEP_LOG_DEBUG, "scep msg: %s", text.c_str());
  }
  return text;
}

namespace {
std::optional<std::string> plain_get(const ScepPeer& peer, const char* operation, const char* ca_ident) {
  std::string_view ident = ca_ident ? ca_ident : SCEP_DEFAULT_CA_IDENT;
  std::string encoded;
  // Reading as unsigned keeps bytes from 0x80 up positive, so %02X prints two digits: byte 0xC3
  // becomes "%C3", which with the ending zero fills the four bytes of esc.
  for (unsigned char c : ident) {
    if (c < 0x20 || c == 0x7F) {
      SCEP_LOG(SCEP_LOG_ERR, "CA identifier holds control characters");
      return std::nullopt;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      encoded += esc;
    }
  }
  return make_http_get_string(peer, operation, reinterpret_cast<const uint8_t*>(encoded.data()),
                              encoded.size());
}
}  // namespace

std::optional<std::string> scep_getcacaps_msg(const ScepPeer& peer, const char* ca_ident) {
  return plain_get(peer, "GetCACaps", ca_ident);
}
std::optional<std::string> scep_getcacert_msg(const ScepPeer& peer, const char* ca_ident) {
  return plain_get(peer, "GetCACert", ca_ident);
}
std::optional<std::string> scep_getnextcacert_msg(const ScepPeer& peer, const char* ca_ident) {
  return plain_get(peer, "GetNextCACert", ca_ident);
}
std::optional<std::string> scep_getcrl_msg(const ScepPeer& peer, const char* ca_ident) {
  return plain_get(peer, "GetCRL", ca_ident);
}

int base64_encode(const uint8_t* data, size_t len, std::string& out) {
  SCEP_LOG(SCEP_LOG_INFO, "applying base64 encoding");
  scep::BioPtr mem{BIO_new(BIO_s_mem())};
  scep::BioPtr chain{BIO_new(BIO_f_base64())};
  if (!mem || !chain) return SCEP_STATUS_ERROR;
  // The chain owns the memory BIO from here; the text is read through the pointer kept.
  BIO* text_bio = mem.get();
  BIO_push(chain.get(), mem.release());
  size_t done = 0;
  while (done < len) {
    // BIO_write takes an int length, so large input goes in pieces of at most 1 MiB.
    int chunk = static_cast<int>(std::min<size_t>(len - done, 1 << 20));
    int n = BIO_write(chain.get(), data + done, chunk);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The encoder holds back an incomplete group until the flush writes it with padding, so the text
  // must be read after this. The filter also breaks lines: "abc" becomes "YWJj" plus a newline.
  if (done != len || BIO_flush(chain.get()) != 1) {
    SCEP_LOG(SCEP_LOG_ERR, "failed to flush.");
    return SCEP_STATUS_ERROR;
  }
  char* text = nullptr;
  long text_len = BIO_get_mem_data(text_bio, &text);
  out.assign(text, text_len > 0 ? static_cast<size_t>(text_len) : 0);
  SCEP_LOG(SCEP_LOG_INFO, "base64 encoded size: %d bytes", static_cast<int>(out.size()));
  return SCEP_STATUS_SUCCESS;
}

std::string scep_escape_base64(std::string_view text) {
  size_t need = 0;
  // This list must match the switch below, or the reserve is off. For "YWJj" and a newline it
  // counts 4 + 3 = 7, the length of "YWJj%0A".
  for (char c : text) need += (c == '\n' || c == '+' || c == '-' || c == '=') ? 3 : 1;
  std::string out;
  out.reserve(need);
  for (char c : text) {
    switch (c) {
      case '\n': out += "%0A"; break;
      case '+': out += "%2B"; break;
      case '-': out += "%2D"; break;
      case '=': out += "%3D"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- sockets

namespace {
// Written by the signal handler, hence volatile sig_atomic_t. The handler does nothing but set it,
// because few functions may be called there.
volatile sig_atomic_t g_alarm_fired = 0;
void on_alarm(int) { g_alarm_fired = 1; }
}  // namespace

// Returns a connected socket owned by the caller, or -1. Only the first IPv4 address found is
// tried, and a timeout of zero or less sets no limit here. The alarm and its handler belong to the
// whole process, so calls must not overlap.
int scep_open_connection(const char* host, uint16_t port, int timeout) {
  if (!host) return -1;
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
    SCEP_LOG(SCEP_LOG_ERR, "unknown host '%s'", host);
    return -1;
  }
  struct sockaddr_in addr {};
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  addr.sin_port = htons(port);
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot open socket: %s", std::strerror(errno));
    return -1;
  }
  // These limits also hold for later send and recv calls on the socket, so a silent server ends
  // scep_read_reply instead of blocking it.
  if (timeout > 0) {
    struct timeval tv {};
    tv.tv_sec = timeout;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      SCEP_LOG(SCEP_LOG_ERR, "Error setting Snd Timeout for Blocking: %s", std::strerror(errno));
      close(fd);
      return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      SCEP_LOG(SCEP_LOG_ERR, "Error setting Timeout for Blocking: %s", std::strerror(errno));
      close(fd);
      return -1;
    }
  }
  // No SA_RESTART: the alarm must interrupt connect, not restart it.
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  // Cleared before the alarm is armed, so that a flag left from an earlier call cannot be taken
  // for a timeout of this one.
  g_alarm_fired = 0;
  sigaction(SIGALRM, &sa, &old);
  alarm(timeout > 0 ? static_cast<unsigned>(timeout) : 0);
  int rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  int err = errno;
  alarm(0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGALRM, &dfl, nullptr);
  if (rc != 0) {
    close(fd);
    // The send timeout can end connect too, with EINPROGRESS, possibly before the alarm fires;
    // both ways are reported as a connect timeout.
    bool timed_out = g_alarm_fired || (timeout > 0 && (err == EINPROGRESS || err == EINTR));
    SCEP_LOG(SCEP_LOG_ERR, "cannot connect socket to %s:%d: %s", dotted, port,
             timed_out ? "connect-timeout" : std::strerror(err));
    return -1;
  }
  return fd;
}

size_t scep_send_message(int fd, const uint8_t* data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    // send may take only part of the data, hence the loop and the offset. MSG_NOSIGNAL turns a
    // closed peer into an error return rather than a SIGPIPE that could end the process.
    ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (sent == 0) SCEP_LOG(SCEP_LOG_ERR, "cannot send: %s", n < 0 ? std::strerror(errno) : "nothing sent");
      break;
    }
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Gives a positive value when the socket is readable, 0 on timeout and a negative value on
// failure. Zero or negative seconds wait without limit. fd has to be below FD_SETSIZE for the set
// to hold it.
int scep_wait_for_data(int fd, int seconds) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  struct timeval tv {};
  tv.tv_sec = seconds;
  int rc = select(fd + 1, &readable, nullptr, nullptr, seconds > 0 ? &tv : nullptr);
  if (rc < 0) {
    SCEP_LOG(SCEP_LOG_ERR, "select failed: %s", std::strerror(errno));
    return rc;
  }
  if (rc == 0) {
    SCEP_LOG(SCEP_LOG_ERR, "select timed out");
    return 0;
  }
  if (!FD_ISSET(fd, &readable)) {
    SCEP_LOG(SCEP_LOG_ERR, "select said we have data, but we don't?");
    return -1;
  }
  return rc;
}

// Takes over the socket and closes it, so the caller must not close it again. With HTTP/1.0 the
// server's close marks the end of the reply, hence reading until recv returns 0 or fails. A result
// of 0 means no data or a reply over the cap.
size_t scep_read_reply(int fd, std::vector<uint8_t>& out) {
  out.clear();
  const size_t cap = scep_settings().reply_size_cap;
  uint8_t block[512];
  bool over = false;
  for (;;) {
    ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) break;
    // Tested before the insert, so out cannot grow past the cap; a reply of exactly cap bytes is
    // still accepted.
    if (out.size() + static_cast<size_t>(n) > cap) {
      over = true;
      break;
    }
    out.insert(out.end(), block, block + n);
  }
  close(fd);
  if (over) {
    SCEP_LOG(SCEP_LOG_ERR, "reply exceeds %zu bytes", cap);
    std::vector<uint8_t>().swap(out);
  }
  return out.size();
}

// Hands back the open socket, which the caller must read and close; on -1 nothing is left open.
int scep_send_msg(const ScepPeer* peer, const uint8_t* data, size_t len) {
  if (!peer || !data || len == 0) return -1;
  std::string host;
  uint16_t port = 0;
  int timeout = 0;
  if (scep_get_dest_info(peer, host, port, timeout) != SCEP_STATUS_SUCCESS) return -1;
  int fd = scep_open_connection(host.c_str(), port, timeout);
  if (fd < 0) return -1;
  size_t sent = scep_send_message(fd, data, len);
  if (sent != len) {
    SCEP_LOG(SCEP_LOG_ERR, "Bytes sent wasn't what we asked to be sent.");
    close(fd);
    return -1;
  }
  SCEP_LOG(SCEP_LOG_DEBUG, "Sent %d bytes", static_cast<int>(sent));
  return fd;
}

// SCEP_STATUS_NET means the request could not be sent in full, SCEP_STATUS_ERROR that no usable
// reply came. reply.buffer changes only on success, and the other fields are left for
// scep_analyze_http_response to fill.
int send_msg(const ScepPeer* peer, HttpReply& reply, const std::string& request) {
  int fd = scep_send_msg(peer, reinterpret_cast<const uint8_t*>(request.data()), request.size());
  if (fd < 0) return SCEP_STATUS_NET;
  std::vector<uint8_t> bytes;
  if (scep_read_reply(fd, bytes) == 0) {
    SCEP_LOG(SCEP_LOG_ERR, "No reply received.");
    return SCEP_STATUS_ERROR;
  }
  reply.buffer = std::move(bytes);
  return SCEP_STATUS_SUCCESS;
}

int scep_send_pkioperation(const ScepPeer* peer, const uint8_t* der, size_t der_len, int kind) {
  (void)kind;  // the reply's MIME check is the caller's, after the read
  if (!peer || !der || der_len == 0) return -1;
  std::optional<std::string> request;
  // This test has to agree with the one in make_http_get_string: POST carries the raw DER as body,
  // GET needs base64 and then URL escaping. If they differed, binary data would land in the URL.
  if (peer->caps & SCEP_CAPS_POSTPKIOPERATION) {
    request = make_http_get_string(*peer, "PKIOperation", der, der_len);
  } else {
    std::string b64;
    if (base64_encode(der, der_len, b64) != SCEP_STATUS_SUCCESS) return -1;
    std::string escaped = scep_escape_base64(b64);
    request = make_http_get_string(*peer, "PKIOperation", reinterpret_cast<const uint8_t*>(escaped.data()),
                                   escaped.size());
  }
  if (!request) return -1;
  return scep_send_msg(peer, reinterpret_cast<const uint8_t*>(request->data()), request->size());
}

void scep_close(int fd) {
  if (fd >= 0) close(fd);
}

// ---------------------------------------------------------------- reply analysis

namespace {
size_t find_bytes(const std::vector<uint8_t>& buf, size_t from, std::string_view needle) {
  if (from >= buf.size()) return std::string_view::npos;
  std::string_view hay(reinterpret_cast<const char*>(buf.data()) + from, buf.size() - from);
  size_t at = hay.find(needle);
  return at == std::string_view::npos ? at : at + from;
}
}  // namespace

// Returns the payload length, which may be 0, or -1 for an unusable reply. payload_offset and
// payload_len refer to reply.buffer, so it must stay unchanged while they are in use. The HTTP
// status is stored but not judged; that is left to the caller.
int scep_analyze_http_response(HttpReply& reply, int expected_kind) {
  const std::vector<uint8_t>& buf = reply.buffer;
  if (buf.empty()) return -1;
  std::string_view all(reinterpret_cast<const char*>(buf.data()), buf.size());
  size_t eol = all.find_first_of("\r\n");
  std::string first(all.substr(0, eol));
  if (!first.empty()) SCEP_LOG(SCEP_LOG_DEBUG, "Http response is <%s>", first.c_str());

  // Status line: the first word names the protocol, the second is the code.
  std::string_view line(first);
  size_t w1 = line.find_first_not_of(' ');
  // In "HTTP/1.0 200 OK" the first word ends at 8 and the second runs from 9 to 12, giving status
  // 200. Where no blank follows, the end is npos and substr stops at the end of the line.
  size_t w1_end = w1 == std::string_view::npos ? w1 : line.find(' ', w1);
  std::string_view word1 = w1 == std::string_view::npos ? std::string_view{} : line.substr(w1, w1_end - w1);
  if (word1.find("HTTP/") == std::string_view::npos) {
    SCEP_LOG(SCEP_LOG_ERR, "Bad http response (no HTTP/ string).");
    return -1;
  }
  reply.status = -1;
  if (w1_end != std::string_view::npos) {
    size_t w2 = line.find_first_not_of(' ', w1_end);
    if (w2 != std::string_view::npos) {
      std::string word2(line.substr(w2, line.find(' ', w2) - w2));
      errno = 0;
      long code = std::strtol(word2.c_str(), nullptr, 10);
      if (errno != EINVAL) reply.status = static_cast<int>(code);
    }
  }
  if (reply.status < 0) {
    SCEP_LOG(SCEP_LOG_ERR, "Bad http response (no return code).");
    return -1;
  }

  // With CR LF the search stops at the CR, so header_start points to the LF, which is skipped
  // before the header loop begins.
  size_t header_start = eol == std::string_view::npos ? buf.size() : eol + 1;
  size_t sep = std::string_view::npos, body = 0;
  for (std::string_view s :
       {std::string_view("\r\n\r\n"), std::string_view("\n\n"), std::string_view("\n\r\n\r")}) {
    sep = find_bytes(buf, header_start, s);
    if (sep != std::string_view::npos) {
      body = sep + s.size();
      break;
    }
  }
  if (sep == std::string_view::npos) {
    SCEP_LOG(SCEP_LOG_ERR, "Bad http response (no data).");
    return -1;
  }
  SCEP_LOG(SCEP_LOG_DEBUG, "server returned status code %d", reply.status);

  std::string_view headers = all.substr(header_start, sep - header_start);
  std::optional<std::string> mime;
  std::optional<long> declared;
  size_t pos = 0;
  if (pos < headers.size() && (headers[pos] == '\r' || headers[pos] == '\n')) ++pos;
  while (pos < headers.size()) {
    size_t end = headers.find_first_of("\r\n", pos);
    std::string_view hline = headers.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (hline.empty()) break;
    std::string text(hline);
    SCEP_LOG(SCEP_LOG_DEBUG, "header info: <%s>", text.c_str());
    size_t blank = hline.find(' ');
    if (hline.substr(0, 12) == "Content-Type") {
      // The value starts after the first blank: in "Content-Type: text/plain" that is index 13, so
      // mime begins at 14. Without a blank mime is empty, which counts as present but matches no
      // type.
      mime = blank == std::string_view::npos ? std::string() : std::string(hline.substr(blank + 1));
    } else if (hline.substr(0, 14) == "Content-Length" && blank != std::string_view::npos) {
      declared = std::strtol(text.c_str() + blank + 1, nullptr, 10);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
    // Swallows the LF of a CR LF pair; without this the next line would look empty and end the
    // loop.
    if (pos < headers.size() && (headers[pos] == '\r' || headers[pos] == '\n')) ++pos;
  }

  reply.mime_kind = SCEP_MIME_NONE;
  reply.mime_refused = false;
  // GetCACaps replies are accepted with any content type or none, and mime_kind then stays
  // SCEP_MIME_NONE.
  if (expected_kind != SCEP_REPLY_GETCACAPS) {
    bool wrong = false;
    if (!mime) {
      SCEP_LOG(SCEP_LOG_ERR, "No mime-type found in reply!");
      wrong = true;
    }
    // This reads through mime, so it must not run when the header is missing. The switch value is
    // replaced for that case, which relies on SCEP_MIME_NONE differing from the reply kinds
    // listed.
    auto has = [&](const char* t) { return mime->find(t) != std::string::npos; };
    switch (wrong ? SCEP_MIME_NONE : expected_kind) {
      case SCEP_REPLY_GETCACERT:
        if (has("application/x-x509-ca-cert")) {
          reply.mime_kind = SCEP_MIME_CA_CERT;
          SCEP_LOG(SCEP_LOG_DEBUG, "MIME header: %s", "application/x-x509-ca-cert");
        } else if (has("application/x-x509-ca-ra-cert") || has("application/x-x509-ra-ca-certs")) {
          reply.mime_kind = SCEP_MIME_CA_RA_CERT;
          SCEP_LOG(SCEP_LOG_DEBUG, "MIME header: %s", "application/x-x509-ca-ra-cert");
        } else {
          wrong = true;
        }
        break;
      case SCEP_REPLY_CRL:
        // A CRL reply of another type is not refused; mime_kind stays SCEP_MIME_NONE, which the
        // caller can test.
        if (has("application/pkix-crl")) {
          reply.mime_kind = SCEP_MIME_CRL;
          SCEP_LOG(SCEP_LOG_DEBUG, "MIME header: %s", "application/pkix-crl");
        }
        break;
      case SCEP_REPLY_GETNEXTCACERT:
        if (!has("application/x-x509-next-ca-cert")) {
          wrong = true;
          break;
        }
        reply.mime_kind = SCEP_MIME_CA_RA_CERT;
        SCEP_LOG(SCEP_LOG_DEBUG, "MIME header: %s", "application/x-x509-next-ca-cert");
        break;
      case SCEP_REPLY_ENROLL:
      case SCEP_REPLY_GETCERT:
        if (!has("application/x-pki-message")) {
          wrong = true;
          break;
        }
        reply.mime_kind = SCEP_MIME_PKI_MESSAGE;
        SCEP_LOG(SCEP_LOG_DEBUG, "MIME header: %s\n", "application/x-pki-message");
        break;
      default: wrong = true;
    }
    if (wrong) {
      // Lets the caller tell a refused type from a malformed reply, as both return -1.
      reply.mime_refused = true;
      SCEP_LOG(SCEP_LOG_ERR, "wrong MIME content type");
      return -1;
    }
  }

  size_t payload_len = buf.size() - body;
  // The bytes received decide the length; a differing Content-Length is only logged.
  if (declared && *declared != static_cast<long>(payload_len))
    SCEP_LOG(SCEP_LOG_ERR, "Header Content-Length lied! (payload is %d)", static_cast<int>(payload_len));
  if (payload_len == 0)
    SCEP_LOG(SCEP_LOG_INFO, "WARNING: payload len says it is 0 (this may be OK for some exchanges)");
  reply.payload_offset = body;
  reply.payload_len = static_cast<uint32_t>(payload_len);
  return static_cast<int>(payload_len);
}

// ---------------------------------------------------------------- nonces and small helpers

ScepNonce scep_nonce_new(size_t len, const uint8_t* bytes) {
  ScepNonce nonce;
  // Given bytes are copied, otherwise len random ones are drawn. If drawing fails the nonce is
  // left empty, so the caller has to check for that before using it.
  if (bytes) {
    nonce.bytes.assign(bytes, bytes + len);
  } else {
    nonce.bytes.resize(len);
    if (scep_random_bytes(nonce.bytes.data(), len) != SCEP_STATUS_SUCCESS) nonce.bytes.clear();
  }
  return nonce;
}

bool scep_nonce_equal(const ScepNonce& a, const ScepNonce& b) { return a.bytes == b.bytes; }

void scep_log_nonce(const ScepNonce& nonce, const char* label) {
  if (!(scep_log_mask() & SCEP_LOG_DEBUG)) return;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : nonce.bytes) {
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 0xF]);
  }
  SCEP_LOG(SCEP_LOG_DEBUG, "%s: %s\n", label ? label : "", text.c_str());
}

int scep_random_bytes(uint8_t* buf, size_t len) {
  // Comes before the null test, because an empty vector may have a null data pointer, as in a
  // nonce of length 0.
  if (len == 0) return SCEP_STATUS_SUCCESS;
  if (!buf || len > static_cast<size_t>(INT32_MAX)) return SCEP_STATUS_ERROR;
  return RAND_bytes(buf, static_cast<int>(len)) == 1 ? SCEP_STATUS_SUCCESS : SCEP_STATUS_ERROR;
}

// sleep returns early with the seconds left when a signal handler runs; the loop sleeps those as
// well.
void scep_sleep(unsigned seconds) {
  while (seconds) seconds = sleep(seconds);
}
