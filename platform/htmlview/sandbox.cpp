// Resource limits, the Landlock ruleset and the seccomp filter of the renderer.
#include "htmlview/sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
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

std::string failed(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// ---- Landlock ----

// The kernel's structures as of ABI 6; older kernels take a prefix of the ruleset's (its size says
// which fields the caller knows).
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsV1 = (1ULL << 13) - 1;    // execute … make_sym
constexpr std::uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
constexpr std::uint64_t kNetTcp = (1ULL << 0) | (1ULL << 1);  // ABI 4: bind, connect
constexpr std::uint64_t kScopeAll = (1ULL << 0) | (1ULL << 1);  // ABI 6: abstract sockets, signals

// Returns the ABI in force (0 when the kernel has none) or sets `error`.
int restrict_files(const std::vector<std::string>& readable, std::string& error) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return 0;  // ENOSYS or EOPNOTSUPP: not built in or switched off
  RulesetAttr attr{kFsV1, 0, 0};
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 2) attr.handled_access_fs |= kFsRefer;
  if (abi >= 3) attr.handled_access_fs |= kFsTruncate;
  if (abi >= 5) attr.handled_access_fs |= kFsIoctlDev;
  if (abi >= 4) {
    attr.handled_access_net = kNetTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAll;
    size = sizeof attr;
  }
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) {
    error = failed("landlock ruleset", errno);
    return 0;
  }
  for (const std::string& path : readable) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // a folder this system does not have
    PathBeneathAttr rule{kFsReadFile | kFsReadDir, fd};
    long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    if (rc != 0 && errno == EINVAL) {  // a file, not a folder
      rule.allowed_access = kFsReadFile;
      rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    }
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
      ::close(ruleset);
      error = failed("landlock rule", err);
      return 0;
    }
  }
  const long rc = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
  const int err = errno;
  ::close(ruleset);
  if (rc != 0) {
    error = failed("landlock", err);
    return 0;
  }
  return static_cast<int>(abi);
}

// ---- seccomp ----

// What the renderer does once confined (found by running it over the test documents under strace,
// in the sanitized and the optimised builds): memory, its socket, reading fonts, threads of its
// own, time, signals to itself.
constexpr std::initializer_list<const char*> kAllowed = {
    // memory
    "brk", "mmap", "munmap", "mprotect", "mremap", "madvise", "mincore", "membarrier",
    // descriptors: the socket, /dev/null, read-only files, the pixels' memfd
    "read", "readv", "pread64", "write", "writev", "pwrite64", "close", "dup", "dup2", "dup3", "lseek", "fcntl",
    "recvmsg", "recvfrom", "sendmsg", "sendto", "poll", "ppoll", "select", "pselect6", "memfd_create", "ftruncate",
    "fstat", "newfstatat", "stat", "lstat", "statx", "statfs", "fstatfs", "access", "faccessat", "faccessat2",
    "readlink", "readlinkat", "getdents64", "getcwd", "fadvise64", "eventfd2", "pipe2", "shutdown",
    // threads, time, identity
    "futex", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "exit", "exit_group", "gettid",
    "getpid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "sched_yield",
    "sched_getaffinity", "nanosleep", "clock_nanosleep", "clock_gettime", "clock_getres", "gettimeofday",
    "time", "getrandom", "uname", "sysinfo", "getrlimit", "prlimit64", "getrusage", "times", "restart_syscall",
    "arch_prctl",
    // signals, of its own
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "rt_sigtimedwait", "rt_sigsuspend",
};

// Tried first by a hostile document; refused with EPERM, not by ending the process, so that the
// probe can name each one.
constexpr std::initializer_list<const char*> kRefused = {
    "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4", "execve", "execveat", "fork",
    "vfork", "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_open", "pidfd_send_signal", "pidfd_getfd",
    "setns", "unshare", "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsmount",
    "fsconfig", "fspick", "mount_setattr", "bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "keyctl",
    "add_key", "request_key", "reboot", "kexec_load", "kexec_file_load", "init_module", "finit_module",
    "delete_module", "kcmp", "process_madvise", "setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid",
    "setgroups", "capset", "personality", "creat", "truncate", "link", "linkat", "symlink", "symlinkat", "unlink",
    "unlinkat", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "mknod", "mknodat", "chmod", "fchmod",
    "fchmodat", "chown", "fchown", "lchown", "fchownat", "setxattr", "lsetxattr", "fsetxattr", "removexattr",
    "lremovexattr", "fremovexattr", "utime", "utimes", "utimensat", "futimesat", "name_to_handle_at",
    "open_by_handle_at", "fanotify_init", "inotify_init", "inotify_init1", "acct", "swapon", "swapoff", "quotactl",
    "syslog", "settimeofday", "clock_settime", "adjtimex", "sethostname", "setdomainname", "iopl", "ioperm",
    "ioprio_set", "vhangup", "kill", "tkill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo",
};

}  // namespace

SandboxState enter_sandbox(const SandboxLimits& limits, const std::vector<std::string>& readable) {
  SandboxState state;
  std::string& error = state.error;
  // Another process of the same user can then neither read this one's memory nor attach to it.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return error = failed("not dumpable", errno), state;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return error = failed("no new privileges", errno), state;
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return error = failed("core limit", errno), state;
  const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return error = failed("CPU limit", errno), state;
  // AddressSanitizer reserves terabytes of address space for its shadow; its own allocation
  // limit (set in the renderer's default options) bounds the heap instead.
  if (!kAddressSanitizer) {
    const rlimit memory{limits.memory_bytes, limits.memory_bytes};
    if (setrlimit(RLIMIT_AS, &memory) != 0) return error = failed("memory limit", errno), state;
  }
  state.landlock_abi = restrict_files(readable, error);
  if (!error.empty()) return state;

  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (ctx == nullptr) return error = "seccomp is not available", state;
  const auto add = [&](int rc, const char* what) {
    if (rc != 0 && error.empty()) error = std::string("seccomp rule for ") + what + ": " + std::strerror(-rc);
  };
  const auto nr = [](const char* name) { return seccomp_syscall_resolve_name(name); };
  for (const char* name : kAllowed) {
    if (nr(name) != __NR_SCMP_ERROR) add(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr(name), 0), name);
  }
  const pid_t self = ::getpid();
  for (const char* name : kRefused) {
    if (nr(name) == __NR_SCMP_ERROR) continue;  // not on this architecture
    const std::string_view n = name;
    if (n == "kill" || n == "tgkill" || n == "rt_sigqueueinfo" || n == "rt_tgsigqueueinfo") {
      // Signals to itself (raise, abort) only; its own process id is fixed from here on.
      add(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr(name), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(self))), name);
      add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr(name), 1, SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(self))),
          name);
      continue;
    }
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr(name), 0), name);
  }
  // Threads may be started (clone with CLONE_THREAD), processes not; clone3 hides its flags, so it
  // is refused as unknown and the C library falls back to clone.
  add(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)),
      "clone");
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)),
      "clone");
  if (nr("clone3") != __NR_SCMP_ERROR) add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr("clone3"), 0), "clone3");
  if (nr("openat2") != __NR_SCMP_ERROR) add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr("openat2"), 0), "openat2");
  // Files open for reading only.
  constexpr unsigned kWriteFlags[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND};
  constexpr unsigned kAnyWrite = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
  add(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kAnyWrite, 0)), "open");
  add(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, kAnyWrite, 0)), "openat");
  for (const unsigned flag : kWriteFlags) {
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)), "open");
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag)),
        "openat");
  }
  // ioctl: the terminal queries of the C library's streams (answered "not a terminal"); pushing
  // input into a terminal or a console is refused outright.
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCSTI)), "ioctl");
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCLINUX)), "ioctl");
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TCGETS)), "ioctl");
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCGWINSZ)), "ioctl");
  // prctl: naming threads and reading its own state.
  for (const int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_SET_VMA}) {
    add(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))), "prctl");
  }
  if (error.empty()) {
    const int rc = seccomp_load(ctx);
    if (rc != 0) error = std::string("seccomp: ") + std::strerror(-rc);
  }
  seccomp_release(ctx);
  return state;
}

}  // namespace vemo::htmlview
