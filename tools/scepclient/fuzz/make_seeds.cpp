// Writes the fixed identity and the seed replies of the scep_reply fuzz target with the
// fake server's message code: a CA and a requester, and whole HTTP replies of every kind,
// the CertReps signed by the CA for the target's transaction. Not run by the tests: run it
// again (scep-fuzz-seeds FOLDER) after changing a seed, and commit what it writes.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "certrep.h"
#include "reply_fuzz.h"

namespace {

using fakescep::Bytes;

// Builds the body from its full byte range, so zero bytes in DER survive, and takes Content-Length
// from the body's size, so the two agree.
std::string http(const std::string& mime, const Bytes& body, const std::string& status = "200 OK") {
  std::string head = "HTTP/1.0 " + status + "\r\nContent-Type: " + mime +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return head + std::string(body.begin(), body.end());
}

// Replaces an old file. A folder that does not exist makes the open fail, which leaves the stream
// in a failed state and gives false.
bool write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return f.good();
}

// Writes the certificate first and the unencrypted key after it, the order in which the fuzz
// target's load() reads them back.
bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  // fclose comes first in the condition so that the file is closed even after a failed write, and
  // an error while flushing also counts.
  return std::fclose(f) == 0 && ok;
}

// Copies the bytes out before BIO_free, because p points into the BIO's own memory. On failure n
// is 0 and the result is empty.
Bytes der(X509* x) {
  BIO* mem = BIO_new(BIO_s_mem());
  char* p = nullptr;
  long n = mem && i2d_X509_bio(mem, x) ? BIO_get_mem_data(mem, &p) : 0;
  Bytes out(p, p + (n > 0 ? n : 0));
  BIO_free(mem);
  return out;
}

// Makes the self-signed certificate a CA's (version 3, basic constraints and key usage).
bool make_ca(X509* x, EVP_PKEY* key) {
  // The version field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}};
  for (const auto& [nid, value] : exts) {
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = e && X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    if (!ok) return false;
  }
  // The signature covers the extensions, so the certificate must be signed again after they are
  // added; X509_sign returns the signature's length, or 0 on failure.
  return X509_sign(x, key, EVP_sha256()) > 0;
}

// The subject name belongs to the request, so adding the entry edits the request in place and the
// name is not freed. The signature comes last because it covers both name and key. The caller owns
// the result.
X509_REQ* request_for(EVP_PKEY* key) {
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz requester"), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER (the fuzz target's folder)\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  EVP_PKEY *ca_key = nullptr, *me_key = nullptr;
  X509* ca = fakescep::self_signed("fuzz CA", &ca_key);
  X509* me = fakescep::self_signed("fuzz requester", &me_key);
  X509_REQ* req = request_for(me_key);
  X509* issued = fakescep::issue(req, ca, ca_key, 4242);
  // The null checks run before make_ca changes ca in place, and ca.pem is written only after that,
  // so the file holds the certificate with its extensions. The seeds below use the same objects
  // and keys, so identity and corpus belong to one run.
  if (!ca || !me || !issued || !make_ca(ca, ca_key) || !write_pem(dir + "/identity/ca.pem", ca, ca_key) ||
      !write_pem(dir + "/identity/requester.pem", me, me_key)) {
    std::fprintf(stderr, "%s: cannot make the identity\n", argv[0]);
    return 1;
  }

  fakescep::CertRep rep;
  rep.transid = scepfuzz::kTransactionId;
  rep.sender_nonce = Bytes(16, 0x3C);
  // The target sets this same value as its transaction's sender nonce; the reply has to echo it as
  // the recipient nonce.
  rep.recipient_nonce = Bytes(scepfuzz::kSenderNonce, scepfuzz::kSenderNonce + 16);
  rep.recipient = me;
  rep.signer = ca;
  rep.signer_key = ca_key;
  rep.inner = fakescep::certs_only({issued, ca});
  struct Seed {
    const char* name;
    std::string bytes;
  };
  // Shares one rep by reference: each call overwrites only status and failinfo, while the nonces,
  // recipient, signer and inner certificates stay the same for all three CertReps.
  auto certrep = [&](int status, int failinfo) {
    rep.status = status;
    rep.failinfo = failinfo;
    return http("application/x-pki-message", fakescep::certrep_build(rep));
  };
  // The statuses are those of ScepPkiStatus: 0 success, 3 pending, 2 failure; only the failure
  // carries a failinfo other than -1. The getcaps seed is written by hand with bare line feeds and
  // no Content-Length, unlike the replies from http().
  const Seed seeds[] = {
      {"certrep-success", certrep(0, -1)},
      {"certrep-pending", certrep(3, -1)},
      {"certrep-failure", certrep(2, 2)},
      {"getca-ca", http("application/x-x509-ca-cert", der(ca))},
      {"getca-ca-ra", http("application/x-x509-ca-ra-cert", fakescep::certs_only({ca, me}))},
      {"getnextca", http("application/x-x509-next-ca-cert",
                         fakescep::signed_data(fakescep::certs_only({me}), ca, ca_key))},
      {"getcaps",
       "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nGetNextCACert\nPOSTPKIOperation\nSHA-256\nAES\nDES3\n"},
      {"error-page", http("text/plain", Bytes{'n', 'o'}, "500 Internal Server Error")},
  };
  // Stops at the first file that fails; seeds written before it stay on disk.
  for (const Seed& s : seeds)
    if (!write(dir + "/corpus/" + s.name, s.bytes)) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], s.name);
      return 1;
    }
  return 0;
}
