// Device time and the registry of device models. In virtual time model work runs at device
// points: each charged register access, the idle step before the clock jumps, and the test's
// khost_run_devices. In real time a charge does nothing and every device has a thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include "kernel/khost_internal.h"
#include "linux/khost_dev.h"

namespace {
std::mutex dev_mutex;
std::vector<struct khost_device *> devices;
thread_local int running_devices;  // device work in progress on this thread: no nesting

struct device_thread {
  struct khost_device *d;
  std::thread t;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false, kicked = false;
};
std::vector<device_thread *> threads;

std::vector<struct khost_device *> snapshot() {
  std::lock_guard lk(dev_mutex);
  return devices;
}

void thread_main(device_thread *dt) {
  struct khost_context ctx;
  khost_context_push(&ctx, khost::idle_task(0), 0);
  for (;;) {
    {
      std::unique_lock lk(dt->mu);
      dt->cv.wait_for(lk, std::chrono::milliseconds(1), [&] { return dt->stop || dt->kicked; });
      if (dt->stop) break;
      dt->kicked = false;
    }
    while (dt->d->step(dt->d)) khost_irq_deliver();
    khost_irq_deliver();
  }
  khost_context_pop(&ctx);
}
}  // namespace

void khost_device_add(struct khost_device *d) {
  {
    std::lock_guard lk(dev_mutex);
    devices.push_back(d);
    d->registered = 1;
  }
  if (khost::virtual_time) return;
  auto *dt = new device_thread;
  dt->d = d;
  dt->t = std::thread(thread_main, dt);
  std::lock_guard lk(dev_mutex);
  threads.push_back(dt);
}

void khost_device_remove(struct khost_device *d) {
  device_thread *dt = nullptr;
  {
    std::lock_guard lk(dev_mutex);
    devices.erase(std::remove(devices.begin(), devices.end(), d), devices.end());
    d->registered = 0;
    for (auto it = threads.begin(); it != threads.end(); ++it)
      if ((*it)->d == d) {
        dt = *it;
        threads.erase(it);
        break;
      }
  }
  if (!dt) return;
  {
    std::lock_guard lk(dt->mu);
    dt->stop = true;
  }
  dt->cv.notify_all();
  dt->t.join();
  delete dt;
}

void khost_device_kick(struct khost_device *d) {
  std::lock_guard lk(dev_mutex);
  for (auto *dt : threads)
    if (dt->d == d) {
      {
        std::lock_guard g(dt->mu);
        dt->kicked = true;
      }
      dt->cv.notify_all();
    }
}

bool khost_run_device(struct khost_device *d) {
  running_devices++;
  bool did = d->step(d);
  running_devices--;
  return did;
}

bool khost_run_devices(void) {
  if (running_devices) return false;  // a model's own access: its work runs after it
  bool any = false;
  for (int round = 0; round < 1000; round++) {
    bool did = false;
    for (auto *d : snapshot()) did |= khost_run_device(d);
    did |= khost_irq_deliver();
    if (!did) break;
    any = true;
  }
  return any;
}

void khost_charge_time(u64 ns) {
  if (!khost::virtual_time) return;
  khost::charge_ns(ns);
  khost_run_devices();
}

namespace khost {
// The idle step: device work and pending interrupts before the clock may jump.
bool devices_idle() { return khost_run_devices(); }

bool devices_deadline(unsigned long *j) {
  bool found = false;
  for (auto *d : snapshot()) {
    unsigned long due;
    if (d->deadline && d->deadline(d, &due) && (!found || time_before(due, *j))) {
      *j = due;
      found = true;
    }
  }
  return found;
}
}  // namespace khost
