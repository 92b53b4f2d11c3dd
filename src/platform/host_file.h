// Files that the host tools create where an existing file must never be
// opened: a private key is created with its final mode in the same call
// that creates it, and an existing file is left alone unless asked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace upd {

// Creates `path` as a new file with permission bits `mode` (the process's
// umask can only take bits away) and returns it opened for writing, or
// nullptr with errno set. An existing file at `path` is never opened: the
// call fails with EEXIST, or, when `replace` is true, removes that name
// first (a symbolic link itself, not what it points to) and creates the
// file anew. The caller closes the returned stream.
std::FILE* create_new_file(const char* path, unsigned mode, bool replace);

// Whether `path` names anything, a dangling symbolic link included.
bool path_exists(const char* path);

// Platform::read_input on the host's descriptor `fd`: waits (poll) at most
// `timeout_us` for it to become readable, then reads once (a non-blocking
// descriptor that has nothing after all is waited on again).
ssize_t read_host_input(int fd, void* buf, size_t count, uint64_t timeout_us);

}  // namespace upd
