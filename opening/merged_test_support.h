// Helpers of the merged-input tests: running from a scratch folder (inputs
// are named relative to the current folder), making gzip files, ZIP
// archives, Word documents and legacy encodings, building a merged
// container and reading its text back.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "container/compressed_byte_source.h"
#include "container/sections/build_lock.h"
#include "container/sidecar_builder.h"
#include "core/compression/packed_test_support.h"
#include "core/text/byte_stream.h"
#include "core/text/text_encoding.h"
#include "documents/office/test_support.h"
#include "opening/concat_text_source.h"
#include "opening/merged_piece.h"
#include "opening/merged_sidecar.h"
#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::merged_testing {

namespace fs = std::filesystem;

// A scratch folder that is the current folder while the object lives.
class InFolder {
 public:
  InFolder() : old_(fs::current_path()) { fs::current_path(dir_.Path()); }
  ~InFolder() { fs::current_path(old_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

  const ScratchDir& Dir() const { return dir_; }
  // Writes a file relative to the folder; returns the relative name.
  std::string Write(const std::string& name, const std::string& bytes) const {
    dir_.Write(name, bytes);
    return name;
  }

 private:
  ScratchDir dir_{ScratchDir::Placement::OutsideRepositories};
  fs::path old_;
};

inline std::string Gzip(const std::string& text) { return core::testing::Packed(text, core::CompressedKind::Gzip); }

using core::testing::Members;
using core::testing::Zip;

inline void WriteDocx(const std::string& path, const std::vector<std::string>& lines) {
  std::string body;
  for (const std::string& line : lines) body += "<w:p><w:r><w:t>" + line + "</w:t></w:r></w:p>";
  core::documents::testing::WriteZip(path, core::documents::testing::WordPackage(body));
}

inline std::string ShiftJis(const std::string& utf8) {
  return core::TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(utf8);
}

// UTF-16 little-endian with its byte-order mark, for ASCII and BMP text.
inline std::string Utf16Le(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  std::u32string chars;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xE0) cp = c & 0x1F, n = 2;
    else cp = c & 0x0F, n = 3;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>(cp >> 8);
  }
  return out;
}

// Builds a merged container of the pieces at `out`.
inline void BuildMerged(const std::vector<MergedPiece>& pieces, const std::string& out,
                        int32_t block_size = SidecarBuilder::kDefaultBlockSize, int32_t block_lines = 256,
                        const std::optional<std::string>& pattern = std::nullopt, int32_t threads = 0,
                        int64_t budget = 0) {
  ConcatTextSource source(pieces, threads, budget);
  SidecarBuilder::BuildFromStreamAsync(source, out, block_lines, block_size, {}, pattern);
  source.Dispose();
}

// The expanded text of a container.
inline std::string TextOf(const std::string& container) {
  auto reader = CompressedByteSource::TryOpen(container);
  if (!reader) return "<no container>";
  std::string text(static_cast<size_t>(reader->Length()), '\0');
  size_t have = 0;
  while (have < text.size()) {
    const int32_t n = reader->Read(static_cast<int64_t>(have),
                                   std::as_writable_bytes(std::span(text)).subspan(have));
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  reader->Dispose();
  return text;
}

inline std::vector<MergedPiece> PiecesOf(const std::vector<std::string>& files, bool raw = false) {
  return MergedPiece::Expand(files, {}, nullptr, nullptr, raw);
}

// Appends as a bundle run does: under the container's build lock, which
// nothing else holds in a test.
inline bool AppendUnderLock(const std::string& container, const std::vector<std::string>& files,
                            const std::string& spec, const CancellationToken& cancellation = {},
                            const AppendWait& wait = {}) {
  std::unique_ptr<BuildLock> lock = BuildLock::TryTake(container);
  if (!lock) throw InvalidOperationError("the build lock of " + container + " is taken");
  return MergedSidecar::AppendHeld(container, files, spec, cancellation, wait);
}

}  // namespace tarnik::qor::merged_testing
