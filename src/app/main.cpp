// Process entry. The window arrives with the desktop shell.
#include <csignal>
#include <cstdio>

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::fputs("veltrin: the desktop window is not built yet\n", stderr);
  return 1;
}
