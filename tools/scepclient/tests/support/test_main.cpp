// main of every scepclient test program: the crypto library first, then the tests.
#include <gtest/gtest.h>

#include "scep/scep_core.h"
#include "test_support.h"

#ifdef SCEP_TEST_ALLOC_HOOK
#include "alloc_fail.h"
#endif

int main(int argc, char** argv) {
#ifdef SCEP_TEST_ALLOC_HOOK
  // Before the library's first allocation, or the hooks are refused.
  if (!sceptest::allocfail::install()) {
    std::fprintf(stderr, "cannot install the allocation hooks\n");
    return 1;
  }
#endif
  scep_crypto_init();
  init_oids();  // as the program does at start-up
#ifdef SCEP_TEST_PRIVATE_NETNS
  // Before any thread starts: the servers and the client then share a namespace of their own.
  if (!sceptest::enter_private_netns()) {
    std::fprintf(stderr, "cannot enter a private network namespace\n");
    return 1;
  }
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
