#pragma once
// The bnx2 driver's records: chained buffer-descriptor rings (256 descriptors to a page, the
// last chaining to the next page), 16-bit ring indices that step over the chain entry, the
// status block the chip writes, one NAPI context and the link's flow-control inputs.
#include "linux/interrupt.h"
#include "linux/netdevice.h"
#include "linux/pci.h"
#include "linux/skbuff.h"
#include "linux/timer.h"

#define BNX2_TX_DESC_CNT 256
#define BNX2_MAX_TX_DESC_CNT (BNX2_TX_DESC_CNT - 1)
#define BNX2_RX_DESC_CNT 256
#define BNX2_MAX_RX_DESC_CNT (BNX2_RX_DESC_CNT - 1)
#define BNX2_RX_PAGES 2  // receive pages of an open device
#define BNX2_MAX_RX_BD (BNX2_RX_DESC_CNT * BNX2_RX_PAGES - 1)

#define BNX2_NEXT_TX_BD(x) \
  ((((x)&BNX2_MAX_TX_DESC_CNT) == (BNX2_MAX_TX_DESC_CNT - 1)) ? (u16)((x) + 2) : (u16)((x) + 1))
#define BNX2_TX_RING_IDX(x) ((x)&BNX2_MAX_TX_DESC_CNT)
#define BNX2_NEXT_RX_BD(x) \
  ((((x)&BNX2_MAX_RX_DESC_CNT) == (BNX2_MAX_RX_DESC_CNT - 1)) ? (u16)((x) + 2) : (u16)((x) + 1))
#define BNX2_RX_RING_IDX(x) ((x)&BNX2_MAX_RX_BD)
#define BNX2_RX_RING(x) (((x)&BNX2_MAX_RX_BD) >> 8)
#define BNX2_RX_IDX(x) ((x)&BNX2_MAX_RX_DESC_CNT)

// Registers.
#define BNX2_RX_RING_HI 0x0800
#define BNX2_RX_RING_LO 0x0804
#define BNX2_TX_RING_HI 0x0810
#define BNX2_TX_RING_LO 0x0814
#define BNX2_SBLK_HI 0x0820
#define BNX2_SBLK_LO 0x0824
#define BNX2_PCICFG_INT_ACK_CMD 0x0830
#define BNX2_PCICFG_INT_ACK_CMD_MASK_INT 0x10000
#define BNX2_MODE 0x0840
#define BNX2_MODE_RX 0x1
#define BNX2_MODE_TX 0x2
#define BNX2_HC_COMMAND 0x0848
#define BNX2_HC_COMMAND_COAL_NOW 0x1
#define BNX2_MISC_COMMAND 0x084C
#define BNX2_MISC_COMMAND_SW_RESET 0x1
#define BNX2_MAC_HI 0x0850
#define BNX2_MAC_LO 0x0854
#define BNX2_EMAC_STATUS 0x0008
#define BNX2_EMAC_STATUS_LINK 0x2
#define BNX2_L2CTX_HOST_BDIDX 0x04  // receive doorbells: context address + 0x10000 + these
#define BNX2_L2CTX_HOST_BSEQ 0x08
#define BNX2_MQ_BASE 0x10000
#define BNX2_TX_DB_PROD 0x11088
#define BNX2_TX_DB_BSEQ 0x11090
#define GET_CID_ADDR(cid) (0x100 * (cid))
#define RX_CID 0
#define RX_RSS_CID 4  // context of receive ring q > 0 is q + 3

// Descriptor flags.
#define RX_BD_FLAGS_START 0x8
#define RX_BD_FLAGS_END 0x4
#define TX_BD_FLAGS_START 0x80
#define TX_BD_FLAGS_END 0x40

// The received buffer: a 16-byte frame header (frame length with FCS at byte 10), two bytes of
// padding, then the frame.
#define BNX2_RX_OFFSET 18
#define BNX2_L2FHDR_PKT_LEN 10

#define CHIP_ID_5709_A0 0x57090000
#define CHIP_ID_5708_B1 0x57081010
#define CHIP_NUM(bp) ((bp)->chip_id & 0xffff0000)
#define CHIP_NUM_5708 0x57080000
#define CHIP_NUM_5709 0x57090000

// Flow control and the link.
#define FLOW_CTRL_TX 1
#define FLOW_CTRL_RX 2
#define AUTONEG_SPEED 1
#define AUTONEG_FLOW_CTRL 2
#define BNX2_DUPLEX_HALF 0
#define BNX2_DUPLEX_FULL 1
#define ADVERTISE_PAUSE_CAP 0x0400
#define ADVERTISE_PAUSE_ASYM 0x0800
#define BNX2_PHY_FLAG_SERDES 0x1
#define BCM5708S_1000X_STAT1_TX_PAUSE 0x10
#define BCM5708S_1000X_STAT1_RX_PAUSE 0x20

// Flags.
#define BNX2_FLAG_USING_MSI 0x1
#define BNX2_FLAG_USING_MSIX 0x2
#define BNX2_FLAG_ONE_SHOT_MSI 0x4
#define BNX2_FLAG_NO_MSI_TEST 0x8
#define BNX2_FLAG_NO_MSI 0x10  // MSI failed its self-test: INTx from then on

struct bnx2_tx_bd {
  u32 tx_bd_haddr_hi, tx_bd_haddr_lo, tx_bd_mss_nbytes, tx_bd_vlan_tag_flags;
};
struct bnx2_rx_bd {
  u32 rx_bd_haddr_hi, rx_bd_haddr_lo, rx_bd_len, rx_bd_flags;
};
static_assert(sizeof(struct bnx2_tx_bd) == 16 && sizeof(struct bnx2_rx_bd) == 16);

struct status_block {
  u32 status_attn_bits;
  u16 status_tx_quick_consumer_index0;
  u16 status_rx_quick_consumer_index0;
  u16 status_idx;
  u8 pad[54];
};
static_assert(sizeof(struct status_block) == 64);

struct bnx2_sw_bd {
  struct sk_buff *skb;
  dma_addr_t mapping;
};

struct bnx2_tx_ring_info {
  u32 tx_prod_bseq;
  u16 tx_prod;
  u32 tx_bidx_addr, tx_bseq_addr;
  u16 hw_tx_cons;
  u16 tx_cons;
  struct bnx2_tx_bd *tx_desc_ring;
  dma_addr_t tx_desc_mapping;
  struct bnx2_sw_bd *tx_buf_ring;
};

struct bnx2_rx_ring_info {
  u32 rx_prod_bseq;
  u16 rx_prod;
  u16 rx_cons;
  u32 rx_bidx_addr, rx_bseq_addr;
  struct bnx2_rx_bd *rx_desc_ring[BNX2_RX_PAGES];
  dma_addr_t rx_desc_mapping[BNX2_RX_PAGES];
  struct bnx2_sw_bd *rx_buf_ring;
};

struct bnx2;
struct bnx2_napi {
  struct napi_struct napi;
  struct bnx2 *bp;
  struct status_block *status_blk;
  const volatile u16 *hw_tx_cons_ptr;
  const volatile u16 *hw_rx_cons_ptr;
  u32 last_status_idx;
  u32 int_num;
  unsigned long irqs;  // handler calls (the MSI self-test counts them)
  struct bnx2_tx_ring_info tx_ring;
  struct bnx2_rx_ring_info rx_ring;
};

struct bnx2 {
  void __iomem *regview;
  struct net_device *dev;
  struct pci_dev *pdev;
  u32 flags;
  unsigned long state;  // bit 0: a reset or a mode change is in progress
  u32 chip_id;
  struct bnx2_napi bnx2_napi[1];
  int tx_ring_size;
  int rx_ring_size;
  int rx_max_ring;  // receive pages
  u32 rx_buf_use_size, rx_buf_size;
  struct status_block *status_blk;
  dma_addr_t status_blk_mapping;
  struct timer_list timer;
  int current_interval;
  unsigned int irq;
  char irq_name[IFNAMSIZ + 8];
  // The link: set by the board's link model (no PHY is read).
  u8 duplex;
  u8 autoneg;
  u8 req_flow_ctrl;
  u8 flow_ctrl;
  u32 phy_flags;
  u16 local_adv, remote_adv;  // pause advertisements
  u16 serdes_stat1;           // the 5708 SerDes 1000X status
  int link_up;
  // Counters of this stand-in's paths, for tests.
  unsigned long init_nic_calls, msi_fallbacks;
};

int bnx2_init(void);
void bnx2_cleanup(void);
int bnx2_open(struct net_device *dev);
int bnx2_close(struct net_device *dev);
void bnx2_resolve_flow_ctrl(struct bnx2 *bp);
int bnx2_poll_work(struct bnx2 *bp, struct bnx2_napi *bnapi, int work_done, int budget, struct napi_struct *napi);
extern int bnx2_verbose;  // the module parameter bnx2.verbose
extern struct pci_driver bnx2_pci_driver;
