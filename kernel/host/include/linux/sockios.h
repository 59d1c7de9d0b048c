#pragma once
// Socket ioctl numbers.
#define FIONREAD 0x541B
#define SIOCINQ FIONREAD
#define SIOCOUTQ 0x5411
#define FIONBIO 0x5421
#define FIOASYNC 0x5452
#define SIOCGIFNAME 0x8910
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFMTU 0x8921
#define SIOCSIFMTU 0x8922
#define SIOCGIFHWADDR 0x8927
#define SIOCGIFINDEX 0x8933
#define SIOCETHTOOL 0x8946
#define SIOCGMIIPHY 0x8947  // the PHY's address
#define SIOCGMIIREG 0x8948  // a MII register
#define SIOCSMIIREG 0x8949
#define SIOCDEVPRIVATE 0x89F0
// Inline port configuration, routed to the bypass module's handler.
#define SIOCGIIL2CONF 0x89a4
#define SIOCSIIL2CONF 0x89a5
