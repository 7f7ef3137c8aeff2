/*
 * Passes a string from a forked child to its parent through a pipe. The child writes the body's
 * text and exits; the parent reads to end of file or the deadline, kills the child if it is late,
 * and reaps it. Reading comes before waitpid because a child with more text than the pipe holds
 * blocks until someone reads.
 */
#include "support/forked_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantorel::test {

namespace {

void WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text, so the loop goes on from what was written.
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

// Reads `fd` to its end; false when the deadline passes first.
bool ReadAll(int fd, std::chrono::steady_clock::time_point deadline,
             std::string* text) {
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the deadline is checked.
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return true;
    text->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::string RunInForkedChild(const std::function<std::string()>& body,
                             std::chrono::seconds timeout) {
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(ends[0]);
    WriteAll(ends[1], body());
    // Skips the parent's exit handlers and static destructors.
    _exit(0);
  }
  // While the parent held this end open, read would not see end of file when the child exits.
  close(ends[1]);
  std::string text;
  const bool ended =
      ReadAll(ends[0], std::chrono::steady_clock::now() + timeout, &text);
  close(ends[0]);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!ended) return "timed out";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended with wait status " + std::to_string(status);
  }
  return text;
}

}  // namespace vantorel::test
