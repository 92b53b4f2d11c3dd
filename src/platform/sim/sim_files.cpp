/*
 * Turns camera paths into one canonical absolute form, moves whole files and appended lines
 * between strings and host files, and reads the key=value text the virtual camera keeps for its
 * devices. load_mtd_geometry sizes an MTD device from its host file's length and takes the type,
 * page and block sizes and bad blocks from an optional .info file beside it. erase_blocks then
 * uses that geometry to fill whole blocks of the open device file with 0xFF. parse_mdio_model
 * reads the same key=value format into an MdioModel, and both parsers read their numbers through
 * parse_number.
 */
#include "platform/sim/sim_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace upd {
namespace {

bool parse_number(const std::string& text, uint64_t* out) {
  // Empty text is refused here because strtoull would return 0 with *end already on the
  // terminator. A leading '-' is refused because strtoull would accept it and negate, so "-1"
  // would come back as UINT64_MAX.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  // The camera's own parsing leaves the program's errno as it was.
  const int saved_errno = errno;
  // Cleared so a stale value can't look like ERANGE. Base 0 reads "0x10" as 16 and a leading 0 as
  // octal.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Both an out-of-range value (ERANGE) and trailing text such as "12k" (*end left on 'k') reject
  // the whole value.
  const bool ok = errno == 0 && *end == '\0';
  errno = saved_errno;
  if (!ok) return false;
  *out = v;
  return true;
}

// Parses "key=value" lines (blank lines and '#' comments skipped), calling
// `on_pair` for each; false as soon as `on_pair` refuses a pair or a line
// has no '='.
template <typename F>
bool parse_key_values(const std::string& text, F on_pair) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // Trailing CR, spaces and tabs are stripped so CRLF text parses the same. Leading blanks go
    // next, and a line left empty or starting with '#' is skipped.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    // The key is everything before the first '=' and the value is everything after it, so "x=a=b"
    // gives key "x" and value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    if (!on_pair(line.substr(0, eq), line.substr(eq + 1))) return false;
  }
  return true;
}

}  // namespace

std::string normalize_camera_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  // Uses <= so that the piece after the last '/' is still seen. Empty pieces (from "//" or a
  // trailing '/') and "." are dropped, and ".." pops the previous piece if there is one:
  // "/a/./b/../c" gives "/a/c".
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  // A relative input comes out absolute ("a/b" gives "/a/b"), and an empty or all-".." input gives
  // "/".
  return out.empty() ? "/" : out;
}

bool read_whole(const std::string& host_path, std::string* text) {
  // On a failed read, text may already hold the bytes read before the error.
  text->clear();
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // The read's errno is saved around close so the caller sees the read error rather than one
      // from close.
      const int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

static bool write_fd_all(int fd, const std::string& text) {
  size_t done = 0;
  // Loops because write may store fewer bytes than asked. A return of 0 or less ends the loop with
  // false.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_whole(const std::string& host_path, const std::string& text) {
  const int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write_fd_all(fd, text);
  const int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

bool append_line(const std::string& host_path, const std::string& line) {
  const int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write_fd_all(fd, line + "\n");
  ::close(fd);
  return ok;
}

bool load_mtd_geometry(const std::string& host_path, MtdGeometry* geo) {
  struct stat st;
  if (::stat(host_path.c_str(), &st) != 0) return false;
  *geo = MtdGeometry();
  // These are the defaults kept when .info is absent or omits a key: NAND, 512 KiB erase blocks,
  // 2048-byte pages and 64 OOB bytes.
  geo->info.type = kMtdNandFlash;
  geo->info.size = static_cast<uint32_t>(st.st_size);
  geo->info.erasesize = 524288;
  geo->info.writesize = 2048;
  geo->info.oobsize = 64;
  std::string text;
  // A missing .info (ENOENT) is accepted: text stays empty, parsing it yields true, and the
  // defaults stand. Any other read error fails with that errno.
  if (!read_whole(host_path + ".info", &text) && errno != ENOENT) return false;
  const bool ok = parse_key_values(text, [&](const std::string& key, const std::string& value) {
    uint64_t n = 0;
    if (key == "bad") {
      size_t at = 0;
      // bad takes a comma list, so "bad=0x10,3" marks blocks 16 and 3. An empty item, as in
      // "2,,3", fails, while a trailing comma just ends the loop.
      while (at < value.size()) {
        size_t end = value.find(',', at);
        if (end == std::string::npos) end = value.size();
        if (!parse_number(value.substr(at, end - at), &n) || n > UINT32_MAX) return false;
        geo->bad.insert(static_cast<uint32_t>(n));
        at = end + 1;
      }
      return true;
    }
    if (!parse_number(value, &n) || n > UINT32_MAX) return false;
    // type must be at most 255 and erasesize nonzero. A value outside its range falls through to
    // the last else and fails like an unknown key.
    if (key == "type" && n <= 255) geo->info.type = static_cast<uint8_t>(n);
    else if (key == "erasesize" && n > 0) geo->info.erasesize = static_cast<uint32_t>(n);
    else if (key == "writesize") geo->info.writesize = static_cast<uint32_t>(n);
    else if (key == "oobsize") geo->info.oobsize = static_cast<uint32_t>(n);
    else return false;
    return true;
  });
  if (!ok) errno = EINVAL;
  return ok;
}

bool erase_blocks(int host_fd, const MtdGeometry& geo, uint64_t first, uint64_t last,
                  bool skip_bad) {
  const std::string ones(geo.info.erasesize, '\xff');
  // first and last are block indices, with last excluded. Block b starts at byte b * erasesize, so
  // block 2 of 0x10000-byte blocks starts at 0x20000. Blocks erased before a failure stay erased.
  for (uint64_t b = first; b < last; ++b) {
    if (geo.bad.count(static_cast<uint32_t>(b)) != 0) {
      if (skip_bad) continue;
      errno = EIO;
      return false;
    }
    if (::pwrite(host_fd, ones.data(), ones.size(), static_cast<off_t>(b * geo.info.erasesize)) !=
        static_cast<ssize_t>(ones.size())) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

bool parse_mdio_model(const std::string& text, MdioModel* model) {
  *model = MdioModel();
  return parse_key_values(text, [&](const std::string& key, const std::string& value) {
    uint64_t n = 0;
    // Checked before parse_number, which would refuse the word "never".
    if (key == "finish_after" && value == "never") {
      model->finish_after = -1;
      return true;
    }
    if (!parse_number(value, &n)) return false;
    if (key == "phy_id" && n <= UINT32_MAX) model->phy_id = static_cast<uint32_t>(n);
    else if (key == "ready" && n <= 1) model->ready = n == 1;
    else if (key == "finish_after") model->finish_after = static_cast<int64_t>(n);
    else return false;
    return true;
  });
}

}  // namespace upd
