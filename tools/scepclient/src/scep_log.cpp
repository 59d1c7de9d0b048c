/*
 * Keeps one reference-counted logger for the whole process and writes formatted diagnostics to its
 * stream. A message is tested against the level mask, given its prefix, has its body escaped and
 * is then written and flushed in one piece. The dumps of OpenSSL errors and certificates use the
 * same writer but run only while the debug bit is set. Everything depends on the shared logger
 * pointer, so output requested before creation or after the last release is dropped.
 */
#include "scep/scep_log.h"

#include <sys/time.h>

#include <cstdarg>
#include <ctime>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "scep/cert_utils.h"
#include "scep/scep_core.h"
#include "scep/scep_ptr.h"

namespace {
ScepLog* g_log = nullptr;

// Peer-supplied text reaches the log: control bytes other than newline and tab are shown as
// \xNN so that they cannot act on the user's terminal.
std::string printable(const char* text, size_t len) {
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    // Unsigned, so that bytes from 0x80 up are not negative and taken for control bytes; UTF-8
    // text passes unchanged.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      // Four characters plus the terminator: byte 0x1B becomes \x1B.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Uses g_log without a null test, so callers must have checked it first.
void write_raw(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), g_log->stream);
  std::fflush(g_log->stream);
}

bool debug_on() { return g_log && (g_log->mask & SCEP_LOG_DEBUG); }
}  // namespace

const char* scep_log_level_name(int level) {
  switch (level) {
    case SCEP_LOG_NONE: return "NONE";
    case SCEP_LOG_ERR: return "ERR";
    case SCEP_LOG_WARN: return "WARN";
    case SCEP_LOG_INFO: return "INFO";
    case SCEP_LOG_DEBUG: return "DEBUG";
    default: return "UNKNOWN";
  }
}

int scep_log_create(int mask, int flags) {
  // A later call only adds a reference; its mask and flags are ignored, and it needs its own
  // release.
  if (g_log) {
    ++g_log->refcount;
    return SCEP_STATUS_SUCCESS;
  }
  g_log = new (std::nothrow) ScepLog{1, mask & 0xF, flags, stdout};
  return SCEP_STATUS_SUCCESS;
}

void scep_log_release() {
  if (g_log && --g_log->refcount <= 0) {
    delete g_log;
    g_log = nullptr;
  }
}

int scep_log_mask() { return g_log ? g_log->mask : 0; }

void scep_log_msg(const char* func, int level, const char* fmt, ...) {
  if (!g_log || !(g_log->mask & level)) return;
  std::string line;
  if (g_log->flags & SCEP_LOG_FLAG_TIME) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tm {};
    localtime_r(&tv.tv_sec, &tm);
    char stamp[64];
    // The last number is milliseconds without padding: 7000 microseconds past 9:05:03 prints as
    // 9:05:03:7.
    std::snprintf(stamp, sizeof stamp, "%s %d %d:%02d:%02d:%d ", months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    line += stamp;
  }
  if (!(g_log->flags & SCEP_LOG_FLAG_NO_FUNC)) line += func;
  if (g_log->flags & SCEP_LOG_FLAG_LEVEL) {
    line += "/";
    line += scep_log_level_name(level);
  }
  line += ": ";
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring pass uses up ap, so the writing pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    // One extra byte holds the terminator that vsnprintf writes, and the resize drops it again:
    // for "abc", n is 3 and the buffer 4.
    std::string msg(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(msg.data(), msg.size(), fmt, ap2);
    msg.resize(static_cast<size_t>(n));
    line += printable(msg.data(), msg.size());
  }
  va_end(ap2);
  line += "\n";
  write_raw(line);
}

void scep_log_openssl_err() {
  // Printing empties OpenSSL's error queue, but with debug off the queue is left as it was.
  // Callers that need it empty must clear it themselves.
  if (!debug_on()) return;
  write_raw("scep_log_openssl_err:\n");
  scep::BioPtr bio{BIO_new(BIO_s_mem())};
  if (!bio) return;
  ERR_print_errors(bio.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len > 0) write_raw(printable(data, static_cast<size_t>(len)));
}

void scep_log_cert_info(X509* cert, int digest_code, const char* label) {
  if (!debug_on() || !cert) return;
  std::string block = "scep_log_cert_info: ";
  block += label ? label : "";
  block += "\n";
  char name[1024];
  block += "Certificate Information:\n   subject: ";
  // X509_NAME_oneline already writes unprintable bytes as \xNN, so names do not go through
  // printable().
  block += X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name) ? name : "";
  block += "\n   issuer: ";
  block += X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name) ? name : "";
  block += "\n";
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert)) {
    // A serial longer than a long gives -1 and leaves an error; keep the queue clean.
    ERR_set_mark();
    long value = ASN1_INTEGER_get(serial);
    ERR_pop_to_mark();
    char buf[64];
    std::snprintf(buf, sizeof buf, "   Serial: %lu\n", static_cast<unsigned long>(value));
    block += buf;
  }
  if (const EVP_MD* md = scep_digest_by_code(digest_code)) {
    auto fp = scep_cert_fingerprint(cert, md);
    block += "   ";
    block += EVP_MD_get0_name(md);
    block += " fingerprint: ";
    block += fp ? *fp : "";
    block += "\n";
  }
  // Starting at -1 searches from the first extension; a negative result means there is none and
  // the usage line is left out.
  int idx = X509_get_ext_by_NID(cert, NID_key_usage, -1);
  if (idx >= 0) {
    if (scep::BioPtr bio{BIO_new(BIO_s_mem())}) {
      X509V3_EXT_print(bio.get(), X509_get_ext(cert, idx), 0, 0);
      char* data = nullptr;
      long len = BIO_get_mem_data(bio.get(), &data);
      block += "   usage: ";
      if (len > 0) block += printable(data, static_cast<size_t>(len));
      block += "\n";
    }
  }
  block += "\n";
  write_raw(block);
}

const char* scep_library_version() { return OpenSSL_version(OPENSSL_VERSION); }
