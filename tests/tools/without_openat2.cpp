// without_openat2 PROGRAM [ARG...]: runs PROGRAM as on a kernel that lacks
// openat2(2). A seccomp filter makes that one system call fail with ENOSYS
// and lets every other one through; the filter stays on PROGRAM and every
// process it starts. The tests run the component-by-component walk of
// base/fs.h's open_beneath this way.
//
// The filter knows the system call numbers of the architecture it was built
// for only: a call made with another architecture's numbers (a 32-bit call on
// a 64-bit kernel) kills the process, and where the build's architecture is
// not known here the program refuses to run (status 125). Status 125 also
// when the filter cannot be set or openat2 still answers; 127 when PROGRAM
// cannot be started.

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
// The x32 ABI shares the architecture and numbers its calls with this bit.
constexpr unsigned kX32Bit = 0x40000000U;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
constexpr unsigned kX32Bit = 0;
#else
constexpr unsigned kArch = 0;
constexpr unsigned kX32Bit = 0;
#endif

int refuse(const char* why) {
  fprintf(stderr, "without_openat2: %s\n", why);
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return refuse("usage: without_openat2 PROGRAM [ARG...]");
  if (kArch == 0) return refuse("the system call numbers of this architecture are not known here; refusing to run");
  const unsigned openat2 = SYS_openat2;
  const unsigned openat2_x32 = kX32Bit != 0 ? (openat2 | kX32Bit) : openat2;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, openat2, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, openat2_x32, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return refuse(strerror(errno));
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return refuse(strerror(errno));
  // A size below the smallest open_how: a kernel with openat2 answers EINVAL.
  if (syscall(SYS_openat2, AT_FDCWD, "", nullptr, 0) != -1 || errno != ENOSYS) {
    return refuse("openat2 still answers under the filter");
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "without_openat2: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
