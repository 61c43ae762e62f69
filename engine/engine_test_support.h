// Test helpers of the engine: generated logs in every line-end style and
// encoding, and the plain reference every scan is compared with (split the
// whole text into lines, match each line on its own).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/search/prepared_search.h"
#include "core/search/regex.h"
#include "core/search/search_options.h"
#include "core/search/search_service.h"
#include "core/text/byte_source.h"
#include "core/text/line_separator.h"
#include "core/text/text_encoding.h"
#include "engine/drill_down.h"
#include "engine/parallel_search_service.h"
#include "engine/scan_hits.h"
#include "runtime/errors.h"

namespace tarnik::qor {

// Readable failures of the engine's records.
inline void PrintTo(const ScanHits& hits, std::ostream* os) { *os << hits.ToString(); }
inline void PrintTo(const NarrowResult& result, std::ostream* os) { *os << result.ToString(); }

}  // namespace tarnik::qor

namespace tarnik::qor::test {

// A whole-text scan of a UTF-8 source from its first byte, as most tests ask
// for one.
inline ScanRequest Utf8Scan(core::IByteSource& source, const core::SearchOptions& options, int32_t shards,
                            const LineOf& lines, bool invert = false) {
  return {.Source = source,
          .Encoding = core::TextEncoding::Utf8(),
          .Options = options,
          .Shards = shards,
          .Lines = lines,
          .Invert = invert};
}

enum class LineEnd { Lf, CrLf, Cr };

// `n` log lines of a few shapes (ERROR on every seventh, a second "Error" on
// every eleventh, an empty line after every thirteenth), each ending in
// `extra` before its LF: the texts on which the scan roads are compared.
inline std::string RoadLog(int n, const std::string& extra) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "2024-05-0" + std::to_string(i % 9 + 1) + " " + (i % 7 == 0 ? "ERROR" : "info") + " code " +
         std::to_string(i * 37 % 1000) + (i % 11 == 0 ? " Error again" : "") + extra + "\n";
    if (i % 13 == 0) s += "\n";
  }
  return s;
}

// A deterministic log: levels, numbers, Japanese lines, empty lines, mixed
// case, and (with `long_lines`) two lines of more than 2 MiB, one holding
// "ERROR" and "code=4" near its end, one at its start.
inline std::vector<std::string> LogLines(int lines, bool long_lines, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  const char* levels[] = {"INFO", "DEBUG", "WARN", "ERROR", "error", "Error", "TRACE"};
  std::vector<std::string> out;
  for (int i = 0; i < lines; ++i) {
    const uint32_t r = rng();
    std::string line;
    switch (r % 11) {
      case 0:
        line = "";
        break;
      case 1:
        line = "注文 " + std::to_string(r % 1000) + " の処理を開始しました";
        break;
      case 2:
        line = "callback " + std::to_string(r % 900 + 100) + "-" + std::to_string(r % 9000 + 1000) + " failed";
        break;
      default:
        line = "2024-05-01 12:" + std::to_string(10 + r % 50) + " " + levels[(r >> 8) % 7] + " worker-" +
               std::to_string((r >> 12) % 9) + " code=" + std::to_string(200 + (r >> 16) % 300) + " took " +
               std::to_string((r >> 20) % 900) + " ms";
    }
    out.push_back(line);
    if (long_lines && (i == lines / 3 || i == 2 * lines / 3)) {
      std::string big(2'300'000, 'x');
      for (size_t k = 0; k < big.size(); k += 97) big[k] = ' ';
      if (i == lines / 3) big.replace(big.size() - 40, 20, "ERROR code=404 end");
      else big.replace(0, 18, "ERROR code=404 go ");
      out.push_back(big);
    }
  }
  return out;
}

// The text of lines in an encoding (UTF-8, UTF-16 LE or BE, ...)
// with a byte-order mark for UTF-16; `final_end` ends the last line too.
inline std::string Encode(const std::vector<std::string>& lines, LineEnd end, core::CodePage code_page,
                          bool final_end) {
  const core::TextEncoding& encoding = core::TextEncoding::ForCodePage(code_page);
  const std::string separator = end == LineEnd::Lf ? "\n" : end == LineEnd::CrLf ? "\r\n" : "\r";
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (i + 1 < lines.size() || final_end) text += separator;
  }
  std::string bytes = code_page == core::CodePage::Utf16Le   ? std::string("\xFF\xFE")
                      : code_page == core::CodePage::Utf16Be ? std::string("\xFE\xFF")
                                                             : "";
  return bytes + (code_page == core::CodePage::Utf8 ? text : encoding.Encode(text));
}

inline int32_t BomLength(core::CodePage code_page) {
  return code_page == core::CodePage::Utf16Le || code_page == core::CodePage::Utf16Be ? 2 : 0;
}

struct RefHit {
  int64_t Offset;
  int64_t Line;
  std::string Text;  // decoded, without line end
  bool Long;         // the line is longer than 1 MiB
};

// Every line of the text with its offset and number, then matched alone.
class Reference {
 public:
  Reference(const std::string& bytes, int32_t start, const core::TextEncoding& encoding,
            const core::LineSeparator& separator)
      : encoding_(encoding) {
    const int64_t unit = separator.UnitSize;
    const auto span = std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    int64_t s = start;
    const int64_t n = static_cast<int64_t>(bytes.size());
    while (s < n) {
      int64_t e = s;
      while (e + unit <= n && !separator.IsSeparatorUnit(span, e)) e += unit;
      if (e + unit > n) e = n;
      int64_t content = e;
      if (content - s >= unit && separator.EndsWithCarriageReturn(span.subspan(s, content - s))) content -= unit;
      starts_.push_back(s);
      raw_.push_back(bytes.substr(static_cast<size_t>(s), static_cast<size_t>(content - s)));
      s = e + unit;
    }
  }

  int64_t LineCount() const { return static_cast<int64_t>(starts_.size()); }
  const std::vector<int64_t>& Starts() const { return starts_; }
  int64_t LineOf(int64_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return it == starts_.begin() ? 0 : (it - starts_.begin()) - 1;
  }

  // A literal on an ASCII-compatible encoding is searched in the whole line;
  // everything else tests the line's first 65,536 bytes with the expression.
  bool Matches(size_t i, const core::SearchOptions& options) const {
    const std::string& raw = raw_[i];
    const bool byte_literal = WholeLine(options);
    const std::string text = encoding_.Decode(byte_literal ? raw : raw.substr(0, 65'536));
    if (!options.UseRegex && !options.IgnoreCase) return text.find(options.Pattern) != std::string::npos;
    if (!regex_ || !(regex_options_ == options)) {
      regex_ = std::make_shared<core::Regex>(core::SearchService::BuildRegex(options));
      regex_options_ = options;
    }
    return regex_->IsMatch(text);
  }

  // Lines longer than 65,536 bytes that a scan tests on that head only:
  // none for a literal searched in whole lines; else those of 2 MiB or more,
  // which a scan never holds whole, and shorter ones that hold the plan's
  // clue somewhere (a line without it never reaches the expression). Lines
  // of 1 to 2 MiB may go either way; the fixtures have none.
  int64_t HeadOnlyLines(const core::SearchOptions& options) const {
    if (WholeLine(options)) return 0;
    core::PreparedSearch prepared(options);
    const auto plan = prepared.For(encoding_);
    int64_t n = 0;
    for (const std::string& raw : raw_) {
      if (raw.size() <= 65'536) continue;
      const auto bytes = std::span<const std::byte>(reinterpret_cast<const std::byte*>(raw.data()), raw.size());
      if (raw.size() >= 2'097'152 || plan->MayMatch(bytes)) ++n;
    }
    return n;
  }

  std::vector<RefHit> Hits(const core::SearchOptions& options, bool invert) const {
    std::vector<RefHit> hits;
    for (size_t i = 0; i < raw_.size(); ++i) {
      if (Matches(i, options) == invert) continue;
      hits.push_back({starts_[i], static_cast<int64_t>(i), encoding_.Decode(raw_[i]), raw_[i].size() > 1'048'576});
    }
    return hits;
  }

 private:
  bool WholeLine(const core::SearchOptions& options) const {
    const core::CodePage cp = encoding_.CodePage();
    return !options.UseRegex &&
           (cp == core::CodePage::Utf8 || cp == core::CodePage::Latin1 || cp == core::CodePage::UsAscii);
  }

  const core::TextEncoding& encoding_;
  std::vector<int64_t> starts_;
  std::vector<std::string> raw_;
  mutable std::shared_ptr<core::Regex> regex_;
  mutable core::SearchOptions regex_options_;
};

// A source that counts its reads and can fail or cancel at a chosen read.
class ProbeSource final : public core::IByteSource {
 public:
  explicit ProbeSource(std::string bytes) : inner_(std::move(bytes)) {}
  int64_t Length() const override { return inner_.Length(); }
  int32_t Read(int64_t offset, std::span<std::byte> destination) override {
    const int64_t n = reads.fetch_add(1) + 1;
    if (on_read) on_read(n, offset);
    return inner_.Read(offset, destination);
  }
  std::atomic<int64_t> reads{0};
  std::function<void(int64_t read, int64_t offset)> on_read;

 private:
  core::MemoryByteSource inner_;
};

}  // namespace tarnik::qor::test
