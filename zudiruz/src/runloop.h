// The program from its command line to its exit: the reading loop on
// standard input, the one writer thread of standard output, and the exit
// watchdog that bounds the time between the end of input and the end of
// the process.
#pragma once

namespace quorvel::zudiruz {

// Runs the protocol on the standard streams; returns when the program
// should end.
void run_supervisor();

// The command line; the exit code.
int zudiruz_main(int argc, char** argv);

}  // namespace quorvel::zudiruz
