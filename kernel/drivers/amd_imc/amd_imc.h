#pragma once
// The AMD IMC's scratch-RAM calls (GPL-only exports). Each sends the scratch-RAM message and
// sleeps 50 ms: not from atomic context, nor from two threads at once.
void amd_imc_enter_scratch_ram(void);
void amd_imc_exit_scratch_ram(void);
