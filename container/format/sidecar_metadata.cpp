/*
 * Keeps a container's metadata in one of two forms: a JSON tree when it was created or changed
 * here, or the checked text with the spans of its root members when it was read from a file. The
 * accessors look at the text first and answer from its spans; Root builds a tree from it only on
 * demand. Objects are not changed in place: the With methods return new ones, and copies share
 * text, tree and cache. AppendTo puts a record at the end of the file, and Read finds it again
 * from the last 16 bytes.
 */
#include "container/format/sidecar_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/number_format.h"
#include "runtime/posix_file.h"
#include "runtime/ticks.h"
#include "runtime/xxh3.h"

namespace tarnik::qor {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCreatedBy = "TarnikQor";
// The nesting Read accepts; a deeper record is treated as if there were none.
constexpr int kMaxDepth = 64;

Json SourcesArray(const std::vector<SidecarSource>& sources) {
  Json array = Json::array();
  for (const auto& s : sources) array.push_back(s.ToJson());
  return array;
}


// The source records of the array at `array`, member by member as the
// records' rules say: values of the wrong type give the defaults, and a
// later member of the same name wins.
std::vector<SidecarSource> SourcesOf(const JsonScanner& scan, JsonScanner::Span array) {
  // Counted first: a list grown record by record would touch twice its
  // memory, and fresh memory is what a list of thousands costs most.
  size_t count = 0;
  scan.ForEachElement(array, [&](JsonScanner::Span element) { count += scan.IsObject(element) ? 1 : 0; });
  std::vector<SidecarSource> out;
  out.reserve(count);
  scan.ForEachElement(array, [&](JsonScanner::Span element) {
    if (!scan.IsObject(element)) return;
    SidecarSource& record = out.emplace_back();
    // Each assignment overwrites, even with a default: "kind":"x" followed by "kind":7 leaves Kind
    // empty.
    scan.ForEachMember(element, [&](std::string_view key, JsonScanner::Span v) {
      auto text = [&] { return scan.IsString(v) ? scan.String(v) : std::string(); };
      auto opt_text = [&] { return scan.IsString(v) ? std::optional(scan.String(v)) : std::nullopt; };
      // A number that is no 64-bit integer, such as 1e2 or one out of range, gives 0 just as a
      // wrong type does.
      auto integer = [&] { return scan.Int64(v).value_or(0); };
      if (key == "kind") record.Kind = text();
      else if (key == "name") record.Name = text();
      else if (key == "sourceMtime") record.SourceMtime = opt_text();
      else if (key == "sourceCreatedTime") record.SourceCreatedTime = opt_text();
      else if (key == "compressedLength") record.CompressedLength = integer();
      else if (key == "expandedLength") record.ExpandedLength = integer();
      else if (key == "logicalOffset") record.LogicalOffset = integer();
      else if (key == "logicalLength") record.LogicalLength = integer();
      else if (key == "firstLine") record.FirstLine = integer();
      // Only an object says anything about the encoding; it is small, and rare.
      else if (key == "encoding" && scan.IsObject(v))
        record.Encoding = SourceEncoding::FromJson(Json::parse(scan.Text(v)));
    });
  });
  return out;
}

}  // namespace

SidecarMetadata SidecarMetadata::Create(const std::vector<SidecarSource>& sources, const std::string& app_version,
                                        const std::string& created_by, const std::optional<std::string>& pattern) {
  Json root = Json::object();
  root["meta"] = 1;
  Json app = Json::object();
  app["createdBy"] = created_by;
  app["appVersion"] = app_version;
  app["createdAt"] = FormatIso7(NowTicks());
  root["app"] = std::move(app);
  root["sources"] = SourcesArray(sources);
  root["pbf"] = nullptr;
  // Left out when not given, so that Pattern can tell a missing pattern from an empty one.
  if (pattern) root["pattern"] = *pattern;
  return SidecarMetadata(std::move(root));
}

// Leaves raw_ null, which is how the accessors know to use the tree. The cache is new because the
// sources of another object may differ.
SidecarMetadata::SidecarMetadata(Json root)
    : root_(std::make_shared<const Json>(std::move(root))), cache_(std::make_shared<SourcesCache>()) {}

// The members must come from a scan of this very text, since their spans are later resolved
// against it.
SidecarMetadata::SidecarMetadata(std::string raw, std::vector<JsonScanner::Member> members)
    : raw_(std::make_shared<const std::string>(std::move(raw))),
      members_(std::make_shared<const std::vector<JsonScanner::Member>>(std::move(members))),
      cache_(std::make_shared<SourcesCache>()) {}

const Json& SidecarMetadata::Root() const {
  if (root_) return *root_;
  // Copies share the cache, so the tree is built once for all of them, and threads that arrive
  // during the build wait for it.
  std::call_once(cache_->root_once, [this] {
    // The text was checked when it was read, so it parses.
    Json root = Json::parse(*raw_, nullptr, /*allow_exceptions=*/false);
    // Falls back to an empty object, so callers can search the result for members without testing
    // its type.
    cache_->root = std::make_shared<const Json>(root.is_object() ? std::move(root) : Json::object());
  });
  return *cache_->root;
}

// For the text form only, as members_ is null otherwise. The last match wins, as in a parsed tree:
// "pattern":"a" followed by "pattern":"b" gives "b".
std::optional<JsonScanner::Span> SidecarMetadata::Last(std::string_view key) const {
  std::optional<JsonScanner::Span> found;
  for (const JsonScanner::Member& member : *members_) {
    if (member.Key == key) found = member.Value;
  }
  return found;
}

SidecarMetadata SidecarMetadata::Create(const SidecarSource& source, const std::string& app_version) {
  return Create(std::vector<SidecarSource>{source}, app_version, kCreatedBy, std::nullopt);
}

SidecarMetadata SidecarMetadata::WithSources(const std::vector<SidecarSource>& sources,
                                             const std::string& app_version) const {
  // Starts from a copy of the whole tree, so the pattern, the "pbf" value and members unknown to
  // this code are carried over.
  Json root = Root().is_object() ? Root() : Json::object();
  root["meta"] = 1;
  auto app = root.find("app");
  if (app == root.end() || !app->is_object()) root["app"] = Json::object();
  // Taken only after "app" is sure to be an object, and not to be used once "sources" is assigned:
  // ordered_json keeps its members in a vector, and adding one may move the others.
  Json& a = root["app"];
  a["appVersion"] = app_version;
  a["createdAt"] = FormatIso7(NowTicks());
  // An existing creator is kept; only a missing or null one is filled in.
  auto by = a.find("createdBy");
  if (by == a.end() || by->is_null()) a["createdBy"] = kCreatedBy;
  root["sources"] = SourcesArray(sources);
  return SidecarMetadata(std::move(root));
}

// Gives every source the same expanded length. A logical length is filled in only where it is 0:
// with a length of 500, 0 becomes 500 and 200 stays 200.
SidecarMetadata SidecarMetadata::WithExpandedLength(int64_t length, const std::string& app_version) const {
  std::vector<SidecarSource> sources = Sources();
  for (auto& s : sources) {
    s.ExpandedLength = length;
    if (s.LogicalLength == 0) s.LogicalLength = length;
  }
  return WithSources(sources, app_version);
}

SidecarMetadata SidecarMetadata::WithPbf(const std::optional<Json>& extra) const {
  Json root = Root();
  // Without a value the member is set to null, not removed.
  root["pbf"] = extra ? *extra : Json(nullptr);
  return SidecarMetadata(std::move(root));
}

// No sources, or a negative count, allow 1,048,576 bytes; 1,000 sources allow 1,048,576 +
// 1,024,000 = 2,072,576, unless the cap is lower.
int64_t SidecarMetadata::LimitFor(int64_t source_count) {
  int64_t count = std::max<int64_t>(source_count, 0);
  // 1 MiB plus 1 KiB per source, capped; the cap keeps the product from overflowing.
  if (count >= (kMaxJsonBytes - 1'048'576) / 1'024) return kMaxJsonBytes;
  return std::min<int64_t>(1'048'576 + 1'024 * count, kMaxJsonBytes);
}

// A record that was read is written from its tree, not from its original bytes, so spacing and
// repeated keys are not preserved.
std::string SidecarMetadata::Serialize() const {
  // A file name that is not valid UTF-8 must not stop a build: such bytes are
  // written as U+FFFD.
  return Root().dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SidecarMetadata::AppendTo(const std::string& path) const {
  // Comes before the open, so metadata over the limit raises while the file is still untouched.
  const std::string json = CheckedJson();
  // The flags neither create nor truncate: the container must exist already, and its content
  // stays.
  PosixFile fd = PosixFile::Open(path, O_WRONLY | O_CLOEXEC);
  if (!fd.IsOpen()) ThrowForErrno(errno, "cannot open for writing", path);
  AppendRecord(fd.Fd(), path, json);
  // Some file systems report a failed write only on close, so the result counts as part of the
  // write.
  if (fd.Close() != 0) ThrowForErrno(errno, "cannot write", path);
}

void SidecarMetadata::AppendTo(int fd, const std::string& path) const {
  AppendRecord(fd, path, CheckedJson());
}

std::string SidecarMetadata::CheckedJson() const {
  std::string json = Serialize();
  int64_t length = static_cast<int64_t>(json.size());
  int64_t count = 0;
  if (auto s = Root().find("sources"); s != Root().end() && s->is_array()) count = static_cast<int64_t>(s->size());
  int64_t limit = LimitFor(count);
  if (length > limit) {
    throw IoError("tnkz metadata too large: " + FormatN0(length) + " bytes for " + FormatN0(count) +
                  " file(s) (limit " + FormatN0(limit) + "). Too many files to bundle into one .tnkz; narrow the file pattern.");
  }
  return json;
}

void SidecarMetadata::AppendRecord(int fd, const std::string& path, const std::string& json) {
  // The old end of the file is both where the record goes and the position stored in it, from
  // which Read finds the start.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) ThrowForErrno(errno, "cannot seek", path);
  std::string record;
  // The 28 bytes around the JSON are 4 for its length, 8 for the hash, 8 for the start position
  // and 8 for the footer.
  record.reserve(json.size() + 28);
  le::Append<uint32_t>(record, static_cast<uint32_t>(json.size()));
  record += json;
  le::Append<uint64_t>(record, Xxh3(json));
  le::Append<int64_t>(record, static_cast<int64_t>(end));
  record.append(kFooter, 8);
  FileHandle(fd).WriteAll(record.data(), record.size(), path);
}

std::optional<SidecarMetadata> SidecarMetadata::Read(const std::string& path) {
  const PosixFile file = PosixFile::TryOpenRead(path);
  if (!file.IsOpen()) return std::nullopt;
  return Read(file);
}

std::optional<SidecarMetadata> SidecarMetadata::Read(const PosixFile& fd) {
  struct stat st {};
  if (!fd.IsOpen() || ::fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int64_t file_length = st.st_size;
  // The last 16 bytes are the start position and the footer; a shorter file cannot hold them.
  if (file_length < 16) return std::nullopt;
  unsigned char tail[16];
  if (!fd.TryReadExactly(file_length - 16, tail, 16)) return std::nullopt;
  if (std::memcmp(tail + 8, kFooter, 8) != 0) return std::nullopt;
  int64_t e = le::I64(tail);
  // A record takes 28 bytes besides its JSON, so it cannot start any later than this.
  if (e < 0 || e > file_length - 28) return std::nullopt;
  unsigned char len_bytes[4];
  if (!fd.TryReadExactly(e, len_bytes, 4)) return std::nullopt;
  int64_t length = le::U32(len_bytes);
  // Bounds the length before memory is taken for it. In a 1,000-byte file whose record holds 100
  // bytes of JSON, the record starts at 872, the JSON runs from 876 to 976 and the hash ends at
  // 984, leaving the last 16 bytes.
  if (length < 1 || length > kMaxJsonBytes || e + length + 12 > file_length) return std::nullopt;
  // One read fetches the JSON and the hash behind it; the hash is cut off again before the text is
  // hashed and scanned.
  std::string raw(static_cast<size_t>(length) + 8, '\0');
  if (!fd.TryReadExactly(e + 4, raw.data(), raw.size())) return std::nullopt;
  uint64_t stored = le::U64(raw.data() + length);
  raw.resize(static_cast<size_t>(length));
  if (stored != Xxh3(raw)) return std::nullopt;

  // Checked whole, as a parse would, without making a tree of it; a record
  // of millions of brackets stops at the depth limit, at no memory.
  std::optional<std::vector<JsonScanner::Member>> members = JsonScanner::RootMembers(raw, kMaxDepth);
  if (!members) return std::nullopt;
  return SidecarMetadata(std::move(raw), std::move(*members));
}

// The list is built on the first call and lives in the cache that copies share. It stays empty
// when there is no array of sources, and elements that are no objects are skipped in both forms.
const std::vector<SidecarSource>& SidecarMetadata::Sources() const {
  std::call_once(cache_->once, [this] {
    auto& out = cache_->sources;
    if (raw_) {
      // The first "sources" member that holds an array.
      const JsonScanner scan(*raw_);
      for (const JsonScanner::Member& member : *members_) {
        if (member.Key == "sources" && scan.IsArray(member.Value)) {
          out = SourcesOf(scan, member.Value);
          return;
        }
      }
      return;
    }
    auto s = root_->find("sources");
    if (s == root_->end() || !s->is_array()) return;
    for (const auto& element : *s) {
      if (element.is_object()) out.push_back(SidecarSource::FromJson(element));
    }
  });
  return cache_->sources;
}

std::vector<SidecarSource> SidecarMetadata::TakeSources() && {
  Sources();
  // The list may be moved out only when no copy shares the cache; otherwise the copy would lose
  // its sources. After a move this object's list is not built again, because the once flag is
  // already set.
  if (cache_.use_count() == 1) return std::move(cache_->sources);
  return cache_->sources;
}

std::optional<SidecarSource> SidecarMetadata::PrimarySource() const {
  const auto& sources = Sources();
  if (sources.empty()) return std::nullopt;
  return sources.front();
}

std::string SidecarMetadata::AppText(const char* key) const {
  if (raw_) {
    const std::optional<JsonScanner::Span> app = Last("app");
    const JsonScanner scan(*raw_);
    if (!app || !scan.IsObject(*app)) return {};
    // The last member of the name decides even if it is no string, so a text followed by a number
    // under the same key gives an empty result.
    std::optional<JsonScanner::Span> value;
    scan.ForEachMember(*app, [&](std::string_view name, JsonScanner::Span v) {
      if (name == key) value = v;
    });
    return value && scan.IsString(*value) ? scan.String(*value) : std::string();
  }
  auto app = root_->find("app");
  if (app == root_->end() || !app->is_object()) return {};
  auto v = app->find(key);
  if (v == app->end() || !v->is_string()) return {};
  return v->get<std::string>();
}

// A missing pattern and one that is no string both give nothing, while an empty string is returned
// as a pattern.
std::optional<std::string> SidecarMetadata::Pattern() const {
  if (raw_) {
    const std::optional<JsonScanner::Span> pattern = Last("pattern");
    const JsonScanner scan(*raw_);
    if (!pattern || !scan.IsString(*pattern)) return std::nullopt;
    return scan.String(*pattern);
  }
  auto p = root_->find("pattern");
  if (p == root_->end() || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}

}  // namespace tarnik::qor
