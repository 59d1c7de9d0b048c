/*
 * Checks the core lookups for status, cipher and digest codes, then OID registration and the
 * default settings, by calling the library and comparing results. The tests share process-wide
 * state: the settings object, the log and OpenSSL's object table. The test that provokes an OID
 * failure therefore changes the enterprise arc only for its own duration, since the defaults test
 * reads the same object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "scep/scep_core.h"
#include "scep/scep_log.h"
#include "test_support.h"

TEST(ScepCore, StatusAndFailInfoTexts) {
  EXPECT_STREQ(scep_status_name(0), "SCEP_STATUS_ERROR");
  EXPECT_STREQ(scep_status_name(3), "SCEP_STATUS_SUCCESS");
  EXPECT_STREQ(scep_status_name(7), "SCEP_STATUS_NET");
  EXPECT_STREQ(scep_status_name(8), "SCEP_STATUS_P7");
  // 9 and -1 lie just outside the named codes on either side and must give a printable name, not a
  // null pointer.
  EXPECT_STREQ(scep_status_name(9), "SCEP_STATUS_UNKNOWN");
  EXPECT_STREQ(scep_status_name(-1), "SCEP_STATUS_UNKNOWN");
  EXPECT_STREQ(scep_failinfo_text(-1), "No Failinfo provided");
  EXPECT_STREQ(scep_failinfo_text(4), "No certificate could be identified matching");
  // Unlike an unknown status, an unknown failinfo gives a null pointer, so callers have to check
  // before printing.
  EXPECT_EQ(scep_failinfo_text(5), nullptr);
  EXPECT_STREQ(scep_log_level_name(8), "DEBUG");
  EXPECT_STREQ(scep_log_level_name(3), "UNKNOWN");
}

TEST(ScepCore, CipherAndDigestCodes) {
  // Indexed by cipher code, so slot 0 only pads the array: code 1 is single DES and code 5 is
  // AES-256.
  const int cipher_nids[] = {NID_undef,       NID_des_cbc,     NID_des_ede3_cbc,
                             NID_aes_128_cbc, NID_aes_192_cbc, NID_aes_256_cbc};
  for (int code = 1; code <= 5; ++code) {
    ASSERT_NE(scep_cipher_by_code(code), nullptr) << code;
    EXPECT_EQ(EVP_CIPHER_get_nid(scep_cipher_by_code(code)), cipher_nids[code]);
  }
  EXPECT_EQ(scep_cipher_by_code(0), nullptr);
  EXPECT_EQ(scep_cipher_by_code(6), nullptr);
  EXPECT_STREQ(EVP_MD_get0_name(scep_digest_by_code(1)), "MD5");
  EXPECT_STREQ(EVP_MD_get0_name(scep_digest_by_code(2)), "SHA1");
  EXPECT_EQ(scep_digest_by_code(3), nullptr);
}

TEST(ScepCore, DesWorksThroughTheLegacyProvider) {
  // OpenSSL 3 keeps single DES in the legacy provider, so the encrypt init below fails unless that
  // provider was loaded first.
  ASSERT_TRUE(scep_crypto_init()) << "legacy provider missing";
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8}, iv[8] = {};
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, scep_cipher_by_code(1), nullptr, key, iv), 1);
  EVP_CIPHER_CTX_free(ctx);
}

TEST(ScepCore, HexDigestIsUpperCasePairs) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(scep_hex_digest(abc, 3, 1), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(scep_hex_digest(abc, 3, 2), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(scep_hex_digest(abc, 3, 9), "");
}

TEST(ScepCore, InitOidsRegistersOnceInOrder) {
  ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS);
  // A copy, not a reference, so the values of the first run can be compared after the second.
  const ScepOids first = scep_oids();
  ASSERT_EQ(init_oids(), SCEP_STATUS_SUCCESS);  // a second run reuses the NIDs
  EXPECT_EQ(scep_oids().messageType, first.messageType);
  EXPECT_EQ(scep_oids().authzRa, first.authzRa);
  EXPECT_STREQ(OBJ_nid2sn(first.messageType), "messageType");
  EXPECT_STREQ(OBJ_nid2ln(first.authzBlob), "authorization Blob");
  EXPECT_STREQ(OBJ_nid2sn(first.validity), "validity");
  EXPECT_STREQ(OBJ_nid2sn(first.authzRa), "authz-ra");
  EXPECT_EQ(first.senderNonce, OBJ_txt2nid("2.16.840.1.113733.1.9.5"));
  EXPECT_EQ(first.validity, OBJ_txt2nid(ZENT_SCEP_ENTERPRISE_ARC ".21.3.254"));
  // Consecutive identifiers, in the order of the table.
  EXPECT_LT(first.messageType, first.pkiStatus);
  EXPECT_LT(first.extensionReq, first.authzBlob);
  EXPECT_LT(first.validity, first.authzRa);
}

TEST(ScepCore, InitOidsFailureIsLogged) {
  const std::string arc = scep_settings().enterprise_arc;
  scep_settings().enterprise_arc = "not an oid";
  scep_log_create(1, 0);
  sceptest::StdoutCapture cap;
  // EXPECT, not ASSERT: a failed check must still reach the lines that release the log and restore
  // the arc.
  EXPECT_EQ(init_oids(), SCEP_STATUS_ERROR);
  EXPECT_EQ(cap.stop(), "init_oids: cannot create OIDs\n");
  scep_log_release();
  scep_settings().enterprise_arc = arc;
}

TEST(ScepCore, SettingsDefaults) {
  const ScepSettings& s = scep_settings();
  EXPECT_EQ(s.enterprise_arc, ZENT_SCEP_ENTERPRISE_ARC);
  EXPECT_EQ(s.default_challenge, "");
  EXPECT_EQ(s.pkcs12_profile, ScepSettings::Pkcs12Profile::Modern);
  EXPECT_EQ(s.signer_check, ScepSettings::SignerCheck::Bundle);
  EXPECT_EQ(s.reply_size_cap, 16u * 1024 * 1024);
}
