/*
 * Starts a program with posix_spawnp, sends its output to files and reaps it with waitpid. The
 * methods share pid_: a positive value is a child not yet reaped, -1 means there is nothing to
 * wait for or signal. Running, Wait and Stop each set it to -1 on collecting the child, so a later
 * call can't signal an id the system has reused. RunProgram wraps one such child in a temporary
 * directory and reads the files back.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "temp_dir.h"
#include "wait.h"

extern char** environ;

namespace veilgate::support {

using namespace std::chrono_literals;

Child::Child(const std::vector<std::string>& argv, const std::string& outputPath, ChildOptions options)
    : ownGroup_(options.ownGroup) {
  if (argv.empty()) return;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int mode = O_WRONLY | O_CREAT | (options.truncate ? O_TRUNC : O_APPEND);
  const std::string errors = outputPath + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, options.input.c_str(), O_RDONLY, 0);
  // Output to files: an inherited pipe would keep whoever reads this test's
  // output waiting for as long as the child lives.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), mode, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the output file when
  // it is duplicated onto 2. Both then share one file offset and don't overwrite each other.
  if (options.separateErrors)
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), mode, 0644);
  else
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id, which is why Stop can signal the group as
    // -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), ownGroup_(other.ownGroup_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Without this, the child held so far would keep running with nobody left to reap it.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    ownGroup_ = other.ownGroup_;
  }
  return *this;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  std::optional<int> result;
  WaitUntil(
      [&] {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        // An exit with 3 gives 3; death by SIGTERM (15) gives 143.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit, 5ms);
  if (!result) Stop();
  return result;
}

void Child::Stop() {
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  int status = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 3s, 10ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Whatever of its group is still winding down ends now.
  if (ownGroup_) ::kill(-pid, SIGKILL);
}

RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit, Errors errors) {
  RunResult r;
  TempDir dir("vg-run");
  if (!dir.Ok()) return r;
  Child child(argv, dir / "output", {.separateErrors = errors == Errors::Apart});
  if (!child.Started()) return r;
  // On a timeout Wait returns nothing and status keeps its -1, while the output written so far is
  // still read. An exit status of 3 stays 3; 137, from SIGKILL, becomes -1.
  if (auto status = child.Wait(limit)) r.status = *status >= 128 ? -1 : *status;
  r.output = dir.Read("output");
  r.errors = dir.Read("output.err");
  return r;
}

}  // namespace veilgate::support
