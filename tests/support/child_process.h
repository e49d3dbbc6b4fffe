// Runs a program with pipes on its standard streams, for tests that drive the real binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct Finished {
  int exitStatus = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  struct Options {
    // When false, the read end of standard output is closed as soon as the child starts.
    bool readStdout = true;
    // When true, standard output is a pipe of one page that only readLine() and finish()
    // read: the child's writes block once it is full.
    bool holdStdout = false;
  };

  ChildProcess(const std::vector<std::string>& argv, Options options);
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `data` to the child's input while collecting its output. False when the
  // child stopped reading (its input was closed) before taking everything.
  bool write(std::string_view data);
  // Collects output until standard output holds a whole line, and returns it (without the
  // line feed), or what is left at end of output.
  std::string readLine();
  void closeInput();
  void signal(int sig);
  // Closes the input, collects output until both streams end and waits for the exit.
  Finished finish();
  // Bytes the child wrote to standard output that nobody has read yet.
  size_t unreadOutput() const;
  // Sets standard output's pipe to one page; fails unless the pipe is empty.
  bool shrinkOutputPipe();
  // Waits for the exit without closing the input or reading standard output; none when the
  // child is still running after `guard`.
  std::optional<Finished> waitExit(std::chrono::milliseconds guard);

 private:
  // One round of waiting: writes from `pending` if given, reads whatever output is there.
  void pump(std::string_view* pending, bool readOut = true);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outData_, errData_;
  size_t outTaken_ = 0;
  bool inputBroken_ = false;
  bool holdStdout_ = false;
};

// Runs `argv` with `input` on standard input and returns what it wrote and how it ended.
Finished run(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace testing_support
