/*
 * Passes the arguments to qrmcmdMain, whose result becomes the exit status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return qrmcmdMain(argc, argv); }
