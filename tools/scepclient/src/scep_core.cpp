/*
 * Holds the shared base of the SCEP client: lookups from small integer codes to OpenSSL algorithms
 * and texts, the process-wide settings, and the registration of the SCEP object identifiers.
 * init_oids reads the enterprise arc from the settings and fills the identifier table, so a
 * changed arc has to be set before it runs, and scep_oids gives useful values only afterwards.
 * scep_crypto_init loads the OpenSSL providers that the algorithms come from.
 */
#include "scep/scep_core.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "scep/scep_log.h"

#ifndef ZENT_SCEP_ENTERPRISE_ARC
#error "ZENT_SCEP_ENTERPRISE_ARC must be defined by the build"
#endif

const char* scep_status_name(int status) {
  static constexpr std::array<const char*, 9> names = {
      "SCEP_STATUS_ERROR",   "SCEP_STATUS_PENDING", "SCEP_STATUS_FAILURE",
      "SCEP_STATUS_SUCCESS", "SCEP_STATUS_TIMEOUT", "SCEP_STATUS_SS",
      "SCEP_STATUS_FILE",    "SCEP_STATUS_NET",     "SCEP_STATUS_P7"};
  // The array position is the status value, so the order of the names must follow the numbers of
  // the constants. Negative input is rejected before the cast, where -1 would become a huge index.
  if (status < 0 || status >= static_cast<int>(names.size())) return "SCEP_STATUS_UNKNOWN";
  return names[static_cast<size_t>(status)];
}

// Codes without a text give nullptr, so the caller has to test the result before printing it.
const char* scep_failinfo_text(int failinfo) {
  switch (failinfo) {
    case -1: return "No Failinfo provided";
    case 0: return "Unrecognized or unsupported algorithm ident";
    case 1: return "Integrity check failed";
    case 2: return "Transaction not permitted or not supported";
    case 3: return "Message time field was not sufficiently close to the system time";
    case 4: return "No certificate could be identified matching";
    default: return nullptr;
  }
}

const EVP_CIPHER* scep_cipher_by_code(int code) {
  switch (code) {
    // Single DES comes from the legacy provider, so this entry is usable only if scep_crypto_init
    // could load it.
    case 1: return EVP_des_cbc();
    case 2: return EVP_des_ede3_cbc();
    case 3: return EVP_aes_128_cbc();
    case 4: return EVP_aes_192_cbc();
    case 5: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

const EVP_MD* scep_digest_by_code(int code) {
  switch (code) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    default: return nullptr;
  }
}

std::string scep_hex_digest(const uint8_t* data, size_t len, int digest_code) {
  const EVP_MD* md = scep_digest_by_code(digest_code);
  if (!md) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (EVP_Digest(data, len, out, &out_len, md, nullptr) != 1) return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(out_len * 2);
  for (unsigned int i = 0; i < out_len; ++i) {
    // High half first: byte 0xA7 gives hex[10] 'A' and then hex[7] '7', so an MD5 digest of 16
    // bytes becomes 32 characters.
    text.push_back(hex[out[i] >> 4]);
    text.push_back(hex[out[i] & 0xF]);
  }
  return text;
}

// Callers get a reference to the single object, so a change made through it is seen by later
// readers.
ScepSettings& scep_settings() {
  static ScepSettings settings{ZENT_SCEP_ENTERPRISE_ARC,
                               {},
                               ScepSettings::Pkcs12Profile::Modern,
                               ScepSettings::SignerCheck::Bundle,
                               16u * 1024u * 1024u};
  return settings;
}

bool scep_crypto_init() {
  OPENSSL_init_crypto(
      OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
      nullptr);
  // Loading any provider turns the implicit default off, so both are loaded explicitly.
  // The handles stay loaded for the life of the process.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)deflt;
  if (!legacy) ERR_clear_error();  // only DES is lost
  static const std::array<unsigned char, 1024> zeros{};
  RAND_add(zeros.data(), static_cast<int>(zeros.size()), 0.0);
  return legacy != nullptr;
}

int scep_oid_register(const std::string& dotted, const char* short_name, const char* long_name) {
  // An identifier that OpenSSL already knows is reused, which lets init_oids run twice with the
  // same result.
  int nid = OBJ_txt2nid(dotted.c_str());
  if (nid != NID_undef) return nid;
  // The mark fences off errors raised by OBJ_create: success drops them, while failure removes
  // just the mark and leaves the errors for the caller to read.
  ERR_set_mark();
  nid = OBJ_create(dotted.c_str(), short_name, long_name);
  if (nid == NID_undef) {
    ERR_clear_last_mark();
    return NID_undef;
  }
  ERR_pop_to_mark();
  return nid;
}

namespace {
ScepOids g_oids{NID_undef, NID_undef, NID_undef, NID_undef, NID_undef,
                NID_undef, NID_undef, NID_undef, NID_undef, NID_undef};
}

const ScepOids& scep_oids() { return g_oids; }

int init_oids() {
  const std::string arc = scep_settings().enterprise_arc + ".21.3";
  struct Row {
    std::string oid;
    const char* sn;
    const char* ln;
    int* nid;
  };
  const Row rows[] = {
      {"2.16.840.1.113733.1.9.2", "messageType", "messageType", &g_oids.messageType},
      {"2.16.840.1.113733.1.9.3", "pkiStatus", "pkiStatus", &g_oids.pkiStatus},
      {"2.16.840.1.113733.1.9.4", "failInfo", "failInfo", &g_oids.failInfo},
      {"2.16.840.1.113733.1.9.5", "senderNonce", "senderNonce", &g_oids.senderNonce},
      {"2.16.840.1.113733.1.9.6", "recipientNonce", "recipientNonce", &g_oids.recipientNonce},
      {"2.16.840.1.113733.1.9.7", "transId", "transId", &g_oids.transId},
      {"2.16.840.1.113733.1.9.8", "extensionReq", "extensionReq", &g_oids.extensionReq},
      {arc + ".2", "authzBlob", "authorization Blob", &g_oids.authzBlob},
      {arc + ".254", "validity", "validity Period", &g_oids.validity},
      {arc + ".1", "authz-ra", "RA authorized", &g_oids.authzRa},
  };
  bool ok = true;
  // The loop goes on after a failure, so the other identifiers still get their numbers and a
  // failed one holds NID_undef.
  for (const Row& row : rows) {
    *row.nid = scep_oid_register(row.oid, row.sn, row.ln);
    if (*row.nid == NID_undef) ok = false;
  }
  if (!ok) {
    SCEP_LOG(SCEP_LOG_ERR, "cannot create OIDs");
    return SCEP_STATUS_ERROR;
  }
  return SCEP_STATUS_SUCCESS;
}
