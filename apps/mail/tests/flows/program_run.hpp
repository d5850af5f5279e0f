// Running another program from a test that serves a bus on its own thread: the program's
// output is collected without blocking.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vemo::mail::testing {

// One run of a program, its output read without blocking so that the test keeps serving the bus
// meanwhile.
class ProgramRun {
 public:
  // `args` starts with the program's path; `input` is its standard input.
  explicit ProgramRun(std::vector<std::string> args, const std::string& input = {}) {
    int out[2], err[2], in[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    // The client reads all of its input before it calls anything.
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  }
  ~ProgramRun() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads what is there; true once the program ended and everything was read.
  bool finished() {
    if (status_ >= 0) return true;
    drain();
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return pid_ <= 0;
    ::fcntl(out_fd_, F_SETFL, 0);
    ::fcntl(err_fd_, F_SETFL, 0);
    drain();
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return true;
  }
  // Blocks until the program ended (it must need nothing more of this process) and returns its
  // status.
  int wait() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    ::fcntl(out_fd_, F_SETFL, 0);
    ::fcntl(err_fd_, F_SETFL, 0);
    drain();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return status_;
  }
  int status() const { return status_; }
  // The program's standard output, to wait for its end (the output closes then).
  int output_fd() const { return out_fd_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  nlohmann::json json() const { return nlohmann::json::parse(out_, nullptr, false); }

 private:
  void drain() {
    char buffer[65536];
    for (auto [fd, text] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}}) {
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

}  // namespace vemo::mail::testing
