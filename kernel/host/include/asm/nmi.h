#pragma once
// NMI handlers: each CPU runs every handler of a type in NMI context (in_nmi()) when an NMI
// reaches it. Only the local type exists here.
#include "linux/types.h"

struct pt_regs;
enum { NMI_LOCAL = 0, NMI_MAX };
#define NMI_DONE 0
#define NMI_HANDLED 1
#define NMI_FLAG_FIRST 1
typedef int (*nmi_handler_t)(unsigned int type, struct pt_regs *regs);
int register_nmi_handler(unsigned int type, nmi_handler_t handler, unsigned long flags, const char *name);
void unregister_nmi_handler(unsigned int type, const char *name);
// An NMI to every online CPU but the caller's.
void smp_send_nmi_allbutself(void);
