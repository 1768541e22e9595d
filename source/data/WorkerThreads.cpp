/*
 * Runs work on threads whose exceptions are kept in per-thread entries until the owner joins. The
 * owner calls start as often as needed, then join, which waits for all threads before it rethrows.
 * The destructor covers the other exits by setting the stop flag first, so work that polls
 * stopping() can finish early.
 */
#include "data/WorkerThreads.h"

#include <system_error>

namespace vandel {
namespace {

std::atomic<size_t> unjoined{0};

}  // namespace

WorkerThreads::~WorkerThreads() {
  stop_ = true;
  join_all();
}

bool WorkerThreads::start(const std::function<void()>& work) {
  // Listed before the thread starts, so that no running thread is ever left without its entry.
  workers_.push_back(std::make_unique<Worker>());
  Worker* const worker = workers_.back().get();
  try {
    worker->thread = std::thread([work, worker] {
      try {
        // An exception leaving a thread's function would end the process, so it is stored instead.
        work();
      } catch (...) {
        worker->failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  } catch (...) {
    workers_.pop_back();
    throw;
  }
  ++unjoined;
  return true;
}

void WorkerThreads::join_all() {
  for (const auto& worker : workers_) {
    // Skips threads already joined, as when the destructor runs after join(), so the count drops
    // once per thread.
    if (!worker->thread.joinable()) continue;
    worker->thread.join();
    --unjoined;
  }
}

void WorkerThreads::join() {
  join_all();
  for (const auto& worker : workers_)
    if (worker->failure) std::rethrow_exception(worker->failure);
}

size_t WorkerThreads::running() { return unjoined.load(); }

}  // namespace vandel
