// A section collection that runs while its container is being written: it
// reads the text the build produces (through a block feed) or the plain
// source file itself, and after the build stores what it collected when the
// container came out exactly as assumed.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "container/sections/extra_sections.h"
#include "container/sidecar_builder.h"

namespace tarnik::qor {

class ExtraSections::Pending {
 public:
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // A job fed by the container builder: pass Feed() to the builder, which
  // writes blocks of `block_size`; it collects with `options`. Nothing when
  // the process may not start its thread.
  static std::unique_ptr<Pending> StartFeed(const std::string& container, int64_t min_bytes,
                                            const CancellationToken& cancellation,
                                            int32_t block_size = SidecarBuilder::kDefaultBlockSize,
                                            const Options& options = {});
  // A job that reads the plain source file whose container the appender
  // writes in blocks of `block_size`; nothing when the file cannot be opened
  // or the process may not start its thread.
  static std::unique_ptr<Pending> Start(const std::string& source_path, const std::string& container,
                                        const CancellationToken& cancellation,
                                        int32_t block_size = SidecarBuilder::kDefaultBlockSize,
                                        const Options& options = {});

  // Waits for the collection and stores its sections. False when the caller
  // should build the sections from the container instead.
  bool Finish(const std::string& container);
  // Stops and releases the job; safe twice.
  void Dispose();

  skeleton::BlockFeed* Feed() const { return feed_.get(); }

 private:
  explicit Pending(const CancellationToken& cancellation);
  // Starts the collection on its thread; false when it may not start one.
  bool Run(core::IByteSource& source, Geometry geometry, std::string work_prefix);

  CancellationSource cancel_;
  Options options_;
  std::unique_ptr<skeleton::BlockFeed> feed_;
  std::unique_ptr<core::IByteSource> file_;
  Stopwatch started_;
  std::jthread task_;
  std::optional<Collected> collected_;
  std::exception_ptr failure_;
  bool finished_ = false;
  bool disposed_ = false;
};

}  // namespace tarnik::qor
