// A population for stream_cost.py: a root and COUNT - 1 children that sleep until the root's parent kills the
// process group. The children fork without exec, so they share the root's pages and cost the machine little.
// With COMMAND_BYTES, every process's command line is about that long and each child's differs from the others'
// (its number is written into it), as the command lines of a real tree do. Prints the root pid once every child runs.
//
//   sleeping_tree COUNT [COMMAND_BYTES]
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3 && argc != 4) {
    fprintf(stderr, "usage: sleeping_tree COUNT [COMMAND_BYTES]\n");
    return 2;
  }
  const long count = strtol(argv[1], NULL, 10);
  const long commandBytes = argc >= 3 ? strtol(argv[2], NULL, 10) : 0;
  if (argc == 3 && commandBytes > 0) {
    // Start again with a padding argument, so the argument vector has room for the length asked for.
    const size_t used = strlen(argv[0]) + strlen(argv[1]) + strlen(argv[2]) + 3;
    const size_t padding = (size_t)commandBytes > used + 1 ? (size_t)commandBytes - used - 1 : 1;
    char* filler = malloc(padding + 1);
    if (filler == NULL) return 1;
    memset(filler, 'p', padding);
    filler[padding] = '\0';
    char* again[] = {argv[0], argv[1], argv[2], filler, NULL};
    execv("/proc/self/exe", again);
    perror("execv");
    return 1;
  }
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (long i = 1; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (argc == 4) {
        // Rewritten in place, the same length: /proc/PID/cmdline shows it.
        const size_t length = strlen(argv[3]);
        const int written = snprintf(argv[3], length + 1, "worker-%ld-", i);
        if (written > 0 && (size_t)written < length) argv[3][written] = 'p';
      }
      for (;;) pause();
    }
    if (child < 0) {
      perror("fork");
      return 1;
    }
  }
  printf("%d\n", (int)getpid());
  fflush(stdout);
  for (;;) pause();
}
