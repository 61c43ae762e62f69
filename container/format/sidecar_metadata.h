// The metadata record behind a container's tail: a JSON document saying which
// program made the container and when, the records of its sources, optional
// extra data of the text source ("pbf") and, for a bundle made from a file
// pattern, that pattern. Found from the end of the file by its footer, so
// sections appended later do not hide it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "container/format/json_scanner.h"
#include "container/format/sidecar_source.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

class SidecarMetadata {
 public:
  static constexpr char kFooter[] = "TNKZMETA";
  // Largest JSON text a reader accepts.
  static constexpr int64_t kMaxJsonBytes = 268'435'456;

  static SidecarMetadata Create(const std::vector<SidecarSource>& sources, const std::string& app_version,
                                const std::string& created_by, const std::optional<std::string>& pattern);
  // One source, made by "TarnikQor", no pattern.
  static SidecarMetadata Create(const SidecarSource& source, const std::string& app_version);

  // A copy with new sources and a fresh "app" stamp; every other key is kept
  // in its place.
  SidecarMetadata WithSources(const std::vector<SidecarSource>& sources, const std::string& app_version) const;
  // WithSources where every source's expanded length is `length`, and its
  // logical length too where that was 0.
  SidecarMetadata WithExpandedLength(int64_t length, const std::string& app_version) const;
  // A copy whose "pbf" key holds the text source's extra data (null when absent).
  SidecarMetadata WithPbf(const std::optional<nlohmann::ordered_json>& extra) const;

  // The JSON limit for writing a record with `source_count` sources.
  static int64_t LimitFor(int64_t source_count);
  // Appends the record to the end of an existing file. IoError when the JSON
  // is above the limit (nothing is written then); other I/O errors propagate.
  void AppendTo(const std::string& path) const;
  // The same at the end of the file open for writing at `fd` (which stays
  // open); `path` names it in failures.
  void AppendTo(int fd, const std::string& path) const;
  // The metadata of a container, or nothing for a missing, damaged or
  // foreign record; never raises for a bad file.
  static std::optional<SidecarMetadata> Read(const std::string& path);
  // The same, read through a container file that is already open.
  static std::optional<SidecarMetadata> Read(const PosixFile& file);

  // Source records in stored order; computed once. Read straight from the
  // JSON text of metadata read from a file, so a list of many thousand
  // records never becomes a tree.
  const std::vector<SidecarSource>& Sources() const;
  // The source records of metadata that is not used again: moved out when
  // no copy shares them, else copied.
  std::vector<SidecarSource> TakeSources() &&;
  std::optional<SidecarSource> PrimarySource() const;
  std::string CreatedBy() const { return AppText("createdBy"); }
  std::string AppVersion() const { return AppText("appVersion"); }
  std::string CreatedAt() const { return AppText("createdAt"); }
  std::optional<std::string> Pattern() const;

  // The whole document as a tree; for metadata read from a file it is made
  // on first use, since reading sources, pattern and "app" needs none.
  const nlohmann::ordered_json& Root() const;
  // The compact JSON text as written by AppendTo.
  std::string Serialize() const;

 private:
  // The JSON text, refused when above the limit for its sources.
  std::string CheckedJson() const;
  static void AppendRecord(int fd, const std::string& path, const std::string& json);

  struct SourcesCache {
    std::once_flag once;
    std::vector<SidecarSource> sources;
    std::once_flag root_once;
    std::shared_ptr<const nlohmann::ordered_json> root;
  };
  // Made in memory.
  explicit SidecarMetadata(nlohmann::ordered_json root);
  // Read from a file: the checked JSON text and the members of its root.
  SidecarMetadata(std::string raw, std::vector<JsonScanner::Member> members);
  std::string AppText(const char* key) const;
  // The value of the last root member named `key` (the one a tree keeps).
  std::optional<JsonScanner::Span> Last(std::string_view key) const;

  // Never changed once made, so copies share them; the tree is held by
  // pointer so that the JSON library stays out of this widely included
  // header. Metadata made in memory has a tree and no text; metadata read
  // from a file has its text and root members, and a tree only once asked.
  std::shared_ptr<const nlohmann::ordered_json> root_;
  std::shared_ptr<const std::string> raw_;
  std::shared_ptr<const std::vector<JsonScanner::Member>> members_;
  std::shared_ptr<SourcesCache> cache_;
};

}  // namespace tarnik::qor
