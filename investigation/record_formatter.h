// Renders the hits of a -format stage as records: a template such as
// "$1,${user} at ${line}" is parsed once against the feeding search's
// pattern, each matching line yields one record per match (the first, or
// all), and a record renders as text, as CSV columns or as one JSON object.
// Only group values are masked. Immutable after construction and safe to
// call from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/search/regex.h"
#include "engine/pipeline_stage.h"
#include "investigation/format_record.h"
#include "investigation/output_masker.h"
#include "investigation/regex_per_thread.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::investigation {

class RecordFormatter {
 public:
  // The pieces of a parsed template.
  struct Text {
    std::string Value;
    bool operator==(const Text&) const = default;
  };
  struct Group {
    int32_t Number = 0;  // dialect group number
    std::string Key;     // the reference as written: "1" for $1, the text between ${ and }
    bool operator==(const Group&) const = default;
  };
  struct LineNumber {
    bool operator==(const LineNumber&) const = default;
  };
  struct FileName {
    bool operator==(const FileName&) const = default;
  };
  using Part = std::variant<Text, Group, LineNumber, FileName>;
  using Column = std::vector<Part>;

  // The formatter of the pipeline's first -format stage, or nothing when it
  // has none. ArgumentError (Japanese) when no search feeds it or the
  // template is refused.
  static std::shared_ptr<const RecordFormatter> For(const PipelineSpec& spec, bool csv);

  // ArgumentError with the Japanese text of a template error.
  RecordFormatter(const std::string& template_text, const std::string& pattern, bool ignore_case, bool csv,
                  bool all);
  RecordFormatter(const RecordFormatter&) = delete;
  RecordFormatter& operator=(const RecordFormatter&) = delete;

  // Nothing, or the template's error. A pattern that does not compile gives
  // nothing: it is reported by its own check.
  static std::optional<MessagePair> Check(const std::string& template_text, const std::string& pattern);
  // Capture groups of the normalized pattern, whole match not counted; 0
  // when it does not compile.
  static int32_t GroupCount(const std::string& pattern);
  static core::Regex Compile(const std::string& pattern, bool ignore_case);

  // The records of one line: its first match, or every match.
  std::vector<FormatRecord> Extract(int64_t line, std::string_view text) const;
  // One text or CSV line, without line end. `line_number` is 1-based.
  std::string Render(const FormatRecord& record, const std::optional<std::string>& file_name, int64_t line_number,
                     const OutputMasker* masker) const;
  // The members of the record's JSON object in order: template keys, "line"
  // and "file"; the first of equal keys wins. Every value is a string.
  std::vector<std::pair<std::string, std::string>> JsonPairs(const FormatRecord& record,
                                                             const std::optional<std::string>& file_name,
                                                             int64_t line_number, const OutputMasker* masker) const;

  // The --csv-header line: split at "," and quoted piece by piece.
  static std::string Header(std::string_view header_text);
  static std::string Csv(std::string_view value);

  const std::vector<Column>& Columns() const { return columns_; }
  bool IsCsv() const { return csv_; }
  bool AllMatches() const { return all_; }

  // Template position order to dialect group numbers: $N names the N-th
  // capturing group by its opening parenthesis, named groups in place.
  static std::vector<int32_t> LeftToRight(std::string_view normalized_pattern, const core::Regex& regex);
  // Parses a template; the error when it is refused.
  static std::optional<MessagePair> Parse(std::string_view template_text, const core::Regex& regex, bool csv,
                                          std::vector<Column>& columns);

 private:
  std::string Join(const Column& column, const FormatRecord& record, const std::optional<std::string>& file_name,
                   int64_t line_number, const OutputMasker* masker) const;

  core::Regex regex_;
  mutable RegexPerThread clones_;
  std::vector<Column> columns_;
  bool csv_ = false;
  bool all_ = false;
};

}  // namespace tarnik::qor::investigation
