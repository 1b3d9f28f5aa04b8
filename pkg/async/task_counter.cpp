#include "pkg/async/task_counter.h"

#include <pthread.h>

namespace dpx::async {

void Go(std::function<void()> fn, TaskCounter* counter) {
  if (counter != nullptr) counter->Add(1);
  std::thread([fn = std::move(fn), counter]() mutable {
    fn();
    fn = nullptr;  // release captures before the counter says we are done
    if (counter != nullptr) counter->Done();
  }).detach();
}

void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace dpx::async
