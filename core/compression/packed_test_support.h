// Compressed copies and ZIP archives made in memory for tests, and what a
// test reads back from them: shared by every folder whose tests hand packed
// inputs to a reader or check packed output.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/compression/compressed_formats.h"
#include "core/compression/compressed_writers.h"
#include "core/compression/zip_archive.h"
#include "core/compression/zip_writer.h"
#include "core/text/byte_stream.h"

namespace tarnik::core::testing {

using Members = std::vector<std::pair<std::string, std::string>>;  // (entry name, bytes)

inline std::string Packed(const std::string& text, CompressedKind kind = CompressedKind::Gzip) {
  StringOutputStream out;
  auto writer = CompressedWriters::Create(out, kind, true, 1);
  writer->Write(text);
  writer->Close();
  return out.Contents();
}

// The decoded text of a compressed file.
inline std::string Unpacked(const std::string& path, CompressedKind kind) {
  return ReadToEnd(*CompressedFormats::Open(path, kind));
}

inline std::string Zip(const Members& members) {
  StringOutputStream out;
  ZipWriter writer(OutputTarget(out, true));
  for (const auto& [name, data] : members) writer.AddEntry(name, ZipWriter::Level::Fastest).Write(data);
  writer.Close();
  return out.Contents();
}

// The entries of an archive in directory order, with their bytes.
inline Members ZipMembers(const std::string& path) {
  Members members;
  auto archive = ZipArchive::Open(path);
  for (const ZipArchive::Entry& entry : archive->Entries()) {
    members.emplace_back(entry.Name, ReadToEnd(*archive->OpenEntry(entry)));
  }
  return members;
}

}  // namespace tarnik::core::testing
