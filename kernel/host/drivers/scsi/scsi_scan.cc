// Target scans and removals: there are no LUNs to probe, so the calls are recorded for
// tests to read.
#include <mutex>
#include <vector>
#include "scsi/scsi_host.h"
#include "linux/init.h"
#include "linux/khost_sas.h"

namespace {
std::mutex scans_mu;
std::vector<khost_scsi_scan> scans;
}  // namespace

void scsi_scan_target(struct device *parent, unsigned int channel, unsigned int id, unsigned int lun, int) {
  std::lock_guard<std::mutex> g(scans_mu);
  scans.push_back({parent, channel, id, lun, false});
}

void scsi_remove_target(struct device *dev) {
  std::lock_guard<std::mutex> g(scans_mu);
  scans.push_back({dev, 0, 0, 0, true});
}

std::vector<khost_scsi_scan> khost_scsi_scans(bool clear) {
  std::lock_guard<std::mutex> g(scans_mu);
  auto out = scans;
  if (clear) scans.clear();
  return out;
}

static int __init scsi_scan_reset(void) {
  khost_scsi_scans(true);
  return 0;
}
core_initcall(scsi_scan_reset);
