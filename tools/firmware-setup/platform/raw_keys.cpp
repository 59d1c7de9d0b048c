/*
 * Switches the terminal and three signals over in begin, reads single bytes, and puts everything
 * back in end. The handler only sets a flag, which read turns into -1.
 */
#include "raw_keys.h"

#include <unistd.h>

#include <cerrno>

namespace fw {

namespace {

volatile sig_atomic_t gCaught = 0;

void OnSignal(int) { gCaught = 1; }

}  // namespace

void RawKeys::begin() {
  if (active_) return;
  active_ = true;
  // Cleared before the handlers go in, so a signal from an earlier entry cannot end this one.
  gCaught = 0;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
  ::sigaction(SIGHUP, &sa, &oldHup_);
  haveTerm_ = ::tcgetattr(STDIN_FILENO, &saved_) == 0;  // ENOTTY for a pipe
  if (haveTerm_) {
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
}

int RawKeys::read() {
  for (;;) {
    if (gCaught) return -1;
    unsigned char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR && !gCaught) continue;
    return -1;
  }
}

void RawKeys::end() {
  if (!active_) return;
  active_ = false;
  // The terminal comes back while the signals are still caught; otherwise one could kill the
  // process with echo off.
  if (haveTerm_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  haveTerm_ = false;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  ::sigaction(SIGHUP, &oldHup_, nullptr);
}

}  // namespace fw
