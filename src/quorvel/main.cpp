// Entry of both engine builds: the console build quorvel-cli and the GUI
// build Quorvel (QUORVEL_GUI_BUILD).
#include "quorvel/host/entry.h"

int main(int argc, char** argv) { return quorvel::entry::main(argc, argv); }
