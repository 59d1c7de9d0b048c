#pragma once
// The pseudo trees that path lookup covers: /proc (entries and the sysctl tree) and /dev.
#include <string>
#include <vector>
#include "linux/fs.h"

namespace khost {
// Opens what `rest` names below the proc tree / sysctl tree / misc devices.
struct file *proc_open(const std::vector<std::string> &parts, int flags, int *err);
struct file *sysctl_open(const std::vector<std::string> &parts, int flags, int *err);
struct file *misc_open_name(const std::string &name, int flags, int *err);
// Shared helpers.
fmode_t open_fmode(int flags);
int may_open(umode_t mode, uid_t uid, gid_t gid, int flags);
struct file *open_pseudo(struct vfsmount *mnt, const char *name, umode_t mode, void *i_private,
                         const struct file_operations *fops, int flags, int *err);
struct vfsmount *internal_mount(struct file_system_type *type);
}  // namespace khost
