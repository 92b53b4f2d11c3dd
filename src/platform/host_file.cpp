#include "platform/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace upd {

std::FILE* create_new_file(const char* path, unsigned mode, bool replace) {
  if (replace && ::unlink(path) != 0 && errno != ENOENT) return nullptr;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

bool path_exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

}  // namespace upd
