// The narrow seam between qrmcmd and its host: time, sleeping, the environment,
// file-access probes, the SCSI generic driver and the host name. Each back end (real, model, test fake) defines
// qrmPlatform(); a program links exactly one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct QrmClock {
    // Time of day; 0 on success.
    int (*timeOfDay)(int64_t* seconds, int32_t* microseconds);
    // Seconds since the epoch to local broken-down time; 0 on success.
    int (*localTime)(int64_t seconds, struct tm* out);
};

struct QrmSleeper {
    // Sleeps the whole number of seconds asked for.
    void (*sleep)(uint32_t seconds);
};

struct QrmEnv {
    // HOME, QRMDEVSTUB_COUNT and QRMCMD_SETTINGS; nullptr when unset.
    const char* (*get)(const char* name);
};

struct QrmFsProbe {
    // access(2): 0 when the path is accessible in the mode asked.
    int (*access)(const char* path, int mode);
};

struct QrmHost {
    // gethostname(2): 0 on success, with a NUL-terminated name in out.
    int (*hostName)(char* out, size_t size);
};

struct sg_io_hdr;

// The SCSI generic driver. Returns are 0 (or a descriptor) or -errno; every
// judgement of the outcome is made above this seam.
struct QrmSgPort {
    int (*open)(const char* path, int flags);
    int (*getVersion)(int fd, int* version);    // SG_GET_VERSION_NUM
    int (*sgIo)(int fd, struct sg_io_hdr* hdr); // SG_IO
    int (*close)(int fd);
};

struct QrmPlatform {
    QrmClock clock;
    QrmSleeper sleeper;
    QrmEnv env;
    QrmFsProbe fs;
    QrmSgPort sg;
    QrmHost host;
};

const QrmPlatform& qrmPlatform();
