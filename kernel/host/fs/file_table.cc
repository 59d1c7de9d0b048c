// struct file: allocation, references and close. The last fput releases at once (the
// platform defers it to return-to-user; nothing here depends on the difference).
#include "kernel/khost_internal.h"
#include "linux/fdtable.h"
#include "linux/slab.h"
#include "linux/module.h"

// Manages struct file from allocation to teardown. alloc_file starts the count at 1, fget adds a
// reference for a descriptor lookup, and fput drops one, running __fput at zero. filp_close calls
// the flush hook on each close, whereas release runs just once, with the last reference.
static struct kmem_cache *filp_cachep;

static struct kmem_cache *filp_cache() {
  if (!filp_cachep)
    filp_cachep = kmem_cache_create("filp", sizeof(struct file), alignof(struct file), SLAB_PANIC, nullptr);
  return filp_cachep;
}

struct file *alloc_file(struct path *path, fmode_t mode, const struct file_operations *fop) {
  struct file *file = (struct file *)kmem_cache_zalloc(filp_cache(), GFP_KERNEL);
  if (!file) return nullptr;
  atomic_long_set(&file->f_count, 1);
  spin_lock_init(&file->f_lock);
  file->f_cred = get_cred(current_cred());
  // The path is copied without taking references: on success the file owns the caller's, and on
  // failure the caller must still put them.
  file->f_path = *path;
  file->f_inode = path->dentry ? path->dentry->d_inode : nullptr;
  file->f_mode = mode;
  file->f_op = fop;
  if (fop) try_module_get(fop->owner);
  if ((mode & FMODE_READ) && (mode & FMODE_WRITE))
    file->f_flags = O_RDWR;
  else if (mode & FMODE_WRITE)
    file->f_flags = O_WRONLY;
  return file;
}

static void __fput(struct file *file) {
  struct inode *inode = file->f_inode;
  // release comes first, while inode, credentials and path are still held; the module reference
  // goes after it because the hook's code may live in that module.
  if (file->f_op && file->f_op->release) file->f_op->release(inode, file);
  if (file->f_op) module_put(file->f_op->owner);
  put_cred(file->f_cred);
  path_put(&file->f_path);
  kmem_cache_free(filp_cache(), file);
}

void fput(struct file *file) {
  if (atomic_long_dec_and_test(&file->f_count)) __fput(file);
}

struct file *fget(unsigned int fd) {
  struct files_struct *files = current->files;
  if (!files) return nullptr;
  spin_lock(&files->file_lock);
  struct file *file = fcheck_files(files, fd);
  // Taken under file_lock, so a concurrent close cannot drop the last reference between lookup and
  // increment.
  if (file) get_file(file);
  spin_unlock(&files->file_lock);
  return file;
}

int filp_close(struct file *filp, fl_owner_t id) {
  if (!file_count(filp)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = 0;
  if (filp->f_op && filp->f_op->flush) retval = filp->f_op->flush(filp, id);
  fput(filp);
  return retval;
}
