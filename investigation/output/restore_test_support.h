// Test support for cat, extract and restore: containers made the way opening
// makes them (one plain, compressed or legacy-encoded file, or many files
// merged), compressed and re-encoded fixtures, and reading compressed output
// back.
#pragma once

#include <filesystem>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "container/compressed_byte_source.h"
#include "container/format/sidecar_metadata.h"
#include "container/sidecar_builder.h"
#include "container/text/compressed_text_source.h"
#include "container/text/plain_file_text_source.h"
#include "container/text/transcoding_text_source.h"
#include "core/compression/compressed_formats.h"
#include "core/compression/compressed_writers.h"
#include "core/compression/packed_test_support.h"
#include "core/compression/zip_archive.h"
#include "core/text/byte_stream.h"
#include "core/text/text_encoding.h"
#include "opening/merged_test_support.h"
#include "opening/input_opener.h"

namespace tarnik::qor::investigation::testing {

inline std::string Compress(const std::string& text, core::CompressedKind kind) {
  return core::testing::Packed(text, kind);
}

// The decoded text of a compressed file (or the file's bytes for kind None).
inline std::string Decompress(const std::string& path, core::CompressedKind kind) {
  if (kind == core::CompressedKind::None) return ScratchDir::Read(path);
  return core::testing::Unpacked(path, kind);
}

// The container of one file, built beside it as opening builds it: through
// the decoder of its kind and the transcoder.
inline std::string BuildSingle(const std::string& path, core::CompressedKind kind = core::CompressedKind::None) {
  std::unique_ptr<ISequentialTextSource> inner;
  if (kind == core::CompressedKind::None) {
    inner = std::make_unique<PlainFileTextSource>(path);
  } else {
    inner = CompressedTextSource::Open(path, kind, 0);
  }
  auto source = TranscodingTextSource::Wrap(std::move(inner));
  const std::string container = path + ".tnkz";
  SidecarBuilder::BuildFromStreamAsync(*source, container, 256, SidecarBuilder::kDefaultBlockSize, {});
  source->Dispose();
  return container;
}

// The container that opening a target makes (one file, a file
// specification or a ZIP archive), its session closed again.
inline std::string Convert(const std::string& target) {
  OpenedInput opened = InputOpener::OpenAsync({.Path = target});
  std::string container = opened.TnkzPath;
  opened.Session.reset();
  return container;
}

// A merged container of files named relative to the current folder.
inline std::string BuildMany(const std::vector<std::string>& files, const std::string& container) {
  merged_testing::BuildMerged(merged_testing::PiecesOf(files), container, SidecarBuilder::kDefaultBlockSize, 256,
                              std::string("*.log"));
  return container;
}

// Gives a container other source records (a container made elsewhere may
// hold any names): a new metadata record at its end replaces the old one.
inline void RewriteSources(const std::string& container, const std::vector<SidecarSource>& sources) {
  std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(container);
  metadata->WithSources(sources, "test").AppendTo(container);
}

using core::testing::ZipMembers;

// Every file below a folder, as paths relative to it, sorted.
inline std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarnik::qor::investigation::testing
