// The program: start-up, the read-eval-print loop and shutdown.
#pragma once

// Runs vorx with the command line; returns the process's exit status.
int vorx_main(int argc, char** argv);
