/* Stands in for ssh where a test must see the very words it was started
 * with, argv[0] included (a #! script never sees its argv[0]: the kernel
 * hands the script the path it executed in its place). Writes each word of
 * argv as one line of <dir>/argv and each variable of its environment as one
 * line of <dir>/env, <dir> being the folder above the one that holds this
 * program (found through /proc/self/exe, not through argv[0], which is what
 * it records), and exits 0. */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static int record(const char* dir, const char* name, char* const* words) {
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path) return -1;
  FILE* f = fopen(path, "w");
  if (!f) return -1;
  for (; *words; ++words) fprintf(f, "%s\n", *words);
  return fclose(f);
}

int main(int argc, char** argv) {
  (void)argc;
  char dir[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
  if (n <= 0) return 2;
  dir[n] = 0;
  for (int up = 0; up < 2; ++up) {
    char* slash = strrchr(dir, '/');
    if (!slash || slash == dir) return 2;
    *slash = 0;
  }
  if (record(dir, "argv", argv) != 0 || record(dir, "env", environ) != 0) return 3;
  return 0;
}
