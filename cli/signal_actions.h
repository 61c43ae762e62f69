// Sets what some signals do for as long as it lives, and puts back what they
// did before when it goes.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace tarnik::qor::cli {

class SignalActions {
 public:
  // `handler` is a function or SIG_IGN. A handler (rather than SIG_IGN) lets
  // programs started from here have the default back.
  SignalActions(std::initializer_list<int> signals, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : signals) {
      struct sigaction previous {};
      ::sigaction(signal, &action, &previous);
      previous_.emplace_back(signal, previous);
    }
  }
  ~SignalActions() {
    for (const auto& [signal, previous] : previous_) ::sigaction(signal, &previous, nullptr);
  }
  SignalActions(const SignalActions&) = delete;
  SignalActions& operator=(const SignalActions&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> previous_;
};

}  // namespace tarnik::qor::cli
