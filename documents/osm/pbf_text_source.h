// An OpenStreetMap PBF file as one OSM XML document, the text a container is
// built from. Data blocks are decompressed and rendered on a few worker
// threads of the source's own, and handed over strictly in file order, so the
// text is identical whatever the thread count. The header is read and checked
// when the source is made.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "container/text/sequential_text_source.h"
#include "documents/osm/pbf_blob_reader.h"
#include "documents/osm/pbf_block_renderer.h"

namespace tarnik::qor::pbf {

struct PbfHeaderInfo {
  // left, bottom, right, top in degrees.
  std::optional<std::array<double, 4>> BoundingBox;
  // The replication timestamp, ISO 8601 with seven fraction digits and Z.
  std::optional<std::string> Timestamp;
  std::optional<std::string> WritingProgram;

  bool operator==(const PbfHeaderInfo&) const = default;
  std::string ToString() const;
};

class PbfTextSource : public ISequentialTextSource {
 public:
  // Opens the file and reads its header (errors fail the construction).
  // threads <= 0: the processor count, at least 1 and at most 8.
  PbfTextSource(const std::string& path, const std::string& version_text, int threads = 0);
  ~PbfTextSource() override;

  // After a failure, every later call raises the same failure.
  int32_t ReadBlock(std::span<std::byte> destination) override;
  int64_t CompressedPosition() const override { return position_.load(std::memory_order_relaxed); }
  int64_t CompressedLength() const override { return length_; }
  SidecarSource Source() const override { return source_; }
  std::optional<nlohmann::ordered_json> ExtraMetadata() const override;
  bool NeedsWholeCrc() const override { return false; }
  // Raises "pbf: no elements were found" when the file held no node, way or
  // relation.
  void VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) override;
  // Closes the file at once; blocks still rendering are dropped.
  void Dispose() override;

  // Nodes, ways and relations of the blocks handed over so far.
  PbfCounts Counts() const;
  const PbfHeaderInfo& Header() const { return header_; }
  int Threads() const { return threads_; }

  // The header block's facts; the first blob must be an OSMHeader.
  static PbfHeaderInfo ReadHeader(PbfBlobReader& reader);
  static void RequireFeature(std::string_view name);
  static std::array<double, 4> ReadBoundingBox(std::span<const uint8_t> bytes);

 private:
  struct Rendered {
    PbfXmlBuffer text;
    PbfCounts counts;
  };
  class RenderPool;

  int32_t Deliver(std::span<std::byte> destination);
  bool NextBlock();
  void Fill();

  std::unique_ptr<PbfBlobReader> reader_;
  int64_t length_ = 0;
  int threads_ = 1;
  SidecarSource source_;
  PbfHeaderInfo header_;
  std::unique_ptr<RenderPool> pool_;
  std::deque<std::future<Rendered>> pending_;
  PbfXmlBuffer current_{256};
  size_t current_pos_ = 0;
  bool end_of_file_ = false;
  bool epilogue_delivered_ = false;
  std::exception_ptr failure_;
  std::atomic<int64_t> position_{0};
  std::atomic<int64_t> nodes_{0};
  std::atomic<int64_t> ways_{0};
  std::atomic<int64_t> relations_{0};
};

}  // namespace tarnik::qor::pbf
