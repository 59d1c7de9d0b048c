/*
 * Reads certificates, keys and requests from PEM files, and writes those, CRLs and PKCS#12 files.
 * The writers pass an encoding callback to scep_write_file_atomic, which encodes into memory,
 * writes a temporary file and renames it over the target. The readers return objects the caller
 * must free, or null.
 */
#include "scep/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include "scep/scep_core.h"
#include "scep/scep_http.h"
#include "scep/scep_log.h"
#include "scep/scep_ptr.h"

namespace {
scep::BioPtr open_read(const char* path) {
  if (!path || !*path) return nullptr;
  scep::BioPtr bio{BIO_new_file(path, "r")};
  if (!bio) SCEP_LOG(SCEP_LOG_ERR, "cannot open %s: %s", path, std::strerror(errno));
  return bio;
}

// A path that names something other than a regular file or a symbolic link (a device, a FIFO,
// a socket, a folder) is never replaced. A link is replaced itself, never followed.
bool replaceable(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return true;  // nothing there, or the create step says why
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

// write may take only part of the data, so the loop moves on by what was taken. Interrupted calls
// are repeated; a result of 0 counts as failure, as it could otherwise loop forever.
bool write_all(int fd, const char* data, size_t len) {
  while (len) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

// Until the rename, an existing file at path is left as it was, so another process sees the old
// contents or the complete new ones.
bool scep_write_file_atomic(const char* path, mode_t mode, const std::function<bool(BIO*)>& fill) {
  if (!path || !*path) return false;
  if (!replaceable(path)) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot write %s: not a regular file", path);
    return false;
  }
  // Encoding comes first, so a failing callback leaves nothing on disk.
  scep::BioPtr mem{BIO_new(BIO_s_mem())};
  if (!mem) return false;
  if (!fill(mem.get())) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot encode %s", path);
    scep_log_openssl_err();
    return false;
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(mem.get(), &data);

  std::string target(path);
  size_t slash = target.rfind('/');
  // For "out/ca.pem" this gives "out/" and "ca.pem", and a temporary name like "out/.ca.pem.<12
  // hex digits>.tmp". It must lie in the target's folder, because rename cannot cross file
  // systems.
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    uint8_t rnd[6];
    if (scep_random_bytes(rnd, sizeof rnd) != SCEP_STATUS_SUCCESS) break;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4],
                  rnd[5]);
    tmp = (slash == std::string::npos ? std::string() : dir) + "." + base + "." + suffix + ".tmp";
    // O_EXCL makes open fail if the name exists, and only that failure is tried again with a new
    // suffix. The umask still narrows mode.
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot create %s: %s", path, std::strerror(errno));
    return false;
  }
  // Synced before the rename, so that after a crash the name does not point to data that never
  // reached the disk.
  bool ok = write_all(fd, data, len > 0 ? static_cast<size_t>(len) : 0) && fsync(fd) == 0;
  // Saved because close and unlink may overwrite errno before it is logged.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // Checked again: something may have been put at the path while the file was written.
  if (ok && !replaceable(path)) {
    unlink(tmp.c_str());
    SCEP_LOG(SCEP_LOG_ERR, "cannot write %s: not a regular file", path);
    return false;
  }
  if (ok && rename(tmp.c_str(), path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    SCEP_LOG(SCEP_LOG_ERR, "cannot write %s: %s", path, std::strerror(err));
  }
  return ok;
}

X509* scep_read_cert(const char* path) {
  scep::BioPtr bio = open_read(path);
  if (!bio) return nullptr;
  return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

// A file without certificates gives an empty list, not null.
STACK_OF(X509) * scep_read_cert_list(const char* path) {
  scep::BioPtr bio = open_read(path);
  if (!bio) return nullptr;
  scep::X509List certs{sk_X509_new_null()};
  if (!certs) return nullptr;
  // The mark lets the error from the last read be dropped while errors queued earlier stay.
  ERR_set_mark();
  bool ok = true;
  for (;;) {
    scep::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
    if (!cert) break;
    if (!sk_X509_push(certs.get(), cert.get())) {
      ok = false;
      break;
    }
    (void)cert.release();
  }
  ERR_pop_to_mark();  // the end of the file reads as "no start line"
  return ok ? certs.release() : nullptr;
}

bool scep_write_cert(const char* path, X509* cert) {
  if (!cert) return false;
  return scep_write_file_atomic(path, 0666, [&](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
}

bool scep_write_cert_list(const char* path, STACK_OF(X509) * certs) {
  if (!certs) return false;
  return scep_write_file_atomic(path, 0666, [&](BIO* b) {
    for (int i = 0; i < sk_X509_num(certs); ++i)
      if (PEM_write_bio_X509(b, sk_X509_value(certs, i)) != 1) return false;
    return true;
  });
}

EVP_PKEY* scep_read_private_key(const char* path) {
  scep::BioPtr bio = open_read(path);
  if (!bio) return nullptr;
  return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

bool scep_write_private_key(const char* path, EVP_PKEY* key) {
  // No path means the key is not to be saved, which counts as success.
  if (!path || !*path) return true;
  if (!key) return false;
  // No cipher is given, so the PEM is unencrypted and the file mode limits it to its owner.
  return scep_write_file_atomic(path, 0600, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

X509_REQ* scep_read_request(const char* path) {
  scep::BioPtr bio = open_read(path);
  if (!bio) return nullptr;
  return PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr);
}

bool scep_write_request(const char* path, X509_REQ* req) {
  if (!req) return false;
  return scep_write_file_atomic(path, 0600, [&](BIO* b) { return PEM_write_bio_X509_REQ(b, req) == 1; });
}

bool scep_write_crl(const char* path, X509_CRL* crl) {
  if (!crl) return false;
  return scep_write_file_atomic(path, 0666, [&](BIO* b) { return PEM_write_bio_X509_CRL(b, crl) == 1; });
}

bool scep_write_pkcs12(const char* path, X509* cert, EVP_PKEY* key, STACK_OF(X509) * certs,
                       const char* password) {
  if (!cert || !key) return false;
  scep::X509RefList cas{sk_X509_new_null()};
  if (!cas) return false;
  // Only CA certificates go in as extras; the list borrows them from certs.
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    if (X509_check_ca(c) && !sk_X509_push(cas.get(), c)) return false;
  }
  scep::Pkcs12Ptr p12;
  if (scep_settings().pkcs12_profile == ScepSettings::Pkcs12Profile::Compat) {
    const int nid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    // A MAC count of -1 makes the library leave out the MAC, so that the next line can add one
    // with SHA-1.
    p12.reset(PKCS12_create(password, nullptr, key, cert, cas.get(), nid, nid, 2048, -1, 0));
    if (p12 && PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, 2048, EVP_sha1()) != 1) p12.reset();
  } else {
    // The zeros select the library's default algorithms and counts.
    p12.reset(PKCS12_create(password, nullptr, key, cert, cas.get(), 0, 0, 0, 0, 0));
  }
  if (!p12) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot create PKCS#12");
    scep_log_openssl_err();
    return false;
  }
  return scep_write_file_atomic(path, 0600, [&](BIO* b) { return i2d_PKCS12_bio(b, p12.get()) == 1; });
}
