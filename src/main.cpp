// The kel executable: every role starts in the command line's entry point.
#include "cli/main.h"

int main(int argc, char** argv) { return kel::main::main(argc, argv); }
