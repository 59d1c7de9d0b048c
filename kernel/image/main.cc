// zent-kernel: boots the kernel, runs the built-in init's steps, halts and reports whether
// the kernel ended clean.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include "testing/harness.h"
#include "testing/init_steps.h"
#include "linux/khost_board.h"

namespace {
const char kUsage[] =
    "usage: zent-kernel [--cmdline TEXT] [--cpus N] [--realtime] [--board NAME] [--steps NAME,...]\n"
    "       zent-kernel --help | --version\n";

// Returns 2 for a bad command line, a different exit status from the 1 of a failed step or an
// unclean halt. Its callers in main return it before the kernel boots, so there is nothing to tear
// down.
int usage(const char *why) {
  fprintf(stderr, "zent-kernel: %s\n", why);
  fputs(kUsage, stderr);
  return 2;
}

// --help: the options, the init steps this image holds (in the order init runs them) and the
// board profiles --board takes.
int help() {
  fputs(kUsage, stdout);
  printf(
      "Boots the kernel stand-in, runs the built-in init's steps (all, or those --steps names),\n"
      "halts, and exits 0 when every step passed and the kernel ended clean.\n"
      "init steps:");
  for (auto &s : ktest::init_steps()) printf(" %s", s.name.c_str());
  printf("\nboards:");
  for (auto &b : khost_board_names()) printf(" %s", b.c_str());
  printf("\n");
  return 0;
}

// Finds the directory through /proc/self/exe, so a start through PATH or a symlink still finds the
// real one; argv[0] is the fallback. readlink adds no terminating zero, hence the string built
// from n. "/a/b/zent-kernel" gives "/a/b", and a path with no slash gives ".".
std::string exe_dir(const char *argv0) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string p = n > 0 ? std::string(buf, n) : std::string(argv0);
  size_t s = p.rfind('/');
  return s == std::string::npos ? "." : p.substr(0, s);
}
}  // namespace

int main(int argc, char **argv) {
  ktest::BootConfig cfg;
  cfg.ncpus = 4;
  std::set<std::string> only;
  bool have_only = false;
  // Taken only as the sole argument; beside other options, --help and --version reach the loop
  // below and are refused as unknown.
  if (argc == 2 && !strcmp(argv[1], "--help")) return help();
  if (argc == 2 && !strcmp(argv[1], "--version")) {
    printf("zent-kernel (Zent platform) %s\n", ZENT_VERSION);
    return 0;
  }
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. At the end of argv it returns null and leaves i alone.
    auto value = [&](const char *opt) -> const char * {
      if (i + 1 >= argc) return nullptr;
      (void)opt;
      return argv[++i];
    };
    if (a == "--cmdline") {
      const char *v = value("--cmdline");
      if (!v) return usage("--cmdline needs a value");
      cfg.cmdline = v;
    } else if (a == "--cpus") {
      const char *v = value("--cpus");
      char *end = nullptr;
      long n = v ? strtol(v, &end, 10) : 0;
      // !v comes first because end is still null when the value is missing. "4x" leaves end at the
      // x and is refused; an empty value parses as 0 and fails the range. The cast to int follows
      // the range check.
      if (!v || *end || n < 1 || n > 64) return usage("--cpus needs a number from 1 to 64");
      cfg.ncpus = (int)n;
    } else if (a == "--realtime") {
      cfg.time = ktest::TimeMode::Real;
    } else if (a == "--board") {
      const char *v = value("--board");
      if (!v) return usage("--board needs a profile name");
      if (!khost_board_known(v)) return usage((std::string("unknown board ") + v).c_str());
      cfg.board = v;
    } else if (a == "--steps") {
      const char *v = value("--steps");
      if (!v) return usage("--steps needs a list of step names");
      // Set apart from the names, so a list with no names in it, such as ",", runs no steps
      // instead of all. A repeated --steps adds to the set.
      have_only = true;
      std::string s = v;
      size_t b = 0;
      // Empty items are skipped: "a,,b" inserts a at b=0, nothing at b=2 and b at b=3, then ends
      // with b=5.
      while (b <= s.size()) {
        size_t e = s.find(',', b);
        if (e == std::string::npos) e = s.size();
        if (e > b) only.insert(s.substr(b, e - b));
        b = e + 1;
      }
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }
  // Names are checked before boot, so a mistyped step runs nothing.
  for (auto &name : only) {
    bool known = false;
    for (auto &s : ktest::init_steps()) known |= s.name == name;
    if (!known) return usage(("unknown step " + name).c_str());
  }
  cfg.module_dir = exe_dir(argv[0]) + "/modules";
  cfg.console_level = 7;
  ktest::Kernel::boot(cfg);

  int failed = 0;
  {
    ktest::Proc init = ktest::Proc::spawn("init");
    // Steps run in registry order, whatever order --steps gave, and share one init process. A
    // failed step is counted and the rest still run.
    for (auto &step : ktest::init_steps()) {
      if (have_only && !only.count(step.name)) continue;
      std::string why =
          step.run(init, [&](const std::string &line) { printf("init: %s: %s\n", step.name.c_str(), line.c_str()); });
      if (why.empty()) {
        printf("init: %s: ok\n", step.name.c_str());
      } else {
        printf("init: %s: FAILED: %s\n", step.name.c_str(), why.c_str());
        failed++;
      }
      fflush(stdout);
    }
    // Leftover tasks are ended while init is still there, then init exits. The closing brace
    // destroys the Proc before the clean check looks at the kernel.
    ktest::end_remaining_tasks(init);
    init.exit(0);
  }
  ktest::CleanReport r = ktest::Kernel::check_clean();
  ktest::Kernel::halt();
  if (r.clean) {
    printf("halt: clean\n");
  } else {
    printf("halt: not clean\n");
    for (auto &p : r.problems) printf("halt: %s\n", p.c_str());
  }
  fflush(stdout);
  return r.clean && !failed ? 0 : 1;
}
