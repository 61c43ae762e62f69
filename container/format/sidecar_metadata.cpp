#include "container/format/sidecar_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text/byte_source.h"
#include "core/text/posix_file.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/number_format.h"
#include "runtime/ticks.h"
#include "runtime/xxh3.h"

namespace tarnik::qor {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCreatedBy = "TarnikQor";
constexpr int kMaxDepth = 64;

Json SourcesArray(const std::vector<SidecarSource>& sources) {
  Json array = Json::array();
  for (const auto& s : sources) array.push_back(s.ToJson());
  return array;
}


void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::ThrowForErrno(errno, "cannot write", path);
    }
    done += static_cast<size_t>(n);
  }
}


int64_t IntegerOr0(int64_t v) { return v; }

// Whether arrays and objects nest deeper than kMaxDepth anywhere in the text.
// Checked before parsing, with no memory, so that a record of millions of
// brackets costs one pass over its bytes instead of a tree of them.
bool NestsTooDeep(std::string_view json) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Walks the raw JSON once and assigns each member of each source object in
// turn, so only one source's values are ever held apart from the list.
class SourcesReader final : public nlohmann::json_sax<Json> {
 public:
  explicit SourcesReader(std::vector<SidecarSource>& out) : out_(out) {}

  bool null() override { return Scalar(Json(nullptr)); }
  bool boolean(bool v) override { return Scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Json(v)); }
  bool string(string_t& v) override { return Scalar(Json(v)); }
  bool binary(binary_t&) override { return Scalar(Json()); }

  bool start_object(std::size_t) override { return Start(true); }
  bool start_array(std::size_t) override { return Start(false); }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }

  bool key(string_t& k) override {
    if (capture_.empty() == false) {
      pending_key_ = k;
      return true;
    }
    if (skip_ > 0) return true;
    if (state_ == State::Root) root_key_ = k;
    else if (state_ == State::Record) member_ = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class State { Start, Root, Sources, Record, Done };

  bool Scalar(Json v) {
    if (!capture_.empty()) {
      Put(std::move(v));
      return true;
    }
    if (skip_ > 0) return true;
    switch (state_) {
      case State::Start: return false;  // a root that is not an object has no sources
      case State::Record: Assign(v); return true;
      default: return true;
    }
  }

  bool Start(bool object) {
    if (!capture_.empty()) {
      Json* made = Put(object ? Json::object() : Json::array());
      capture_.push_back(made);
      return true;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (state_) {
      case State::Start:
        if (!object) return false;
        state_ = State::Root;
        return true;
      case State::Root:
        if (!object && root_key_ == "sources") {
          state_ = State::Sources;
        } else {
          skip_ = 1;
        }
        return true;
      case State::Sources:
        if (object) {
          record_ = SidecarSource{};
          state_ = State::Record;
        } else {
          skip_ = 1;
        }
        return true;
      case State::Record:
        if (object && member_ == "encoding") {
          encoding_ = Json::object();
          capture_.push_back(&encoding_);
        } else {
          Assign(Json());  // a container where a scalar was expected counts as the wrong type
          skip_ = 1;
        }
        return true;
      case State::Done: return false;
    }
    return true;
  }

  bool End() {
    if (!capture_.empty()) {
      capture_.pop_back();
      if (capture_.empty()) record_.Encoding = SourceEncoding::FromJson(encoding_);
      return true;
    }
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (state_) {
      case State::Record:
        out_.push_back(std::move(record_));
        state_ = State::Sources;
        return true;
      case State::Sources:
        state_ = State::Done;
        return false;  // the first sources array is all we read
      default: return false;
    }
  }

  Json* Put(Json v) {
    Json* top = capture_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    (*top)[pending_key_] = std::move(v);
    return &(*top)[pending_key_];
  }

  void Assign(const Json& v) {
    auto text = [&]() { return v.is_string() ? v.get<std::string>() : std::string(); };
    auto opt_text = [&]() { return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt; };
    auto integer = [&]() -> int64_t {
      if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
      }
      if (v.is_number_integer()) return IntegerOr0(v.get<int64_t>());
      return 0;
    };
    const std::string& m = member_;
    if (m == "kind") record_.Kind = text();
    else if (m == "name") record_.Name = text();
    else if (m == "sourceMtime") record_.SourceMtime = opt_text();
    else if (m == "sourceCreatedTime") record_.SourceCreatedTime = opt_text();
    else if (m == "compressedLength") record_.CompressedLength = integer();
    else if (m == "expandedLength") record_.ExpandedLength = integer();
    else if (m == "logicalOffset") record_.LogicalOffset = integer();
    else if (m == "logicalLength") record_.LogicalLength = integer();
    else if (m == "firstLine") record_.FirstLine = integer();
  }

  std::vector<SidecarSource>& out_;
  State state_ = State::Start;
  int skip_ = 0;
  std::string root_key_;
  std::string member_;
  SidecarSource record_;
  Json encoding_;
  std::vector<Json*> capture_;
  std::string pending_key_;
};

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
  if (pattern) root["pattern"] = *pattern;
  return SidecarMetadata(std::move(root));
}

SidecarMetadata::SidecarMetadata(Json root, std::optional<std::string> raw)
    : root_(std::make_shared<const Json>(std::move(root))),
      raw_(std::move(raw)),
      cache_(std::make_shared<SourcesCache>()) {}

const Json& SidecarMetadata::Root() const { return *root_; }

SidecarMetadata SidecarMetadata::Create(const SidecarSource& source, const std::string& app_version) {
  return Create(std::vector<SidecarSource>{source}, app_version, kCreatedBy, std::nullopt);
}

SidecarMetadata SidecarMetadata::WithSources(const std::vector<SidecarSource>& sources,
                                             const std::string& app_version) const {
  Json root = root_->is_object() ? *root_ : Json::object();
  root["meta"] = 1;
  auto app = root.find("app");
  if (app == root.end() || !app->is_object()) root["app"] = Json::object();
  Json& a = root["app"];
  a["appVersion"] = app_version;
  a["createdAt"] = FormatIso7(NowTicks());
  auto by = a.find("createdBy");
  if (by == a.end() || by->is_null()) a["createdBy"] = kCreatedBy;
  root["sources"] = SourcesArray(sources);
  return SidecarMetadata(std::move(root));
}

SidecarMetadata SidecarMetadata::WithExpandedLength(int64_t length, const std::string& app_version) const {
  std::vector<SidecarSource> sources = Sources();
  for (auto& s : sources) {
    s.ExpandedLength = length;
    if (s.LogicalLength == 0) s.LogicalLength = length;
  }
  return WithSources(sources, app_version);
}

SidecarMetadata SidecarMetadata::WithPbf(const std::optional<Json>& extra) const {
  Json root = *root_;
  root["pbf"] = extra ? *extra : Json(nullptr);
  return SidecarMetadata(std::move(root));
}

int64_t SidecarMetadata::LimitFor(int64_t source_count) {
  int64_t count = std::max<int64_t>(source_count, 0);
  // 1 MiB plus 1 KiB per source, capped; the cap keeps the product from overflowing.
  if (count >= (kMaxJsonBytes - 1'048'576) / 1'024) return kMaxJsonBytes;
  return std::min<int64_t>(1'048'576 + 1'024 * count, kMaxJsonBytes);
}

std::string SidecarMetadata::Serialize() const {
  // A file name that is not valid UTF-8 must not stop a build: such bytes are
  // written as U+FFFD.
  return root_->dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SidecarMetadata::AppendTo(const std::string& path) const {
  int raw_fd;
  do {
    raw_fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) core::ThrowForErrno(errno, "cannot open for writing", path);
  core::PosixFile fd(raw_fd);
  AppendTo(fd.Fd(), path);
  if (fd.Close() != 0) core::ThrowForErrno(errno, "cannot write", path);
}

void SidecarMetadata::AppendTo(int fd, const std::string& path) const {
  std::string json = Serialize();
  int64_t length = static_cast<int64_t>(json.size());
  int64_t count = 0;
  if (auto s = root_->find("sources"); s != root_->end() && s->is_array()) count = static_cast<int64_t>(s->size());
  int64_t limit = LimitFor(count);
  if (length > limit) {
    throw IoError("tnkz metadata too large: " + FormatN0(length) + " bytes for " + FormatN0(count) +
                  " file(s) (limit " + FormatN0(limit) + "). Too many files to bundle into one .tnkz; narrow the file pattern.");
  }
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) core::ThrowForErrno(errno, "cannot seek", path);
  std::string record;
  record.reserve(json.size() + 28);
  le::Append<uint32_t>(record, static_cast<uint32_t>(length));
  record += json;
  le::Append<uint64_t>(record, Xxh3(json));
  le::Append<int64_t>(record, static_cast<int64_t>(end));
  record.append(kFooter, 8);
  WriteAll(fd, record, path);
}

std::optional<SidecarMetadata> SidecarMetadata::Read(const std::string& path) {
  int raw_fd;
  try {
    raw_fd = core::OpenForRead(path);
  } catch (const IoError&) {
    return std::nullopt;
  }
  return Read(core::PosixFile(raw_fd));
}

std::optional<SidecarMetadata> SidecarMetadata::Read(const core::PosixFile& fd) {
  struct stat st {};
  if (!fd.IsOpen() || ::fstat(fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int64_t file_length = st.st_size;
  if (file_length < 16) return std::nullopt;
  unsigned char tail[16];
  if (!fd.TryReadExactly(file_length - 16, tail, 16)) return std::nullopt;
  if (std::memcmp(tail + 8, kFooter, 8) != 0) return std::nullopt;
  int64_t e = le::I64(tail);
  if (e < 0 || e > file_length - 28) return std::nullopt;
  unsigned char len_bytes[4];
  if (!fd.TryReadExactly(e, len_bytes, 4)) return std::nullopt;
  int64_t length = le::U32(len_bytes);
  if (length < 1 || length > kMaxJsonBytes || e + length + 12 > file_length) return std::nullopt;
  std::string raw(static_cast<size_t>(length) + 8, '\0');
  if (!fd.TryReadExactly(e + 4, raw.data(), raw.size())) return std::nullopt;
  uint64_t stored = le::U64(raw.data() + length);
  raw.resize(static_cast<size_t>(length));
  if (stored != Xxh3(raw)) return std::nullopt;

  if (NestsTooDeep(raw)) return std::nullopt;
  Json root = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  return SidecarMetadata(std::move(root), std::move(raw));
}

const std::vector<SidecarSource>& SidecarMetadata::Sources() const {
  std::call_once(cache_->once, [this] {
    auto& out = cache_->sources;
    if (raw_) {
      SourcesReader reader(out);
      Json::sax_parse(*raw_, &reader, nlohmann::detail::input_format_t::json, /*strict=*/false);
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

std::optional<SidecarSource> SidecarMetadata::PrimarySource() const {
  const auto& sources = Sources();
  if (sources.empty()) return std::nullopt;
  return sources.front();
}

std::string SidecarMetadata::AppText(const char* key) const {
  auto app = root_->find("app");
  if (app == root_->end() || !app->is_object()) return {};
  auto v = app->find(key);
  if (v == app->end() || !v->is_string()) return {};
  return v->get<std::string>();
}

std::optional<std::string> SidecarMetadata::Pattern() const {
  auto p = root_->find("pattern");
  if (p == root_->end() || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}

}  // namespace tarnik::qor
