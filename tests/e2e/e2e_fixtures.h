// Inputs the end-to-end tests hand to zkt and read back from what it wrote:
// compressed copies of a text and ZIP archives of named members.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/compression/compressed_formats.h"
#include "core/compression/compressed_writers.h"
#include "core/compression/zip_archive.h"
#include "core/compression/zip_writer.h"
#include "core/text/byte_stream.h"

namespace tarnik::e2e {

using Members = std::vector<std::pair<std::string, std::string>>;  // (entry name, bytes)

inline std::string Packed(const std::string& text, core::CompressedKind kind = core::CompressedKind::Gzip) {
  core::StringOutputStream out;
  auto writer = core::CompressedWriters::Create(out, kind, true, 1);
  writer->Write(text);
  writer->Close();
  return out.Contents();
}

// The decoded text of a compressed file.
inline std::string Unpacked(const std::string& path, core::CompressedKind kind) {
  return core::ReadToEnd(*core::CompressedFormats::Open(path, kind));
}

inline std::string Zip(const Members& members) {
  core::StringOutputStream out;
  core::ZipWriter writer(core::OutputTarget(out, true));
  for (const auto& [name, data] : members) writer.AddEntry(name, core::ZipWriter::Level::Fastest).Write(data);
  writer.Close();
  return out.Contents();
}

// The entries of an archive in their order, with their bytes.
inline Members ZipMembers(const std::string& path) {
  Members members;
  auto archive = core::ZipArchive::Open(path);
  for (const core::ZipArchive::Entry& entry : archive->Entries()) {
    members.emplace_back(entry.Name, core::ReadToEnd(*archive->OpenEntry(entry)));
  }
  return members;
}

}  // namespace tarnik::e2e
