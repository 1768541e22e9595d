#include "data/ImageFile.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/RegularFile.h"
#include "data/ImageHeader.h"
#include "data/WorkerThreads.h"

namespace vandel {

cv::Mat read_image_file(const std::string& path) {
  const std::string unreadable = "Cannot read image file " + path;
  // Opening a FIFO for reading waits for a writer that may never come, and a device may never end:
  // the header reader and the decoder are given regular files only.
  try {
    check_regular_file(path);
  } catch (const FileRefusal& refusal) {
    // A missing or unreachable file reads as the decoder's own failures do; another kind is named.
    if (refusal.error != 0) throw std::runtime_error(unreadable);
    throw std::runtime_error(unreadable + ": " + refusal.what());
  }
  std::optional<ImageExtent> size;
  bool opened = false;
  {
    std::ifstream file(path, std::ios::binary);
    opened = static_cast<bool>(file);
    if (opened) size = image_header_extent(file);
  }
  if (!size) {
    if (opened && cv::haveImageReader(path))
      throw std::runtime_error(unreadable + ": its header gives no size that can be checked before decoding");
    throw std::runtime_error(unreadable);
  }
  if (size->width > kMaxImagePixels / size->height)
    throw std::runtime_error("Image file " + path + " is " + std::to_string(size->width) + " x " +
                             std::to_string(size->height) + " pixels; expected at most " +
                             std::to_string(kMaxImagePixels) + " (8192 x 8192)");
  cv::Mat image;
  try {
    image = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& error) {
    // The library refuses some sizes of its own (a side beyond 2^20) by an exception that does not
    // name the file.
    throw std::runtime_error(unreadable + ": " + error.err);
  }
  if (image.empty()) throw std::runtime_error(unreadable);
  return image;
}

void read_image_files(const std::vector<std::string>& paths, size_t workers,
                      const std::function<bool(size_t, cv::Mat)>& take) {
  const size_t total = paths.size();
  if (workers <= 1 || total <= 1) {
    for (size_t i = 0; i < total; ++i)
      if (!take(i, read_image_file(paths[i]))) return;
    return;
  }

  // Each file has its slot, so the threads may finish in any order while the calling thread takes
  // the images in the order of the paths. A failure waits in its slot: the caller sees the one
  // of the first failing file, after the images before it, as a reading on one thread would.
  struct Slot {
    cv::Mat image;
    std::exception_ptr failure;
    bool ready = false;
  };
  std::vector<Slot> slots(total);
  std::mutex guard;
  std::condition_variable filled;
  std::atomic<size_t> next{0};
  const auto decode = [&](size_t i) {
    cv::Mat image;
    std::exception_ptr failure;
    try {
      image = read_image_file(paths[i]);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(guard);
      slots[i].image = std::move(image);
      slots[i].failure = std::move(failure);
      slots[i].ready = true;
    }
    filled.notify_one();
  };
  // The calling thread is one of the workers: it decodes the next file itself whenever the image
  // of its turn is not there yet. So no more threads decode than asked for, and a process that
  // cannot start another thread still reads every file, on the calling thread alone. Declared after
  // what the threads use, so that they are joined before any of it goes.
  WorkerThreads decoders;
  const size_t helpers = std::min(workers, total) - 1;
  for (size_t t = 0; t < helpers; ++t) {
    const bool started = decoders.start([&] {
      for (size_t i = next++; i < total && !decoders.stopping(); i = next++) decode(i);
    });
    // Fewer threads than asked for: those started and the calling thread share the files.
    if (!started) break;
  }

  for (size_t i = 0; i < total; ++i) {
    std::unique_lock<std::mutex> lock(guard);
    while (!slots[i].ready) {
      const size_t unclaimed = next++;
      if (unclaimed >= total) {
        filled.wait(lock, [&] { return slots[i].ready; });
        break;
      }
      lock.unlock();
      decode(unclaimed);
      lock.lock();
    }
    Slot slot = std::move(slots[i]);
    lock.unlock();
    if (slot.failure) std::rethrow_exception(slot.failure);
    if (!take(i, std::move(slot.image))) return;
  }
}

}  // namespace vandel
