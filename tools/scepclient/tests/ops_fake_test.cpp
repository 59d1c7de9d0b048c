// The SCEP operations against the fake server; its requests.log is the witness.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include <openssl/pem.h>

#include "p7_support.h"
#include "scep/scep.h"
#include "scep/scep_log.h"

using namespace sceptest;

namespace {
// Flags are fixed at 0, so each logged line starts with the plain function name, which the
// expected strings below rely on.
struct Logger {
  explicit Logger(int mask) { scep_log_create(mask, 0); }
  ~Logger() { scep_log_release(); }
};

using Fields = std::map<std::string, std::string>;

// Turns each request line into a map from key to value. Keys outside the pattern's list are
// dropped, so a new log key must be added there before a test can read it. A value ends at the
// first whitespace and may be empty.
std::vector<Fields> log_lines(const FakeServer& server) {
  std::vector<Fields> out;
  std::istringstream in(server.requests_log());
  std::string line;
  std::regex field("(n|ms|method|op|msgtype|transid|sendernonce|sig|decrypt|inner)=(\\S*)");
  while (std::getline(in, line)) {
    Fields f;
    for (std::sregex_iterator it(line.begin(), line.end(), field), e; it != e; ++it) f[(*it)[1]] = (*it)[2];
    out.push_back(f);
  }
  return out;
}

size_t count_op(const FakeServer& server, const std::string& op) {
  size_t n = 0;
  // The comparison adds 0 or 1 per line. at() throws if a request line carries no op field,
  // instead of quietly counting it as a mismatch.
  for (const Fields& f : log_lines(server)) n += f.at("op") == op;
  return n;
}

// A running server with a client peer aimed at it. The server is declared first because the peer's
// URL needs its port; for the same reason of order the peer is destroyed before the server stops.
struct Fake {
  FakeServer server;
  std::unique_ptr<ScepPeer> peer;
  explicit Fake(const std::string& scenario, const std::string& path = "/scep") : server(scenario) {
    peer = scep_url_to_peer("http://127.0.0.1:" + std::to_string(server.port()) + path);
    scep_peer_set_timeout(peer.get(), 10);
  }
};

// Joins fixture certificates into one PEM file in the order given and returns its path. The file
// lives in dir, so dir must outlast the server that reads it.
std::string pem_file(const TempDir& dir, const std::string& name, const std::vector<std::string>& certs) {
  std::string text;
  for (const std::string& c : certs) text += read_file(pki(c + ".pem"));
  write_file(dir.file(name), text);
  return dir.file(name);
}

// An enrollment transaction for the fake server's CA (the fixture root).
ScepTransactionPtr enrollment(CaCertBundle* bundle, int type = SCEP_MSG_PKCSREQ) {
  // The second transaction serves as a source for a signing key and a PKCS#10 request. The message
  // is already wrapped on return, so callers can go straight to sending; a null result means that
  // wrapping failed.
  ScepTransactionPtr t = scep_request_new(2, 3, bundle);
  ScepTransaction base = make_txn(bundle, 3, 2, SCEP_MSG_PKCSREQ);
  scep_request_p7_siginfo_set(t.get(), base.signer_key.get(), nullptr);
  // release() passes the request to t, so the destructor of base does not free it a second time.
  scep_request_set_p10(t.get(), base.request.release());
  if (scep_request_p7_wrap(t.get(), type) != SCEP_STATUS_SUCCESS) return nullptr;
  return t;
}

// Runs f under a temporary logger and returns what was printed. The default mask 3 lets errors and
// warnings through; a caller that expects lower levels has to pass a wider mask. f must not create
// a logger of its own, as a second create is ignored.
std::string logged(const std::function<void()>& f, int mask = 3) {
  Logger log(mask);
  StdoutCapture cap;
  f();
  return cap.stop();
}
}  // namespace

TEST(OpsFake, Capabilities) {
  TempDir dir;
  write_file(dir.file("crlf"), "POSTPKIOperation\r\nSHA-1\r\n");
  write_file(dir.file("unknown"), "Foo\nBar\n");
  // Names are matched by their beginning: AES256 counts as AES (0x200) and SHA-1024 as SHA-1
  // (0x40), which gives 0x240.
  write_file(dir.file("prefix"), "AES256\nSHA-1024\n");
  // The CRLF row is POSTPKIOperation 0x4 plus SHA-1 0x40, so the carriage returns must not spoil
  // the match. Unknown names, an empty body and a closed connection all end in 1, which marks a
  // server that was reached but offered nothing usable.
  struct Row {
    std::string scenario;
    int bits;
  } rows[] = {
      {"GetCACaps body=@" + dir.file("crlf"), 0x44},
      {"GetCACaps body=@" + dir.file("unknown"), 1},
      {"GetCACaps body=empty", 1},
      {"GetCACaps body=@" + dir.file("prefix"), 0x240},
      {"GetCACaps close", 1},
  };
  for (const Row& r : rows) {
    Fake fake(r.scenario);
    EXPECT_EQ(scep_exchange_GetCaps(fake.peer.get(), nullptr), r.bits) << r.scenario;
    EXPECT_EQ(scep_exchange_GetCaps(fake.peer.get(), nullptr), r.bits);  // stored, not asked again
    // Two calls but one request: the stored value answers the second call, even when it is the 1
    // that follows a closed connection.
    EXPECT_EQ(count_op(fake.server, "GetCACaps"), 1u) << r.scenario;
    EXPECT_EQ(fake.peer->caps, r.bits);
  }
  // Nothing is expected to listen on port 1, so the connection itself fails. That gives 0, as
  // opposed to the 1 of a server that accepts and then hangs up.
  auto refused = scep_url_to_peer("http://127.0.0.1:1/scep");
  EXPECT_EQ(scep_exchange_GetCaps(refused.get(), nullptr), 0);
  // A wrong path gets the 404 page: the result stays, the status is logged.
  Fake wrong("GetCACaps body=x", "/cgi-bin/pkiclient.exe");
  std::string out = logged([&] { EXPECT_EQ(scep_exchange_GetCaps(wrong.peer.get(), nullptr), 1); });
  EXPECT_NE(out.find("scep_exchange_GetCaps: Server returned 404\n"), std::string::npos) << out;
}

TEST(OpsFake, GetCaCert) {
  TempDir dir;
  // The CA is not simply the first certificate: the chain row sends root, inter, ra_general and
  // expects the intermediate. The kind is 0 for a CA alone, 1 with ra_general, and 2 with the
  // ra_enc and ra_sig pair. The duplicate row sends four certificates but expects three, because
  // the repeated ra_enc is kept once.
  struct Row {
    std::string scenario;
    const char* ca;  // CN in the CA's subject, nullptr: no bundle
    int kind;
    int count;
    std::string log;
  } rows[] = {
      {"GetCACert", "Zent Test Root CA", 0, 1, ""},
      {"GetCACert certs=@" + pem_file(dir, "one.pem", {"inter", "ra_general"}), "Intermediate", 1, 2, ""},
      {"GetCACert certs=@" + pem_file(dir, "pair.pem", {"root", "ra_enc", "ra_sig"}), "Root", 2, 3, ""},
      {"GetCACert certs=@" + pem_file(dir, "chain.pem", {"root", "inter", "ra_general"}), "Intermediate", 1,
       3, ""},
      {"GetCACert certs=@" + pem_file(dir, "dup.pem", {"root", "ra_enc", "ra_sig", "ra_enc"}), "Root", 2, 3,
       ""},
      {"GetCACert mime=text/plain", nullptr, 0, 0,
       "scep_GetCaCert_analyze_response: Unknown mime type in getca-analyze."},
      {"GetCACert body=\"garbage\"", nullptr, 0, 0,
       "scep_GetCaCert_analyze_response: error reading getcacert data"},
      {"GetCACert mime=application/x-x509-ca-ra-cert body=\"garbage\"", nullptr, 0, 0,
       "scep_GetCaCert_analyze_response: error reading getcacert data"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scenario);
    Fake fake(r.scenario);
    CaCertBundlePtr bundle;
    std::string out = logged([&] { bundle = scep_exchange_GetCaCert(fake.peer.get(), nullptr); });
    if (!r.log.empty()) {
      EXPECT_NE(out.find(r.log + "\n"), std::string::npos) << out;
    }
    if (!r.ca) {
      EXPECT_EQ(bundle, nullptr);
      // Without a bundle there is nothing more to inspect, and the checks below would dereference
      // null.
      continue;
    }
    ASSERT_NE(bundle, nullptr) << out;
    char name[256];
    // The one-line form contains the whole subject, so the expected name is searched for as a part
    // of it. The buffer size makes OpenSSL cut a longer name instead of overrunning.
    X509_NAME_oneline(X509_get_subject_name(scep_bundle_ca(bundle.get())), name, sizeof name);
    EXPECT_NE(std::string(name).find(r.ca), std::string::npos) << name;
    EXPECT_EQ(bundle->ra_kind, r.kind);
    EXPECT_EQ(sk_X509_num(bundle->certs.get()), r.count);
  }
}

TEST(OpsFake, GetNextCaCert) {
  TempDir dir;
  // The client asks for the next CA only if the capabilities announce it, so every row in the
  // table below puts this rule in front of its own.
  write_file(dir.file("caps"), "GetNextCACert\nPOSTPKIOperation\n");
  const std::string next = pem_file(dir, "next.pem", {"root", "ra_enc", "ra_sig"});
  const std::string caps = "GetCACaps body=@" + dir.file("caps") + "\n";
  CaCertBundlePtr current = bundle_of({"root"});
  {
    Fake fake("GetNextCACert certs=@" + next);  // default caps: no GetNextCACert
    std::string out = logged(
        [&] { EXPECT_EQ(scep_exchange_GetNextCaCert(current.get(), fake.peer.get(), nullptr), nullptr); }, 7);
    EXPECT_NE(out.find("scep_exchange_GetNextCaCert: CA does not support GetNextCaCert\n"),
              std::string::npos);
    // The missing capability has to stop the operation before any request is sent, not after the
    // server has answered.
    EXPECT_EQ(count_op(fake.server, "GetNextCACert"), 0u);
  }
  // The embedded signer is the case that tells the two modes apart: it is refused under Bundle and
  // accepted under Compat. A reply signed by the CA passes and a foreign one fails under Bundle,
  // and garbage fails earlier, while it is being read.
  struct Row {
    std::string rule;
    bool compat;
    bool ok;
    std::string log;
  } rows[] = {
      {"GetNextCACert certs=@" + next + " signer=ca", false, true, ""},
      {"GetNextCACert certs=@" + next + " signer=embedded", false, false,
       "scep_GetNextCaCert_p7: Could not verify next-ca-cert p7-data"},
      {"GetNextCACert certs=@" + next + " signer=embedded", true, true, ""},
      {"GetNextCACert certs=@" + next + " signer=foreign", false, false,
       "scep_GetNextCaCert_p7: Could not verify next-ca-cert p7-data"},
      {"GetNextCACert body=\"garbage\"", false, false,
       "scep_GetNextCaCert_p7: Could not read next-ca-cert p7-data"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule + (r.compat ? " compat" : ""));
    // This setting is global and outlives the row. The loop uses EXPECT and no ASSERT, so a failed
    // check still reaches the line after the loop that puts Bundle back for later tests.
    scep_settings().signer_check =
        r.compat ? ScepSettings::SignerCheck::Compat : ScepSettings::SignerCheck::Bundle;
    Fake fake(caps + r.rule);
    CaCertBundlePtr bundle;
    std::string out =
        logged([&] { bundle = scep_exchange_GetNextCaCert(current.get(), fake.peer.get(), nullptr); });
    EXPECT_EQ(bundle != nullptr, r.ok) << out;
    if (bundle) {
      EXPECT_EQ(bundle->ra_kind, SCEP_RA_PAIR);
    }
    if (!r.log.empty()) {
      EXPECT_NE(out.find(r.log + "\n"), std::string::npos) << out;
    }
    // The request goes out once even in the refused rows, which shows that the refusal comes from
    // checking the reply.
    EXPECT_EQ(count_op(fake.server, "GetNextCACert"), 1u);
  }
  scep_settings().signer_check = ScepSettings::SignerCheck::Bundle;
}

TEST(OpsFake, PlainGetCrl) {
  FILE* f = std::fopen(pki("root.crl").c_str(), "r");
  ASSERT_NE(f, nullptr);
  CrlPtr fixture(PEM_read_X509_CRL(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  {
    Fake fake("GetCRL");
    CrlPtr crl = scep_exchange_GetCRL_light(fake.peer.get(), nullptr);
    ASSERT_NE(crl, nullptr);
    // X509_CRL_cmp compares just the issuer names; X509_CRL_match on the next line compares
    // digests of the whole CRLs, so both are needed to show that the same list came back.
    EXPECT_EQ(X509_CRL_cmp(crl.get(), fixture.get()), 0);
    EXPECT_EQ(X509_CRL_match(crl.get(), fixture.get()), 0);
  }
  struct Row {
    std::string scenario, log;
  } rows[] = {
      {"GetCRL mime=text/plain", "Wrong mime type returned."},
      {"GetCRL body=\"xx\"", "CRL could not be parsed."},
      {"GetCRL body=empty", "No reply found."},
  };
  for (const Row& r : rows) {
    Fake fake(r.scenario);
    std::string out =
        logged([&] { EXPECT_EQ(scep_exchange_GetCRL_light(fake.peer.get(), nullptr), nullptr); });
    EXPECT_NE(out.find("scep_GetCRL_light_analyze_response: " + r.log + "\n"), std::string::npos) << out;
  }
}

TEST(OpsFake, PollingRounds) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  // The first message is type 19 and each later round sends type 20. When replies arrive in time,
  // the count is the total: 1 gives a lone 19, and 3 gives 19, 20, 20. In the late-reply row the
  // wait limit is 1 s and the interval 5 s; a gap under 4900 ms proves that the interval was not
  // slept as well, since both would take about 6 s.
  struct Row {
    std::string scenario;
    int interval, count, wait;
    int status;
    std::vector<std::string> types;
    long min_gap_ms, max_gap_ms;  // between the last two messages (-1: not checked)
  } rows[] = {
      {"PKIOperation rep=pending", 0, 1, 5, SCEP_STATUS_PENDING, {"19"}, -1, -1},
      {"PKIOperation rep=pending", 1, 3, 5, SCEP_STATUS_PENDING, {"19", "20", "20"}, 1000, 4000},
      {"PKIOperation type=19 rep=pending\nPKIOperation type=20 rep=pending\nPKIOperation type=20 rep=success",
       0,
       3,
       5,
       SCEP_STATUS_SUCCESS,
       {"19", "20", "20"},
       -1,
       -1},
      // A reply later than the wait limit after a PENDING: the next round starts at once.
      {"PKIOperation type=19 rep=pending\nPKIOperation type=20 rep=pending delay=3\nPKIOperation type=20 "
       "rep=success",
       5,
       3,
       1,
       SCEP_STATUS_SUCCESS,
       {"19", "20", "20"},
       900,
       4900},
      // Timed-out rounds go on while the attempt number is at most the count: C + 1 messages.
      {"PKIOperation type=19 rep=pending\nPKIOperation type=20 rep=pending delay=3",
       0,
       2,
       1,
       SCEP_STATUS_PENDING,
       {"19", "20", "20"},
       -1,
       -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scenario + " I=" + std::to_string(r.interval) + " C=" + std::to_string(r.count));
    Fake fake(r.scenario);
    ScepTransactionPtr t = enrollment(bundle.get());
    ASSERT_NE(t, nullptr);
    std::string out = logged([&] {
      EXPECT_EQ(scep_request_send_and_poll(t.get(), fake.peer.get(), r.interval, r.count, r.wait), r.status);
    });
    std::vector<Fields> lines = log_lines(fake.server);
    // This has to be an ASSERT, because the loop and the gap calculation index into lines by the
    // expected number of messages.
    ASSERT_EQ(lines.size(), r.types.size()) << fake.server.requests_log() << out;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i]["msgtype"], r.types[i]);
      EXPECT_EQ(lines[i]["transid"], t->transaction_id);
      // All rounds belong to one transaction, so the transaction id and the sender nonce must stay
      // those of the first message.
      EXPECT_EQ(lines[i]["sendernonce"], lines[0]["sendernonce"]);
      EXPECT_EQ(lines[i]["sig"], "ok");
      EXPECT_EQ(lines[i]["inner"], r.types[i] == "19" ? "PKCS10" : "IssuerAndSubject");
    }
    if (r.min_gap_ms >= 0) {
      // Needs at least two messages, since size() - 2 would wrap around with one. Rows with a
      // single message therefore keep the minimum at -1.
      long gap = std::stol(lines.back()["ms"]) - std::stol(lines[lines.size() - 2]["ms"]);
      EXPECT_GE(gap, r.min_gap_ms);
      EXPECT_LE(gap, r.max_gap_ms);
    }
    // Selects the second row by its numbers. If that row's interval or count changes, these checks
    // are skipped without any failure.
    if (r.interval == 1 && r.count == 3) {
      EXPECT_NE(out.find("scep_request_send_and_poll: waiting for 1 secs\n"), std::string::npos);
      EXPECT_NE(out.find("scep_request_send_and_poll: requesting certificate attempt #2\n"),
                std::string::npos);
      long first_gap = std::stol(lines[1]["ms"]) - std::stol(lines[0]["ms"]);
      EXPECT_GE(first_gap, 1000);
    }
  }
}

TEST(OpsFake, ResumeAndTransactionIds) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  Fake fake("PKIOperation rep=success\n");
  // Starting with GETCERTINITIAL sends a type 20 message straight away, with no 19 before it. Two
  // transactions are built separately to show that the same enrollment gets the same id each time,
  // which a resumed poll needs in order to be recognised.
  ScepTransactionPtr resumed = enrollment(bundle.get(), SCEP_MSG_GETCERTINITIAL);
  ScepTransactionPtr again = enrollment(bundle.get(), SCEP_MSG_GETCERTINITIAL);
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(scep_request_send_and_poll(resumed.get(), fake.peer.get(), 0, 1, 5), SCEP_STATUS_SUCCESS);
  EXPECT_EQ(scep_request_send_and_poll(again.get(), fake.peer.get(), 0, 1, 5), SCEP_STATUS_SUCCESS);
  scep::X509Ptr cert(pki_cert("leaf"));
  scep::PkeyPtr key(pki_key("leaf"));
  scep::AsnIntPtr serial(ASN1_INTEGER_new());
  ASN1_INTEGER_set(serial.get(), 5);
  // The returned certificates are not checked; they are held so that they get freed. What counts
  // is the id of each request, which must differ between two otherwise identical queries.
  scep::X509Ptr first(
      scep_exchange_GetCert(fake.peer.get(), 2, 3, bundle.get(), cert.get(), key.get(), serial.get()));
  scep::X509Ptr second(
      scep_exchange_GetCert(fake.peer.get(), 2, 3, bundle.get(), cert.get(), key.get(), serial.get()));
  std::vector<Fields> lines = log_lines(fake.server);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["msgtype"], "20");
  EXPECT_EQ(lines[0]["transid"].size(), 32u);
  EXPECT_EQ(lines[0]["transid"], lines[1]["transid"]);
  EXPECT_EQ(lines[2]["transid"].size(), 40u);
  EXPECT_NE(lines[2]["transid"], lines[3]["transid"]);
}

TEST(OpsFake, ReplyFaults) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  // failInfo 7 lies outside the defined codes, so the reply is rejected as a bad message, while 2
  // is reported as an ordinary failure. The 500 row has the right mime type, so the HTTP status
  // must decide. The last two rows differ in the path alone, and the mscep.dll one adds a hint.
  struct Row {
    std::string scenario, path;
    int status;
    std::vector<std::string> logs;
  } rows[] = {
      {"PKIOperation rep=failure failinfo=7",
       "/scep",
       SCEP_STATUS_P7,
       {"pkcs7_unwrap_and_verify: wrong failInfo(7) in reply"}},
      {"PKIOperation rep=failure failinfo=2", "/scep", SCEP_STATUS_FAILURE, {}},
      {"PKIOperation status=500 mime=application/x-pki-message body=\"oops\"",
       "/scep",
       SCEP_STATUS_ERROR,
       {"scep_request_send_and_poll: Server returned 500"}},
      {"PKIOperation close", "/scep", SCEP_STATUS_NET, {"scep_request_send_and_poll: No response read."}},
      {"PKIOperation close",
       "/scep/mscep.dll",
       SCEP_STATUS_NET,
       {"scep_request_send_and_poll: No response read.",
        "scep_request_send_and_poll: The MS SCEP server has a problem with large requests."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scenario + " " + r.path);
    Fake fake(r.scenario, r.path);
    ScepTransactionPtr t = enrollment(bundle.get());
    std::string out =
        logged([&] { EXPECT_EQ(scep_request_send_and_poll(t.get(), fake.peer.get(), 0, 1, 5), r.status); });
    for (const std::string& line : r.logs) EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
    if (r.path == "/scep") {
      EXPECT_EQ(out.find("mscep"), std::string::npos);
    }
  }
}

TEST(OpsFake, GetCertAndGetCrl) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  scep::X509Ptr cert(pki_cert("leaf"));
  scep::PkeyPtr key(pki_key("leaf"));
  scep::AsnIntPtr serial(ASN1_INTEGER_new());
  ASN1_INTEGER_set(serial.get(), 4711);
  {
    // Message type 21 asks for a certificate and 22 for a CRL, so one server can script both
    // answers.
    Fake fake("PKIOperation type=21 content=cert:4711\nPKIOperation type=22 content=crl\n");
    scep::X509Ptr got(
        scep_exchange_GetCert(fake.peer.get(), 2, 3, bundle.get(), cert.get(), key.get(), serial.get()));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ASN1_INTEGER_cmp(X509_get0_serialNumber(got.get()), serial.get()), 0);
    CrlPtr crl = scep_exchange_GetCRL(fake.peer.get(), 2, 3, bundle.get(), cert.get(), key.get());
    ASSERT_NE(crl, nullptr);
  }
  // The first row answers the query for serial 4711 with certificate 999, which must be refused.
  // An empty log string means that the output is not checked. The last row is a successful reply
  // that carries no CRL, so the error comes from looking for one.
  struct Row {
    std::string scenario;
    bool getcert;
    std::string log;
  } rows[] = {
      {"PKIOperation content=cert:999", true, ""},
      {"PKIOperation rep=failure failinfo=4", true,
       "scep_exchange_GetCert: Getcert failed: No certificate could be identified matching"},
      {"PKIOperation rep=failure failinfo=1", false,
       "scep_exchange_GetCRL: Getcrl failed: Integrity check failed"},
      {"PKIOperation content=none", false, "scep_exchange_GetCRL: No crl found in reply!"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scenario);
    Fake fake(r.scenario);
    std::string out = logged([&] {
      if (r.getcert) {
        EXPECT_EQ(
            scep_exchange_GetCert(fake.peer.get(), 2, 3, bundle.get(), cert.get(), key.get(), serial.get()),
            nullptr);
      } else {
        EXPECT_EQ(scep_exchange_GetCRL(fake.peer.get(), 2, 3, bundle.get(), cert.get(), key.get()), nullptr);
      }
    });
    if (!r.log.empty()) {
      EXPECT_NE(out.find(r.log + "\n"), std::string::npos) << out;
    }
  }
}

TEST(OpsFake, GetCertAndGetCrlWaitNoLongerThanTheTimeout) {
  CaCertBundlePtr bundle = bundle_of({"root"});
  scep::X509Ptr cert(pki_cert("leaf"));
  scep::PkeyPtr key(pki_key("leaf"));
  scep::AsnIntPtr serial(ASN1_INTEGER_new());
  ASN1_INTEGER_set(serial.get(), 4711);
  Fake fake("PKIOperation delay=30\n");
  // Replaces the 10 s set by Fake. The server delays its reply by 30 s, so the limit of 2 s has to
  // end the wait.
  scep_peer_set_timeout(fake.peer.get(), 2);
  for (bool getcert : {true, false}) {
    auto start = std::chrono::steady_clock::now();
    std::string out = logged([&] {
      if (getcert) {
        EXPECT_EQ(
            scep_exchange_GetCert(fake.peer.get(), 2, 3, bundle.get(), cert.get(), key.get(), serial.get()),
            nullptr);
      } else {
        EXPECT_EQ(scep_exchange_GetCRL(fake.peer.get(), 2, 3, bundle.get(), cert.get(), key.get()), nullptr);
      }
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that the client really waited, with a little slack for timing. The
    // upper bound lies below both the 10 s default and the 30 s delay, so ignoring the peer's
    // timeout would be noticed.
    EXPECT_GE(secs, 1.9);
    EXPECT_LE(secs, 5.0);
    EXPECT_NE(out.find("scep_wait_for_data: select timed out\n"), std::string::npos) << out;
  }
}
