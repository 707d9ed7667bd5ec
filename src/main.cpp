// The kel executable: every role starts here. The command line proper lives in
// src/cli; until it lands this entry only prints usage.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "help") == 0) {
    std::fputs("Usage: kel <command> [options]\n", stdout);
    return 0;
  }
  std::fprintf(stderr, "kel: unknown command '%s'. Run 'kel help' for available commands.\n",
               argv[1]);
  return 1;
}
