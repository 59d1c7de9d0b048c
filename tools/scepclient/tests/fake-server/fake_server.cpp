// scep-fake-server: a scripted SCEP server for tests. It answers each operation by the rules of
// a scenario file, decodes every PKIOperation it receives, and logs what it saw.
//
//   scep-fake-server --scenario FILE --pki DIR --log DIR
//
// The PKI folder holds root.pem/key (the CA), ra_sig, ra_enc, other1 (a foreign CA) and
// root.crl. The first line on standard output is "listening 127.0.0.1:<port>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "certrep.h"

using fakescep::Bytes;

// IssuerAndSubject, declared here on its own.
struct IssuerSubject {
  // The templates below manage both names, so IssuerSubject_free releases them along with the
  // struct.
  X509_NAME* issuer;
  X509_NAME* subject;
};
DECLARE_ASN1_FUNCTIONS(IssuerSubject)
ASN1_SEQUENCE(IssuerSubject) =
    {
        ASN1_SIMPLE(IssuerSubject, issuer, X509_NAME),
        ASN1_SIMPLE(IssuerSubject, subject, X509_NAME),
} ASN1_SEQUENCE_END(IssuerSubject) IMPLEMENT_ASN1_FUNCTIONS(IssuerSubject)

        namespace {
  // ------------------------------------------------------------------ scenario

  struct Rule {
    std::string op;
    int type = 0;  // PKIOperation message type filter, 0 = any
    // A word without '=' is stored with an empty value, so has() can test plain flags such as
    // close.
    std::map<std::string, std::string> keys;
    bool has(const std::string& k) const { return keys.count(k) != 0; }
    std::string get(const std::string& k, const std::string& dflt = {}) const {
      auto it = keys.find(k);
      return it == keys.end() ? dflt : it->second;
    }
  };

  struct Scenario {
    bool noaccept = false;
    std::vector<Rule> rules;
  };

  // Reads one rule per line, split at blanks outside double quotes. A '#' cuts the line before
  // splitting, so it starts a comment even inside quotes. For example, PKIOperation type=19
  // rep=pending close gives op PKIOperation, type 19, and the keys rep and close. A file that
  // cannot be opened gives no rules, and the server then uses its default replies.
  Scenario load_scenario(const std::string& path) {
    Scenario sc;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      std::vector<std::string> words;
      std::string word;
      bool quoted = false;
      for (char c : line) {
        if (c == '"') {
          quoted = !quoted;
          // The quotes stay in the word for now; they are stripped once the value has been
          // separated from its key.
          word.push_back(c);
        } else if ((c == ' ' || c == '\t') && !quoted) {
          if (!word.empty()) words.push_back(word);
          word.clear();
        } else {
          word.push_back(c);
        }
      }
      if (!word.empty()) words.push_back(word);
      if (words.empty()) continue;
      if (words[0] == "noaccept") {
        sc.noaccept = true;
        continue;
      }
      Rule r;
      r.op = words[0];
      for (size_t i = 1; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        std::string k = words[i].substr(0, eq), v = eq == std::string::npos ? "" : words[i].substr(eq + 1);
        // Removes only a pair that encloses the whole value, so mime="text/plain" becomes
        // text/plain.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (k == "type")
          r.type = std::atoi(v.c_str());
        else
          r.keys[k] = v;
      }
      sc.rules.push_back(r);
    }
    return sc;
  }

  // ------------------------------------------------------------------ state

  struct Identity {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
  };

  struct Server {
    Scenario scenario;
    std::string pki, logdir;
    Identity ca, ra_sig, ra_enc, foreign, embedded;
    X509_CRL* crl = nullptr;
    // Guards used, issued, next_serial, embedded and the request log. The scenario and the other
    // identities are filled in by main before the first thread starts and are only read
    // afterwards.
    std::mutex mu;
    std::map<std::string, size_t> used;  // rule use count per operation key
    // Certificates in here are not freed, so a pointer taken from the map stays usable after the
    // lock is released.
    std::map<long, X509*> issued;
    // Raised before use, so the first certificate issued gets serial 1001.
    long next_serial = 1000;
    std::atomic<int> counter{0};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };

  // Set in main before any connection thread runs; the functions below rely on it without
  // checking.
  Server* g;

  // A file that is missing or cannot be parsed leaves its member null; main insists only on the
  // CA's certificate and key.
  Identity load_identity(const std::string& dir, const std::string& name) {
    Identity id;
    if (FILE* f = std::fopen((dir + "/" + name + ".pem").c_str(), "r")) {
      id.cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
    if (FILE* f = std::fopen((dir + "/" + name + ".key").c_str(), "r")) {
      // A non-null passphrase argument keeps OpenSSL from prompting on the terminal when a key is
      // encrypted.
      id.key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(""));
      std::fclose(f);
    }
    return id;
  }

  // The rule for this operation: in order, the last one repeating.
  const Rule* pick(const std::string& op, int type) {
    std::vector<const Rule*> matching;
    for (const Rule& r : g->scenario.rules)
      if (r.op == op && (r.type == 0 || r.type == type)) matching.push_back(&r);
    // Null tells the callers to use their default reply.
    if (matching.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(g->mu);
    // Counted per operation and message type, so a rule without a type filter advances separately
    // for types 19 and 20.
    size_t& n = g->used[op + "/" + std::to_string(type)];
    // With two matching rules, the first request gets the first rule, and the second and all later
    // ones get the second.
    const Rule* r = matching[std::min(n, matching.size() - 1)];
    ++n;
    return r;
  }

  std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string file_arg(const std::string& v) {
    // "@path" is replaced by the contents of that file; a lone "@" is taken literally.
    return v.size() > 1 && v[0] == '@' ? read_whole(v.substr(1)) : v;
  }

  Bytes der_of(X509 * x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    Bytes b(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return b;
  }

  std::vector<X509*> pem_list(const std::string& text) {
    std::vector<X509*> out;
    BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) out.push_back(x);
    // Running out of PEM blocks leaves an error in OpenSSL's queue, which is dropped so that it is
    // not mistaken for a later failure. The caller owns the certificates returned.
    ERR_clear_error();
    BIO_free(b);
    return out;
  }

  // The result shares its pointers with g, so callers must not free them. A name that is not
  // listed falls back to the CA.
  Identity signer_named(const std::string& name) {
    if (name == "ra-sig") return g->ra_sig;
    if (name == "ra-enc") return g->ra_enc;
    if (name == "foreign") return g->foreign;
    if (name == "embedded") {
      std::lock_guard<std::mutex> lock(g->mu);
      // Made on first use and kept, under the lock, so that all replies by this signer use one key
      // and certificate.
      if (!g->embedded.cert) g->embedded.cert = fakescep::self_signed("embedded signer", &g->embedded.key);
      return g->embedded;
    }
    return g->ca;
  }

  // ------------------------------------------------------------------ HTTP

  std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      default: return "Status";
    }
  }

  std::string http_reply(const Rule* r, int status, const std::string& mime, const std::string& body) {
    // Replaces the whole response, status line and headers included, so the other reply keys have
    // no effect beside it.
    if (r && r->has("raw")) return file_arg(r->get("raw"));
    if (r && r->has("status")) status = std::atoi(r->get("status").c_str());
    std::string type = r && r->has("mime") ? r->get("mime") : mime;
    std::string sep = r ? r->get("sep", "crlf") : "crlf";
    // "none" still ends the header lines with CRLF; it only drops the empty line after them.
    std::string eol = sep == "lf" ? "\n" : "\r\n";
    std::string out = "HTTP/1.0 " + std::to_string(status) + " " + reason(status) + eol;
    if (type != "none") out += "Content-Type: " + type + eol;
    std::string length = r ? r->get("length", "") : "";
    // The length is sent as the rule gives it, even if it disagrees with the body: length=5 on a
    // 20-byte body announces 5. "none" drops the header, and no rule value means the real size.
    if (length != "none")
      out += "Content-Length: " + (length.empty() ? std::to_string(body.size()) : length) + eol;
    if (sep != "none") out += eol;  // "none": no empty line before the body
    return out + body;
  }

  std::string rule_body(const Rule* r, const std::string& dflt) {
    if (!r || !r->has("body")) return dflt;
    std::string v = r->get("body");
    if (v == "empty") return {};
    return file_arg(v);
  }

  // ------------------------------------------------------------------ PKIOperation

  struct Decoded {
    // A field still at "-" was not found in the request and is logged that way.
    std::string transid = "-", sender_nonce_hex = "-", inner = "-", subject = "-", issuer = "-", serial = "-";
    Bytes sender_nonce;
    int msgtype = 0;
    bool sig = false, decrypt = false;
    // Holds its own reference. serve() frees it, and req as well, after the reply has been built.
    X509* requester = nullptr;  // the signer certificate carried in the request
    X509_REQ* req = nullptr;
    long asked_serial = 0;
  };

  std::string oneline(X509_NAME * n) {
    char buf[512];
    return n ? X509_NAME_oneline(n, buf, sizeof buf) : "-";
  }

  std::string text_attr(CMS_SignerInfo * si, int nid) {
    // The search starts at -1, before the first attribute, so it finds the first one with this
    // identifier.
    int idx = CMS_signed_get_attr_by_NID(si, nid, -1);
    if (idx < 0) return "-";
    ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, idx), 0);
    if (!t || !t->value.asn1_string) return "-";
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t->value.asn1_string)),
                       static_cast<size_t>(ASN1_STRING_length(t->value.asn1_string)));
  }

  // Works from the outside in: signedData, signature, attributes, envelope, then the inner message
  // by type. A bad signature only leaves sig false and decoding goes on, while unreadable
  // signedData or a failed decryption returns early with what was gathered, so that even a broken
  // request can be logged.
  Decoded decode(const Bytes& der) {
    Decoded d;
    // d2i functions advance the pointer they are given, so a separate copy is passed.
    const unsigned char* p = der.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (!cms) return d;
    STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    if (sk_X509_num(certs) > 0) {
      d.requester = sk_X509_value(certs, 0);
      // The extra reference keeps the certificate alive after sk_X509_pop_free below drops the one
      // held by the list.
      X509_up_ref(d.requester);
    }
    BIO* content = BIO_new(BIO_s_mem());
    // The signer's certificate is not checked against any trust store, as none is passed, but the
    // signature and content digest are.
    d.sig = CMS_verify(cms, nullptr, nullptr, nullptr, content, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    if (!d.sig) {
      ERR_clear_error();
      // Still read the content to report what came.
      BIO_free(content);
      // A fresh BIO, so that anything the failed verify already wrote is not followed by a second
      // copy.
      content = BIO_new(BIO_s_mem());
      CMS_verify(cms, nullptr, nullptr, nullptr, content,
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_NO_CONTENT_VERIFY | CMS_NO_ATTR_VERIFY | CMS_BINARY);
      ERR_clear_error();
    }
    if (sk_CMS_SignerInfo_num(sis) > 0) {
      CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sis, 0);
      const fakescep::Oids& o = fakescep::oids();
      d.transid = text_attr(si, o.trans_id);
      // A missing type comes back as "-", which atoi turns into 0 and the log shows as a dash
      // again.
      d.msgtype = std::atoi(text_attr(si, o.message_type).c_str());
      int idx = CMS_signed_get_attr_by_NID(si, o.sender_nonce, -1);
      if (idx >= 0) {
        ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, idx), 0);
        // The nonce counts only as an OCTET STRING; any other type leaves it empty, and the reply
        // then echoes an empty nonce.
        if (t && ASN1_TYPE_get(t) == V_ASN1_OCTET_STRING) {
          const unsigned char* b = ASN1_STRING_get0_data(t->value.octet_string);
          d.sender_nonce.assign(b, b + ASN1_STRING_length(t->value.octet_string));
          d.sender_nonce_hex = fakescep::hex(d.sender_nonce);
        }
      }
    }
    sk_X509_pop_free(certs, X509_free);
    CMS_ContentInfo_free(cms);

    char* env = nullptr;
    long env_len = BIO_get_mem_data(content, &env);
    Bytes plain;
    // A client may encrypt to the CA or to the RA's encryption certificate, so both are tried, CA
    // first. An identity without a certificate or key is skipped.
    for (Identity* id : {&g->ca, &g->ra_enc}) {
      if (!id->cert || !id->key || env_len <= 0) continue;
      // Each attempt parses the envelope again, since d2i moves q and decryption works on the
      // parsed structure.
      const unsigned char* q = reinterpret_cast<const unsigned char*>(env);
      CMS_ContentInfo* e = d2i_CMS_ContentInfo(nullptr, &q, env_len);
      BIO* out = BIO_new(BIO_s_mem());
      // Passing the certificate lets OpenSSL select the recipient entry by it, and fail when the
      // envelope names someone else.
      if (e && CMS_decrypt(e, id->key, id->cert, nullptr, out, CMS_BINARY) == 1) {
        char* b = nullptr;
        long n = BIO_get_mem_data(out, &b);
        plain.assign(b, b + n);
        d.decrypt = true;
      }
      ERR_clear_error();
      BIO_free(out);
      CMS_ContentInfo_free(e);
      if (d.decrypt) break;
    }
    // env points into this BIO, so it can be freed only after the last attempt.
    BIO_free(content);
    if (!d.decrypt) return d;

    const unsigned char* q = plain.data();
    // Type 19 carries a PKCS#10 request, 20 an issuer and subject, 21 and 22 an issuer and serial
    // number. For any other type inner stays "-".
    if (d.msgtype == 19) {
      d.req = d2i_X509_REQ(nullptr, &q, static_cast<long>(plain.size()));
      if (d.req) {
        d.inner = "PKCS10";
        d.subject = oneline(X509_REQ_get_subject_name(d.req));
      }
    } else if (d.msgtype == 20) {
      if (IssuerSubject* is = d2i_IssuerSubject(nullptr, &q, static_cast<long>(plain.size()))) {
        d.inner = "IssuerAndSubject";
        d.issuer = oneline(is->issuer);
        d.subject = oneline(is->subject);
        IssuerSubject_free(is);
      }
    } else if (d.msgtype == 21 || d.msgtype == 22) {
      if (PKCS7_ISSUER_AND_SERIAL* is =
              d2i_PKCS7_ISSUER_AND_SERIAL(nullptr, &q, static_cast<long>(plain.size()))) {
        d.inner = "IssuerAndSerial";
        d.issuer = oneline(is->issuer);
        d.asked_serial = ASN1_INTEGER_get(is->serial);
        d.serial = std::to_string(d.asked_serial);
        PKCS7_ISSUER_AND_SERIAL_free(is);
      }
    }
    return d;
  }

  const EVP_CIPHER* cipher_named(const std::string& n) {
    if (n == "des") return EVP_des_cbc();
    if (n == "aes128") return EVP_aes_128_cbc();
    if (n == "aes256") return EVP_aes_256_cbc();
    // A name not listed above also ends up as triple DES.
    return EVP_des_ede3_cbc();
  }

  // Returns the certificate issued under this serial, or makes one up named "serial-N", so that a
  // query can be answered without an enrolment before it.
  X509* cert_with_serial(long serial) {
    // Held during key generation too, so that two requests for the same new serial cannot create
    // two different certificates.
    std::lock_guard<std::mutex> lock(g->mu);
    auto it = g->issued.find(serial);
    if (it != g->issued.end()) return it->second;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_pubkey(req, key);
    X509_NAME* n = X509_REQ_get_subject_name(req);
    std::string cn = "serial-" + std::to_string(serial);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509* x = fakescep::issue(req, g->ca.cert, g->ca.key, serial);
    X509_REQ_free(req);
    // Only the certificate is kept; nothing needs the private key of a made-up subject.
    EVP_PKEY_free(key);
    g->issued[serial] = x;
    return x;
  }

  // Translates the rule and the decoded request into a CertRep. Without a rule, or for keys it
  // leaves out, the reply is a success signed by the CA, encrypted with triple DES and holding a
  // newly issued certificate if the request had a PKCS#10.
  std::string pki_operation(const Rule* r, const Decoded& d) {
    fakescep::CertRep rep;
    rep.transid = d.transid;
    rep.sender_nonce = Bytes(16);
    // Bytes 0xA0 to 0xAF, the same in every reply, which makes the server's nonce easy to
    // recognise.
    for (size_t i = 0; i < 16; ++i) rep.sender_nonce[i] = static_cast<uint8_t>(0xA0 + i);
    rep.recipient_nonce = d.sender_nonce;
    std::string kind = r ? r->get("rep", "success") : "success";
    rep.status = kind == "failure" ? 2 : kind == "pending" ? 3 : 0;
    // Set for every kind of reply, but certrep_build sends it only with status 2.
    rep.failinfo = r && r->has("failinfo") ? std::atoi(r->get("failinfo").c_str()) : 2;
    rep.cipher = cipher_named(r ? r->get("cipher", "3des") : "3des");
    rep.recipient = d.requester;
    Identity signer = signer_named(r ? r->get("signer", "ca") : "ca");
    rep.signer = signer.cert;
    rep.signer_key = signer.key;
    // The foreign signer's certificate is left out, so a client cannot pick it up from the reply
    // itself.
    rep.embed_signer = signer.cert != g->foreign.cert;
    rep.mutate = r ? r->get("mutate") : "";
    if (rep.status == 0) {
      // A type 20 poll has neither a PKCS#10 nor a serial, so its success reply holds no
      // certificates unless the rule names one, as in content=cert:1001.
      std::string content = r ? r->get("content", "issue") : "issue";
      std::vector<X509*> certs;
      X509_CRL* crl = nullptr;
      if (content == "issue" && d.req) {
        long serial;
        {
          std::lock_guard<std::mutex> lock(g->mu);
          // The lock covers only the counter, so the slower signing below does not hold up other
          // connections.
          serial = ++g->next_serial;
        }
        X509* x = fakescep::issue(d.req, g->ca.cert, g->ca.key, serial);
        if (x) {
          std::lock_guard<std::mutex> lock(g->mu);
          g->issued[serial] = x;
        }
        certs.push_back(x);
      } else if (content.rfind("cert:", 0) == 0) {
        certs.push_back(cert_with_serial(std::atol(content.c_str() + 5)));
      } else if (content == "issue" && d.asked_serial) {
        // Type 22 requests set asked_serial as well, so answering one with the CRL takes
        // content=crl in the rule.
        certs.push_back(cert_with_serial(d.asked_serial));
      } else if (content == "crl") {
        crl = g->crl;
      }
      // Issuing can fail and give null, which certs_only must not be handed.
      certs.erase(std::remove(certs.begin(), certs.end(), nullptr), certs.end());
      rep.inner = fakescep::certs_only(certs, crl);
    }
    Bytes der = fakescep::certrep_build(rep);
    return std::string(der.begin(), der.end());
  }

  // ------------------------------------------------------------------ connections

  std::string url_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // Both hex digits must lie inside the string: in "a%2B" the percent sign is at 1, and 1 + 2
      // is below the size 4. Otherwise the percent sign is copied as it is.
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
        i += 2;
      } else {
        // '+' is kept and not turned into a space, because it is a digit of the base64 text
        // carried in message=.
        out.push_back(s[i]);
      }
    }
    return out;
  }

  Bytes base64_decode(const std::string& text) {
    // Runs without BIO_FLAGS_BASE64_NO_NL, so the filter expects text broken into lines that end
    // in a newline.
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    BIO_push(b64, mem);
    Bytes out;
    unsigned char buf[1024];
    int n;
    while ((n = BIO_read(b64, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    BIO_free_all(b64);
    return out;
  }

  std::string read_request(int fd) {
    std::string req;
    char buf[4096];
    // npos means that the end of the headers has not been seen yet and the total size is unknown.
    size_t want = std::string::npos;
    for (;;) {
      if (want == std::string::npos) {
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          long n = cl != std::string::npos && cl < end ? std::atol(req.c_str() + cl + 16) : 0;
          // If the headers end at offset 100 and Content-Length is 50, the request is complete at
          // 154 bytes. Without that header the body counts as empty.
          want = end + 4 + static_cast<size_t>(n);
        }
      }
      if (want != std::string::npos && req.size() >= want) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // On a closed connection, an error or the receive timeout, whatever has arrived is returned
      // and handled as the request.
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    return req;
  }

  void send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone away into an error return.
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void append_log(const std::string& line) {
    std::lock_guard<std::mutex> lock(g->mu);
    // The temporary stream is closed at the end of the statement, so each line is in the file at
    // once and a test can read it while the server runs.
    std::ofstream(g->logdir + "/requests.log", std::ios::app) << line << "\n";
  }

  // Handles one connection on its own thread: read, decode, log, build the reply, wait if told to,
  // send and close. It owns fd and the objects left in the Decoded.
  void serve(int fd) {
    struct timeval tv {
      10, 0
    };
    // Ends the thread of a client that connects and then stays silent for 10 seconds.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = read_request(fd);
    const int n = ++g->counter;
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g->start)
            .count());
    // Saved before any parsing, so even a request that makes no sense can be inspected.
    std::ofstream(g->logdir + "/req-" + std::to_string(n) + ".http", std::ios::binary) << req;

    std::string line = req.substr(0, req.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    size_t op_at = line.find("operation=");
    std::string op = op_at == std::string::npos ? "" : line.substr(op_at + 10);
    // Cuts at the next parameter or at the blank before the HTTP version: "GetCACaps&message=x
    // HTTP/1.0" gives "GetCACaps".
    op = op.substr(0, op.find_first_of("& "));
    std::string message;
    size_t msg_at = line.find("message=");
    // Takes everything from "message=" to the last blank of the line, so message has to be the
    // last parameter.
    if (msg_at != std::string::npos) message = line.substr(msg_at + 8, line.rfind(' ') - msg_at - 8);
    bool scep_path = line.find("/scep") != std::string::npos;

    Decoded d;
    Bytes der;
    if (op == "PKIOperation") {
      if (method == "POST") {
        size_t body = req.find("\r\n\r\n");
        if (body != std::string::npos) der.assign(req.begin() + static_cast<long>(body + 4), req.end());
      } else {
        der = base64_decode(url_decode(message));
      }
      std::ofstream(g->logdir + "/req-" + std::to_string(n) + ".p7", std::ios::binary)
          .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
      d = decode(der);
    }
    // Logged before the delay and the reply, so a client that has its answer can rely on the line
    // being there.
    append_log("n=" + std::to_string(n) + " ms=" + std::to_string(ms) + " method=" + method + " op=" + op +
               " msgtype=" + (d.msgtype ? std::to_string(d.msgtype) : "-") + " transid=" + d.transid +
               " sendernonce=" + d.sender_nonce_hex + " sig=" + (d.sig ? "ok" : "bad") +
               " decrypt=" + (d.decrypt ? "ok" : "bad") + " inner=" + d.inner + " subject=" + d.subject +
               " issuer=" + d.issuer + " serial=" + d.serial);

    // Picked before the path is checked, so a request to a wrong path also uses up a turn of its
    // rule.
    const Rule* r = pick(op, d.msgtype);
    std::string reply;
    if (!scep_path) {
      reply = http_reply(nullptr, 404, "text/plain", "Not Found\n");
    } else if (op == "GetCACaps") {
      reply = http_reply(r, 200, "text/plain", rule_body(r, "POSTPKIOperation\nSHA-1\nSHA-256\nDES3\nAES\n"));
    } else if (op == "GetCACert") {
      if (r && r->has("certs")) {
        std::vector<X509*> certs = pem_list(file_arg(r->get("certs")));
        Bytes p7 = fakescep::certs_only(certs);
        // The PKCS#7 is already encoded, so the list is no longer needed.
        for (X509* x : certs) X509_free(x);
        reply = http_reply(r, 200, "application/x-x509-ca-ra-cert",
                           rule_body(r, std::string(p7.begin(), p7.end())));
      } else {
        Bytes ca = der_of(g->ca.cert);
        reply =
            http_reply(r, 200, "application/x-x509-ca-cert", rule_body(r, std::string(ca.begin(), ca.end())));
      }
    } else if (op == "GetNextCACert") {
      std::string body;
      if (r && r->has("certs")) {
        std::vector<X509*> certs = pem_list(file_arg(r->get("certs")));
        Identity s = signer_named(r->get("signer", "ca"));
        // The certificates-only message becomes the signed content of an outer signedData, made
        // with the signer the rule names.
        Bytes p7 = fakescep::signed_data(fakescep::certs_only(certs), s.cert, s.key);
        for (X509* x : certs) X509_free(x);
        body.assign(p7.begin(), p7.end());
      }
      reply = http_reply(r, 200, "application/x-x509-next-ca-cert", rule_body(r, body));
    } else if (op == "GetCRL") {
      unsigned char* p = nullptr;
      int len = g->crl ? i2d_X509_CRL(g->crl, &p) : 0;
      std::string crl(reinterpret_cast<char*>(p), static_cast<size_t>(len > 0 ? len : 0));
      OPENSSL_free(p);
      reply = http_reply(r, 200, "application/pkix-crl", rule_body(r, crl));
    } else if (op == "PKIOperation") {
      // A rule with a body skips pki_operation entirely, so no CertRep is built and no certificate
      // is issued.
      std::string body = r && r->has("body") ? rule_body(r, {}) : pki_operation(r, d);
      reply = http_reply(r, 200, "application/x-pki-message", body);
    } else {
      reply = http_reply(nullptr, 400, "text/plain", "unknown operation\n");
    }
    // The reply is plain bytes by now and refers to neither object. Both calls accept null.
    X509_REQ_free(d.req);
    X509_free(d.requester);

    // In seconds with fractions, such as delay=0.5. Only this connection's thread sleeps.
    if (r && r->has("delay"))
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(r->get("delay").c_str())));
    // With close in the rule the client sees the connection end without a single byte.
    if (!(r && r->has("close"))) send_all(fd, reply);
    close(fd);
  }

}  // namespace

int main(int argc, char** argv) {
  std::string scenario, pki, logdir;
  // Options come in pairs; an unknown one is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--scenario")
      scenario = argv[i + 1];
    else if (k == "--pki")
      pki = argv[i + 1];
    else if (k == "--log")
      logdir = argv[i + 1];
  }
  if (scenario.empty() || pki.empty() || logdir.empty()) {
    std::fprintf(stderr, "usage: scep-fake-server --scenario FILE --pki DIR --log DIR\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider explicitly turns off OpenSSL's automatic loading of the default one, so
  // it has to be named too. The legacy provider supplies single DES.
  OSSL_PROVIDER_load(nullptr, "default");

  // Static storage, because detached threads reach it through g.
  static Server server;
  g = &server;
  server.scenario = load_scenario(scenario);
  server.pki = pki;
  server.logdir = logdir;
  server.ca = load_identity(pki, "root");
  server.ra_sig = load_identity(pki, "ra_sig");
  server.ra_enc = load_identity(pki, "ra_enc");
  server.foreign = load_identity(pki, "other1");
  if (FILE* f = std::fopen((pki + "/root.crl").c_str(), "r")) {
    server.crl = PEM_read_X509_CRL(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (!server.ca.cert || !server.ca.key) {
    std::fprintf(stderr, "scep-fake-server: no CA in %s\n", pki.c_str());
    return 1;
  }

  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr {};
  // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
  // Parallel test runs thus do not collide.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, server.scenario.noaccept ? 0 : 64) != 0) {
    std::perror("scep-fake-server: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  if (server.scenario.noaccept) {
    // One connection fills the backlog; every later connect waits until it times out.
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    // Done before the port is announced, so that the backlog is already taken when a test reads
    // the line.
    connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::printf("listening 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    for (;;) pause();
  }
  std::printf("listening 127.0.0.1:%d\n", port);
  // Standard output to a pipe is buffered, and a test waiting for the port would hang without the
  // flush.
  std::fflush(stdout);
  for (;;) {
    int cfd = accept(lfd, nullptr, nullptr);
    if (cfd < 0) continue;
    // One thread per connection, so a delayed reply does not keep other clients waiting.
    std::thread(serve, cfd).detach();
  }
}
