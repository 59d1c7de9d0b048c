#pragma once
// DMA mappings. A bus address is the physical address: memory of the direct map maps to it;
// host memory (kmalloc, alloc_skb heads) has none and is bounced through frames of RAM.
// Left out: IOMMUs, scatterlists, DMA pools, attributes.
#include "linux/types.h"
#include "linux/gfp.h"
#include "linux/device.h"

struct page;
struct skb_frag_struct;
typedef u64 dma_addr_t;

enum dma_data_direction {
  DMA_BIDIRECTIONAL = 0,
  DMA_TO_DEVICE = 1,
  DMA_FROM_DEVICE = 2,
  DMA_NONE = 3,
};
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))
#define DMA_ERROR_CODE 0  // frame 0 is never handed out

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t handle);
dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir);
void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
dma_addr_t dma_map_page(struct device *dev, struct page *page, size_t offset, size_t size, enum dma_data_direction dir);
void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
static inline int dma_mapping_error(struct device *, dma_addr_t addr) { return addr == DMA_ERROR_CODE; }
int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);
static inline int dma_set_mask_and_coherent(struct device *dev, u64 mask) {
  int rc = dma_set_mask(dev, mask);
  return rc ? rc : dma_set_coherent_mask(dev, mask);
}
dma_addr_t skb_frag_dma_map(struct device *dev, const struct skb_frag_struct *frag, size_t offset, size_t size,
                            enum dma_data_direction dir);
