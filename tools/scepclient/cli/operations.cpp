// The operation table: one row per operation with its words, start-up checks, flow and usage.
#include <cstring>

#include "flows.h"
#include "scepcli.h"

namespace {

// These predicates return true when the option is absent, which is the failing case for a check. A
// new one must keep that sense, or the check would reject exactly the runs that are complete.
bool no_ca_file(const CliSettings& s) { return !s.ca_file.set; }
bool no_local_cert(const CliSettings& s) { return !s.local_cert.set; }
bool no_key_file(const CliSettings& s) { return !s.key_file.set; }
bool no_out_file(const CliSettings& s) { return !s.out_file.set; }
bool no_serial(const CliSettings& s) { return !s.serial.set; }
// The same test as the generate flag in scep_cli_run_enroll. If the two drift apart, a run could
// pass the checks with no key or request and fail later in the flow.
bool generates(const CliSettings& s) { return s.gen_cn.set || s.gen_subject.set; }

// Each check message, shared or written inline, has exactly one %s, so whatever prints it has to
// supply one string argument.
constexpr const char kMissingCa[] = "%s: missing CA certificate (-c)\n";
constexpr const char kMissingLocal[] = "%s: missing local cert (-l)\n";
constexpr const char kMissingKey[] = "%s: missing private key (-k)\n";
constexpr const char kMissingCrl[] = "%s: missing crl file (-w)\n";

// The message says filename because getca writes this file; the other operations that require -c
// read their CA certificates from it.
constexpr CliCheck kGetcaChecks[] = {
    {no_ca_file, "%s: missing CA certificate filename (-c)\n"},
};
// Here -c names the current CA certificates to read and -l the file that receives the next ones.
constexpr CliCheck kGetnextcaChecks[] = {
    {no_ca_file, kMissingCa},
    {no_local_cert, kMissingLocal},
};
// Generating waives both -k and -r, so -g host1 with -c and -l is enough; a temporary key waives
// only -k. The last two checks compare set flags, so they fail when just one of a pair is given:
// --p12-file without --p12-pass gives true != false, while both or neither pass.
constexpr CliCheck kEnrollChecks[] = {
    {no_ca_file, kMissingCa},
    {[](const CliSettings& s) { return !s.key_file.set && !generates(s) && !s.temp_key; }, kMissingKey},
    {[](const CliSettings& s) { return !s.req_file.set && !generates(s); }, "%s: missing request (-r)\n"},
    {no_local_cert, kMissingLocal},
    {[](const CliSettings& s) { return s.use_local_key.set != s.use_local_cert.set; },
     "%s: need both use local key and use local cert\n"},
    {[](const CliSettings& s) { return s.p12_file.set != s.p12_pass.set; },
     "%s: need both pkcs12-file and pkcs12-pass\n"},
};
// The -l certificate and -k key are read to sign the query; the certificate that comes back goes
// to -w, so all of these options are needed together.
constexpr CliCheck kGetcertChecks[] = {
    {no_ca_file, kMissingCa},
    {no_local_cert, kMissingLocal},
    {no_serial, "%s: missing serial no (-s)\n"},
    {no_out_file, "%s: missing cert file (-w)\n"},
    {no_key_file, kMissingKey},
};
// Same inputs as getcert without the serial number; -w names the CRL file here, hence the
// different message.
constexpr CliCheck kGetcrlChecks[] = {
    {no_ca_file, kMissingCa},
    {no_local_cert, kMissingLocal},
    {no_out_file, kMissingCrl},
    {no_key_file, kMissingKey},
};
// The light flow reads no CA file, certificate or key, so the output file is the only thing it can
// lack.
constexpr CliCheck kGetcrllightChecks[] = {
    {no_out_file, kMissingCrl},
};

constexpr const char kGetcaOptions[] =
    "OPTIONS for OPERATION getca are\n"
    "  -i <string>        CA identifier string\n"
    "  -F <name>          Fingerprint algorithm (md5|sha1)\n"
    "  -F <name>          Fingerprint algorithm (md5|sha1)\n"
    " --caonly            Write only ca certificate\n"
    " --verifycafp=<cafile> Write only if MD5 and SHA1 fingerprint matches getca certificate\n"
    "\n";

constexpr const char kGetnextcaOptions[] =
    "OPTIONS for OPERATION getnextca are\n"
    "  -l <file>         Write next CA certificate(s) in file\n"
    "  -i <string>       CA identifier string\n"
    "  -F <name>         Fingerprint algorithm (md5|sha1)\n"
    "\n";

constexpr const char kEnrollOptions[] =
    "OPTIONS for OPERATION enroll are\n"
    "  -z <size>\t     Specify key size for all -g/-G related operations.\n"
    "\t\t\tDefault is 1024\n"
    "  -G <subjectname>  Generate rsa keys & cert request\n"
    "\t\t\tThe subjectname must be formatted as:\n"
    "\t\t\t/type0=value0/type1=value1/type2=...\n"
    "\t\t\t\"/CN=Branch Unit 40/SN=PID:BU40-K2 SN:XZA112233\"\n"
    "\t\t\tcharacters may be escaped by \\ (backslash)\n"
    "\t\t\tNo spaces are skipped.\n"
    "  -g <CN>           Generate rsa keys & cert request\n"
    "\t\t\t         (using specified CN)\n"
    "  -k <file>         Private key file (write if -g is specified)\n"
    "  -K                generate temp private key (use with -r)\n"
    "  -r <file>         Certificate request file (write if -g is specified)\n"
    "  -l <file>         Write enrolled certificate in file\n"
    "  -e <file>         Use different CA cert for encryption\n"
    "  -L <file>         Write selfsigned certificate in file\n"
    "  -t <secs>         Polling interval in seconds\n"
    "  -T <secs>         Max polling time in seconds\n"
    "  -n <count>        Max number of GetCertInitial requests\n"
    "  -R                Resume interrupted enrollment\n"
    " --p12-file=<file>  Write a pkcs#12 file with the cert, key and CA certs.\n"
    "                    (also requires --p12-pass)\n"
    " --p12-pass=<passphrase>  Password used to protect the pkcs12 file\n"
    " --authz=<auth>     Add auth to the certificate request\n"
    " --usage=<usage>    Add the usage to the certificate request\n"
    " --xusage=<xusage>  Add the extended usage to the certificate request\n"
    " --basic-constraints=<bc> Add the basic constraints to the certificate request\n"
    " --validity=<n>     Add for a validity of n seconds to the certificate request\n"
    " --reuse-local-key  Generate a new request, however, don't generate a new key\n"
    "                    (needs -k <keyfile> to be present)\n"
    " --reuse-local-cert Use a previous certificate to sign the request\n"
    "                    (needs -l <certfile> to be present)\n"
    " --use-local-key    Use the specified key file (instead of -k) for enrollment\n"
    " --use-local-cert   Use the specified cert file (instead of -l) for enrollment\n"
    " --ra-auth          Ask for an RA authorized certificate when creating p10\n"
    " --challenge=<pass> Set the PKCS10 Challenge Password in the request\n"
    "\n";

constexpr const char kGetcertOptions[] =
    "OPTIONS for OPERATION getcert are\n"
    "  -k <file>         Private key file\n"
    "  -l <file>         Local certificate file\n"
    "  -s <number>       Certificate serial number (decimal)\n"
    "  -w <file>         Write certificate in file\n"
    "\n";

constexpr const char kGetcrlOptions[] =
    "OPTIONS for OPERATION getcrl are\n"
    "  -k <file>         Private key file\n"
    "  -l <file>         Local certificate file\n"
    "  -w <file>         Write CRL in file\n"
    "\n";

// The number after each word is how many characters are compared. Where it is one more than the
// word's length the terminating null counts too and the match is exact: getca with 6 does not
// match getcaps, as null meets p. Where it equals the length the row matches a prefix: getnex with
// 6 takes getnextca, getcrll with 7 takes getcrllight. No word fits two rows, so their order does
// not affect the lookup. Text pointers may be null and need a test before printing.
constexpr CliOperation kOperations[] = {
    {"getca", 6, SCEP_OPERATION_GETCA, kGetcaChecks, false, false, false, scep_cli_run_getca, 2,
     "  getca             Get CA/RA certificate(s)\n", kGetcaOptions},
    {"getnex", 6, SCEP_OPERATION_GETNEXTCA, kGetnextcaChecks, true, false, false, scep_cli_run_getnextca, 3,
     "  getnextca         Get Next CA/RA certificate(s)\n", kGetnextcaOptions},
    {"enroll", 7, SCEP_OPERATION_ENROLL, kEnrollChecks, true, true, true, scep_cli_run_enroll, 4,
     "  enroll            Enroll certificate\n", kEnrollOptions},
    {"getcert", 8, SCEP_OPERATION_GETCERT, kGetcertChecks, true, true, false, scep_cli_run_getcert, 5,
     "  getcert           Query certificate\n", kGetcertOptions},
    {"getcrl", 7, SCEP_OPERATION_GETCRL, kGetcrlChecks, true, true, false, scep_cli_run_getcrl, 6,
     "  getcrl            Query CRL\n", kGetcrlOptions},
    // The usage text does not name getcrllight.
    {"getcrll", 7, SCEP_OPERATION_GETCRL_LIGHT, kGetcrllightChecks, false, false, false,
     scep_cli_run_getcrllight, 0, nullptr, nullptr},
    {"getcaps",
     8,
     SCEP_OPERATION_GETCAPS,
     {},
     false,
     false,
     false,
     scep_cli_run_getcaps,
     1,
     "  getcaps           Report the capabilities of the CA\n",
     nullptr},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run and lists the rows in table
// order.
std::span<const CliOperation> scep_cli_operations() { return kOperations; }

// Gives nullptr for a missing word as well as an unknown one, so the caller has to test the
// result. A found row belongs to the static table and must not be freed.
const CliOperation* scep_cli_operation(const char* word) {
  if (!word) return nullptr;
  // A word shorter than the compared count is no problem, since strncmp stops at the first
  // difference: get against getca ends at index 3, where null meets c.
  for (const CliOperation& row : kOperations)
    if (std::strncmp(word, row.word, row.compared) == 0) return &row;
  return nullptr;
}
