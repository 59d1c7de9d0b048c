#pragma once
// The interrupt controllers and timers the crash path turns off: the local APIC (disable,
// shut down, end of interrupt), the IO-APIC and the HPET. On the stand-in each records an
// event of the calling CPU (linux/khost_cpu.h).
void disable_local_APIC(void);
void lapic_shutdown(void);
void ack_APIC_irq(void);
void disable_IO_APIC(void);
void hpet_disable(void);
