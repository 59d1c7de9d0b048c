/*
 * Builds the text of a Linux kernel module as C++ strings: a core source with its header, a
 * wrapper source with its header, and a Makefile in one of two forms. In the generated code, core
 * and wrapper talk through shared global argument slots: the core fills pvArg0, pvArg1 and the
 * ulArg variables and calls a wrap_ function, and file operations and mapping callbacks come back
 * the same way. The core text is fixed, while wrapper and Makefiles vary with profile, kernel form
 * and remap choice. The functions keep no state and only return strings, so the texts must agree
 * on file names, prototypes and the module name veduriru_mod.
 */
#include "templates.h"

namespace fw {

namespace {

// Gives an empty string when the profile wants no banner, so that callers can put the result in
// front without testing for it. Otherwise the banner ends in a newline, and the text that follows
// starts on a line of its own.
std::string CommentBlock(const ToolProfile& prof) {
  if (!prof.wrapperComment) return {};
  // Two slashes and 97 dashes give a rule 99 columns wide, itself a valid C comment line.
  std::string rule = "//" + std::string(97, '-') + "\n";
  return rule + "//               LUM Utility(ZABRE)  vLUM_VERSION\n" + rule;
}

}  // namespace

// The command numbers and the VEDURIRU_ALLOC layout are a contract with the program that opens the
// device: the core copies the whole record in and out, so a change of field order or width has to
// be made on both sides. The size field is signed, which lets the core turn down zero and negative
// requests before it rounds. The largest size, 131072, is 32 pages of 4096 bytes; the padding for
// alignment comes on top of it.
std::string VeduriruH() {
  return R"(/* veduriru.h: the access driver's device interface. */
#ifndef VEDURIRU_H
#define VEDURIRU_H

#define CMD_ALLOC       0x4160
#define CMD_FREE        0x4161
#define CMD_LOCK_KB     0x4162
#define CMD_UNLOCK_KB   0x4163

#define VEDURIRU_MAX_BUFFERS 128
#define VEDURIRU_MAX_SIZE    131072
#define VEDURIRU_KB_IRQ      1

typedef struct tagVEDURIRU_ALLOC {
	long size;               /* requested size (in) */
	unsigned long kvirtlen;  /* page-rounded length */
	void *kmallocptr;        /* start of the kernel allocation */
	void *kvirtadd;          /* kernel virtual address of the buffer (out) */
	void *kphysadd;          /* physical address of the buffer (out) */
} VEDURIRU_ALLOC;

extern struct file_operations veduriru_fops;

#endif
)";
}

// An allocation is rounded up to whole pages, and two more pages are requested so that its start
// can be aligned: with 4096-byte pages a size of 5000 gives a length of 8192 and a kmalloc of
// 16384. Just the latest successful allocation is current and can be mapped; a new request forgets
// it even if that request then fails on its arguments or for lack of memory. Freeing looks the
// buffer up by physical address, returns 0 for an unknown one and -EBUSY while mappings are
// counted on it.
std::string VeduriruC() {
  // The argument slots are overwritten by each helper, so the order of assignments matters:
  // veduriru_phys changes pvArg0, and veduriru_reserve changes both ulArg0 and pvArg0. That is why
  // the mmap code computes the physical address first and loads the vma into pvArg0 afterwards.
  // Removing a table entry moves the last entry into the gap, so an index does not stay valid;
  // mappings therefore remember the kmalloc pointer, and the open and close callbacks search for
  // it again.
  return R"(/*
 * veduriru.c: the access driver's core. Hands out physically contiguous
 * buffers below 16 MiB and maps the current one into the caller. It names no
 * kernel structure: every kernel service is reached through orvwrap.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include "orvwrap.h"
#include "veduriru.h"

MODULE_LICENSE("GPL");
MODULE_AUTHOR("firmware setup tools");
MODULE_DESCRIPTION("contiguous low-memory buffers for firmware requests");

static VEDURIRU_ALLOC kmalloc_drv[VEDURIRU_MAX_BUFFERS];
static int kmapcount[VEDURIRU_MAX_BUFFERS];   /* live user mappings per entry */
static int kcount;
static void *kmalloc_ptr;
static void *kmalloc_area;
static unsigned long kmalloc_len;
static int major;
static int kb_disabled;                        /* our own disable_irq() calls */

static unsigned long veduriru_phys(void *virt)
{
	pvArg0 = virt;
	return wrap_virt_to_phys();
}

static void veduriru_reserve(void *area, unsigned long len, int reserve)
{
	unsigned long a;

	for (a = (unsigned long)area; a < (unsigned long)area + len; a += PAGE_SIZE) {
		ulArg0 = a;
		pvArg0 = wrap_virt_to_page();
		if (reserve)
			wrap_mem_map_reserve();
		else
			wrap_mem_map_unreserve();
	}
}

static void veduriru_release_entry(VEDURIRU_ALLOC *e)
{
	veduriru_reserve(e->kvirtadd, e->kvirtlen, 0);
	pvArg0 = e->kmallocptr;
	wrap_kfree();
}

static void veduriru_forget_current(void)
{
	kmalloc_ptr = NULL;
	kmalloc_area = NULL;
	kmalloc_len = 0;
}

static int veduriru_find_ptr(void *ptr)
{
	int i;

	for (i = 0; i < kcount; i++)
		if (kmalloc_drv[i].kmallocptr == ptr)
			return i;
	return -1;
}

static void veduriru_remove_entry(int i)
{
	kcount--;
	if (i != kcount) {
		kmalloc_drv[i] = kmalloc_drv[kcount];
		kmapcount[i] = kmapcount[kcount];
	}
	memset(&kmalloc_drv[kcount], 0, sizeof(kmalloc_drv[kcount]));
	kmapcount[kcount] = 0;
}

static long veduriru_alloc(void *uarg)
{
	VEDURIRU_ALLOC rec;
	unsigned long len, i;
	unsigned int *word;
	void *ptr, *area;
	int slot;

	if (kcount >= VEDURIRU_MAX_BUFFERS)
		return -EINVAL;
	veduriru_forget_current();
	if (uarg == NULL)
		return -EINVAL;
	pvArg0 = &rec;
	pvArg1 = uarg;
	ulArg0 = sizeof(rec);
	if (wrap_copy_from_user())
		return -EFAULT;
	if (rec.size <= 0 || rec.size > VEDURIRU_MAX_SIZE)
		return -EINVAL;

	len = ((unsigned long)rec.size + PAGE_SIZE - 1) & PAGE_MASK;
	ulArg0 = len + 2 * PAGE_SIZE;
	ulArg1 = GFP_DMA | GFP_KERNEL;
	ptr = wrap_kmalloc();
	if (ptr == NULL)
		return -ENOMEM;
	area = (void *)(((unsigned long)ptr + PAGE_SIZE - 1) & PAGE_MASK);
	veduriru_reserve(area, len, 1);

	word = (unsigned int *)area;
	for (i = 0; i < len / 4; i++)
		word[i] = 0xAFD00000u + (unsigned int)i;

	slot = kcount;
	kmalloc_drv[slot].size = rec.size;
	kmalloc_drv[slot].kvirtlen = len;
	kmalloc_drv[slot].kmallocptr = ptr;
	kmalloc_drv[slot].kvirtadd = area;
	kmalloc_drv[slot].kphysadd = (void *)veduriru_phys(area);
	kmapcount[slot] = 0;
	kcount++;

	rec.kvirtadd = area;
	rec.kphysadd = kmalloc_drv[slot].kphysadd;
	pvArg0 = uarg;
	pvArg1 = &rec;
	ulArg0 = sizeof(rec);
	if (wrap_copy_to_user()) {
		/* the caller never learns the buffer: take it back */
		veduriru_release_entry(&kmalloc_drv[slot]);
		veduriru_remove_entry(slot);
		return -EFAULT;
	}
	kmalloc_ptr = ptr;
	kmalloc_area = area;
	kmalloc_len = len;
	return 0;
}

static long veduriru_free(void *uarg)
{
	VEDURIRU_ALLOC rec;
	int i;

	if (uarg == NULL)
		return -EFAULT;
	pvArg0 = &rec;
	pvArg1 = uarg;
	ulArg0 = sizeof(rec);
	if (wrap_copy_from_user())
		return -EFAULT;
	if (kcount == 0)
		return 0;
	for (i = 0; i < kcount; i++)
		if (kmalloc_drv[i].kphysadd == rec.kphysadd)
			break;
	if (i == kcount)
		return 0;
	/* pages still mapped into a process must not go back to the kernel */
	if (kmapcount[i] > 0)
		return -EBUSY;
	veduriru_release_entry(&kmalloc_drv[i]);
	veduriru_forget_current();
	veduriru_remove_entry(i);
	return 0;
}

static void veduriru_kb_restore(void)
{
	while (kb_disabled > 0) {
		ulArg0 = VEDURIRU_KB_IRQ;
		wrap_enable_irq();
		kb_disabled--;
	}
}

long veduriru_ioctl(void)
{
	unsigned long cmd = ulArg0;
	void *arg = (void *)ulArg1;

	switch (cmd) {
	case CMD_ALLOC:
		return veduriru_alloc(arg);
	case CMD_FREE:
		return veduriru_free(arg);
	case CMD_LOCK_KB:
		ulArg0 = VEDURIRU_KB_IRQ;
		wrap_disable_irq();
		kb_disabled++;
		return 0;
	case CMD_UNLOCK_KB:
		/* only undo what this driver did: no unbalanced enable */
		if (kb_disabled > 0) {
			ulArg0 = VEDURIRU_KB_IRQ;
			wrap_enable_irq();
			kb_disabled--;
		}
		return 0;
	default:
		return -ENOTTY;
	}
}

int veduriru_mmap(void)
{
	void *vma = pvArg1;
	unsigned long start, size, pgoff, flags, off;
	int slot;

	pvArg0 = vma;
	flags = wrap_vma_info();
	start = ulArg0;
	size = ulArg1;
	pgoff = ulArg2;

	if (kmalloc_ptr == NULL)
		return -ENXIO;
	if (size > kmalloc_len)
		return -ENXIO;
	if (pgoff > kmalloc_len / PAGE_SIZE)
		return -ENXIO;
	off = pgoff * PAGE_SIZE;
	if (off + size > kmalloc_len)
		return -ENXIO;
	if ((flags & VEDURIRU_VMA_WRITE) && !(flags & VEDURIRU_VMA_SHARED))
		return -EINVAL;
	slot = veduriru_find_ptr(kmalloc_ptr);
	if (slot < 0)
		return -ENXIO;

	ulArg1 = veduriru_phys(kmalloc_area) + off;
	pvArg0 = vma;
	ulArg0 = start;
	ulArg2 = size;
	if (wrap_remap_page_range())
		return -ENXIO;
	pvArg0 = vma;
	pvArg1 = kmalloc_ptr;
	wrap_vma_prepare();
	kmapcount[slot]++;
	return 0;
}

void veduriru_vma_open(void)
{
	int slot = veduriru_find_ptr(pvArg0);

	if (slot >= 0)
		kmapcount[slot]++;
}

void veduriru_vma_close(void)
{
	int slot = veduriru_find_ptr(pvArg0);

	if (slot >= 0 && kmapcount[slot] > 0)
		kmapcount[slot]--;
}

void veduriru_last_release(void)
{
	veduriru_kb_restore();
}

static int __init veduriru_init_module(void)
{
	ulArg0 = 0;
	pvArg0 = &veduriru_fops;
	major = wrap_register_chrdev();
	if (major < 0)
		return -EIO;
	memset(kmalloc_drv, 0, sizeof(kmalloc_drv));
	memset(kmapcount, 0, sizeof(kmapcount));
	kcount = 0;
	return 0;
}

static void __exit veduriru_cleanup_module(void)
{
	int i;

	for (i = 0; i < kcount; i++)
		if (kmalloc_drv[i].kmallocptr != NULL)
			veduriru_release_entry(&kmalloc_drv[i]);
	kcount = 0;
	veduriru_forget_current();
	veduriru_kb_restore();
	ulArg0 = major;
	wrap_unregister_chrdev();
}

module_init(veduriru_init_module);
module_exit(veduriru_cleanup_module);
)";
}

// The prototype of wrap_ioctl changes at kernel 2.6.11, and the wrapper source tests the same
// version for the definition and for the file_operations member, so the three conditions have to
// move together. The two VMA bits stand in for the kernel's own flags, which lets the core check a
// mapping without naming them.
std::string OrvwrapH(const ToolProfile& prof) {
  std::string s = CommentBlock(prof);
  s += R"(/* orvwrap.h: the only interface between the driver core and the kernel. */
#ifndef ORVWRAP_H
#define ORVWRAP_H

#include <linux/version.h>
#include <linux/fs.h>
#include <linux/mm.h>

#define LUM_ATTRIBUTE_FUNC

/* wrap_vma_info() result bits */
#define VEDURIRU_VMA_WRITE   1
#define VEDURIRU_VMA_SHARED  2

/* core entry points reached from the wrapper */
long veduriru_ioctl(void);
int veduriru_mmap(void);
void veduriru_vma_open(void);
void veduriru_vma_close(void);
void veduriru_last_release(void);

extern unsigned long ulArg0, ulArg1, ulArg2;
extern pgprot_t pgArg0;
extern void *pvArg0, *pvArg1;

LUM_ATTRIBUTE_FUNC int wrap_open(struct inode *inode, struct file *file);
LUM_ATTRIBUTE_FUNC int wrap_release(struct inode *inode, struct file *file);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,11)
LUM_ATTRIBUTE_FUNC long wrap_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
#else
LUM_ATTRIBUTE_FUNC int wrap_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
#endif
LUM_ATTRIBUTE_FUNC int wrap_mmap(struct file *file, struct vm_area_struct *vma);
LUM_ATTRIBUTE_FUNC int wrap_register_chrdev(void);
LUM_ATTRIBUTE_FUNC void wrap_unregister_chrdev(void);
LUM_ATTRIBUTE_FUNC void wrap_mem_map_reserve(void);
LUM_ATTRIBUTE_FUNC void wrap_mem_map_unreserve(void);
LUM_ATTRIBUTE_FUNC void *wrap_virt_to_page(void);
LUM_ATTRIBUTE_FUNC unsigned long wrap_virt_to_phys(void);
LUM_ATTRIBUTE_FUNC int wrap_remap_page_range(void);
LUM_ATTRIBUTE_FUNC void *wrap_kmalloc(void);
LUM_ATTRIBUTE_FUNC void wrap_kfree(void);
LUM_ATTRIBUTE_FUNC unsigned long wrap_copy_from_user(void);
LUM_ATTRIBUTE_FUNC unsigned long wrap_copy_to_user(void);
LUM_ATTRIBUTE_FUNC void wrap_disable_irq(void);
LUM_ATTRIBUTE_FUNC void wrap_enable_irq(void);
LUM_ATTRIBUTE_FUNC unsigned long wrap_vma_info(void);
LUM_ATTRIBUTE_FUNC void wrap_vma_prepare(void);
)";
  // Goes in after the long literal but before the closing #endif, so the prototype stays inside
  // the include guard.
  if (prof.wrapPrintk) s += "LUM_ATTRIBUTE_FUNC int wrap_printk(const char *fmt, ...);\n";
  // Closes the guard opened in the literal, so it has to be the last piece appended.
  s += "\n#endif\n";
  return s;
}

// The form decides just the config.h include, and the remap choice fills in the body of
// wrap_remap_page_range. Other kernel differences are left to version tests inside the text. The
// remap call cannot be settled that way, because 2.4 headers exist with four and with five
// arguments for remap_page_range.
std::string OrvwrapC(const ToolProfile& prof, KernelForm form, RemapChoice remap) {
  std::string s = CommentBlock(prof);
  s += "/* orvwrap.c: every kernel service the driver core uses. */\n";
  // Later 2.6 kernels dropped this header, so including it in the kbuild form would break the
  // build there.
  if (form == KernelForm::K24) s += "#include <linux/config.h>\n";
  // In the 2.6 branch a compare-and-exchange from 0 to 1 admits one opener, and a second one gets
  // -EBUSY. If the module reference cannot be taken, the counter goes back to 0, or the device
  // would stay busy for good. Release first lets the core undo interrupt disables that the process
  // left behind. The literal stops right after the #if inside wrap_remap_page_range, so whatever
  // is appended next must be the body of that branch.
  s += R"(#include <linux/version.h>
#if LINUX_VERSION_CODE < KERNEL_VERSION(2,6,0)
#include <linux/wrapper.h>
#endif
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,18)
#include <linux/uaccess.h>
#else
#include <asm/uaccess.h>
#endif
#include "orvwrap.h"

unsigned long ulArg0, ulArg1, ulArg2;
pgprot_t pgArg0;
void *pvArg0, *pvArg1;

struct file_operations veduriru_fops = {
	.owner = THIS_MODULE,
	.open = wrap_open,
	.release = wrap_release,
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,11)
	.unlocked_ioctl = wrap_ioctl,
#else
	.ioctl = wrap_ioctl,
#endif
	.mmap = wrap_mmap,
};

/* counts the mappings of a buffer so that it is never freed while mapped */
static void orv_vma_open(struct vm_area_struct *vma)
{
	pvArg0 = vma->vm_private_data;
	veduriru_vma_open();
}

static void orv_vma_close(struct vm_area_struct *vma)
{
	pvArg0 = vma->vm_private_data;
	veduriru_vma_close();
}

static const struct vm_operations_struct orv_vm_ops = {
	.open = orv_vma_open,
	.close = orv_vma_close,
};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,0)
static atomic_t device_open_count = ATOMIC_INIT(0);
#endif

LUM_ATTRIBUTE_FUNC int wrap_open(struct inode *inode, struct file *file)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,0)
	if (atomic_cmpxchg(&device_open_count, 0, 1) != 0)
		return -EBUSY;
	if (!try_module_get(THIS_MODULE)) {
		atomic_set(&device_open_count, 0);
		return -EBUSY;
	}
#else
	MOD_INC_USE_COUNT;
#endif
	return 0;
}

LUM_ATTRIBUTE_FUNC int wrap_release(struct inode *inode, struct file *file)
{
	veduriru_last_release();
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,0)
	atomic_set(&device_open_count, 0);
	module_put(THIS_MODULE);
#else
	MOD_DEC_USE_COUNT;
#endif
	return 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,11)
LUM_ATTRIBUTE_FUNC long wrap_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	pvArg0 = NULL;
#else
LUM_ATTRIBUTE_FUNC int wrap_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	pvArg0 = inode;
#endif
	pvArg1 = file;
	ulArg0 = cmd;
	ulArg1 = arg;
	return veduriru_ioctl();
}

LUM_ATTRIBUTE_FUNC int wrap_mmap(struct file *file, struct vm_area_struct *vma)
{
	pvArg0 = file;
	pvArg1 = vma;
	pgArg0 = PAGE_SHARED;
	return veduriru_mmap();
}

LUM_ATTRIBUTE_FUNC int wrap_register_chrdev(void)
{
	return register_chrdev((unsigned int)ulArg0, "veduriru", (struct file_operations *)pvArg0);
}

LUM_ATTRIBUTE_FUNC void wrap_unregister_chrdev(void)
{
	unregister_chrdev((unsigned int)ulArg0, "veduriru");
}

LUM_ATTRIBUTE_FUNC void wrap_mem_map_reserve(void)
{
	SetPageReserved((struct page *)pvArg0);
}

LUM_ATTRIBUTE_FUNC void wrap_mem_map_unreserve(void)
{
	ClearPageReserved((struct page *)pvArg0);
}

LUM_ATTRIBUTE_FUNC void *wrap_virt_to_page(void)
{
	return virt_to_page((void *)ulArg0);
}

LUM_ATTRIBUTE_FUNC unsigned long wrap_virt_to_phys(void)
{
	return (unsigned long)virt_to_phys(pvArg0);
}

LUM_ATTRIBUTE_FUNC int wrap_remap_page_range(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,0)
)";
  // The core leaves a physical byte address in ulArg1. remap_pfn_range expects a page frame number
  // instead, while remap_page_range takes the address as it is.
  if (remap.pfn) {
    // With a PAGE_SHIFT of 12, the address 0x123000 becomes frame 0x123. Without the shift a quite
    // different range of memory would be mapped.
    s += "\tulArg1 = ulArg1 >> PAGE_SHIFT;\n";
    s += "\treturn remap_pfn_range((struct vm_area_struct *)pvArg0, ulArg0, ulArg1, ulArg2, pgArg0);\n";
  } else {
    s += "\treturn remap_page_range((struct vm_area_struct *)pvArg0, ulArg0, ulArg1, ulArg2, pgArg0);\n";
  }
  s += "#else\n";
  // The branch for kernels before 2.6 is chosen independently of pfn. The four-argument form has
  // no vma parameter. Both halves are written out, and the preprocessor keeps the one that fits
  // the target kernel.
  if (remap.fourArg)
    s += "\treturn remap_page_range(ulArg0, ulArg1, ulArg2, pgArg0);\n";
  else
    s += "\treturn remap_page_range((struct vm_area_struct *)pvArg0, ulArg0, ulArg1, ulArg2, pgArg0);\n";
  // Starts by closing the #if and the function left open above. wrap_vma_info returns its results
  // through the slots it was called with: a mapping from 0x40000000 to 0x40003000 leaves the start
  // in ulArg0, 0x3000 in ulArg1 and the page offset in ulArg2, so the core must save them before
  // its next wrapper call. wrap_vma_prepare stores the kmalloc pointer in vm_private_data, where
  // the open and close callbacks pick it up. From 6.3 on vm_flags can no longer be assigned
  // directly, hence the helper there.
  s += R"(#endif
}

LUM_ATTRIBUTE_FUNC void *wrap_kmalloc(void)
{
	return kmalloc((size_t)ulArg0, (gfp_t)ulArg1);
}

LUM_ATTRIBUTE_FUNC void wrap_kfree(void)
{
	kfree(pvArg0);
}

LUM_ATTRIBUTE_FUNC unsigned long wrap_copy_from_user(void)
{
	return copy_from_user(pvArg0, (const void __user *)pvArg1, ulArg0);
}

LUM_ATTRIBUTE_FUNC unsigned long wrap_copy_to_user(void)
{
	return copy_to_user((void __user *)pvArg0, pvArg1, ulArg0);
}

LUM_ATTRIBUTE_FUNC void wrap_disable_irq(void)
{
	disable_irq((unsigned int)ulArg0);
}

LUM_ATTRIBUTE_FUNC void wrap_enable_irq(void)
{
	enable_irq((unsigned int)ulArg0);
}

LUM_ATTRIBUTE_FUNC unsigned long wrap_vma_info(void)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)pvArg0;

	ulArg0 = vma->vm_start;
	ulArg1 = vma->vm_end - vma->vm_start;
	ulArg2 = vma->vm_pgoff;
	return ((vma->vm_flags & VM_WRITE) ? VEDURIRU_VMA_WRITE : 0) |
	       ((vma->vm_flags & VM_SHARED) ? VEDURIRU_VMA_SHARED : 0);
}

LUM_ATTRIBUTE_FUNC void wrap_vma_prepare(void)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)pvArg0;

	/* no copy into a child, no growth, and close() tells the core */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6,3,0)
	vm_flags_set(vma, VM_LOCKED | VM_DONTCOPY | VM_DONTEXPAND);
#else
	vma->vm_flags |= VM_LOCKED | VM_DONTCOPY | VM_DONTEXPAND;
#endif
	vma->vm_private_data = pvArg1;
	vma->vm_ops = &orv_vm_ops;
}
)";
  return s;
}

// Compiles the two sources separately and joins them with ld -r into one relocatable object, which
// is what a 2.4 kernel loads. The text is put together in file order, because several pieces end
// in the middle of a section that the next piece continues.
std::string Makefile24(const ToolProfile& prof, bool package, bool redhat) {
  std::string s = R"(# Makefile of the veduriru access driver (2.4 kernels)
ifndef KERNEL
KERNEL := /lib/modules/$(shell uname -r)/build
endif

ARCH := $(shell uname -m | sed -e s/i.86/i386/ -e s/sun4u/sparc64/ -e s/arm.*/arm/ -e s/sa110/arm/)

CFLAGS := -D__KERNEL__ -DMODULE -I$(KERNEL)/include
)";
  // Uses += and comes after the := assignment in the literal, which would otherwise throw these
  // flags away.
  s += prof.omitFramePointer ? "CFLAGS += -Wall -Wstrict-prototypes -O2 -fomit-frame-pointer -fno-strict-aliasing\n"
                             : "CFLAGS += -Wall -Wstrict-prototypes -O2 -fno-strict-aliasing\n";
  s += R"(
all: veduriru_mod.o

include $(KERNEL)/.config
include $(KERNEL)/arch/${ARCH}/Makefile

ifdef CONFIG_SMP
CFLAGS += -D__SMP__
endif
)";
  // Placed after the endif of the literal, so the define does not depend on CONFIG_SMP.
  if (redhat) s += "CFLAGS += -DREMAP_VMA\n";
  // There is no rule for veduriru.o: make's built-in rule compiles it from veduriru.c, and an
  // object that is already present can be linked as it is. The literal ends inside the recipe of
  // veduriru_mod.o, so nothing but further recipe lines may follow directly.
  s += R"(
veduriru_mod.o: veduriru.o orvwrap.o
	ld -r -o veduriru_mod.o orvwrap.o veduriru.o
)";
  // The leading tab makes this one more step of the link recipe. A build hands the module to the
  // parent directory, while a package keeps it beside its Makefile.
  if (!package) s += "\tmv veduriru_mod.o ../veduriru_mod\n";
  s += R"(
orvwrap.o: orvwrap.c
	gcc $(CFLAGS) -c orvwrap.c

clean:
	rm -f *.o
	rm -f veduriru_mod* orvwrap.o *~
)";
  return s;
}

// The file is read twice. A plain make runs the default target, which calls make in the kernel
// tree with M pointing back here; kbuild then reads obj-m and the object list. The literal ends
// inside the default recipe, and both branches below continue it with tab-led lines.
std::string MakefileKbuild(bool package) {
  std::string s = R"(# Makefile of the veduriru access driver (kbuild)
ifndef KERNEL
KERNEL := /lib/modules/$(shell uname -r)/build
endif

EXTRA_CFLAGS := -Wall -Wstrict-prototypes -O2 -fno-strict-aliasing

obj-m := veduriru_mod.o
veduriru_mod-objs := veduriru.o orvwrap.o

default:
	make -C $(KERNEL) M=$(PWD) modules
)";
  if (package) {
    // kbuild leaves its own intermediate veduriru_mod.o beside the .ko. It is removed first, and
    // the finished module then takes over that name.
    s += "\trm -f veduriru_mod.o\n\tmv veduriru_mod.ko veduriru_mod.o\n";
    s += "\nclean:\n\trm -rf *.*~ .*cmd *.o *mod* *.ko .tmp_versions/\n";
  } else {
    // Keeps the compiled core under the _shipped suffix, which kbuild uses for prebuilt objects:
    // it makes veduriru.o from such a file without needing the source. Packages carry this file.
    s += "\trm -f veduriru.o_shipped\n\tmv veduriru.o veduriru.o_shipped\n";
    s += "\trm -f veduriru_mod.o\n\tmv veduriru_mod.ko ../veduriru_mod\n";
    // This clean deletes the shipped core as well, since a build can compile it again. The package
    // variant does not list it, because a package is built from it.
    s += "\nclean:\n\trm -rf *.*~ test .*cmd *.o *mod* *.ko veduriru.o_shipped .tmp_versions/\n";
  }
  return s;
}

}  // namespace fw
