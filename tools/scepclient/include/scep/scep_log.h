// The process-wide logger: one line per message, tagged with the logging function's name.
#pragma once

#include <cstdio>

#include <openssl/x509.h>

enum ScepLogLevel : int {
  SCEP_LOG_NONE = 0,
  SCEP_LOG_ERR = 1,
  SCEP_LOG_WARN = 2,
  SCEP_LOG_INFO = 4,
  SCEP_LOG_DEBUG = 8,
};

enum ScepLogFlags : int {
  SCEP_LOG_FLAG_NO_FUNC = 1,  // leave out the function name
  SCEP_LOG_FLAG_LEVEL = 2,    // "/LEVEL" after the function name
  SCEP_LOG_FLAG_TIME = 4,     // local timestamp first
};

struct ScepLog {
  int refcount;
  int mask;
  int flags;
  FILE* stream;
};

const char* scep_log_level_name(int level);

// Creates the logger once; an existing logger is kept as it is. Always SCEP_STATUS_SUCCESS.
int scep_log_create(int mask, int flags);
// Drops one reference; the last one frees the logger.
void scep_log_release();
// The mask, 0 when there is no logger.
int scep_log_mask();

void scep_log_msg(const char* func, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Tests the mask before the arguments are evaluated.
#define SCEP_LOG(level, ...)                                                     \
  do {                                                                           \
    if (scep_log_mask() & (level)) scep_log_msg(__func__, (level), __VA_ARGS__); \
  } while (0)

// DEBUG only: the library's pending error lines.
void scep_log_openssl_err();
// DEBUG only: subject, issuer, serial, fingerprint (digest code 1 or 2; 0 none) and key usage.
void scep_log_cert_info(X509* cert, int digest_code, const char* label);

// The library's version text ("OpenSSL 3.0.x ...").
const char* scep_library_version();
