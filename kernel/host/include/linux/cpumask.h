/*
 * Keeps the online and possible CPUs as one-word bitmaps and builds the tests, counts and loops on
 * the bitops helpers. Loops run up to nr_cpu_ids, while the weights count the whole word.
 */
#pragma once
// CPUs are fixed at boot: every possible CPU is online unless the boot lists it offline.
#include "linux/types.h"
#include "linux/bitops.h"

#define NR_CPUS 64
// One unsigned long holds exactly NR_CPUS bits; raising NR_CPUS means enlarging this array and
// cpumask_weight, which reads bits[0] alone.
struct cpumask {
  unsigned long bits[1];
};
typedef struct cpumask cpumask_t;
extern int nr_cpu_ids;
extern struct cpumask __cpu_online_mask, __cpu_possible_mask;
#define cpu_online_mask (&__cpu_online_mask)
#define cpu_possible_mask (&__cpu_possible_mask)
static inline bool cpumask_test_cpu(int cpu, const struct cpumask *m) { return test_bit(cpu, m->bits); }
static inline int cpumask_weight(const struct cpumask *m) { return __builtin_popcountl(m->bits[0]); }
#define cpu_online(cpu) cpumask_test_cpu((cpu), cpu_online_mask)
#define cpu_possible(cpu) cpumask_test_cpu((cpu), cpu_possible_mask)
#define num_online_cpus() cpumask_weight(cpu_online_mask)
#define num_possible_cpus() cpumask_weight(cpu_possible_mask)
#define for_each_cpu(cpu, mask) for_each_set_bit(cpu, (mask)->bits, (unsigned long)nr_cpu_ids)
// Ends in a bare if, so an else straight after the body would bind to it.
#define for_each_possible_cpu(cpu)             \
  for ((cpu) = 0; (cpu) < nr_cpu_ids; (cpu)++) \
    if (cpu_possible(cpu))
#define for_each_online_cpu(cpu)               \
  for ((cpu) = 0; (cpu) < nr_cpu_ids; (cpu)++) \
    if (cpu_online(cpu))
