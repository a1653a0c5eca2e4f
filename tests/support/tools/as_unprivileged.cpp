// qz_as_unprivileged <program> [args...]: runs the program as the user "nobody", so that
// tests of permission failures bite when the suite itself runs as root. Started by a
// non-root user it runs the program unchanged. Exit code 125 when it cannot drop to that
// user.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
    return 125;
  }
  if (::geteuid() == 0) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) {
      std::fprintf(stderr, "as_unprivileged: no user \"nobody\" on this machine\n");
      return 125;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      std::fprintf(stderr, "as_unprivileged: cannot become \"nobody\": %s\n", std::strerror(errno));
      return 125;
    }
    if (::setuid(0) == 0) {
      std::fprintf(stderr, "as_unprivileged: the root rights could be taken back\n");
      return 125;
    }
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "as_unprivileged: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 125;
}
