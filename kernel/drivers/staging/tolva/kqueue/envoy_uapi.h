#pragma once
// The envoy family's and the punt handler's user-visible numbers. Plain constants, so that
// user-side code and tests use them without kernel headers.

#define AF_ENVOY 11
#define PF_ENVOY AF_ENVOY
#define SOL_ENVOY 260

#define ENVOY_PROTO_CONTAINER 0
#define ENVOY_PROTO_DATAMOVER 7
#define ENVOY_PROTO_PUNT 8

// Read filter note: count messages instead of bytes.
#define NOTE_MSGCOUNT 0x00000002

// Socket-level options answered for envoy sockets.
#define SO_RESET_ON_CLOSE 46
#define SO_QUEUED_BYTES 48
#define SO_QUEUED_COUNT 49

// Command channel.
#define ENVOY_CMD_COMPLETE 61  // a handler's "reply complete"
#define ENVOY_OUTBUF_SIZE 4096

// Punt sockets.
#define ETH_P_PUNT 0x9500
#define PUNT_OPT_REASON 3
#define PUNT_IOCTL_SET 1
#define PUNT_IOCTL_GET 2
#define PUNT_CMD_GET_COUNTERS 1
#define PUNT_CMD_CLEAR_COUNTERS 2
#define PUNT_CMD_GET_INTERFACES 3
#define PUNT_CMD_SET_INTERFACES 4
#define PUNT_CMD_GET_DEBUG 5
#define PUNT_CMD_SET_DEBUG 6
#define PUNT_CMD_GET_LIMIT 7
#define PUNT_CMD_SET_LIMIT 8
#define PUNT_REQUEST_SIZE 124
#define PUNT_REQUEST_WORDS 30
#define PUNT_NCOUNTERS 14
#define PUNT_MAX_REASONS 16
#define PUNT_NIFS 3
#define PUNT_MAX_PAYLOAD 9216
#define PUNT_DEBUG_EVENTS 0x1  // socket events, options, ioctls, reads
#define PUNT_DEBUG_FRAMES 0x2  // every frame received, queued, read, sent or purged

// Counter indexes.
enum punt_counter {
  PUNT_RX = 0,
  PUNT_TX = 1,
  PUNT_READ = 2,
  PUNT_SENDREQ = 3,
  PUNT_QUEUED = 4,
  PUNT_BADTYPE = 5,
  PUNT_BADIF = 6,
  PUNT_SHORT = 7,
  PUNT_BADREASON = 8,
  PUNT_TOOLONG = 9,
  PUNT_NOMEM = 10,
  PUNT_QFAIL = 11,
  PUNT_NOCLIENT = 12,
  PUNT_PURGED = 13,
};
