/*
 * Packs and unpacks page-table entries as plain 64-bit values: a page frame number in bits 12 to
 * 51 with flag bits around it. pfn_pte joins a frame with a pgprot_t, the tests read single flags,
 * and the pte_mk helpers return a changed copy. Nothing here writes to a page table, so the caller
 * must store the result back.
 */
#pragma once
// x86-64 page-table entries: 4 levels of 512 entries, 4 KiB pages.
#include "linux/types.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
// Rounds up: 0x1001 gives 0x2000, and 0x1000 stays as it is.
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & PAGE_MASK)
#define PTRS_PER_PTE 512
#define TASK_SIZE 0x7ffffffff000UL

#define _PAGE_PRESENT 0x001UL
#define _PAGE_RW 0x002UL
#define _PAGE_USER 0x004UL
#define _PAGE_PWT 0x008UL
#define _PAGE_PCD 0x010UL
#define _PAGE_ACCESSED 0x020UL
#define _PAGE_DIRTY 0x040UL
#define _PAGE_SPECIAL 0x200UL  // software bit: a PFN mapping, no struct page behind it
#define _PAGE_NX (1UL << 63)
#define PTE_PFN_MASK 0x000ffffffffff000UL

typedef unsigned long pteval_t;
typedef struct {
  pteval_t pte;
} pte_t;
typedef struct {
  pteval_t pgprot;
} pgprot_t;
#define pte_val(x) ((x).pte)
#define __pte(x) ((pte_t){(x)})
#define pgprot_val(x) ((x).pgprot)
#define __pgprot(x) ((pgprot_t){(x)})

// Not present, yet not zero either, so pte_none stays false for such an entry.
#define PAGE_NONE __pgprot(_PAGE_ACCESSED)
#define PAGE_SHARED __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define PAGE_COPY __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define PAGE_READONLY __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)

static inline bool pte_none(pte_t p) { return p.pte == 0; }
static inline bool pte_present(pte_t p) { return p.pte & _PAGE_PRESENT; }
static inline bool pte_write(pte_t p) { return p.pte & _PAGE_RW; }
static inline bool pte_dirty(pte_t p) { return p.pte & _PAGE_DIRTY; }
static inline bool pte_young(pte_t p) { return p.pte & _PAGE_ACCESSED; }
static inline bool pte_special(pte_t p) { return p.pte & _PAGE_SPECIAL; }
static inline unsigned long pte_pfn(pte_t p) { return (p.pte & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline pte_t pte_mkwrite(pte_t p) { return __pte(p.pte | _PAGE_RW); }
static inline pte_t pte_wrprotect(pte_t p) { return __pte(p.pte & ~_PAGE_RW); }
static inline pte_t pte_mkdirty(pte_t p) { return __pte(p.pte | _PAGE_DIRTY); }
static inline pte_t pte_mkyoung(pte_t p) { return __pte(p.pte | _PAGE_ACCESSED); }
static inline pte_t pte_mkspecial(pte_t p) { return __pte(p.pte | _PAGE_SPECIAL); }
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot) { return __pte((pfn << PAGE_SHIFT) | prot.pgprot); }
// Takes the present, write, user, cache and no-execute bits from prot but keeps the frame and the
// dirty, accessed and special bits, so a protection change loses no usage state.
static inline pte_t pte_modify(pte_t p, pgprot_t prot) {
  return __pte((p.pte & (PTE_PFN_MASK | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_SPECIAL)) | prot.pgprot);
}
