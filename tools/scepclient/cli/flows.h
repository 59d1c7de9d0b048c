// The flows of the seven operations; each returns the run's exit status.
#pragma once

#include "scepcli.h"

int scep_cli_run_getcaps(CliSettings& s, CaCertBundle* bundle);
int scep_cli_run_getca(CliSettings& s, CaCertBundle* bundle);
int scep_cli_run_getnextca(CliSettings& s, CaCertBundle* current);
int scep_cli_run_enroll(CliSettings& s, CaCertBundle* bundle);
int scep_cli_run_getcert(CliSettings& s, CaCertBundle* bundle);
int scep_cli_run_getcrl(CliSettings& s, CaCertBundle* bundle);
int scep_cli_run_getcrllight(CliSettings& s, CaCertBundle* bundle);
