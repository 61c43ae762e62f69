// The extra-section status report.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "container/sections/extra_sections.h"
#include "core/text/text_encoding.h"
#include "runtime/errors.h"
#include "runtime/message_pair.h"
#include "runtime/number_format.h"
#include "runtime/strings.h"

namespace tarnik::qor {
namespace {

// The cap counts bytes, not characters, so a longer section can be cut in the middle of a
// multi-byte character.
constexpr int64_t kShownText = 4'096;

// Sizes use the binary megabyte: 1'572'864 bytes come out as 1.50 MB.
std::string Megabytes(int64_t bytes) { return FormatN(static_cast<double>(bytes) / 1'048'576.0, 2) + " MB"; }

// A path that cannot be examined counts as 0 bytes, so the report shows a zero size instead of
// failing.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The first bytes of a text section as UTF-8; empty when it cannot be read.
std::string SectionText(const std::string& path, const TnkzExtras::Entry& entry) {
  // Only an IoError becomes an empty text here; other exceptions reach the caller of Status.
  try {
    core::LiveFileByteSource file(path);
    std::string bytes(static_cast<size_t>(std::min(entry.Length, kShownText)), '\0');
    size_t got = 0;
    // One read may return fewer bytes than asked, so the loop goes on from what it has. If the
    // file ends before the section does, the partial text is dropped.
    while (got < bytes.size()) {
      int32_t n = file.Read(entry.Offset + static_cast<int64_t>(got),
                            std::as_writable_bytes(std::span(bytes.data() + got, bytes.size() - got)));
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    return core::TextEncoding::Utf8().Decode(bytes);
  } catch (const IoError&) {
    return {};
  }
}


}  // namespace

std::vector<MessagePair> ExtraSections::Status(const std::string& container) {
  // A label in both languages followed by text that is the same in both.
  auto t = [](const char* ja, const char* en, const std::string& rest = {}) {
    return MessagePair{ja + rest, en + rest};
  };
  std::vector<MessagePair> lines;
  // The key ties sections to this container. Without one nothing can be matched, so the report
  // ends after a single line.
  auto key = TnkzExtras::KeyOf(container);
  if (!key) {
    lines.push_back(t("索引として読めません: ", "not a readable index: ", container));
    return lines;
  }
  const std::string side = SectionStorage::SidePath(container);
  const bool locked = BuildLock::Held(BuildLock::PathFor(container));
  // The container comes before the side file, and the first of them with matching entries ends the
  // report. Sections in both places are therefore listed once, from the container.
  for (const std::string& path : {container, side}) {
    std::vector<TnkzExtras::Entry> entries = TnkzExtras::Read(path, *key);
    if (entries.empty()) continue;
    lines.push_back(t("追加の節: ", "extra sections: ", path + " (" + Megabytes(FileSize(path)) + ")"));
    for (const auto& e : entries) {
      switch (e.Kind) {
        case TnkzExtras::kSkeleton:
          lines.push_back(t("骨格: ", "skeleton: ", Megabytes(e.Length)));
          break;
        case TnkzExtras::kMarks:
          lines.push_back(t("印: ", "marks: ", Megabytes(e.Length)));
          break;
        case TnkzExtras::kDeclined: {
          std::string text = SectionText(path, e);
          // The reason follows the last tab: "skeleton\tnot UTF-8" is shown as "not UTF-8". A text
          // without a tab is shown whole.
          size_t tab = text.rfind('\t');
          std::string reason = tab == std::string::npos ? text : text.substr(tab + 1);
          lines.push_back({"骨格: 作らない（" + reason + "）", "skeleton: not built (" + reason + ")"});
          break;
        }
        case TnkzExtras::kBuildLog: {
          // Trimming comes first so that a final newline does not turn into a trailing space.
          // "built\tA\npass1\tB\n" then reads "built=A pass1=B" on one line.
          std::string text(Trim(SectionText(path, e)));
          std::replace(text.begin(), text.end(), '\n', ' ');
          std::replace(text.begin(), text.end(), '\t', '=');
          lines.push_back(t("作成: ", "made: ", text));
          break;
        }
        default:
          lines.push_back(t("kind ", "kind ", std::to_string(e.Kind) + ": " + Megabytes(e.Length)));
      }
    }
    if (locked) lines.push_back(t("作り直し中（ロックあり）", "rebuilding (locked)"));
    return lines;
  }
  // The error code overload keeps a failed lookup from throwing; it then counts as no side file. A
  // side file that does exist gave no entries for the current key, so it is reported as stale.
  std::error_code ec;
  if (std::filesystem::exists(side, ec))
    lines.push_back(
        t("追加の節: 古い（今の .tnkz と合わない）: ", "extra sections: stale (do not match the .tnkz): ", side));
  else
    lines.push_back(t("追加の節: なし", "extra sections: none"));
  if (locked) lines.push_back(t("作成中（ロックあり）", "building (locked)"));
  return lines;
}

}  // namespace tarnik::qor
