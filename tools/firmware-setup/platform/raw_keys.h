// Key-at-a-time reading of standard input for the password entry, shared by
// both back ends of the seam (the terminal is a host resource either way).
#pragma once

#include <signal.h>
#include <termios.h>

namespace fw {

class RawKeys {
 public:
  // Saves the terminal settings of stdin and turns ICANON and ECHO off; when
  // stdin is no terminal the settings are left alone. SIGINT, SIGTERM and
  // SIGHUP are caught (without SA_RESTART) until end(), so a signal ends the
  // entry instead of the process.
  void begin();
  // One byte, or -1 at end of input, on a read error or after a caught signal.
  int read();
  // Restores what begin() saved.
  void end();

 private:
  bool active_ = false;
  bool haveTerm_ = false;
  struct termios saved_ {};
  struct sigaction oldInt_ {
  }, oldTerm_{}, oldHup_{};
};

}  // namespace fw
