// How the viewer program is to be started: the program, its arguments one
// by one (no shell), the variables set on top of the inherited environment,
// and whether it runs on its own, detached from the terminal and from zkt's
// standard streams.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnik::qor::cli {

struct StartInfo {
  std::string Program;
  std::vector<std::string> Arguments;
  // Set in this order over the environment zkt inherited; a later entry of
  // the same name wins.
  std::vector<std::pair<std::string, std::string>> Environment;
  // A program zkt does not wait for: it gets /dev/null as standard input and
  // output and a session of its own, so nobody reading zkt's output or
  // sharing its terminal waits for it.
  bool Detached = false;

  void SetEnvironment(std::string name, std::string value) {
    Environment.emplace_back(std::move(name), std::move(value));
  }
  // The value set for a variable here, or null.
  const std::string* EnvironmentValue(const std::string& name) const {
    const std::string* value = nullptr;
    for (const auto& [key, v] : Environment) {
      if (key == name) value = &v;
    }
    return value;
  }
};

}  // namespace tarnik::qor::cli
