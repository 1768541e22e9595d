/*
 * Turns a folder tree into a labelled sample list, and explains, thins or splits such lists. A
 * scan lists and sorts the sub-folders of a root, so that a folder's position is its label, then
 * collects the matching files of each, on the calling thread or spread over workers whose separate
 * lists are merged in order. A sample list is two parallel vectors, paths and labels, which must
 * grow in step. A root that cannot be opened is not thrown: its errno travels in the tree, from
 * which the explaining text is made.
 */
#include "data/ClassFolder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

#include "VdLog.h"
#include "data/WorkerThreads.h"

namespace {

// Closes a directory stream on every way out.
struct DirectoryStream {
  explicit DirectoryStream(const std::string& path) : handle(opendir(path.c_str())) {}
  ~DirectoryStream() {
    // The handle is null when opendir failed, and closedir must not be given that.
    if (handle != nullptr) closedir(handle);
  }
  // A copy would close the same stream a second time.
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  DIR* handle;
};

// Some file systems leave the entry type unknown in the listing; the link itself is asked then,
// so that a link to a folder is no class folder either way.
bool is_directory_entry(const std::string& parent, const dirent& entry) {
  // A link is reported as DT_LNK, so it answers false here without a further system call.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return lstat((parent + "/" + entry.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The last field of `name` split at '.' the way std::getline yields fields: a trailing '.' ends
// the last field instead of starting an empty one.
std::string last_extension(const std::string& name) {
  // "a.tar.gz" gives "gz" and "a.jpg." gives "jpg". A name without a dot comes back whole, so the
  // caller has to sort those out first.
  std::istringstream fields(name);
  std::string field, last;
  while (std::getline(fields, field, '.')) last = field;
  return last;
}

void append(VdDataSamples& to, const VdDataSamples& from) {
  to.first.insert(to.first.end(), from.first.begin(), from.first.end());
  to.second.insert(to.second.end(), from.second.begin(), from.second.end());
}

}  // namespace

VdDataSamples load_data_from_folder(const std::vector<std::string>& folders, std::string extension, Label label) {
  VdDataSamples samples;
  for (const auto& folder : folders) {
    std::string directory = folder;
    std::replace(directory.begin(), directory.end(), '\\', '/');
    directory += "/";
    DirectoryStream stream(directory);
    if (stream.handle == nullptr) {
      VD_LOG_WARNING("Could not open directory: [{}]", directory);
      continue;
    }
    size_t found = 0;
    while (const dirent* entry = readdir(stream.handle)) {
      const std::string name = entry->d_name;
      // Without this test a file named just "jpg" would pass as having the extension jpg.
      if (name.find('.') == std::string::npos) continue;
      std::string field = last_extension(name);
      // Only the file's side is lower-cased: "A.JPG" matches "jpg", while an `extension` of "JPG"
      // matches nothing. The cast to unsigned char is needed because tolower is undefined for
      // negative values, which bytes above 127 can be.
      for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (field != extension) continue;
      samples.first.push_back(directory + name);
      samples.second.push_back(label);
      ++found;
    }
    VD_LOG_DEBUG("Loading directory: [{}] (extension: {}) found samples: {}", directory, extension, found);
  }
  return samples;
}

void load_data_task(const std::vector<std::string>& folders, const std::vector<Label>& labels,
                    const std::vector<size_t>& indexes, VdDataSamples& result, std::string extension, size_t worker) {
  for (const size_t a : indexes) {
    VD_LOG_VERBOSE("Parallel worker ({}) load ({})", worker, a);
    append(result, load_data_from_folder({folders[a]}, extension, labels[a]));
  }
}

ClassFolderTree scan_class_folder_tree(const std::string& root, const std::string& extension, size_t workers) {
  ClassFolderTree tree;
  auto& folders = tree.folders;
  {
    DirectoryStream stream(root);
    if (stream.handle == nullptr) {
      // Read straight after the failed opendir, before another call can overwrite errno.
      tree.root_error = errno;
      return tree;
    }
    while (const dirent* entry = readdir(stream.handle)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || !is_directory_entry(root, *entry)) continue;
      folders.push_back(root + "/" + name);
    }
  }
  // readdir promises no order, so the labels rest on this sort. It compares text, not numbers:
  // "10" comes before "2" and takes the lower label.
  std::sort(folders.begin(), folders.end());

  auto& result = tree.samples;
  // Zero workers also end here, which keeps the divisions by `workers` below valid.
  if (workers <= 1) {
    VD_LOG_VERBOSE("Loading single thread");
    for (size_t i = 0; i < folders.size(); ++i)
      append(result, load_data_from_folder({folders[i]}, extension, static_cast<Label>(i)));
    return tree;
  }

  std::vector<Label> labels(folders.size());
  std::iota(labels.begin(), labels.end(), Label{0});
  VD_LOG_VERBOSE("Parallel workers: {}", workers);
  // One list per worker, all created before the first thread starts: no two workers write to the
  // same list, and the references the tasks hold stay valid without a lock.
  std::vector<VdDataSamples> results(workers);
  // The first `longer` workers take one folder more. Ten folders over four workers give shares of
  // 3, 3, 2 and 2, starting at 0, 3, 6 and 8.
  const size_t share = folders.size() / workers, longer = folders.size() % workers;
  VD_LOG_VERBOSE("Starting parallel loading...");
  // Declared after the labels and results that the tasks use by reference, so it is destroyed
  // before them.
  vandel::WorkerThreads running;
  size_t start = 0;
  for (size_t w = 0; w < workers; ++w) {
    const size_t amount = share + (w < longer ? 1 : 0);
    VD_LOG_VERBOSE("Parallel worker {}: (start: {} end: {} amount: {})", w, start, start + amount, amount);
    std::vector<size_t> indexes(amount);
    std::iota(indexes.begin(), indexes.end(), start);
    if (!indexes.empty())
      VD_LOG_VERBOSE("Parallel worker {}: load (start: {} end: {})", w, indexes.front(), indexes.back());
    // `w` and `indexes` are captured by value because they change or end with this turn of the
    // loop, while the thread may still be running.
    const auto task = [&, w, indexes = std::move(indexes)] {
      load_data_task(folders, labels, indexes, results[w], extension, w);
    };
    // A worker the system gives no thread scans its folders here: the result is the same.
    if (!running.start(task)) task();
    start += amount;
  }
  // The lists may be read only once every worker has finished.
  running.join();
  VD_LOG_VERBOSE("Merging parallel worker results...");
  // Each worker had a contiguous run of folders, so joining the lists in worker order restores
  // label order.
  for (const auto& part : results) append(result, part);
  return tree;
}

std::string why_fewer_than_two_classes(const ClassFolderTree& tree, const std::string& root,
                                       const std::string& extension) {
  if (tree.root_error == ENOENT) return "the folder " + root + " does not exist";
  if (tree.root_error == ENOTDIR) return root + " is not a folder";
  if (tree.root_error != 0) return "the folder " + root + " cannot be opened (" + std::strerror(tree.root_error) + ")";
  if (tree.folders.empty()) return "the folder " + root + " has no class folders (one sub-folder per class)";
  const std::string files = "the extension " + extension + " (Data File Extension)";
  // Counts labels that occur among the samples, so class folders without a matching file do not
  // count. The two messages at the end are reached only when this is exactly 1.
  const size_t classes = count_classes(tree.samples.second);
  if (classes == 0) return "no file under " + root + " has " + files;
  if (classes >= 2) return "";
  if (tree.folders.size() == 1) return "the folder " + root + " has one class folder, " + tree.folders.front();
  return "only one of the " + std::to_string(tree.folders.size()) + " class folders under " + root +
         " holds files with " + files;
}

VdDataSamples load_data_from_class_folder_tree(std::string root, std::string extension, size_t workers) {
  return scan_class_folder_tree(root, extension, workers).samples;
}

void warn_classes_without_samples(const std::vector<std::string>& folders, const std::vector<Label>& labels) {
  // Indexed by label, which works because `folders` is in label order. Labels outside the list are
  // skipped, as they would index past its end.
  std::vector<bool> seen(folders.size(), false);
  for (const Label label : labels)
    if (label >= 0 && label < static_cast<Label>(folders.size())) seen[static_cast<size_t>(label)] = true;
  for (size_t i = 0; i < folders.size(); ++i)
    if (!seen[i]) VD_LOG_WARNING("Class folder [{}] (label {}) has no sample in the data set", folders[i], i);
}

// Asking for as many samples as there are, or more, returns the list in its own order without
// drawing.
VdDataSamples random_pick(VdDataSamples& samples, size_t n, unsigned seed) {
  const size_t size = samples.first.size();
  if (n >= size) return samples;
  if (n == 0) return {};
  std::vector<size_t> order(size);
  std::iota(order.begin(), order.end(), size_t{0});
  // The walk is written out rather than left to std::shuffle, whose walk differs between standard
  // libraries: the same seed must pick the same samples wherever the engine is built.
  std::minstd_rand engine(seed);
  // Swaps each position with itself or a later one: four samples draw from 0..3, 0..2 and 0..1.
  // The walk covers the whole list whatever `n` is, so with one seed a smaller pick is the start
  // of a larger one.
  for (size_t i = 0; i + 1 < size; ++i) {
    std::uniform_int_distribution<long> draw(0, static_cast<long>(size - 1 - i));
    const long j = draw(engine);
    if (j != 0) std::swap(order[i], order[i + static_cast<size_t>(j)]);
  }
  VdDataSamples picked;
  picked.first.reserve(n);
  picked.second.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    picked.first.push_back(samples.first[order[k]]);
    picked.second.push_back(samples.second[order[k]]);
  }
  return picked;
}

size_t count_classes(std::vector<float> labels) { return std::set<float>(labels.begin(), labels.end()).size(); }

// Appends to `first` and `second` without clearing them. Each sample is drawn for separately, so
// `ratio` is the expected share of `first`, not an exact count.
void split_data(VdDataSamples samples, double ratio, VdDataSamples& first, VdDataSamples& second) {
  std::vector<size_t> order(samples.first.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The factor 2^-31 scales a 31-bit rand() into 0 up to but excluding 1, so ratio 0 sends nothing
  // to `first` and ratio 1 everything. std::partition need not keep the original order within
  // either part.
  const auto middle = std::partition(order.begin(), order.end(),
                                     [ratio](size_t) { return ratio > static_cast<double>(std::rand()) * 0x1p-31; });
  for (auto it = order.begin(); it != order.end(); ++it) {
    auto& to = it < middle ? first : second;
    to.first.push_back(samples.first.at(*it));
    to.second.push_back(samples.second.at(*it));
  }
}
