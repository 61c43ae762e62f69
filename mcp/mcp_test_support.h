// Test support: runs the server entry in this process over pipes, as a
// client would talk to `zkt mcp`, and collects what it answered.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_test_support.h"
#include "container/sidecar_builder.h"
#include "mcp/mcp_json.h"
#include "mcp/zkt_mcp_server.h"
#include "runtime/errors.h"

namespace tarnik::qor::mcp::test_support {

struct ServerRun {
  int ExitCode = -1;
  std::string Out;
  std::string Err;

  // The output split at line feeds (a last line without one included).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(Out);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // Every line parsed as JSON; a line that does not parse fails the parse.
  std::vector<Json> Messages() const {
    std::vector<Json> messages;
    for (const std::string& line : Lines()) messages.push_back(Json::parse(line));
    return messages;
  }
};

inline void WriteAllTo(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

inline std::string ReadAllFrom(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Runs `zkt mcp` with the arguments after "mcp" and the bytes of standard input.
template <typename Serve>
ServerRun RunWith(const std::string& input, Serve serve) {
  // A server that ends before reading its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw IoError("pipe");
  ServerRun run;
  std::ostringstream errors;
  std::thread writer([&] {
    WriteAllTo(in[1], input);
    ::close(in[1]);
  });
  std::thread server([&] {
    run.ExitCode = serve(in[0], out[1], errors);
    ::close(out[1]);
    ::close(in[0]);
  });
  run.Out = ReadAllFrom(out[0]);
  server.join();
  writer.join();
  ::close(out[0]);
  run.Err = errors.str();
  return run;
}

// A container built from the text the way the tool builds one (its source
// file stays beside it); returns the container's path.
inline std::string BuildContainer(const std::string& source_path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(source_path).parent_path());
  std::ofstream(source_path, std::ios::binary) << text;
  SidecarBuilder::BuildAsync(source_path, 0, core::NewlineStyle::Lf, 256, std::nullopt, 262144, CancellationToken());
  return source_path + ".tnkz";
}

// A container of the text whose metadata records the given sources (no
// source file needs to exist).
inline std::string WriteContainer(const std::string& path, const std::string& text,
                                  const std::vector<SidecarSource>& sources) {
  std::ofstream(path, std::ios::binary) << qor::test_support::MakeReference(text, 65536).bytes;
  SidecarMetadata::Create(sources, "0.0.0", "test", std::nullopt).AppendTo(path);
  return path;
}

// Exchanges two names over and over on a thread of its own until it is
// destroyed: a writer racing the server in a folder it may write to.
class NameSwapper {
 public:
  NameSwapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { Run(); }) {}
  ~NameSwapper() {
    stop_ = true;
    thread_.join();
  }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;
  int64_t Swaps() const { return swaps_.load(); }

 private:
  void Run() {
    while (!stop_) {
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) {
        // A file system without the exchange: the same swap in three moves.
        const std::string aside = a_ + ".aside";
        ::rename(a_.c_str(), aside.c_str());
        ::rename(b_.c_str(), a_.c_str());
        ::rename(aside.c_str(), b_.c_str());
      }
      swaps_.fetch_add(1);
    }
  }

  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> swaps_{0};
  std::thread thread_;
};

inline ServerRun RunServer(const std::vector<std::string>& args, const std::string& input,
                           const std::optional<std::string>& samples = std::nullopt,
                           const app::RunConfiguration& configuration = {}) {
  return RunWith(input, [&](int in, int out, std::ostream& errors) {
    return ZktMcpServer::Run(args, in, out, errors, "9.8.7", samples, configuration);
  });
}

}  // namespace tarnik::qor::mcp::test_support
