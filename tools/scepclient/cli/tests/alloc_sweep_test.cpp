// Enrollment with each of the crypto library's allocations failing in turn: every run ends with
// one of the flow's own messages and exit 255 (or succeeds whole), and frees what it took.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "cli_support.h"
#include "scep/fileutils.h"
#include "scep/scep_ptr.h"
#include "scepcli.h"
#include "test_support.h"

namespace {

namespace af = sceptest::allocfail;

struct Outcome {
  int status;
  std::string out;
};

Outcome run_main(const std::vector<std::string>& args) {
  std::string out, err;
  const int st = clitest::run_in_process(args, scep_cli_main, out, err);
  return {st, out + err};
}

// The texts with which the start-up steps and the enroll flow end a run.
constexpr const char* kFlowMessages[] = {
    "Could not convert URL to ca_info.\n",
    "Could not read ca certificate ",
    "Could not make cert bundle.\n",
    "Error initializing request.\n",
    "Could not read keyfile ",
    "Could not set signing identity.\n",
    "Could not read p10-request ",
    "Could not set p10-request.\n",
    "Could not create p7 enrollment request.\n",
    "Enroll failed: ",
    "Could not get certificate (",
    "No cert found in reply!",
    "could not write out my cert!",
};

bool ends_with_flow_message(const std::string& out) {
  for (const char* m : kFlowMessages)
    if (out.find(m) != std::string::npos) return true;
  return false;
}

// The sweep is cut into shards that ctest runs side by side: shard k fails the allocations
// k+1, k+1+kShards, ... of a clean run. Leaks show in the sanitizer build's leak check when
// the shard's process ends.
constexpr unsigned long kShards = 16;

class AllocationFailures : public testing::TestWithParam<unsigned long> {};

TEST_P(AllocationFailures, EnrollmentEndsWithItsMessage) {
  sceptest::TempDir dir;
  const std::string req = dir.file("req.pem"), cert = dir.file("cert.pem");
  int st = -1;
  sceptest::run(
      "openssl req -new -key " + sceptest::pki("leaf.key") + " -subj /CN=sweep-unit -out " + req + " 2>&1",
      &st);
  ASSERT_EQ(st, 0);
  sceptest::FakeServer fake("PKIOperation rep=success\n");
  ASSERT_EQ(fake.error(), "");
  const std::vector<std::string> args = {"enroll",
                                         "-u",
                                         "http://127.0.0.1:" + std::to_string(fake.port()) + "/scep",
                                         "-c",
                                         sceptest::pki("root.pem"),
                                         "-k",
                                         sceptest::pki("leaf.key"),
                                         "--reuse-local-key",
                                         "-r",
                                         req,
                                         "-l",
                                         cert,
                                         "-T",
                                         "5"};

  // The library's own signing code frees twice when an allocation fails inside it (seen with
  // libcrypto 3.0); the sweep leaves those allocations alone.
  af::spare("ASN1_item_sign_ctx");
  // Two clean runs: the first fills the library's caches, the second gives the count.
  af::arm(0);
  ASSERT_EQ(run_main(args).status, 0);
  af::arm(0);
  Outcome clean = run_main(args);
  ASSERT_EQ(clean.status, 0) << clean.out;
  const unsigned long total = af::count();
  ASSERT_GT(total, 100u);

  for (unsigned long n = GetParam() + 1; n <= total; n += kShards) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    std::remove(cert.c_str());
    af::arm(n);
    Outcome r = run_main(args);
    const bool fired = af::fired();
    af::arm(0);
    if (!fired) continue;  // the run took another path and made fewer allocations
    if (r.status == 0) {
      // Absorbed by the library: then the certificate is there whole.
      scep::X509Ptr got{scep_read_cert(cert.c_str())};
      EXPECT_TRUE(got) << r.out;
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_TRUE(ends_with_flow_message(r.out)) << r.out;
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, AllocationFailures, testing::Range<unsigned long>(0, kShards));

}  // namespace
