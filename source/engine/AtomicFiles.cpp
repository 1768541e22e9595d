#include "engine/AtomicFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vandel {
namespace {

std::string reason(int error) { return std::system_category().message(error); }

[[noreturn]] void cannot_write(const std::string& path, const std::string& why) {
  throw std::runtime_error("Cannot write the checkpoint file " + path + ": " + why + ".");
}

// Where the bytes of `path` go: the file itself, or the file a link names, so that a set kept on
// another disk behind links is written there. Anything but a regular file (a folder, a device) is
// refused before any file of the set is touched, so the rename can never replace it.
std::string file_behind(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return path;
    cannot_write(path, reason(errno));
  }
  std::string target = path;
  if (S_ISLNK(info.st_mode)) {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (!resolved || ::stat(resolved.get(), &info) != 0) cannot_write(path, reason(errno));
    target = resolved.get();
  }
  if (S_ISDIR(info.st_mode)) cannot_write(path, reason(EISDIR));
  if (!S_ISREG(info.st_mode)) cannot_write(path, "it is not a regular file");
  return target;
}

// The folder part of `path` with its last separator ("" for a bare name), and the name.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string folder_to_open(const std::string& folder) { return folder.empty() ? "." : folder; }

// The longest name the folder takes; a folder that cannot say (or does not exist: the open then
// reports it) gets the usual limit.
size_t name_limit(const std::string& folder) {
  const long limit = ::pathconf(folder_to_open(folder).c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// ".tmp" and 12 hexadecimal digits.
constexpr size_t kTagLength = 16;

// A file written under a temporary name beside its target: the same folder, so that the rename
// into place cannot cross file systems. Until `commit`, going away removes it again.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)), target_(file_behind(path_)) {
    const auto [folder, name] = folder_and_name(target_);
    // A final name near the limit keeps only its start, so the tag cannot push it past.
    const size_t limit = name_limit(folder);
    const auto kept = name.substr(0, limit > kTagLength ? std::min(name.size(), limit - kTagLength) : 0);
    folder_ = folder;
    std::mt19937_64 random(std::random_device{}());
    // O_EXCL: a name that exists, a planted link included, is never opened.
    for (int attempt = 0; fd_ < 0; ++attempt) {
      char tag[kTagLength + 1];
      std::snprintf(tag, sizeof tag, ".tmp%012llx", static_cast<unsigned long long>(random() >> 16));
      temp_ = folder + kept + tag;
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && (errno != EEXIST || attempt == 99)) cannot_write(path_, reason(errno));
    }
  }
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Every byte, then fsync and close, each checked: the file is complete on disk or this throws.
  void write(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) cannot_write(path_, reason(errno));
      done += static_cast<size_t>(written);
    }
    if (::fsync(fd_) != 0) cannot_write(path_, reason(errno));
    if (::close(std::exchange(fd_, -1)) != 0) cannot_write(path_, reason(errno));
  }

  void commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int error = errno;
      throw std::runtime_error("Cannot replace the checkpoint file " + path_ + ": " + reason(error) + ".");
    }
    committed_ = true;
  }

  const std::string& path() const { return path_; }
  // The folder the rename changed, with its last separator ("" for the working folder).
  const std::string& folder() const { return folder_; }

 private:
  std::string path_;
  std::string target_;
  std::string folder_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// A rename is durable only once its folder is synced. A folder whose file system cannot sync
// folders (EINVAL) has nothing more to do.
void sync_folder(const std::string& folder, const std::string& path) {
  const int fd = ::open(folder_to_open(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (::fsync(fd) != 0 && errno != EINVAL) error = errno;
    ::close(fd);
  }
  if (error != 0)
    throw std::runtime_error("Cannot sync the folder of the checkpoint file " + path + ": " + reason(error) + ".");
}

}  // namespace

void write_files_together(const std::vector<FileBytes>& files) {
  std::vector<std::unique_ptr<PendingFile>> pending;
  for (const auto& file : files) {
    pending.push_back(std::make_unique<PendingFile>(file.path));
    pending.back()->write(file.bytes);
  }
  for (auto& file : pending) file->commit();
  std::set<std::string> synced;
  for (const auto& file : pending)
    if (synced.insert(file->folder()).second) sync_folder(file->folder(), file->path());
}

}  // namespace vandel
