// A population for stream_cost.py: a root and COUNT - 1 children that sleep until the root's parent kills the
// process group. The children fork without exec, so they share the root's pages and cost the machine little.
// Prints the root pid once every child runs.
//
//   sleeping_tree COUNT
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sleeping_tree COUNT\n");
    return 2;
  }
  const long count = strtol(argv[1], NULL, 10);
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (long i = 1; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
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
