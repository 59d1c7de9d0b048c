// scepclient's command line: run settings, configuration file, start-up checks and the flows.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "scep/cert_utils.h"
#include "scep/scep_http.h"

enum ScepOperation : int {
  SCEP_OPERATION_NONE = 0,
  SCEP_OPERATION_GETCA = 1,
  SCEP_OPERATION_ENROLL = 2,
  SCEP_OPERATION_GETCERT = 3,
  SCEP_OPERATION_GETCRL = 4,
  SCEP_OPERATION_GETCAPS = 5,
  SCEP_OPERATION_GETNEXTCA = 6,
  SCEP_OPERATION_GETCRL_LIGHT = 7,
};

// The label printed in front of the program's own messages.
inline constexpr const char* SCEP_LABEL = "SCEP";

// A value and whether it was given (on the command line or by the configuration file).
struct CliValue {
  std::string value;
  bool set = false;
  const char* c_str() const { return set ? value.c_str() : nullptr; }
};

struct CliOperation;

struct CliSettings {
  int operation = SCEP_OPERATION_NONE;
  const CliOperation* op = nullptr;  // the row of the operation

  CliValue ca_file;      // -c
  CliValue enc_cert;     // -e
  CliValue enc_alg;      // -E
  CliValue config;       // -f
  CliValue fingerprint;  // -F
  CliValue gen_cn;       // -g
  CliValue gen_subject;  // -G
  CliValue h_upper;      // -H (stored, unused)
  CliValue h_lower;      // -h (stored, unused)
  CliValue ca_ident;     // -i
  CliValue key_file;     // -k
  CliValue local_cert;   // -l
  CliValue selfsigned;   // -L
  CliValue proxy;        // -p
  CliValue req_file;     // -r
  CliValue serial;       // -s
  CliValue sig_alg;      // -S
  CliValue url;          // -u
  CliValue out_file;     // -w

  bool max_poll_count_set = false;  // -n
  int max_poll_count = 0;
  bool poll_interval_set = false;  // -t
  int poll_interval = 0;
  bool max_poll_time_set = false;  // -T
  int max_poll_time = 0;
  bool key_size_set = false;  // -z
  int key_size = 0;

  int debug_count = 0;     // -d
  bool debug_all = false;  // -D
  int verbose = 0;         // -v
  bool verbose_set = false;
  bool temp_key = false;  // -K
  bool resume = false;    // -R

  bool post = false;
  CliValue authz, basic_constraints, usage, xusage, challenge;
  bool validity_set = false;
  long validity = 0;
  bool reuse_local_key = false, reuse_local_cert = false, ra_auth = false, caonly = false;
  CliValue use_local_key, use_local_cert, p12_file, p12_pass, pidfile, verifycafp;

  // Keys of the configuration file for this build's settings.
  CliValue default_challenge, pkcs12_profile, signer_check, max_reply;

  int log_mask = 0;
  int cipher = 2;
  int digest = 2;
  int fp_digest = 1;
  bool legacy_loaded = true;

  std::unique_ptr<ScepPeer> peer;
};

// A step's outcome: an exit status that ends the run, or none to go on.
using CliExit = std::optional<int>;

// One missing-item check of start-up step 8: the condition and its message ("%s" the label).
struct CliCheck {
  bool (*missing)(const CliSettings& s);
  const char* message;
};

// Everything one operation is: its word, what start-up does for it, its flow and its usage.
struct CliOperation {
  const char* word;
  size_t compared;                   // bytes compared: past the word's end exact, shorter a prefix
  int op;                            // ScepOperation
  std::span<const CliCheck> checks;  // in their order; the first missing item decides
  bool reads_bundle;                 // step 12: the CA bundle from -c
  bool asks_caps;                    // step 13: GetCACaps before the PKIOperation exchange
  bool polls;                        // the polling defaults of step 8
  int (*run)(CliSettings& s, CaCertBundle* bundle);
  int summary_rank;     // place in the usage's list of operations; 0 not listed
  const char* summary;  // that list's line
  const char* options;  // the usage's "OPTIONS for OPERATION" block, or none
};

// The operations, in the order their words are tested.
std::span<const CliOperation> scep_cli_operations();

// The operation a first argument names; none for an unknown word.
const CliOperation* scep_cli_operation(const char* word);

// Every start-up step up to the algorithm choice (the bundle and capabilities come with the
// operation). Messages go to standard output and standard error.
CliExit scep_cli_setup(int argc, char** argv, CliSettings& s);

// What became of the configuration file: read, or why it was not.
enum class ConfigFile { Read, CannotOpen, NotRegular, TooLarge };
// The largest configuration file read.
inline constexpr size_t SCEP_CONFIG_MAX_BYTES = 1u << 20;

// Reads the configuration file into the settings.
ConfigFile read_config_file(const char* path, CliSettings& s);

// One word of a configuration line from *pos on; *pos ends after it.
std::string config_word(const std::string& line, size_t* pos);

// Cipher, digest and fingerprint words; none for an unsupported word.
std::optional<int> scep_cli_cipher_code(const char* word);
std::optional<int> scep_cli_digest_code(const char* word);
std::optional<int> scep_cli_fingerprint_code(const char* word);

void scep_cli_usage();

// Start-up steps 12 to 14: bundle, capabilities, the operation. Returns the exit status.
int scep_cli_run_operation(CliSettings& s);

// Full run of the program.
int scep_cli_main(int argc, char** argv);
