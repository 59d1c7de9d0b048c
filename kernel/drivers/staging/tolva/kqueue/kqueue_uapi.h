#pragma once
// The event queue's user-visible numbers: system calls, filters, flags and notes, and the
// record sizes. Plain constants, so that user-side code can use them without kernel headers.

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_PROC (-5)
#define EVFILT_TIMER (-7)
#define EVFILT_SKSHUTDOWN (-8)
#define EVFILT_SYSCOUNT 8

#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_DISPATCH 0x0080
#define EV_RDSHUT 0x0100
#define EV_WRSHUT 0x0200
#define EV_FLAG1 0x2000
#define EV_ERROR 0x4000
#define EV_EOF 0x8000
#define EV_CHANGE_MASK 0x0fff  // what a caller may set in a change

#define NOTE_LOWAT 0x00000001
#define NOTE_RDSHUT 0x00000001
#define NOTE_WRSHUT 0x00000002
#define NOTE_TRACK 0x00000001
#define NOTE_TRACKERR 0x00000002
#define NOTE_CHILD 0x00000004
#define NOTE_FORK 0x40000000
#define NOTE_EXIT 0x80000000
#define NOTE_PCTRLMASK 0xf0000000
#define NOTE_PDATAMASK 0x000fffff

#define __NR_kqueue 315
#define __NR_kevent 316

#define KEVENT_SIZE 32
#define KEVENT32_SIZE 20
#define KEVENT_ARGS_SIZE 56
#define KEVENT_ARGS32_SIZE 28
