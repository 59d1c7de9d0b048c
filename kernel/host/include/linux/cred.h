/*
 * Declares the counted identity record of a task. Readers get const pointers; a change starts with
 * prepare_creds, whose writable result goes to either commit_creds or abort_creds.
 */
#pragma once
// Credentials: ids and one effective capability set. Left out: user namespaces, keyrings,
// security modules.
#include "linux/types.h"
#include "linux/atomic.h"
#include "linux/capability.h"

struct cred {
  atomic_t usage;
  uid_t uid, euid, suid, fsuid;
  gid_t gid, egid, sgid, fsgid;
  kernel_cap_t cap_effective;
};

const struct cred *get_cred(const struct cred *cred);
void put_cred(const struct cred *cred);
struct cred *prepare_creds(void);
int commit_creds(struct cred *n);
void abort_creds(struct cred *n);
const struct cred *current_cred(void);
uid_t current_uid(void);
gid_t current_gid(void);
uid_t current_fsuid(void);
gid_t current_fsgid(void);
uid_t current_euid(void);
gid_t current_egid(void);
typedef uid_t kuid_t;
typedef gid_t kgid_t;
// With no user namespaces the first argument is ignored and the id passes through unchanged.
static inline uid_t from_kuid(void *, kuid_t u) { return u; }
static inline gid_t from_kgid(void *, kgid_t g) { return g; }
