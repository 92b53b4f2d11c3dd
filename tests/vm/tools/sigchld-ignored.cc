// sigchld-ignored PROGRAM [ARG...]: runs PROGRAM with SIGCHLD ignored, as a
// supervisor that ignores it leaves the programs it starts (an ignored
// signal stays ignored across exec; dash and busybox sh cannot set that).
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sigchld-ignored PROGRAM [ARG...]\n");
    return 2;
  }
  ::signal(SIGCHLD, SIG_IGN);
  ::execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
