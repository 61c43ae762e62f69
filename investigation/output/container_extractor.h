// A container turned back into what it was made from: each source in the
// form it had, or in a format asked for, under names that never lead outside
// the output folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/format/sidecar_source.h"
#include "core/text/byte_source.h"
#include "core/text/byte_stream.h"
#include "investigation/output/output_formats.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::investigation {

class ContainerExtractor {
 public:
  // What an extraction wrote, and how many bytes.
  struct Extracted {
    // The output file; for a container of several sources the folder +
    // " （" + their number + " ファイル）".
    std::string Description;
    int64_t Bytes = 0;
    bool operator==(const Extracted&) const = default;
  };
  // Turns a container back into what it was made from: by default each
  // source in the form it had (compression, encoding, byte-order mark, line
  // ends; members of ZIP archives packed back into their archives), or in
  // the format named. Every file is written under a temporary name and moved
  // into place; names recorded in the container never lead outside the
  // output folder. Raises InvalidDataError "not a valid .tnkz: <path>",
  // refusals of formats and of colliding names (before anything is written),
  // IoError "output already exists: <path>" without `force`, and the
  // restore's errors. Compressed files are written as for OutputSink,
  // with `threads` and `libraries`.
  static Extracted ExtractAsync(const std::string& container_path, const std::optional<std::string>& format_name,
                                const std::optional<std::string>& output_path, bool force,
                                const CancellationToken& cancel, int32_t threads = 0,
                                const core::CodecLibraries& libraries = {});
  static Extracted ExtractManyAsync(core::IByteSource& reader, const std::vector<SidecarSource>& sources,
                                    const std::string& container_path, const std::optional<std::string>& format_name,
                                    const std::optional<std::string>& output_path, bool force,
                                    const CancellationToken& cancel, int32_t threads = 0,
                                    const core::CodecLibraries& libraries = {});
  // The format to write: refuses "pbf" and the document formats, parses a
  // given name, else follows the output path, else the source's kind.
  static OutputFormat FormatToWrite(const std::optional<std::string>& format_name,
                                    const std::optional<std::string>& output_path,
                                    const std::optional<std::string>& source_kind);
  // (output path in `folder`, ZIP entry name for the Zip format).
  static std::pair<std::string, std::optional<std::string>> DefaultExtractPath(
      const std::string& container_path, const std::string& folder, const std::optional<SidecarSource>& primary,
      OutputFormat format);
  // The name a single source is restored under, without the format's extension.
  static std::string BaseName(const std::string& container_path, const std::optional<SidecarSource>& primary);
  // The path (relative to the output folder) one of several sources is
  // restored under.
  static std::string PieceName(const SidecarSource& source, OutputFormat format);
  // IoError when two sources would get one piece name (ignoring case).
  static void RefuseCollidingNames(const std::vector<SidecarSource>& sources, OutputFormat format);
};

}  // namespace tarnik::qor::investigation
