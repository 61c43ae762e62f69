// Starting a thread that the process may be refused at any moment: under a
// limit on threads (ulimit -u counts every thread of all the user's
// processes, a cgroup's pids.max) or with no room left for its stack,
// std::thread raises std::system_error with EAGAIN. Work that can go on
// with fewer threads asks here and takes a refusal as an answer: it runs on
// the threads it has, or on the caller's.
#pragma once

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tarnik {

// Whether a failure is the refusal to start a thread (EAGAIN), as
// std::thread and std::jthread raise it.
bool IsThreadRefusal(const std::exception& failure);

// A std::jthread running `body`, or nothing when the process may not start
// one now; any other failure is raised. `body` is consumed either way: keep
// a copy to run it elsewhere.
template <typename Body>
std::optional<std::jthread> TryStartThread(Body&& body) {
  try {
    return std::jthread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    if (!IsThreadRefusal(e)) throw;
    return std::nullopt;
  }
}

}  // namespace tarnik
