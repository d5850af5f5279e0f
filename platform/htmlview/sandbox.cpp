// Resource limits and the seccomp filter of the renderer.
#include "htmlview/sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace vemo::htmlview {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// System calls the renderer never needs and a hostile document must never reach.
constexpr std::initializer_list<const char*> kDenied = {
    // network
    "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4", "sendto", "sendmmsg",
    // processes and programs
    "execve", "execveat", "fork", "vfork", "ptrace", "process_vm_readv", "process_vm_writev", "kill",
    "setns", "unshare", "mount", "umount2", "pivot_root", "chroot", "bpf", "perf_event_open", "userfaultfd",
    "io_uring_setup", "kexec_load", "kexec_file_load", "init_module", "finit_module", "keyctl", "add_key",
    "request_key",
    // files: creating, changing, removing
    "creat", "truncate", "link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat", "rename", "renameat",
    "renameat2", "mkdir", "mkdirat", "rmdir", "mknod", "mknodat", "chmod", "fchmod", "fchmodat", "chown", "fchown",
    "lchown", "fchownat", "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
    "utime", "utimes", "utimensat", "futimesat", "name_to_handle_at", "open_by_handle_at", "fanotify_init",
    "inotify_init", "inotify_init1", "acct", "swapon", "swapoff", "quotactl",
};

}  // namespace

std::string enter_sandbox(const SandboxLimits& limits) {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return std::string("core limit: ") + std::strerror(errno);
  const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return std::string("CPU limit: ") + std::strerror(errno);
  // AddressSanitizer reserves terabytes of address space for its shadow; its own allocation
  // limit (set in the renderer's default options) bounds the heap instead.
  if (!kAddressSanitizer) {
    const rlimit memory{limits.memory_bytes, limits.memory_bytes};
    if (setrlimit(RLIMIT_AS, &memory) != 0) return std::string("memory limit: ") + std::strerror(errno);
  }

  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return "seccomp is not available";
  std::string error;
  const auto add = [&](int rc, const char* what) {
    if (rc != 0 && error.empty()) error = std::string("seccomp rule for ") + what + ": " + std::strerror(-rc);
  };
  for (const char* name : kDenied) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;  // not on this architecture
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0), name);
  }
  // Threads may be started (clone with CLONE_THREAD), processes not; clone3 hides its flags, so it
  // is refused as unknown and the C library falls back to clone.
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                       SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)), "clone");
  if (const int nr = seccomp_syscall_resolve_name("clone3"); nr != __NR_SCMP_ERROR) {
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0), "clone3");
  }
  if (const int nr = seccomp_syscall_resolve_name("openat2"); nr != __NR_SCMP_ERROR) {
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0), "openat2");
  }
  // Files open for reading only.
  constexpr unsigned kWriteFlags[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND};
  for (const unsigned flag : kWriteFlags) {
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)), "open");
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag)),
        "openat");
  }
  if (error.empty()) {
    const int rc = seccomp_load(ctx);
    if (rc != 0) error = std::string("seccomp: ") + std::strerror(-rc);
  }
  seccomp_release(ctx);
  return error;
}

}  // namespace vemo::htmlview
