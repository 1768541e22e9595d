#include "common/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vandel {
namespace {

[[noreturn]] void refuse_errno(int error) { throw FileRefusal(std::system_category().message(error), error); }

// Refuses every kind of file but a regular one, naming the kind.
void require_regular(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return;
  const char* kind = "a special file";
  if (S_ISDIR(info.st_mode)) kind = "a folder";
  if (S_ISFIFO(info.st_mode)) kind = "a FIFO";
  if (S_ISCHR(info.st_mode)) kind = "a character device";
  if (S_ISBLK(info.st_mode)) kind = "a block device";
  if (S_ISSOCK(info.st_mode)) kind = "a socket";
  throw FileRefusal(std::string("it is ") + kind + ", not a regular file", 0);
}

}  // namespace

void check_regular_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) refuse_errno(errno);
  require_regular(info);
}

RegularFile::RegularFile(const std::string& path) {
  check_regular_file(path);
  // O_NONBLOCK: should the name have become a FIFO since the check, the open returns at once and
  // the descriptor's own check below refuses it.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) refuse_errno(errno);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const int error = errno;
    ::close(fd_);
    refuse_errno(error);
  }
  try {
    require_regular(info);
  } catch (...) {
    ::close(fd_);
    throw;
  }
  size_ = static_cast<uint64_t>(info.st_size);
}

RegularFile::~RegularFile() { ::close(fd_); }

std::string RegularFile::read_all() {
  std::string bytes;
  bytes.reserve(size_);
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t count = ::pread(fd_, buffer, sizeof buffer, at);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) refuse_errno(errno);
    if (count == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(count));
    at += count;
  }
}

std::string read_regular_file(const std::string& path) { return RegularFile(path).read_all(); }

}  // namespace vandel
