// scepclient start-up: operation word, options, pid file, configuration file, checks, peer and
// algorithm choice.
#include "scepcli.h"

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "scep/scep_core.h"
#include "scep/scep_log.h"

namespace {

constexpr const char kUsageHead[] =
    "Usage: %s OPERATION [OPTIONS]\n"
    "\n"
    "Available OPERATIONs are\n";

constexpr const char kGeneralOptions[] =
    "\n"
    "General OPTIONS\n"
    "  -u <url>          SCEP server URL\n"
    "  -p <host:port>    Use proxy server at host:port\n"
    "  -f <file>         Use configuration file\n"
    "  -c <file>         CA certificate file (write if OPERATION is getca)\n"
    "  -E <name>         PKCS#7 encryption algorithm (des|3des|blowfish)\n"
    "  -S <name>         PKCS#7 signature algorithm (md5|sha1)\n"
    " --pidfile=<pidfile>Set the file for writing pid\n"
    "  -v                Verbose operation\n"
    "  -d                Debug (each additional -d adds to log level. Max of 7)\n"
    "  -D                Debug all\n"
    " --post             Use HTTP POST for SCEP instead of HTTP GET\n"
    "\n";

void version_line() {
  std::printf("Using %s\n", scep_library_version());
  std::fflush(stdout);
}

// Status 255 is what setup returns for each refused start; --version alone ends early with 0.
CliExit usage_exit() {
  version_line();
  scep_cli_usage();
  return 255;
}

// The flag is kept apart from the text, so an option given with an empty string still counts as
// given and still wins over the configuration file.
void set_value(CliValue& v, const char* text) {
  v.value = text ? text : "";
  v.set = true;
}

// --- pid file -------------------------------------------------------------------------------

struct PidFile {
  std::string path;
  // Device and inode identify the file itself, because the path alone cannot tell it from a file
  // that has since replaced it.
  dev_t dev = 0;
  ino_t ino = 0;
  bool ours = false;
};
PidFile g_pidfile;

// Runs at process exit through atexit. Clearing the flag makes a second call do nothing.
void remove_pidfile() {
  if (!g_pidfile.ours) return;
  struct stat st;
  // Only the file this run created: a file put there since is left alone.
  if (lstat(g_pidfile.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == g_pidfile.dev &&
      st.st_ino == g_pidfile.ino)
    unlink(g_pidfile.path.c_str());
  g_pidfile.ours = false;
}

// Replaces a leftover regular file, waits three seconds and creates the file anew. A failure to
// create it is silent and the run goes on without a pid file.
void write_pidfile(const char* path) {
  struct stat st;
  // A link or another kind of file at the path is never followed or removed.
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
  sleep(3);
  // O_EXCL refuses whatever stands at the path, a link included, so success means this call
  // created the file.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = std::to_string(static_cast<long>(getpid()));
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Asked of the open descriptor, so the recorded identity belongs to the file just created even
  // if the path changes meanwhile.
  if (fstat(fd, &st) == 0) {
    g_pidfile.path = path;
    g_pidfile.dev = st.st_dev;
    g_pidfile.ino = st.st_ino;
    // The handler is registered while no file is owned, so rewriting the pid file does not queue
    // it twice.
    if (!g_pidfile.ours) std::atexit(remove_pidfile);
    g_pidfile.ours = true;
  }
  close(fd);
  (void)ok;
}

// --- configuration file ---------------------------------------------------------------------

enum class KeyKind { Text, Number, Seconds, YesDebug, YesVerbose, GetCertOnly, GetCrlOnly };

// The decimal conversion of a timeout; a value beyond what an int (and so the timers) holds
// gives 0, which start-up refuses as it refuses zero and negative values.
int seconds_value(const char* text) {
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  // 300 and 300s both give 300, a word such as abc gives 0, and 4294967297 gives 0 rather than
  // wrapping to 1.
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
  return static_cast<int>(v);
}

// One row of the key table. The member pointers say which setting a key fills: kinds that take
// text use text, numeric kinds use number with number_set, and the two yes kinds leave all three
// null.
struct ConfigKey {
  const char* name;
  // Characters compared with strncmp, which decides how strict a key is. URL with 3 also matches
  // URLs; PrivateKeyFile has 14 letters and 15 here, so the closing NUL is compared and only the
  // whole word matches; EncAlgorithm with 11 of its 12 letters ignores the last.
  size_t n;
  KeyKind kind;
  CliValue CliSettings::*text;
  int CliSettings::*number;
  bool CliSettings::*number_set;
};

// Searched from the top and the first match wins, so a new key must not begin with the compared
// part of a row above it.
constexpr ConfigKey kKeys[] = {
    {"CACertFile", 10, KeyKind::Text, &CliSettings::ca_file, nullptr, nullptr},
    {"CAIdentifier", 12, KeyKind::Text, &CliSettings::ca_ident, nullptr, nullptr},
    {"CertReqFile", 11, KeyKind::Text, &CliSettings::req_file, nullptr, nullptr},
    {"Debug", 5, KeyKind::YesDebug, nullptr, nullptr, nullptr},
    {"EncCertFile", 11, KeyKind::Text, &CliSettings::enc_cert, nullptr, nullptr},
    {"EncAlgorithm", 11, KeyKind::Text, &CliSettings::enc_alg, nullptr, nullptr},
    {"FingerPrint", 10, KeyKind::Text, &CliSettings::fingerprint, nullptr, nullptr},
    {"GetCertFile", 11, KeyKind::GetCertOnly, &CliSettings::out_file, nullptr, nullptr},
    {"GetCrlFile", 10, KeyKind::GetCrlOnly, &CliSettings::out_file, nullptr, nullptr},
    {"GetCertSerial", 13, KeyKind::Text, &CliSettings::serial, nullptr, nullptr},
    {"LocalCertFile", 13, KeyKind::Text, &CliSettings::local_cert, nullptr, nullptr},
    {"MaxPollCount", 12, KeyKind::Number, nullptr, &CliSettings::max_poll_count,
     &CliSettings::max_poll_count_set},
    {"MaxPollTime", 11, KeyKind::Seconds, nullptr, &CliSettings::max_poll_time,
     &CliSettings::max_poll_time_set},
    {"PrivateKeyFile", 15, KeyKind::Text, &CliSettings::key_file, nullptr, nullptr},
    {"SelfSignedFile", 15, KeyKind::Text, &CliSettings::selfsigned, nullptr, nullptr},
    {"SigAlgorithm", 11, KeyKind::Text, &CliSettings::sig_alg, nullptr, nullptr},
    {"Proxy", 5, KeyKind::Text, &CliSettings::proxy, nullptr, nullptr},
    {"PollInterval", 11, KeyKind::Number, nullptr, &CliSettings::poll_interval,
     &CliSettings::poll_interval_set},
    {"URL", 3, KeyKind::Text, &CliSettings::url, nullptr, nullptr},
    {"Verbose", 7, KeyKind::YesVerbose, nullptr, nullptr, nullptr},
    // This build's settings: whole words only.
    {"DefaultChallengePassword", 25, KeyKind::Text, &CliSettings::default_challenge, nullptr, nullptr},
    {"Pkcs12Profile", 14, KeyKind::Text, &CliSettings::pkcs12_profile, nullptr, nullptr},
    {"ReplySignerCheck", 17, KeyKind::Text, &CliSettings::signer_check, nullptr, nullptr},
    {"MaxReplyBytes", 14, KeyKind::Text, &CliSettings::max_reply, nullptr, nullptr},
};

constexpr size_t kMaxConfigLine = 1023;

// Fills a setting that is still unset. Options are parsed first, so the command line beats the
// file, and of two lines for one setting the first counts.
void apply_key(const ConfigKey& key, const std::string& value, CliSettings& s) {
  switch (key.kind) {
    case KeyKind::YesDebug:
      // Only the first three characters are compared, so yes and yesterday both switch it on.
      // Other words change nothing: the file cannot switch debugging off.
      if (!s.debug_all && std::strncmp(value.c_str(), "yes", 3) == 0) s.debug_all = true;
      return;
    case KeyKind::YesVerbose:
      if (!s.verbose_set && std::strncmp(value.c_str(), "yes", 3) == 0) {
        s.verbose = 1;
        s.verbose_set = true;
      }
      return;
    case KeyKind::Number:
    case KeyKind::Seconds:
      if (s.*key.number_set) return;
      s.*key.number_set = true;
      s.*key.number = key.kind == KeyKind::Seconds ? seconds_value(value.c_str()) : std::atoi(value.c_str());
      return;
    case KeyKind::GetCertOnly:
      // GetCertFile and GetCrlFile share out_file, so each counts only for its own operation. This
      // is why the operation word must be known before the file is read.
      if (s.operation != SCEP_OPERATION_GETCERT) return;
      break;
    case KeyKind::GetCrlOnly:
      if (s.operation != SCEP_OPERATION_GETCRL) return;
      break;
    case KeyKind::Text: break;
  }
  CliValue& v = s.*key.text;
  if (v.set) return;
  set_value(v, value.c_str());
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// --- settings of this build -----------------------------------------------------------------

bool apply_build_settings(const CliSettings& s) {
  // Settings are written straight into the referenced ScepSettings as they are checked, and one
  // that was not given keeps its value. A refusal further down leaves the earlier ones applied;
  // setup then ends with 255.
  ScepSettings& cfg = scep_settings();
  if (s.default_challenge.set) cfg.default_challenge = s.default_challenge.value;
  if (s.pkcs12_profile.set) {
    if (s.pkcs12_profile.value == "modern") {
      cfg.pkcs12_profile = ScepSettings::Pkcs12Profile::Modern;
    } else if (s.pkcs12_profile.value == "compat") {
      cfg.pkcs12_profile = ScepSettings::Pkcs12Profile::Compat;
    } else {
      std::fprintf(stderr, "%s: invalid Pkcs12Profile: %s (modern|compat)\n", SCEP_LABEL,
                   s.pkcs12_profile.value.c_str());
      return false;
    }
  }
  if (s.signer_check.set) {
    if (s.signer_check.value == "bundle") {
      cfg.signer_check = ScepSettings::SignerCheck::Bundle;
    } else if (s.signer_check.value == "compat") {
      cfg.signer_check = ScepSettings::SignerCheck::Compat;
    } else {
      std::fprintf(stderr, "%s: invalid ReplySignerCheck: %s (bundle|compat)\n", SCEP_LABEL,
                   s.signer_check.value.c_str());
      return false;
    }
  }
  if (s.max_reply.set) {
    const std::string& t = s.max_reply.value;
    char* end = nullptr;
    errno = 0;
    // strtoull accepts -1 and wraps it to a huge number, so a leading minus is refused before the
    // call. The test of *end then refuses trailing text: 4096 passes, 4096k does not.
    unsigned long long n = t.empty() || t[0] == '-' ? 0 : std::strtoull(t.c_str(), &end, 10);
    if (t.empty() || t[0] == '-' || errno || !end || *end || n == 0) {
      std::fprintf(stderr, "%s: invalid MaxReplyBytes: %s\n", SCEP_LABEL, t.c_str());
      return false;
    }
    cfg.reply_size_cap = static_cast<size_t>(n);
  }
  return true;
}

// --- checks ---------------------------------------------------------------------------------

// The message of the operation's first missing item, or nullptr.
const char* missing_item(const CliSettings& s) {
  for (const CliCheck& check : s.op->checks)
    if (check.missing(s)) return check.message;
  return nullptr;
}

// "host[:port]", split at the last colon; port 80 when none is given.
bool split_proxy(const std::string& text, std::string& host, uint16_t& port) {
  // host:8080 gives host and 8080, plain host gives port 80, and host: fails because a colon calls
  // for a number.
  size_t colon = text.rfind(':');
  host = text.substr(0, colon);
  port = 80;
  if (colon != std::string::npos) {
    const std::string p = text.substr(colon + 1);
    // Digits only and at most five keep signs, blanks and overflow away from strtol; 99999 gets
    // this far and fails the range test.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = std::strtol(p.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
  }
  return !host.empty();
}

bool valid_ca_ident(const std::string& id) {
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Codes start above the 8-bit character range, so a long option cannot collide with a short option
// letter in the switch of parse_options.
enum OptionCode {
  OPT_POST = 256,
  OPT_AUTHZ,
  OPT_BC,
  OPT_VALIDITY,
  OPT_REUSE_KEY,
  OPT_REUSE_CERT,
  OPT_USE_KEY,
  OPT_USE_CERT,
  OPT_P12_FILE,
  OPT_P12_PASS,
  OPT_USAGE,
  OPT_XUSAGE,
  OPT_VERSION,
  OPT_RA_AUTH,
  OPT_CHALLENGE,
  OPT_PIDFILE,
  OPT_CAONLY,
  OPT_VERIFYCAFP,
};

constexpr struct option kLongOptions[] = {
    {"post", no_argument, nullptr, OPT_POST},
    {"authz", required_argument, nullptr, OPT_AUTHZ},
    {"basic-constraints", required_argument, nullptr, OPT_BC},
    {"validity", required_argument, nullptr, OPT_VALIDITY},
    {"reuse-local-key", no_argument, nullptr, OPT_REUSE_KEY},
    {"reuse-local-cert", no_argument, nullptr, OPT_REUSE_CERT},
    {"use-local-key", required_argument, nullptr, OPT_USE_KEY},
    {"use-local-cert", required_argument, nullptr, OPT_USE_CERT},
    {"p12-file", required_argument, nullptr, OPT_P12_FILE},
    {"p12-pass", required_argument, nullptr, OPT_P12_PASS},
    {"usage", required_argument, nullptr, OPT_USAGE},
    {"xusage", required_argument, nullptr, OPT_XUSAGE},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"ra-auth", no_argument, nullptr, OPT_RA_AUTH},
    {"challenge", required_argument, nullptr, OPT_CHALLENGE},
    {"pidfile", required_argument, nullptr, OPT_PIDFILE},
    {"caonly", no_argument, nullptr, OPT_CAONLY},
    {"verifycafp", required_argument, nullptr, OPT_VERIFYCAFP},
    {nullptr, 0, nullptr, 0},
};

constexpr const char kShortOptions[] = "c:dDe:E:f:F:G:g:H:h:i:Kk:l:L:n:p:r:Rs:S:t:T:u:vw:z:";

CliExit parse_options(int argc, char** argv, CliSettings& s) {
  // A fresh parser state (for runs in one process), then parsing from the second argument.
  char dummy_name[] = "scepclient";
  char* dummy[] = {dummy_name, nullptr};
  // With glibc, optind 0 makes getopt_long reset its hidden state, and the dummy call with one
  // argument performs that reset without consuming a real option. Parsing then starts at 2, past
  // the program name and the operation word.
  optind = 0;
  opterr = 0;
  getopt_long(1, dummy, kShortOptions, kLongOptions, nullptr);
  opterr = 1;
  optind = 2;
  int c;
  while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'c': set_value(s.ca_file, optarg); break;
      case 'd': ++s.debug_count; break;
      case 'D': s.debug_all = true; break;
      case 'e': set_value(s.enc_cert, optarg); break;
      case 'E': set_value(s.enc_alg, optarg); break;
      case 'f': set_value(s.config, optarg); break;
      case 'F': set_value(s.fingerprint, optarg); break;
      case 'g': set_value(s.gen_cn, optarg); break;
      case 'G': set_value(s.gen_subject, optarg); break;
      case 'H': set_value(s.h_upper, optarg); break;
      case 'h': set_value(s.h_lower, optarg); break;
      case 'i': set_value(s.ca_ident, optarg); break;
      case 'K': s.temp_key = true; break;
      case 'k': set_value(s.key_file, optarg); break;
      case 'l': set_value(s.local_cert, optarg); break;
      case 'L': set_value(s.selfsigned, optarg); break;
      case 'n':
        s.max_poll_count = std::atoi(optarg);
        s.max_poll_count_set = true;
        break;
      case 'p': set_value(s.proxy, optarg); break;
      case 'r': set_value(s.req_file, optarg); break;
      case 'R': s.resume = true; break;
      case 's': set_value(s.serial, optarg); break;
      case 'S': set_value(s.sig_alg, optarg); break;
      case 't':
        s.poll_interval = std::atoi(optarg);
        s.poll_interval_set = true;
        break;
      case 'T':
        s.max_poll_time = seconds_value(optarg);
        s.max_poll_time_set = true;
        break;
      case 'u': set_value(s.url, optarg); break;
      case 'v':
        ++s.verbose;
        s.verbose_set = true;
        break;
      case 'w': set_value(s.out_file, optarg); break;
      case 'z':
        s.key_size = std::atoi(optarg);
        s.key_size_set = true;
        break;
      case OPT_POST:
        s.post = true;
        std::printf("Will force POST processing.\n");
        std::fflush(stdout);
        break;
      case OPT_AUTHZ: set_value(s.authz, optarg); break;
      case OPT_BC: set_value(s.basic_constraints, optarg); break;
      case OPT_VALIDITY:
        s.validity = std::atoi(optarg);
        s.validity_set = true;
        break;
      case OPT_REUSE_KEY: s.reuse_local_key = true; break;
      case OPT_REUSE_CERT: s.reuse_local_cert = true; break;
      case OPT_USE_KEY: set_value(s.use_local_key, optarg); break;
      case OPT_USE_CERT: set_value(s.use_local_cert, optarg); break;
      case OPT_P12_FILE: set_value(s.p12_file, optarg); break;
      case OPT_P12_PASS: set_value(s.p12_pass, optarg); break;
      case OPT_USAGE: set_value(s.usage, optarg); break;
      case OPT_XUSAGE: set_value(s.xusage, optarg); break;
      // Ends start-up at once, so no pid file is written and no configuration file is read.
      case OPT_VERSION: version_line(); return 0;
      case OPT_RA_AUTH: s.ra_auth = true; break;
      case OPT_CHALLENGE: set_value(s.challenge, optarg); break;
      case OPT_PIDFILE: set_value(s.pidfile, optarg); break;
      case OPT_CAONLY: s.caonly = true; break;
      case OPT_VERIFYCAFP: set_value(s.verifycafp, optarg); break;
      // getopt_long has already written what is wrong to stderr; flushing it keeps that line ahead
      // of the usage text.
      default: std::fflush(stderr); return usage_exit();
    }
  }
  return std::nullopt;
}

}  // namespace

void scep_cli_usage() {
  std::printf(kUsageHead, SCEP_LABEL);
  // Summaries appear by rank, counted from 1 to the number of operations, so a row whose rank lies
  // outside that range would not be shown. The option blocks further down follow table order.
  const auto ops = scep_cli_operations();
  for (int rank = 1; rank <= static_cast<int>(ops.size()); ++rank)
    for (const CliOperation& row : ops)
      if (row.summary_rank == rank) std::fputs(row.summary, stdout);
  std::fputs(kGeneralOptions, stdout);
  for (const CliOperation& row : ops)
    if (row.options) std::fputs(row.options, stdout);
  std::fflush(stdout);
  std::fputs("This message sent to stderr\n", stderr);
}

// Takes one word from *pos and leaves *pos just behind it. Inside quotes blanks are kept and \"
// becomes a plain quote, so "a \"b\"" gives a "b"; a backslash before another character stays.
// Without a closing quote the word runs to the end of the line, and at the end of the line the
// result is empty.
std::string config_word(const std::string& line, size_t* pos) {
  size_t i = *pos;
  std::string word;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
        word += '"';
        i += 2;
      } else {
        word += line[i++];
      }
    }
    if (i < line.size()) ++i;  // the closing quote
  } else {
    while (i < line.size() && !is_blank(line[i])) word += line[i++];
  }
  *pos = i;
  return word;
}

namespace {
// A line no configuration text holds: control bytes (a NUL among them) anywhere, or a key that
// is not plain ASCII.
bool garbled(const std::string& key, const std::string& value) {
  // Blanks are refused here too, which a quoted key could contain. The value is looser: tabs,
  // spaces and bytes from 0x80 up pass.
  for (unsigned char c : key)
    if (c < 0x21 || c >= 0x7F) return true;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

// The whole file, when it is a regular file of at most SCEP_CONFIG_MAX_BYTES. Opened without
// blocking so that a FIFO cannot hold the run.
ConfigFile slurp(const char* path, std::string& text) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ConfigFile::CannotOpen;
  struct stat st;
  ConfigFile result = ConfigFile::Read;
  // Type and size are asked of the open descriptor, so they describe the very file that is read
  // below.
  if (fstat(fd, &st) != 0) {
    result = ConfigFile::CannotOpen;
  } else if (!S_ISREG(st.st_mode)) {
    result = ConfigFile::NotRegular;
  } else if (static_cast<unsigned long long>(st.st_size) > SCEP_CONFIG_MAX_BYTES) {
    result = ConfigFile::TooLarge;
  } else {
    // Read one byte past the bound: a file that grew since fstat is refused as well.
    char buf[65536];
    ssize_t n;
    while (result == ConfigFile::Read && (n = read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        result = ConfigFile::CannotOpen;
      } else {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > SCEP_CONFIG_MAX_BYTES) result = ConfigFile::TooLarge;
      }
    }
  }
  close(fd);
  return result;
}
}  // namespace

// When the file cannot be read whole, s stays untouched and the caller gets the reason; part of a
// file is never applied.
ConfigFile read_config_file(const char* path, CliSettings& s) {
  std::string text;
  if (ConfigFile st = slurp(path, text); st != ConfigFile::Read) return st;
  int lineno = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineno;
    // A longer line is skipped whole, so that its tail cannot pass for a line of its own.
    if (line.size() > kMaxConfigLine) {
      // Reported only when verbose is already on, through -v or a Verbose line further up in the
      // file. A -d alone comes too late, since it raises verbose after the file was read.
      if (s.verbose >= 1) std::fprintf(stderr, "config file parse error, line %d\n", lineno);
      continue;
    }
    size_t pos = 0;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] == '#') continue;
    std::string key = config_word(line, &pos);
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    std::string value = config_word(line, &pos);
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    // Text after the value is ignored, but it must not contain control bytes either. The empty
    // first argument makes garbled test the rest by the rules for values.
    const bool bad = garbled(key, value) || garbled({}, line.substr(pos));
    if ((bad || value.empty()) && s.verbose >= 1) {
      std::fprintf(stderr, "config file parse error, line %d\n", lineno);
      continue;
    }
    if (bad) continue;  // taken as an unknown key
    // A key that matches no row is passed over in silence.
    for (const ConfigKey& k : kKeys) {
      if (std::strncmp(key.c_str(), k.name, k.n) == 0) {
        apply_key(k, value, s);
        break;
      }
    }
  }
  return ConfigFile::Read;
}

namespace {
struct AlgorithmWord {
  const char* word;
  // How many characters must agree. des with 3 also accepts des3 and gives code 1; aes with 4
  // includes the closing NUL and accepts nothing longer.
  size_t compared;
  int code;
};
constexpr AlgorithmWord kCiphers[] = {{"des", 3, 1}, {"3des", 4, 2},   {"aes128", 7, 3},
                                      {"aes", 4, 3}, {"aes192", 7, 4}, {"3aes256", 7, 5}};
constexpr AlgorithmWord kDigests[] = {{"md5", 3, 1}, {"sha1", 4, 2}};

std::optional<int> algorithm_code(std::span<const AlgorithmWord> words, const char* w) {
  for (const AlgorithmWord& a : words)
    if (std::strncmp(w, a.word, a.compared) == 0) return a.code;
  return std::nullopt;
}

// "unsupported algorithm" for a word that names none.
bool pick_algorithm(std::optional<int> code, const CliValue& v, int& out) {
  if (!code) {
    std::fprintf(stderr, "%s: unsupported algorithm: %s\n", SCEP_LABEL, v.value.c_str());
    return false;
  }
  out = *code;
  return true;
}
}  // namespace

std::optional<int> scep_cli_cipher_code(const char* w) { return algorithm_code(kCiphers, w); }
std::optional<int> scep_cli_digest_code(const char* w) { return algorithm_code(kDigests, w); }
// Shares the digest table, so -F takes the same words as -S and gives the same codes.
std::optional<int> scep_cli_fingerprint_code(const char* w) { return algorithm_code(kDigests, w); }

// Returns nullopt when s is ready for the operation, otherwise the exit status. The order carries
// rules: options come before the file so that they win, the file comes before the checks so that
// it can supply a required item, and the logger is made after both because each can ask for
// debugging.
CliExit scep_cli_setup(int argc, char** argv, CliSettings& s) {
  // 2. The operation word.
  if (argc < 2 || !argv[1]) return usage_exit();
  if (std::strncmp(argv[1], "--version", 10) == 0) {
    version_line();
    return 0;
  }
  s.op = scep_cli_operation(argv[1]);
  if (!s.op) {
    std::fprintf(stderr, "%s: missing or illegal operation parameter\n", SCEP_LABEL);
    std::fflush(stderr);
    return usage_exit();
  }
  s.operation = s.op->op;
  // 3. Options.
  if (CliExit st = parse_options(argc, argv, s)) return st;
  // 4. Pid file.
  if (s.pidfile.set) write_pidfile(s.pidfile.value.c_str());
  // 5. Configuration file.
  if (s.config.set) {
    // Whatever kept the file from being read, the run goes on without it.
    const char* path = s.config.value.c_str();
    switch (read_config_file(path, s)) {
      case ConfigFile::Read: break;
      case ConfigFile::CannotOpen: std::fprintf(stderr, "%s: cannot open %s\n", SCEP_LABEL, path); break;
      case ConfigFile::NotRegular:
        std::fprintf(stderr, "%s: cannot open %s: not a regular file\n", SCEP_LABEL, path);
        break;
      case ConfigFile::TooLarge:
        std::fprintf(stderr, "%s: %s is larger than %zu bytes; not read\n", SCEP_LABEL, path,
                     SCEP_CONFIG_MAX_BYTES);
        break;
    }
  }
  // Must follow the file, since these settings have configuration keys but no options.
  if (!apply_build_settings(s)) return 255;
  // A wait that no timer can make is refused as a bad option value is.
  if (s.max_poll_time_set && s.max_poll_time <= 0) {
    std::fprintf(stderr, "%s: invalid maximum poll time (-T)\n", SCEP_LABEL);
    std::fflush(stderr);
    return usage_exit();
  }
  // 6. Logger.
  if (s.debug_count > 0 || s.debug_all) {
    int mask = 0;
    if (s.debug_all) {
      mask = 15;
    } else {
      // One -d gives mask 1, two give 3, three give 7, and four or more give 15 after the cut to
      // four bits; -D gives 15 at once.
      for (int i = 0; i < s.debug_count && i < 8; ++i) mask = mask * 2 + 1;
    }
    s.log_mask = mask & 0xF;
    scep_log_create(s.log_mask, 0);
    if (s.verbose < 1) s.verbose = 1;
    if (!s.legacy_loaded) SCEP_LOG(SCEP_LOG_WARN, "legacy provider not loaded: DES unavailable");
  }
  // 7. Version line.
  if (s.verbose >= 1) version_line();
  // 8. Files the operation needs; the polling defaults of enroll.
  if (const char* msg = missing_item(s)) {
    // The table's message serves as the format, so it may use one %s for the label and no other
    // conversion.
    std::fprintf(stderr, msg, SCEP_LABEL);
    return 255;
  }
  // Defaults fill what neither an option nor the file gave. The _set flags stay false, so code
  // below can still tell a default from a chosen value.
  if (s.op->polls) {
    if (!s.poll_interval_set) s.poll_interval = 300;
    if (!s.max_poll_count_set) s.max_poll_count = 256;
    if (!s.max_poll_time_set) s.max_poll_time = 28800;
  }
  // A negative interval would sleep for a lifetime.
  if (s.poll_interval < 0) s.poll_interval = 0;
  // 9. Server context.
  if (!s.url.set) {
    std::fprintf(stderr, "%s: missing URL (-u)\n", SCEP_LABEL);
    return 255;
  }
  // Compared without regard to case, so HTTPS: is refused as well.
  if (strncasecmp(s.url.value.c_str(), "https:", 6) == 0) {
    std::fprintf(stderr, "%s: https URLs are not supported (no TLS in this client)\n", SCEP_LABEL);
    return 255;
  }
  if (s.ca_ident.set && !valid_ca_ident(s.ca_ident.value)) {
    std::fprintf(stderr, "%s: invalid CA identifier\n", SCEP_LABEL);
    return 255;
  }
  s.peer = scep_url_to_peer(s.url.value);
  if (!s.peer) {
    std::fprintf(stderr, "Could not convert URL to ca_info.\n");
    return 255;
  }
  // Tests the flag, not the value: for an operation that polls and was given no time,
  // max_poll_time is now 28800 but the peer timeout is still 120. With -T 600 it is 600.
  scep_peer_set_timeout(s.peer.get(), s.max_poll_time_set ? s.max_poll_time : 120);
  if (s.proxy.set) {
    std::string host;
    uint16_t port = 0;
    // Evaluated left to right, so the peer is handed only a host and port that split_proxy
    // accepted.
    if (!split_proxy(s.proxy.value, host, port) ||
        scep_peer_set_proxy(s.peer.get(), host.c_str(), port) != SCEP_STATUS_SUCCESS) {
      std::fprintf(stderr, "Could not set proxy information.\n");
      return 255;
    }
  }
  // 10. Where the requests go.
  if (s.verbose >= 1) {
    std::printf("%s: hostname: %s\n", SCEP_LABEL, s.peer->host.c_str());
    std::printf("%s: directory: %s\n", SCEP_LABEL, s.peer->path ? s.peer->path->c_str() : "none");
    std::printf("%s: port: %d\n", SCEP_LABEL, static_cast<int>(s.peer->port));
  }
  // 11. Algorithms.
  if (s.enc_alg.set) {
    if (!pick_algorithm(scep_cli_cipher_code(s.enc_alg.value.c_str()), s.enc_alg, s.cipher)) return 255;
    // A word such as des3 matches des by its prefix and gets code 1; the run goes on with it, but
    // the user is told.
    if (s.cipher == 1 && s.enc_alg.value != "des")
      std::fprintf(stderr, "%s: warning: -E %s selects single DES\n", SCEP_LABEL, s.enc_alg.value.c_str());
  }
  if (s.sig_alg.set && !pick_algorithm(scep_cli_digest_code(s.sig_alg.value.c_str()), s.sig_alg, s.digest))
    return 255;
  // Code 1 is md5 in kDigests, the fingerprint digest when none is named.
  s.fp_digest = 1;
  if (s.fingerprint.set &&
      !pick_algorithm(scep_cli_fingerprint_code(s.fingerprint.value.c_str()), s.fingerprint, s.fp_digest))
    return 255;
  std::fflush(stdout);
  return std::nullopt;
}

// Owns the settings for one run and returns the process exit status. The setup either ends the run
// early or leaves s filled for the operation.
int scep_cli_main(int argc, char** argv) {
  CliSettings s;
  // 1. Crypto library and identifiers before anything reads a setting.
  s.legacy_loaded = scep_crypto_init();
  init_oids();
  const CliExit early = scep_cli_setup(argc, argv, s);
  // Tests whether a status is present, not whether it is nonzero: --version gives 0 and must still
  // stop here instead of running an operation.
  const int st = early ? *early : scep_cli_run_operation(s);
  std::fflush(stdout);
  std::fflush(stderr);
  scep_log_release();
  return st;
}
