// DMA mappings: coherent buffers, direct and bounced streaming mappings, the checked device
// accesses with their reports, and fault injection.
#include <gtest/gtest.h>
#include <cstring>
#include "testing/fixture.h"
#include "linux/dma-mapping.h"
#include "linux/khost_dma.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/skbuff.h"

namespace {
using ktest::Kernel;

// The fixture gives each test a bare device whose dma_mask pointer leads to the fixture's own mask
// field, so what the mask setters store can be read back directly from mask.
class DmaTest : public KernelTest {
 protected:
  u64 mask = 0;
  struct device dev = {.parent = nullptr,
                       .driver = nullptr,
                       .init_name = "0000:00:01.0",
                       .driver_data = nullptr,
                       .dma_mask = &mask,
                       .coherent_dma_mask = 0,
                       .dma_mask_store = 0};
};

TEST_F(DmaTest, CoherentHandleIsThePhysicalAddress) {
  dma_addr_t h;
  void *v = dma_alloc_coherent(&dev, 3 * PAGE_SIZE, &h, GFP_KERNEL);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(h, virt_to_phys(v));
  EXPECT_EQ(((unsigned char *)v)[100], 0);  // zeroed
  u32 word = 0xabcd1234;
  // The device side writes through the bus address and the CPU side reads through v at the same
  // offset, in the third page, so the buffer has to be contiguous in both views.
  EXPECT_EQ(khost_dma_write(h + 2 * PAGE_SIZE + 8, &word, 4), 0);
  EXPECT_EQ(memcmp((unsigned char *)v + 2 * PAGE_SIZE + 8, &word, 4), 0);
  EXPECT_EQ(khost_dma_live_coherent(), 1);
  // The buffer is still allocated here on purpose: the clean check has to list it as a leak.
  ktest::CleanReport r = Kernel::check_clean();
  EXPECT_NE(r.text().find("dma_coherent"), std::string::npos) << r.text();
  dma_free_coherent(&dev, 3 * PAGE_SIZE, v, h);
  // Coherent memory draws on the page allocator, so a fault armed for kind page makes the
  // allocation return null.
  Kernel::fail_nth("page", 1);
  EXPECT_EQ(dma_alloc_coherent(&dev, 64, &h, GFP_KERNEL), nullptr);
  EXPECT_TRUE(Kernel::injected());
  Kernel::fail_clear();
}

TEST_F(DmaTest, HostMemoryBouncesAndPagesMapInPlace) {
  // A kmalloc buffer sent to the device: copied into a bounce frame at map.
  auto *buf = (unsigned char *)kmalloc(300, GFP_KERNEL);
  memset(buf, 0x5a, 300);
  // The counter is cumulative, so the checks compare against this starting value.
  unsigned long before = khost_dma_bounced_bytes();
  dma_addr_t a = dma_map_single(&dev, buf, 300, DMA_TO_DEVICE);
  ASSERT_FALSE(dma_mapping_error(&dev, a));
  EXPECT_EQ(khost_dma_bounced_bytes() - before, 300u);
  unsigned char seen[300];
  EXPECT_EQ(khost_dma_read(a, seen, 300), 0);
  EXPECT_EQ(memcmp(seen, buf, 300), 0);
  dma_unmap_single(&dev, a, 300, DMA_TO_DEVICE);
  EXPECT_EQ(khost_dma_bounced_bytes() - before, 300u);  // nothing back for TO_DEVICE
  // Received into host memory: back at sync and at unmap.
  a = dma_map_single(&dev, buf, 300, DMA_FROM_DEVICE);
  memset(seen, 0x11, 300);
  EXPECT_EQ(khost_dma_write(a, seen, 300), 0);
  // The device wrote into the bounce frame, so the caller's buffer keeps its old pattern until a
  // sync or unmap copies the data back.
  EXPECT_EQ(buf[0], 0x5a);
  // Only the first 100 of the 300 bytes are synced: index 99 changes and index 100 does not. The
  // unmap below brings back the rest.
  dma_sync_single_for_cpu(&dev, a, 100, DMA_FROM_DEVICE);
  EXPECT_EQ(buf[99], 0x11);
  EXPECT_EQ(buf[100], 0x5a);
  dma_unmap_single(&dev, a, 300, DMA_FROM_DEVICE);
  EXPECT_EQ(buf[299], 0x11);
  kfree(buf);
  // A page and a receive skb's head: no copies.
  before = khost_dma_bounced_bytes();
  struct page *pg = alloc_page(GFP_KERNEL);
  a = dma_map_page(&dev, pg, 128, 512, DMA_BIDIRECTIONAL);
  EXPECT_EQ(a, (page_to_pfn(pg) << PAGE_SHIFT) + 128);
  struct sk_buff *skb = netdev_alloc_skb(nullptr, 1500);
  dma_addr_t s = dma_map_single(&dev, skb->data, 1500, DMA_FROM_DEVICE);
  EXPECT_EQ(s, virt_to_phys(skb->data));
  // Only the page and the skb mapping are live; both earlier bounced mappings were removed by
  // their unmaps.
  EXPECT_EQ(khost_dma_live_mappings(), 2);
  dma_unmap_single(&dev, s, 1500, DMA_FROM_DEVICE);
  dma_unmap_page(&dev, a, 512, DMA_BIDIRECTIONAL);
  EXPECT_EQ(khost_dma_bounced_bytes(), before);
  kfree_skb(skb);
  __free_page(pg);
}

TEST_F(DmaTest, BadDeviceAccessesAreReportedOnce) {
  u8 b[16] = {};
  // Into a frame that was freed.
  struct page *pg = alloc_page(GFP_KERNEL);
  // The address is taken while the page is still owned; after the free only this number is used.
  u64 phys = page_to_pfn(pg) << PAGE_SHIFT;
  __free_page(pg);
  EXPECT_EQ(khost_dma_write(phys, b, sizeof(b)), -EFAULT);
  EXPECT_EQ(khost_dma_reports(), 1u);
  EXPECT_TRUE(Kernel::logged("DMA to free frame pfn " + std::to_string(phys >> PAGE_SHIFT)));
  // Through a bounce buffer after its unmap.
  void *buf = kmalloc(64, GFP_KERNEL);
  dma_addr_t a = dma_map_single(&dev, buf, 64, DMA_TO_DEVICE);
  dma_unmap_single(&dev, a, 64, DMA_TO_DEVICE);
  EXPECT_EQ(khost_dma_read(a, b, sizeof(b)), -EFAULT);
  EXPECT_EQ(khost_dma_reports(), 2u);
  kfree(buf);
  ktest::CleanReport r = Kernel::check_clean();
  // Reports count against a clean kernel until the test declares them, which it does at the end.
  EXPECT_NE(r.text().find("DMA reports: 2, expected 0"), std::string::npos) << r.text();
  // Outside RAM, and an unmap of what was never mapped.
  EXPECT_EQ(khost_dma_read(1ULL << 40, b, sizeof(b)), -EFAULT);
  dma_unmap_single(&dev, 0x1000, 64, DMA_TO_DEVICE);
  // The four are the freed frame, the stale bounce buffer, the address outside RAM and the unmap
  // of an unknown address.
  Kernel::expect_dma_reports(4);
}

TEST_F(DmaTest, KindDmaFailsTheNthMapping) {
  struct page *pg = alloc_page(GFP_KERNEL);
  void *buf = kmalloc(64, GFP_KERNEL);
  // Page and single mappings share one count: the page mapping is the first and succeeds, the
  // single mapping is the second and fails.
  Kernel::fail_nth("dma", 2);
  dma_addr_t a = dma_map_page(&dev, pg, 0, 64, DMA_TO_DEVICE);
  dma_addr_t b = dma_map_single(&dev, buf, 64, DMA_TO_DEVICE);
  EXPECT_TRUE(Kernel::injected());
  Kernel::fail_clear();
  EXPECT_FALSE(dma_mapping_error(&dev, a));
  EXPECT_TRUE(dma_mapping_error(&dev, b));
  // Only a needs an unmap, since the failed b never became a mapping.
  dma_unmap_page(&dev, a, 64, DMA_TO_DEVICE);
  EXPECT_EQ(dma_set_mask_and_coherent(&dev, DMA_BIT_MASK(64)), 0);
  EXPECT_EQ(mask, DMA_BIT_MASK(64));
  // A 16-bit mask reaches just the first 64 KiB, so it is refused.
  EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(16)), -EIO);  // cannot reach all of RAM
  kfree(buf);
  __free_page(pg);
}
}  // namespace
