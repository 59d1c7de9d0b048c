// Inodes: reference counted, freed at the last iput. Left out: the inode cache, writeback.
#include <atomic>
#include "kernel/khost_internal.h"
#include "linux/fs.h"
#include "linux/slab.h"

// Creates inodes with one reference and destroys them when iput drops the last. The superblock's
// operations may replace the default slab cache for allocation and freeing, and evict_inode runs
// before the memory goes.
static std::atomic<unsigned int> last_ino{0};
static struct kmem_cache *inode_cachep;

// The increment comes first, so numbering starts at 1.
unsigned int get_next_ino(void) { return ++last_ino; }

struct timespec current_fs_time(struct super_block *) {
  return current_kernel_time();
}

struct inode *new_inode_pseudo(struct super_block *sb) {
  struct inode *inode;
  // A filesystem that supplies alloc_inode must supply destroy_inode too; otherwise iput would
  // return its object to inode_cachep, which did not allocate it.
  if (sb->s_op && sb->s_op->alloc_inode) {
    inode = sb->s_op->alloc_inode(sb);
  } else {
    if (!inode_cachep)
      inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), alignof(struct inode), SLAB_PANIC, nullptr);
    inode = (struct inode *)kmem_cache_zalloc(inode_cachep, GFP_KERNEL);
  }
  if (!inode) return nullptr;
  inode->i_sb = sb;
  atomic_set(&inode->i_count, 1);
  inode->i_blkbits = sb->s_blocksize_bits;
  INIT_LIST_HEAD(&inode->i_sb_list);
  return inode;
}

struct inode *new_inode(struct super_block *sb) {
  return new_inode_pseudo(sb);
}

void ihold(struct inode *inode) { atomic_inc(&inode->i_count); }

void iput(struct inode *inode) {
  if (!inode || !atomic_dec_and_test(&inode->i_count)) return;
  struct super_block *sb = inode->i_sb;
  if (sb->s_op && sb->s_op->evict_inode) sb->s_op->evict_inode(inode);
  if (sb->s_op && sb->s_op->destroy_inode)
    sb->s_op->destroy_inode(inode);
  else
    kmem_cache_free(inode_cachep, inode);
}
