// The kel executable: every role starts in the command line's entry point.
#include "base/ensure_lineage.h"
#include "cli/main.h"

int main(int argc, char** argv) {
  // Only this program is the kel command; a program that links the same
  // libraries is never run as a home's daemon in its place.
  kel::ensure_lineage::markKelCommand();
  return kel::main::main(argc, argv);
}
