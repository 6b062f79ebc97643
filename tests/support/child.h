// Programs run by the tests as child processes (peers such as knotd, danted
// and dnsdist, and clients such as curl, kdig and openssl). A child is
// stopped by its process id when its object goes, whatever the test did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace veilgate::support {

struct ChildOptions {
  std::string input = "/dev/null";  // standard input
  bool separateErrors = false;      // standard error to "<output>.err" instead of with the output
  bool truncate = false;            // start the output file empty instead of appending
  bool ownGroup = false;            // a process group of its own, so what it forks goes with it
};

class Child {
 public:
  Child() = default;
  // Runs argv[0] (looked up in PATH) with its output in `outputPath`.
  Child(const std::vector<std::string>& argv, const std::string& outputPath, ChildOptions options = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child() { Stop(); }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Whether it still runs (reaps it when it has ended).
  bool Running();
  // The exit status (128 + signal when killed), or nothing when it did not
  // end within `limit`; it is then stopped.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGTERM, then SIGKILL when it has not ended within three seconds.
  void Stop();

 private:
  pid_t pid_ = -1;
  bool ownGroup_ = false;
};

struct RunResult {
  int status = -1;     // exit status; -1 when it could not start or was killed at the limit
  std::string output;  // standard output, with the errors unless they were kept apart
  std::string errors;  // standard error, when kept apart
};

enum class Errors { WithOutput, Apart };

// Runs argv to completion (killed after `limit`), collecting its output.
RunResult RunProgram(const std::vector<std::string>& argv,
                     std::chrono::milliseconds limit = std::chrono::seconds(20),
                     Errors errors = Errors::WithOutput);

}  // namespace veilgate::support
