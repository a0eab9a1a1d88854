// Preloaded into a program under test (LD_PRELOAD): fsync(2) of the folder
// that LUMORA_TEST_FAIL_SYNC_OF names fails with EIO, as on a disk that
// reports an error; every other fsync goes through. The program itself is
// the real binary, unchanged.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  if (const char* folder = std::getenv("LUMORA_TEST_FAIL_SYNC_OF")) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char path[4096];
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    if (n > 0 && std::string_view(path, static_cast<std::size_t>(n)) == folder) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}
