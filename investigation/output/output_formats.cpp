/*
 * Translates between an output format and its name, file extension, source kind and compression
 * kind. One constant table answers nearly all of it by linear search, so a new format needs a row
 * there, and its name in the separately ordered list that the error message prints.
 */
#include "investigation/output/output_formats.h"

#include "runtime/ascii.h"
#include "runtime/errors.h"

namespace tarnik::qor::investigation {

namespace {

struct Row {
  OutputFormat format;
  const char* name;
  const char* extension;
  const char* source_kind;
};

// No extension here is the end of another, so the order of the rows does not affect which one a
// path matches.
constexpr Row kRows[] = {
    {OutputFormat::Text, "txt", "", nullptr},          {OutputFormat::Gzip, "gz", ".gz", "gz"},
    {OutputFormat::Zip, "zip", ".zip", "zipEntry"},    {OutputFormat::Bzip2, "bz2", ".bz2", "bz2"},
    {OutputFormat::Xz, "xz", ".xz", "xz"},             {OutputFormat::Lzma, "lzma", ".lzma", "lzma"},
    {OutputFormat::Zstd, "zst", ".zst", "zst"},        {OutputFormat::Lz4, "lz4", ".lz4", "lz4"},
    {OutputFormat::Brotli, "br", ".br", "br"},
};

const Row& RowOf(OutputFormat format) {
  for (const Row& row : kRows)
    if (row.format == format) return row;
  // Reached only by a value without a row, such as a number cast to the enum.
  throw ArgumentOutOfRangeError("format");
}

}  // namespace

const std::vector<std::string>& OutputFormats::Names() {
  static const std::vector<std::string> names = {"txt", "gz", "bz2", "xz", "lzma", "zst", "lz4", "br", "zip"};
  return names;
}

OutputFormat OutputFormats::Parse(const std::optional<std::string>& name) {
  if (name) {
    for (const Row& row : kRows)
      if (*name == row.name) return row.format;
  }
  std::string list;
  for (const std::string& n : Names()) list += (list.empty() ? "" : " ") + n;
  throw ArgumentError("unknown format: " + name.value_or("") + " (use one of " + list + ")");
}

std::string OutputFormats::Extension(OutputFormat format) { return RowOf(format).extension; }

std::string OutputFormats::NameOf(OutputFormat format) { return RowOf(format).name; }

OutputFormat OutputFormats::FromPath(std::string_view path) {
  for (const Row& row : kRows) {
    // The empty extension of Text would match every path, and as the first row it would hide all
    // the others.
    if (row.format == OutputFormat::Text) continue;
    if (EndsWithIgnoreAsciiCase(path, row.extension)) return row.format;
  }
  return OutputFormat::Text;
}

OutputFormat OutputFormats::FromSourceKind(const std::optional<std::string>& kind) {
  if (!kind) return OutputFormat::Text;
  for (const Row& row : kRows)
    if (row.source_kind != nullptr && *kind == row.source_kind) return row.format;
  return OutputFormat::Text;
}

core::CompressedKind OutputFormats::CompressedKindOf(OutputFormat format) {
  if (format == OutputFormat::Text || format == OutputFormat::Zip) return core::CompressedKind::None;
  // The cast holds only while both enums share their numbers; renumbering one would silently pick
  // another compression.
  return static_cast<core::CompressedKind>(static_cast<int32_t>(format));
}

}  // namespace tarnik::qor::investigation
