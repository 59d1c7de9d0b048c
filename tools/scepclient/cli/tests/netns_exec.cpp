// scepcli-netns COMMAND [ARGS]: runs the command in a private network namespace with loopback
// up (for the demonstration, without the ip command).
#include <unistd.h>

#include <cstdio>

#include "test_support.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scepcli-netns COMMAND [ARGS]\n");
    return 2;
  }
  if (!sceptest::enter_private_netns()) {
    std::fprintf(stderr, "scepcli-netns: cannot enter a private network namespace\n");
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::perror("scepcli-netns: exec");
  return 127;
}
