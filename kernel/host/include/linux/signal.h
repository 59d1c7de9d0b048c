#pragma once
// The kernel's signal count (the host C library's _NSIG is one more).
#define KHOST_NSIG 64
// Signal numbers as on x86-64 (the host's values).
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGINT
#define SIGINT 2
#endif
#ifndef SIGQUIT
#define SIGQUIT 3
#endif
#ifndef SIGILL
#define SIGILL 4
#endif
#ifndef SIGABRT
#define SIGABRT 6
#endif
#ifndef SIGBUS
#define SIGBUS 7
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGUSR1
#define SIGUSR1 10
#endif
#ifndef SIGSEGV
#define SIGSEGV 11
#endif
#ifndef SIGUSR2
#define SIGUSR2 12
#endif
#ifndef SIGPIPE
#define SIGPIPE 13
#endif
#ifndef SIGALRM
#define SIGALRM 14
#endif
#ifndef SIGTERM
#define SIGTERM 15
#endif
#ifndef SIGCHLD
#define SIGCHLD 17
#endif
#ifndef SIGCONT
#define SIGCONT 18
#endif
#ifndef SIGSTOP
#define SIGSTOP 19
#endif
#ifndef SIGURG
#define SIGURG 23
#endif
#ifndef SIGIO
#define SIGIO 29
#endif
#ifndef _NSIG
#define _NSIG 64
#endif
#ifndef SEND_SIG_NOINFO
#define SEND_SIG_NOINFO ((void *)0)
#endif
#ifndef SEND_SIG_PRIV
#define SEND_SIG_PRIV ((void *)1)
#endif
