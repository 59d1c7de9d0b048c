// The power button of the sm platform: GPIO 57 of the ICH9 LPC bridge on the shared interrupt
// 16, and /proc/pwr_button/status, which reads 1 once the button was pressed.
#include "asm/io.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/pci.h"
#include "linux/printk.h"
#include "linux/proc_fs.h"
#include "linux/reboot.h"
#include "linux/uaccess.h"

#define PWR_BUTTON_IRQ 16
#define GPIO_USE_SEL2 0x30
#define GP_IO_SEL2 0x34
#define GP_LVL2 0x38
#define GPIO57 (1u << 25)

static unsigned long gpio_base;
static int return_status;  // a latch: 1 from the first press on
static int gpio_pin_status = 1;
static int tolva_pwr_button_debug;
static const char pwr_button_cookie[] = "pwr_button";

static irqreturn_t pwr_button_interrupt(int, void *) {
  if (tolva_pwr_button_debug) pr_crit("get_quon_pwr_button_state\n");
  // GPIO 57 as a GPIO, as an input.
  outl(inl(gpio_base + GPIO_USE_SEL2) | GPIO57, gpio_base + GPIO_USE_SEL2);
  outl(inl(gpio_base + GP_IO_SEL2) | GPIO57, gpio_base + GP_IO_SEL2);
  unsigned long level = (inl(gpio_base + GP_LVL2) & GPIO57) ? 1 : 0;
  if (tolva_pwr_button_debug) pr_crit("Push Button GPIO: status: 0x%lx\n", level);
  gpio_pin_status = (int)level;
  if (level) return IRQ_NONE;
  return_status = 1;
  if (tolva_pwr_button_debug) pr_crit("Button Pressed- %d\n", 1);
  return IRQ_HANDLED;
}

static ssize_t status_read(struct file *, char __user *buf, size_t count, loff_t *ppos) {
  char text[16];
  int n = snprintf(text, sizeof(text), "%d\n", return_status);
  return simple_read_from_buffer(buf, count, ppos, text, n);
}

// The first byte of at most 10 turns the debug lines on ("1") or off ("0").
static ssize_t status_write(struct file *, const char __user *buf, size_t count, loff_t *) {
  char text[10];
  if (!count) return 0;
  if (copy_from_user(text, buf, count < sizeof(text) ? count : sizeof(text))) return -EIO;
  if (text[0] == '1') tolva_pwr_button_debug = 1;
  if (text[0] == '0') tolva_pwr_button_debug = 0;
  return (ssize_t)count;
}

static const struct file_operations status_fops = [] {
  struct file_operations f = {};
  f.read = status_read;
  f.write = status_write;
  return f;
}();

static int __init tolva_pwr_button_init(void) {
  printk("Power button found");
  if (!platform_is_sm) return 0;
  struct pci_dev *lpc = pci_get_device(PCI_VENDOR_ID_INTEL, 0x2916, nullptr);
  if (!lpc) {
    pr_crit("pwr_button: pci_find_dev returned NULL!\n");
    return -ENODEV;
  }
  u32 base = 0;
  pci_read_config_dword(lpc, 0x48, &base);
  pci_dev_put(lpc);  // only its GPIO base is kept
  gpio_base = base & 0xFFC0;
  if (request_irq(PWR_BUTTON_IRQ, pwr_button_interrupt, IRQF_SHARED, "push_button", (void *)pwr_button_cookie))
    pr_crit("request for Push Button IRQ failed\n");
  struct proc_dir_entry *dir = proc_mkdir("pwr_button", nullptr);
  if (!dir) {
    pr_crit("Unable to create pwr_button dir\n");
    return -ENOMEM;
  }
  if (!proc_create("status", 0644, dir, &status_fops)) {
    pr_crit("Unable to create button status file \n");
    return -ENOMEM;
  }
  return 0;
}
device_initcall(tolva_pwr_button_init);

// The driver stays for the kernel's life.
static void __exit tolva_pwr_button_exit(void) {}
module_exit(tolva_pwr_button_exit);
