#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "scep/cert_utils.h"
#include "scep/fileutils.h"
#include "scep/scep_core.h"
#include "scep/scep_log.h"
#include "test_support.h"

using sceptest::pki;
using sceptest::pki_cert;
using sceptest::TempDir;

namespace {
mode_t mode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
};

struct Fixture {
  EVP_PKEY* key = scep_read_private_key(pki("leaf.key").c_str());
  X509* cert = pki_cert("leaf");
  STACK_OF(X509) * list = sk_X509_new_null();
  Fixture() {
    for (const char* n : {"root", "inter", "ra_general"}) sk_X509_push(list, pki_cert(n));
  }
  ~Fixture() {
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(list, X509_free);
  }
};
}  // namespace

TEST(ScepFiles, PrivateKeyIsPkcs8AndChecks) {
  TempDir dir;
  EVP_PKEY* key = scep_rsa_key_new(0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  const std::string path = dir.file("key.pem");
  ASSERT_TRUE(scep_write_private_key(path.c_str(), key));
  std::string pem = sceptest::read_file(path);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  int status = 0;
  std::string out = sceptest::run("openssl pkey -check -noout -in " + path, &status);
  EXPECT_EQ(status, 0) << out;
  out = sceptest::run("openssl pkey -text -noout -in " + path);
  EXPECT_NE(out.find("Private-Key: (2048 bit"), std::string::npos) << out;

  EVP_PKEY* back = scep_read_private_key(path.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, key), 1);
  EVP_PKEY_free(back);
  // No path: nothing to write, and that is fine.
  EXPECT_TRUE(scep_write_private_key(nullptr, key));
  EXPECT_TRUE(scep_write_private_key("", key));
  EVP_PKEY_free(key);

  EVP_PKEY* small = scep_rsa_key_new(1024);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(small), 1024);
  EVP_PKEY_free(small);
}

TEST(ScepFiles, SecretFilesAre0600EvenUnderUmask000) {
  Fixture f;
  TempDir dir;
  Umask um(0);
  X509_REQ* req = X509_to_X509_REQ(f.cert, f.key, EVP_sha256());
  ASSERT_NE(req, nullptr);
  ASSERT_TRUE(scep_write_private_key(dir.file("k.pem").c_str(), f.key));
  ASSERT_TRUE(scep_write_request(dir.file("r.pem").c_str(), req));
  ASSERT_TRUE(scep_write_pkcs12(dir.file("p.p12").c_str(), f.cert, f.key, f.list, "pw"));
  ASSERT_TRUE(scep_write_cert(dir.file("c.pem").c_str(), f.cert));
  EXPECT_EQ(mode_of(dir.file("k.pem")), 0600u);
  EXPECT_EQ(mode_of(dir.file("r.pem")), 0600u);
  EXPECT_EQ(mode_of(dir.file("p.p12")), 0600u);
  EXPECT_EQ(mode_of(dir.file("c.pem")), 0666u);
  X509_REQ_free(req);
  // Nothing but the targets is left in the folder.
  std::string ls = sceptest::run("ls -A " + dir.path());
  EXPECT_EQ(ls, "c.pem\nk.pem\np.p12\nr.pem\n");
}

TEST(ScepFiles, RewriteReplacesByRename) {
  TempDir dir;
  const std::string path = dir.file("key.pem"), link = dir.file("old.pem");
  EVP_PKEY* first = scep_rsa_key_new(1024);
  EVP_PKEY* second = scep_rsa_key_new(1024);
  ASSERT_TRUE(scep_write_private_key(path.c_str(), first));
  const std::string old_bytes = sceptest::read_file(path);
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(scep_write_private_key(path.c_str(), second));
  EXPECT_EQ(sceptest::read_file(link), old_bytes);
  EXPECT_NE(sceptest::read_file(path), old_bytes);
  EVP_PKEY_free(first);
  EVP_PKEY_free(second);
}

TEST(ScepFiles, FailedWritesLeaveNothing) {
  Fixture f;
  TempDir dir;
  scep_log_create(1, 0);
  sceptest::StdoutCapture cap;
  EXPECT_FALSE(scep_write_cert(dir.file("missing/c.pem").c_str(), f.cert));
  EXPECT_FALSE(scep_write_cert(nullptr, f.cert));
  EXPECT_FALSE(scep_write_cert(dir.file("c.pem").c_str(), nullptr));
  std::string out = cap.stop();
  scep_log_release();
  EXPECT_NE(out.find("scep_write_file_atomic: cannot create " + dir.file("missing/c.pem")), std::string::npos)
      << out;
  EXPECT_EQ(sceptest::run("ls -A " + dir.path()), "");
}

TEST(ScepFiles, OutputsThatAreNotRegularFilesAreLeftAlone) {
  Fixture f;
  TempDir dir;
  const std::string fifo = dir.file("fifo"), node = dir.file("null"), folder = dir.file("dir"),
                    sock = dir.file("sock");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(sceptest::run("python3 -c \"import socket; socket.socket(socket.AF_UNIX)"
                          ".bind('" +
                          sock + "')\" && echo ok"),
            "ok\n");
  std::vector<std::pair<std::string, mode_t>> nodes = {{fifo, S_IFIFO}, {folder, S_IFDIR}, {sock, S_IFSOCK}};
  // A device node needs the right to make one.
  if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) nodes.push_back({node, S_IFCHR});
  scep_log_create(1, 0);
  for (const auto& [path, type] : nodes) {
    SCOPED_TRACE(path);
    sceptest::StdoutCapture cap;
    EXPECT_FALSE(scep_write_cert(path.c_str(), f.cert));
    EXPECT_FALSE(scep_write_private_key(path.c_str(), f.key));
    const std::string out = cap.stop();
    EXPECT_NE(out.find("scep_write_file_atomic: cannot write " + path + ": not a regular file"),
              std::string::npos)
        << out;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, type);
  }
  scep_log_release();
  // Nothing else was made beside them.
  EXPECT_EQ(sceptest::run("ls -A " + dir.path() + " | wc -l"), std::to_string(nodes.size()) + "\n");

  // A symbolic link is replaced by the file, and what it pointed to stays as it was.
  const std::string target = dir.file("target"), link = dir.file("link");
  sceptest::write_file(target, "old");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(scep_write_cert(link.c_str(), f.cert));
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(sceptest::read_file(target), "old");
}

TEST(ScepFiles, CertificateListRoundTripsInOrder) {
  Fixture f;
  TempDir dir;
  const std::string path = dir.file("list.pem");
  ASSERT_TRUE(scep_write_cert_list(path.c_str(), f.list));
  STACK_OF(X509)* back = scep_read_cert_list(path.c_str());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(sk_X509_num(back), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(X509_cmp(sk_X509_value(back, i), sk_X509_value(f.list, i)), 0);
  sk_X509_pop_free(back, X509_free);

  X509* first = scep_read_cert(path.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(X509_cmp(first, sk_X509_value(f.list, 0)), 0);
  X509_free(first);

  EXPECT_EQ(scep_read_cert_list(dir.file("nope.pem").c_str()), nullptr);
  ERR_clear_error();
  sceptest::write_file(dir.file("empty.pem"), "no certificates here\n");
  STACK_OF(X509)* empty = scep_read_cert_list(dir.file("empty.pem").c_str());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(sk_X509_num(empty), 0);
  sk_X509_free(empty);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(ScepFiles, CrlWrite) {
  TempDir dir;
  FILE* in = std::fopen(pki("root.crl").c_str(), "r");
  ASSERT_NE(in, nullptr);
  X509_CRL* crl = PEM_read_X509_CRL(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(crl, nullptr);
  ASSERT_TRUE(scep_write_crl(dir.file("c.crl").c_str(), crl));
  int status = 0;
  sceptest::run("openssl crl -noout -in " + dir.file("c.crl"), &status);
  EXPECT_EQ(status, 0);
  X509_CRL_free(crl);
}

namespace {
void check_pkcs12_contents(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  PKCS12* p12 = d2i_PKCS12_fp(fp, nullptr);
  std::fclose(fp);
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* got_key = nullptr;
  X509* got_cert = nullptr;
  STACK_OF(X509)* cas = nullptr;
  ASSERT_EQ(PKCS12_parse(p12, "secret pw", &got_key, &got_cert, &cas), 1);
  EXPECT_EQ(X509_cmp(got_cert, cert), 0);
  EXPECT_EQ(EVP_PKEY_eq(got_key, key), 1);
  ASSERT_EQ(sk_X509_num(cas), 2);  // root and intermediate; the RA is no CA
  for (int i = 0; i < sk_X509_num(cas); ++i) EXPECT_NE(X509_check_ca(sk_X509_value(cas, i)), 0);
  sk_X509_pop_free(cas, X509_free);
  X509_free(got_cert);
  EVP_PKEY_free(got_key);
  PKCS12_free(p12);

  std::string info = sceptest::run("openssl pkcs12 -info -nodes -passin 'pass:secret pw' -in " + path);
  EXPECT_EQ(info.find("friendlyName"), std::string::npos) << info;
  size_t certs = 0;
  for (size_t at = 0; (at = info.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++certs;
  EXPECT_EQ(certs, 3u);
}
}  // namespace

TEST(ScepFiles, Pkcs12Profiles) {
  Fixture f;
  TempDir dir;
  struct Row {
    ScepSettings::Pkcs12Profile profile;
    std::vector<std::string> info;
  } rows[] = {
      {ScepSettings::Pkcs12Profile::Modern,
       {"MAC: sha256", "PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC",
        "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC"}},
      {ScepSettings::Pkcs12Profile::Compat,
       {"MAC: sha1, Iteration 2048", "PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048",
        "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"}},
  };
  for (const Row& r : rows) {
    scep_settings().pkcs12_profile = r.profile;
    const std::string path = dir.file("out.p12");
    ASSERT_TRUE(scep_write_pkcs12(path.c_str(), f.cert, f.key, f.list, "secret pw"));
    std::string info = sceptest::run("openssl pkcs12 -info -noout -passin 'pass:secret pw' -in " + path);
    for (const std::string& want : r.info)
      EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    check_pkcs12_contents(path, f.cert, f.key);
  }
  scep_settings().pkcs12_profile = ScepSettings::Pkcs12Profile::Modern;
}
