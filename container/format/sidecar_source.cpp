/*
 * Builds, stores and compares the records that tie a container to its inputs. FromFile fills in
 * what the file system knows and leaves the expanded length, the stretch of text and the encoding
 * at their defaults for the caller to set. ToJson and FromJson carry a record to and from the
 * metadata, where wrongly typed values are replaced instead of raising errors. Matches then
 * compares two records by the few members that identify an unchanged input.
 */
#include "container/format/sidecar_source.h"

#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text/byte_source.h"
#include "runtime/errno_error.h"
#include "runtime/ticks.h"

namespace tarnik::qor {

namespace {

using Json = nlohmann::ordered_json;

// An absent value and an empty one look the same in the ToString output.
std::string OptText(const std::optional<std::string>& value) { return value ? *value : std::string(); }

// An integer within the signed 64-bit range; anything else (fractions,
// strings, out-of-range numbers) is 0.
int64_t IntegerOr0(const Json& value) {
  // The JSON library counts unsigned numbers as integers too, and its parser stores non-negative
  // ones as unsigned. This line therefore takes the signed values, such as -4, and the next block
  // the rest.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // Checked before the cast, so that 18446744073709551615 becomes 0 and not -1.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return 0;
}

}  // namespace

// An absent Newline compares unequal to both texts and gives 0, and so does a text that is not
// known here.
int32_t SourceEncoding::Fold() const {
  if (Newline == "crlf") return 1;
  if (Newline == "cr") return 2;
  return 0;
}

std::string SourceEncoding::ToString() const {
  return "SourceEncoding { Name = " + Name + ", Bom = " + std::to_string(Bom) +
         ", OriginalLength = " + std::to_string(OriginalLength) + ", Newline = " + OptText(Newline) +
         ", Fold = " + std::to_string(Fold()) + " }";
}

// Keys come out in the order they are assigned, because ordered_json keeps insertion order. An
// absent Newline leaves its key out instead of writing null.
Json SourceEncoding::ToJson() const {
  Json o = Json::object();
  o["name"] = Name;
  o["bom"] = Bom;
  o["originalLength"] = OriginalLength;
  if (Newline) o["newline"] = *Newline;
  return o;
}

std::optional<SourceEncoding> SourceEncoding::FromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto name = object.find("name");
  // The type test must come before get_ref, which throws when the value is not a string.
  if (name == object.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  SourceEncoding e;
  e.Name = name->get<std::string>();
  if (auto bom = object.find("bom"); bom != object.end()) {
    int64_t v = IntegerOr0(*bom);
    // The range is tested before narrowing: 4294967299 (2^32 + 3) would otherwise wrap to 3, but
    // becomes 0 here.
    e.Bom = v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()
                ? static_cast<int32_t>(v)
                : 0;
  }
  if (auto len = object.find("originalLength"); len != object.end()) e.OriginalLength = IntegerOr0(*len);
  // Takes whatever string is stored; Fold decides later whether it means anything. Other types
  // leave Newline absent.
  if (auto nl = object.find("newline"); nl != object.end() && nl->is_string()) e.Newline = nl->get<std::string>();
  return e;
}

std::string SidecarSource::ToString() const {
  return "SidecarSource { Kind = " + Kind + ", Name = " + Name +
         ", CompressedLength = " + std::to_string(CompressedLength) + ", SourceMtime = " + OptText(SourceMtime) +
         ", SourceCreatedTime = " + OptText(SourceCreatedTime) +
         ", ExpandedLength = " + std::to_string(ExpandedLength) +
         ", LogicalOffset = " + std::to_string(LogicalOffset) +
         ", LogicalLength = " + std::to_string(LogicalLength) + ", FirstLine = " + std::to_string(FirstLine) +
         ", Encoding = " + (Encoding ? Encoding->ToString() : std::string()) +
         ", Transcoded = " + (Transcoded() ? "True" : "False") + " }";
}

SidecarSource SidecarSource::FromFile(std::string_view kind, const std::string& path,
                                      const std::optional<std::string>& name) {
  core::FileInfo info = core::LinkedFile::Info(path);
  // A missing file shows up as a flag in the result, which is turned into an error here, before
  // any member is filled from it.
  if (!info.Exists) ThrowForErrno(ENOENT, "cannot read the file information of", path);
  SidecarSource s;
  s.Kind = std::string(kind);
  // The default name comes from the path as given, so a symbolic link keeps its own name while
  // length and times describe its target.
  s.Name = name ? *name : std::filesystem::path(path).filename().string();
  // This is the size on disk whatever the kind, so it is set for "plain" files too.
  s.CompressedLength = info.Length;
  s.SourceMtime = Iso(info.LastWriteTicks);
  s.SourceCreatedTime = Iso(info.CreationTicks);
  return s;
}

std::string SidecarSource::Iso(int64_t utc_ticks) { return FormatIso7(utc_ticks); }

// Creation time, expanded length, position and encoding are left out, so changes there do not make
// a container look outdated. Times are compared as text, which works because Iso writes a fixed
// form. Two absent times count as equal; an absent and a present one do not.
bool SidecarSource::Matches(const SidecarSource& a, const SidecarSource& b) {
  return a.Kind == b.Kind && a.Name == b.Name && a.CompressedLength == b.CompressedLength &&
         a.SourceMtime == b.SourceMtime;
}

// Kinds without a text of their own, None and Zip among them, share "plain". CompressedKindOf maps
// that back to None, so the way back is exact only for None and the formats listed.
std::string SidecarSource::KindOf(core::CompressedKind kind) {
  using core::CompressedKind;
  switch (kind) {
    case CompressedKind::Gzip: return "gz";
    case CompressedKind::Bzip2: return "bz2";
    case CompressedKind::Xz: return "xz";
    case CompressedKind::Lzma: return "lzma";
    case CompressedKind::Zstd: return "zst";
    case CompressedKind::Lz4: return "lz4";
    case CompressedKind::Brotli: return "br";
    default: return "plain";
  }
}

// Matches the stored short texts exactly, case included: "gz" is known, "GZ" and "gzip" are not.
// Unknown texts, and kinds that are not compression formats such as "docx", give None.
core::CompressedKind SidecarSource::CompressedKindOf(const std::optional<std::string_view>& text) {
  using core::CompressedKind;
  if (!text) return CompressedKind::None;
  if (*text == "gz") return CompressedKind::Gzip;
  if (*text == "bz2") return CompressedKind::Bzip2;
  if (*text == "xz") return CompressedKind::Xz;
  if (*text == "lzma") return CompressedKind::Lzma;
  if (*text == "zst") return CompressedKind::Zstd;
  if (*text == "lz4") return CompressedKind::Lz4;
  if (*text == "br") return CompressedKind::Brotli;
  return CompressedKind::None;
}

Json SidecarSource::ToJson() const {
  // The order of the assignments below is the key order in the stored text, so moving one changes
  // the output.
  Json o = Json::object();
  o["kind"] = Kind;
  o["name"] = Name;
  o["compressedLength"] = CompressedLength;
  o["expandedLength"] = ExpandedLength;
  o["logicalOffset"] = LogicalOffset;
  o["logicalLength"] = LogicalLength;
  if (SourceMtime) o["sourceMtime"] = *SourceMtime;
  if (SourceCreatedTime) o["sourceCreatedTime"] = *SourceCreatedTime;
  if (FirstLine >= 0) o["firstLine"] = FirstLine;
  if (Encoding) o["encoding"] = Encoding->ToJson();
  return o;
}

SidecarSource SidecarSource::FromJson(const Json& object) {
  SidecarSource s;
  // Remains -1 only while the key is missing: a "firstLine" of the wrong type goes through
  // IntegerOr0 and becomes 0.
  s.FirstLine = -1;
  if (!object.is_object()) return s;
  // Later duplicates of a key win, as with a forward reader that assigns each
  // member in turn.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    // A value of the wrong type resets the member to its empty form. Unknown keys are ignored, and
    // so is an "encoding" that is not an object; an encoding object without a usable name yields
    // no encoding.
    if (key == "kind") s.Kind = v.is_string() ? v.get<std::string>() : std::string();
    else if (key == "name") s.Name = v.is_string() ? v.get<std::string>() : std::string();
    else if (key == "sourceMtime") s.SourceMtime = v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
    else if (key == "sourceCreatedTime")
      s.SourceCreatedTime = v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
    else if (key == "compressedLength") s.CompressedLength = IntegerOr0(v);
    else if (key == "expandedLength") s.ExpandedLength = IntegerOr0(v);
    else if (key == "logicalOffset") s.LogicalOffset = IntegerOr0(v);
    else if (key == "logicalLength") s.LogicalLength = IntegerOr0(v);
    else if (key == "firstLine") s.FirstLine = IntegerOr0(v);
    else if (key == "encoding" && v.is_object()) s.Encoding = SourceEncoding::FromJson(v);
  }
  return s;
}

}  // namespace tarnik::qor
