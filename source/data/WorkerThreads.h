#pragma once
// The threads a call of the data pipeline starts for its own work (the class-folder scan, the
// image decoding). None of them may outlive the call or end the process: they are joined on every
// way out of it (the end, a failure, a stop the caller asks for), and a failure inside one is
// carried to the caller's thread.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vandel {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  // Tells the threads to stop, then joins every one; a failure that join() did not raise is
  // dropped, since the caller is already leaving (by a failure of its own, or a stop).
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `work` on a thread of its own. False, with nothing started, when the system refuses
  // another thread: the caller still holds `work` and decides who does it.
  bool start(const std::function<void()>& work);

  // Waits for every thread started so far, then raises the failure of the first one (in the
  // order they were started) whose work threw.
  void join();

  // True once the owner is leaving: work made of many steps checks it between them.
  bool stopping() const { return stop_.load(); }

  // Threads started through any WorkerThreads of the process and not joined yet.
  static size_t running();

 private:
  struct Worker {
    std::thread thread;
    std::exception_ptr failure;
  };
  void join_all();

  std::atomic<bool> stop_{false};
  // Each thread writes only its own entry, which stays in place however the list grows.
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace vandel
