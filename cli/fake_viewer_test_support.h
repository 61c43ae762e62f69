// Tests of the viewer hand-off: a fake viewer, a small shell script that
// records what it was started with (arguments, environment, working folder,
// standard streams, session and signal dispositions) into a folder of the
// test, prints a line when asked and exits with a chosen code at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/scratch_dir.h"

namespace tarnik::qor::cli::testing {

struct FakeViewerRecord {
  // The arguments after the program, one by one.
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Cwd;
  // What standard input and output lead to ("/dev/null", "pipe:[...]", ...).
  std::string Stdin;
  std::string Stdout;
  int64_t Pid = 0;
  int64_t Session = 0;
  // Bit n - 1 stands for signal n.
  uint64_t IgnoredSignals = 0;
  uint64_t BlockedSignals = 0;
  // Whether the descriptor named by FAKE_VIEWER_FD was open in the viewer.
  bool ProbeFdOpen = false;
};

class FakeViewer {
 public:
  // Writes the script as `path`, recording into `record_dir`.
  FakeViewer(std::string path, std::string record_dir, int exit_code = 0, std::string print = {})
      : path_(std::move(path)), record_dir_(std::move(record_dir)) {
    std::filesystem::create_directories(record_dir_);
    std::string script = "#!/bin/sh\nr='" + record_dir_ + "'\n";
    script +=
        "mkdir -p \"$r\"\n"
        "cat /proc/$$/cmdline > \"$r/cmdline\"\n"
        "cat /proc/$$/environ > \"$r/environ\"\n"
        // Read before any redirection of the shell's own descriptors.
        "in=$(readlink /proc/$$/fd/0)\n"
        "out=$(readlink /proc/$$/fd/1)\n"
        "printf '%s\\n' \"$in\" > \"$r/stdin\"\n"
        "printf '%s\\n' \"$out\" > \"$r/stdout\"\n"
        "pwd -P > \"$r/cwd\"\n"
        "cat /proc/$$/stat > \"$r/stat\"\n"
        "grep -E '^Sig(Ign|Blk):' /proc/$$/status > \"$r/signals\"\n"
        "if [ -n \"$FAKE_VIEWER_FD\" ] && [ -e /proc/$$/fd/$FAKE_VIEWER_FD ]; then echo open > \"$r/probe\"; fi\n";
    if (!print.empty()) script += "printf '%s\\n' '" + print + "'\n";
    script += "exit " + std::to_string(exit_code) + "\n";
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << script;
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& Path() const { return path_; }
  bool Started() const { return std::filesystem::exists(record_dir_ + "/signals"); }

  FakeViewerRecord Record() const {
    FakeViewerRecord r;
    const std::vector<std::string> argv = Split(ScratchDir::Read(record_dir_ + "/cmdline"));
    // The kernel starts "/bin/sh <script> <arguments...>".
    if (argv.size() >= 2) r.Args.assign(argv.begin() + 2, argv.end());
    for (const std::string& entry : Split(ScratchDir::Read(record_dir_ + "/environ"))) {
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) r.Env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    r.Cwd = Line(record_dir_ + "/cwd");
    r.Stdin = Line(record_dir_ + "/stdin");
    r.Stdout = Line(record_dir_ + "/stdout");
    const std::string stat = ScratchDir::Read(record_dir_ + "/stat");
    // "pid (name) state ppid pgrp session ..."; the name may hold blanks.
    r.Pid = std::stoll(stat);
    const size_t fields = stat.rfind(')');
    if (fields != std::string::npos) {
      std::vector<std::string> rest;
      std::string word;
      for (char c : stat.substr(fields + 2)) {
        if (c == ' ') {
          rest.push_back(word);
          word.clear();
        } else {
          word += c;
        }
      }
      if (rest.size() >= 4) r.Session = std::stoll(rest[3]);
    }
    const std::string signals = ScratchDir::Read(record_dir_ + "/signals");
    const auto mask = [&](const std::string& name) -> uint64_t {
      const size_t at = signals.find(name + ":");
      return at == std::string::npos ? 0 : std::stoull(signals.substr(at + name.size() + 1), nullptr, 16);
    };
    r.IgnoredSignals = mask("SigIgn");
    r.BlockedSignals = mask("SigBlk");
    r.ProbeFdOpen = std::filesystem::exists(record_dir_ + "/probe");
    return r;
  }

 private:
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
      if (c == '\0') {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
  }
  static std::string Line(const std::string& path) {
    std::string text = ScratchDir::Read(path);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::string path_;
  std::string record_dir_;
};

}  // namespace tarnik::qor::cli::testing
