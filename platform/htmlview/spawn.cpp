// Starting the renderer: clone(2) with the namespaces the kernel allows, then setsid, descriptors
// and exec in the child.
#include "htmlview/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cerrno>

namespace vemo::htmlview {

namespace {

struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int null_fd;
  int socket_fd;
  int error_fd;  // the failure's errno goes here (close-on-exec: nothing comes on success)
};

// Runs in the child, sharing the parent's memory until exec (CLONE_VM | CLONE_VFORK): only system
// calls, no allocation, no locks.
int child_main(void* arg) {
  const auto* s = static_cast<const ChildSetup*>(arg);
  int err = 0;
  if (::setsid() < 0) err = errno;
  // Ended with the client, whatever becomes of it.
  if (!err && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  if (!err && (::dup2(s->null_fd, 0) < 0 || ::dup2(s->null_fd, 1) < 0 || ::dup2(s->null_fd, 2) < 0 ||
               ::dup2(s->socket_fd, 3) < 0)) {
    err = errno;
  }
  if (!err) {
    // Everything else the client had open ends at exec (the renderer closes it again at start).
    ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(s->program, s->argv, s->envp);
    err = errno;
  }
  [[maybe_unused]] ssize_t n = ::write(s->error_fd, &err, sizeof err);
  ::_exit(127);
}

// A descriptor at 10 or above, so that the child's dup2 onto 0–4 never meets it.
int high(int fd) {
  if (fd < 0 || fd >= 10) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

Spawned spawn_detached(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, int socket) {
  Spawned out;
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int null_fd = high(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const int socket_fd = high(::fcntl(socket, F_DUPFD_CLOEXEC, 10));
  int status_pipe[2] = {-1, -1};
  if (null_fd < 0 || socket_fd < 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    out.error = errno;
    if (null_fd >= 0) ::close(null_fd);
    if (socket_fd >= 0) ::close(socket_fd);
    return out;
  }
  const int status_read = high(status_pipe[0]);
  const int status_write = high(status_pipe[1]);
  ChildSetup setup{program.c_str(), argv.data(), envp.data(), null_fd, socket_fd, status_write};

  constexpr std::size_t kStack = 64u << 10;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    out.error = errno;
  } else {
    struct Attempt {
      int flags;
      const char* names;
    };
    static constexpr Attempt kAttempts[] = {
        {CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC, "user,pid,net,ipc"},
        {CLONE_NEWUSER | CLONE_NEWNET, "user,net"},
        {0, "none"},
    };
    // The first kind the kernel refused is not tried again in this process.
    static std::atomic<int> first_attempt{0};
    for (int i = first_attempt.load(); i < 3; ++i) {
      const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack,
                                CLONE_VM | CLONE_VFORK | SIGCHLD | kAttempts[i].flags, &setup);
      if (pid < 0) {
        out.error = errno;
        if (errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS) {
          first_attempt = std::max(first_attempt.load(), i + 1);
          continue;
        }
        break;
      }
      out.pid = pid;
      out.namespaces = kAttempts[i].names;
      out.error = 0;
      break;
    }
    ::munmap(stack, kStack);
  }
  ::close(status_write);
  ::close(null_fd);
  ::close(socket_fd);
  if (out.pid > 0) {
    // The child has exec'd or failed by now (CLONE_VFORK): a failure left its errno in the pipe.
    int err = 0;
    if (::read(status_read, &err, sizeof err) == static_cast<ssize_t>(sizeof err) && err != 0) {
      ::waitpid(out.pid, nullptr, 0);
      out.pid = -1;
      out.error = err;
    }
  }
  ::close(status_read);
  return out;
}

}  // namespace vemo::htmlview
