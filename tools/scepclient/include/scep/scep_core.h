// Shared values of the enrollment client: statuses, settings, algorithm codes, object identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

enum ScepStatus : int {
  SCEP_STATUS_ERROR = 0,
  SCEP_STATUS_PENDING = 1,
  SCEP_STATUS_FAILURE = 2,
  SCEP_STATUS_SUCCESS = 3,
  SCEP_STATUS_TIMEOUT = 4,
  SCEP_STATUS_SS = 5,
  SCEP_STATUS_FILE = 6,
  SCEP_STATUS_NET = 7,
  SCEP_STATUS_P7 = 8,
};

const char* scep_status_name(int status);
// nullptr for a value that has no text.
const char* scep_failinfo_text(int failinfo);

// nullptr for an unknown code.
const EVP_CIPHER* scep_cipher_by_code(int code);
const EVP_MD* scep_digest_by_code(int code);
// Upper-case hexadecimal digest of the bytes; empty for an unknown code or a failed digest.
std::string scep_hex_digest(const uint8_t* data, size_t len, int digest_code);

// Settings of this build and run. The configuration file may overwrite them before use.
struct ScepSettings {
  enum class Pkcs12Profile { Modern, Compat };
  enum class SignerCheck { Bundle, Compat };

  std::string enterprise_arc;     // dotted object-identifier prefix, fixed at build time
  std::string default_challenge;  // empty: no usable default
  Pkcs12Profile pkcs12_profile = Pkcs12Profile::Modern;
  SignerCheck signer_check = SignerCheck::Bundle;
  size_t reply_size_cap = 16u * 1024u * 1024u;
};
ScepSettings& scep_settings();

// Loads the error strings, ciphers and digests, the legacy and default providers, and seeds
// the generator. Returns whether the legacy provider (DES) is available.
bool scep_crypto_init();

// Registers an object identifier once; a second call for the same dotted text returns the
// NID made the first time. NID_undef on failure.
int scep_oid_register(const std::string& dotted, const char* short_name, const char* long_name);

// The SCEP attribute identifiers and the private-arc attributes, in their fixed order.
int init_oids();

// NIDs of the registered identifiers (NID_undef until init_oids ran).
struct ScepOids {
  int messageType, pkiStatus, failInfo, senderNonce, recipientNonce, transId, extensionReq;
  int authzBlob, validity, authzRa;
};
const ScepOids& scep_oids();
