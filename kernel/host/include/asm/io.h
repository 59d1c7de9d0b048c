#pragma once
// Register access. MMIO addresses from ioremap lie in a host range reserved without access, so
// a direct dereference faults; the accessors decode them and reach the owning model's
// register file. Port I/O reaches the models that registered the ports. Each access charges
// the model's cost to device time. No real port or memory-mapped I/O happens anywhere.
#include "linux/types.h"
#include "linux/compiler.h"
#include "linux/atomic.h"

void __iomem *ioremap(u64 phys, unsigned long size);
void __iomem *ioremap_nocache(u64 phys, unsigned long size);
void iounmap(volatile void __iomem *addr);
u64 khost_mmio_read(const volatile void __iomem *addr, int size);
void khost_mmio_write(volatile void __iomem *addr, u64 value, int size);
static inline u8 readb(const volatile void __iomem *a) { return (u8)khost_mmio_read(a, 1); }
static inline u16 readw(const volatile void __iomem *a) { return (u16)khost_mmio_read(a, 2); }
static inline u32 readl(const volatile void __iomem *a) { return (u32)khost_mmio_read(a, 4); }
static inline u64 readq(const volatile void __iomem *a) { return khost_mmio_read(a, 8); }
static inline void writeb(u8 v, volatile void __iomem *a) { khost_mmio_write(a, v, 1); }
static inline void writew(u16 v, volatile void __iomem *a) { khost_mmio_write(a, v, 2); }
static inline void writel(u32 v, volatile void __iomem *a) { khost_mmio_write(a, v, 4); }
static inline void writeq(u64 v, volatile void __iomem *a) { khost_mmio_write(a, v, 8); }
#define readl_relaxed readl
#define writel_relaxed writel
static inline u32 ioread32(const void __iomem *a) { return readl(a); }
static inline void iowrite32(u32 v, void __iomem *a) { writel(v, a); }
static inline u16 ioread16(const void __iomem *a) { return readw(a); }
static inline void iowrite16(u16 v, void __iomem *a) { writew(v, a); }
static inline u8 ioread8(const void __iomem *a) { return readb(a); }
static inline void iowrite8(u8 v, void __iomem *a) { writeb(v, a); }
#define mmiowb() barrier()

u32 khost_port_in(unsigned int port, int size);
void khost_port_out(unsigned int port, u32 value, int size);
static inline u8 inb(unsigned int port) { return (u8)khost_port_in(port, 1); }
static inline u16 inw(unsigned int port) { return (u16)khost_port_in(port, 2); }
static inline u32 inl(unsigned int port) { return khost_port_in(port, 4); }
static inline void outb(u8 v, unsigned int port) { khost_port_out(port, v, 1); }
static inline void outw(u16 v, unsigned int port) { khost_port_out(port, v, 2); }
static inline void outl(u32 v, unsigned int port) { khost_port_out(port, v, 4); }
#define inb_p inb
#define inw_p inw
#define inl_p inl
#define outb_p outb
#define outw_p outw
#define outl_p outl
