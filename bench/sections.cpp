// The acceleration sections of a container.
// usage: sections build SOURCE CONTAINER
//          builds the container of a plain file the way the first open does,
//          with the sections collected alongside when the machine allows
//          (ZKQ_EXTRA=0 builds the container alone); prints its size
//        sections report CONTAINER TERM...
//          prints the size of each section against the text, and per term
//          the share of blocks whose marks say the term may be there
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "container/format/block_marks_clues.h"
#include "container/format/block_marks_index.h"
#include "container/compressed_byte_source.h"
#include "container/sections/extra_sections.h"
#include "container/sections/section_mode.h"
#include "container/sections/extra_sections_pending.h"
#include "container/sidecar_builder.h"
#include "container/format/tnkz_extras.h"
#include "core/text/byte_source.h"
#include "core/text/encoding_detector.h"
#include "runtime/posix_file.h"

using namespace tarnik;

// ZKQ_EXTRA=0 (or ZKQ_SKELETON=0) as the product reads it at start-up.
static bool SectionsOff() {
  // Either variable is enough, and only the exact value "0" counts: an empty value or "false"
  // leaves the sections on.
  for (const char* name : {"ZKQ_EXTRA", "ZKQ_SKELETON"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && std::strcmp(value, "0") == 0) return true;
  }
  return false;
}

// Detects encoding and newline style first because the builder needs both, then starts the section
// job, builds the container, and finally hands the job to AfterCreate. That last step comes after
// the build because it works on the finished container.
static int Build(const char* source_path, const char* container) {
  const bool suppressed = SectionsOff();
  core::LiveFileByteSource source(source_path);
  core::DetectedEncoding detected = core::EncodingDetector::Detect(source, core::EncodingDetector::kEncodingSample);
  core::NewlineStyle newline = core::EncodingDetector::DetectNewline(source, core::EncodingDetector::kNewlineSample);
  source.Dispose();
  // Stays null when collecting alongside is not possible. AfterCreate is called either way and
  // also gets the suppressed flag, so it can tell the two situations apart.
  std::unique_ptr<qor::ExtraSections::Pending> job;
  if (qor::SectionMode::CanCollectAlongside(suppressed)) {
    job = qor::ExtraSections::Pending::Start(source_path, container, {});
  }
  qor::SidecarBuilder::BuildAsync(source_path, detected.BomLength, newline, 256, std::string(container),
                                  qor::SidecarBuilder::kDefaultBlockSize, {}, detected.Encoding);
  qor::ExtraSections::AfterCreate(container, std::move(job), {}, suppressed);
  // Measured after AfterCreate, so the size includes anything that call has added to the file by
  // then.
  std::printf("%lld\n", static_cast<long long>(std::filesystem::file_size(container)));
  return 0;
}

// Here argc and argv hold only the search terms; main has already stripped the command and the
// container path.
static int Report(const char* container, int argc, char** argv) {
  auto reader = qor::CompressedByteSource::TryOpen(container);
  auto key = qor::TnkzExtras::KeyOf(container);
  if (!reader || !key) {
    std::fprintf(stderr, "not a container: %s\n", container);
    return 2;
  }
  // The length of the text as the reader presents it, not the container's size on disk: a section
  // of 2000 bytes over 1000000 bytes of text shows as 0.200%.
  const double text = static_cast<double>(reader->Length());
  for (const auto& e : qor::TnkzExtras::Read(container, *key)) {
    // Indexed by the section's kind, with slot 0 as a filler. The range check below sends 0 and
    // anything above 4 to "other", so a new kind needs both a name here and a wider check.
    const char* names[] = {"", "skeleton", "marks", "declined", "log"};
    const char* name = e.Kind >= 1 && e.Kind <= 4 ? names[e.Kind] : "other";
    std::printf("section-%s bytes=%lld text=%.0f share=%.3f%%\n", name, static_cast<long long>(e.Length), text,
                100.0 * static_cast<double>(e.Length) / text);
    if (e.Kind == qor::TnkzExtras::kDeclined) {
      std::string note(static_cast<size_t>(e.Length), '\0');
      PosixFile file = PosixFile::OpenRead(container);
      // Shrinks the note to the bytes actually read, so a short read leaves no trailing zero
      // bytes.
      note.resize(file.ReadAt(e.Offset, note.data(), note.size(), "container"));
      // Prints what follows the first tab. With no tab, find returns npos and npos + 1 wraps to 0,
      // so the whole note is printed.
      std::printf("section-declined reason=\"%s\"\n", note.substr(note.find('\t') + 1).c_str());
    }
  }
  // Without marks there is nothing to test the terms against, so they are skipped and the report
  // still succeeds.
  auto marks = reader->Marks();
  if (!marks) {
    std::printf("marks: none\n");
    return 0;
  }
  const int32_t blocks = static_cast<int32_t>(marks->Rows().size());
  // The stride from one block's entry to the next. It is kept apart from TableBytes, the leading
  // part of each entry that the clues look at: block 3 starts at 3 * entry.
  const size_t entry = static_cast<size_t>(marks->EntryBytes());
  std::vector<uint8_t> tables(entry * static_cast<size_t>(blocks));
  marks->ReadTables(0, blocks, tables);
  for (int i = 0; i < argc; ++i) {
    core::SearchOptions options{argv[i], false, false, {}};
    // No clues means the marks cannot narrow this term down, so it gets a note in place of a share
    // and the loop goes on.
    auto clues = qor::skeleton::BlockMarks::Clues::For(options, core::TextEncoding::Utf8(), false, marks->TableBytes());
    if (!clues) {
      std::printf("marks-term %s: no clues\n", argv[i]);
      continue;
    }
    // Counts the blocks the marks cannot rule out. A counted block need not hold the term, so 5 of
    // 200, or 2.50%, is the share a search would still have to read.
    int64_t may = 0;
    for (int32_t b = 0; b < blocks; ++b)
      may += clues->MayContain(std::span(tables).subspan(entry * b, static_cast<size_t>(marks->TableBytes())));
    std::printf("marks-term %s may-contain=%lld/%d share=%.2f%%\n", argv[i], static_cast<long long>(may), blocks,
                100.0 * static_cast<double>(may) / blocks);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "build") == 0) return Build(argv[2], argv[3]);
  // The term list may be empty; the report then gives only the section sizes and whether marks are
  // missing.
  if (argc >= 3 && std::strcmp(argv[1], "report") == 0) return Report(argv[2], argc - 3, argv + 3);
  std::fprintf(stderr, "usage: sections build SOURCE CONTAINER | sections report CONTAINER TERM...\n");
  return 2;
}
