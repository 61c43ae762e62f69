/*
 * Composes the report lines of a search as strings in English or Japanese and leaves the printing
 * to the caller. PipelineLines puts them in order: notices, summary, stage notes, limit warnings,
 * then the head-only note; StreamingLines joins a summary and that last note. The two summaries
 * already carry the "zkt: " prefix, whereas the notes and limit messages get it from the method
 * that collects them, so a new line needs it added in exactly one place.
 */
#include "cli/run_report.h"

#include <chrono>

#include "runtime/number_format.h"

namespace tarnik::qor::cli {
namespace {

using investigation::InvestigationResult;
using qor::RereadReason;
using qor::StageRead;
using investigation::StageTiming;

double Seconds(const StageTiming& timing) { return std::chrono::duration<double>(timing.Elapsed).count(); }

std::string Container(bool created, bool japanese) {
  return japanese ? std::string(created ? "作成" : "再利用") : std::string(created ? "created" : "reused");
}

// A timing without a stage gives an empty description instead of a null dereference.
std::string DescribeOf(const StageTiming& timing) { return timing.Stage ? timing.Stage->Describe() : std::string(); }

}  // namespace

std::string RunReport::Summary(const InvestigationResult& result, bool created, double seconds, bool japanese) {
  const std::string n = FormatN0(result.Count());
  const std::string s = FormatF2(seconds);
  std::string stages;
  // With one stage its time would tell little beyond the total, so the list starts at two timings.
  // Times of 0.61, 0.24, 0.05 and 0 seconds become "0.6/0.2/0.1/0.0". An empty string tells both
  // language branches below to leave the part out.
  if (result.Timings.size() >= 2) {
    for (size_t i = 0; i < result.Timings.size(); ++i) {
      if (i > 0) stages += "/";
      stages += FormatF1(Seconds(result.Timings[i]));
    }
  }
  if (japanese) {
    return "zkt: " + n + " 件（" + s + " 秒・.tnkz " + Container(created, true) +
           (stages.empty() ? std::string() : "・段ごと " + stages + " 秒") + "）";
  }
  return "zkt: " + n + " results (" + s + "s, .tnkz " + Container(created, false) +
         (stages.empty() ? std::string() : "; stages " + stages + "s") + ")";
}

// Worded like Summary without the stage list; it takes a bare count because it needs no
// InvestigationResult.
std::string RunReport::StreamingSummary(int64_t count, double seconds, bool created, bool japanese) {
  const std::string n = FormatN0(count);
  const std::string s = FormatF2(seconds);
  if (japanese) return "zkt: " + n + " 件（" + s + " 秒・.tnkz " + Container(created, true) + "）";
  return "zkt: " + n + " results (" + s + "s, .tnkz " + Container(created, false) + ")";
}

std::vector<std::string> RunReport::StreamingLines(int64_t count, double seconds, bool created,
                                                  int64_t head_only_lines, bool japanese) {
  std::vector<std::string> lines{StreamingSummary(count, seconds, created, japanese)};
  if (head_only_lines > 0) lines.push_back("zkt: " + HeadOnlyNote(head_only_lines, japanese));
  return lines;
}

std::string RunReport::JoinedNote(int32_t i, const StageTiming& timing, bool japanese) {
  const std::string c = std::to_string(timing.Context);
  if (japanese) {
    return std::to_string(i) + "段目（" + DescribeOf(timing) + "）は、前段の前後 ±" + c +
           " 行を、この語を全文で探した結果と行番号で突き合わせました（範囲は読み直していません）";
  }
  return "stage " + std::to_string(i) + " (" + DescribeOf(timing) + ") matched ±" + c +
         " lines around the previous hits by line numbers, using a full search for this term (no ranges re-read)";
}

// Returns a clause, not a sentence, because RereadNote splices it in: the English must read on
// after "because" and the Japanese must end so that a comma can follow.
std::string RunReport::RereadWhy(const StageTiming& timing, bool japanese) {
  const std::string c = std::to_string(timing.Context);
  switch (timing.Reason) {
    case RereadReason::Context:
      return japanese ? "前段の前後 ±" + c + " 行も見るため" : "it also looks at ±" + c + " lines around the previous hits";
    case RereadReason::NoTexts:
      return japanese ? "前段の本文を持っていない（本文が多すぎる・とても長い行がある）ため"
                      : "the text of the previous hits was not kept (too much text, or very long lines)";
    case RereadReason::Blocks:
      return japanese ? "ブロック（-range）の中を探すため" : "it searches inside the blocks (-range)";
    // These two share the general wording after the switch. Having no default label lets a
    // compiler that checks enum switches point out a reason added later.
    case RereadReason::None:
    case RereadReason::Unsupported:
      break;
  }
  return japanese ? "この文字コード・語では前段の本文から同じ判定ができないため"
                  : "this encoding / term cannot be matched on the kept text the same way";
}

std::string RunReport::RereadNote(int32_t i, const StageTiming& timing, bool japanese) {
  const std::string r = FormatN0(timing.RangeCount);
  // The cast comes before the division so the fraction survives: 3,670,016 bytes / 1,048,576 gives
  // 3.5.
  const std::string m = FormatN(static_cast<double>(timing.RangeBytes) / 1048576.0, 1);
  const std::string t = FormatF1(Seconds(timing));
  std::string blocks;
  // A negative count means there is nothing to tell about blocks; zero is still reported, as "0
  // blocks decompressed".
  if (timing.BlocksDecompressed >= 0) {
    blocks = japanese ? "・ブロック " + FormatN0(timing.BlocksDecompressed) + " 個を展開"
                      : ", " + FormatN0(timing.BlocksDecompressed) + " blocks decompressed";
  }
  if (japanese) {
    return std::to_string(i) + "段目（" + DescribeOf(timing) + "）は" + RereadWhy(timing, true) +
           "、.tnkz の範囲を読み直しました（範囲 " + r + " 個・" + m + " MB" + blocks + "・" + t + " 秒）";
  }
  return "stage " + std::to_string(i) + " (" + DescribeOf(timing) + ") re-read ranges of the .tnkz because " +
         RereadWhy(timing, false) + " (" + r + " ranges, " + m + " MB" + blocks + ", " + t + "s)";
}

// The limit is only quoted, not checked against the result, so the caller must pass the one the
// run really used.
std::string RunReport::HitLimitMessage(int32_t hit_limit, bool japanese) {
  const std::string h = FormatN0(hit_limit);
  if (japanese) {
    return "検索が最大ヒット数（" + h + " 件）に達したので打ち切りました。出力は不完全です。" +
           "上限に達した時点で検索を止めるため、行の順序は保たれますが、途中のヒットが欠けていることがあります。"
           "検索語を増やして絞り込むか、-limit で上限を変えてください（-limit 0 で無制限。設定画面でも変えられます）";
  }
  return "The search reached the maximum number of hits (" + h + ") and was cut off. The output is incomplete. " +
         "The search stops as soon as the limit is reached, so lines stay in order but hits may be missing in "
         "between. Narrow the search, or change the limit with -limit (-limit 0 = unlimited; also in the app "
         "settings).";
}

std::string RunReport::HeadOnlyNote(int64_t lines, bool japanese) {
  const std::string n = FormatN0(lines);
  if (japanese) {
    return "64 KiB を超える行 " + n +
           " 行は先頭の 64 KiB だけを探しました。その先にある一致は見つかりません"
           "（-E・-w と、ASCII だけでない語の -i は、行の先頭 65,536 バイトの中だけで照合します）";
  }
  const std::string why =
      " (-E, -w, and -i with a term that is not plain ASCII match within the first 65,536 bytes of a line)";
  // English needs its own singular sentence, since verb and pronouns change along with the noun;
  // the Japanese text above serves every count.
  if (lines == 1) {
    return n + " line longer than 64 KiB was searched in its first 64 KiB only, so a match further on in it is not found" +
           why;
  }
  return n + " lines longer than 64 KiB were searched in their first 64 KiB only, so a match further on in them is not "
             "found" + why;
}

// Adds up per stage, not per distinct line: a line counted by two stages enters the sum twice.
int64_t RunReport::HeadOnlyLines(const InvestigationResult& result) {
  int64_t lines = 0;
  for (const StageTiming& timing : result.Timings) lines += timing.HeadOnlyLines;
  return lines;
}

std::string RunReport::TallyLimitMessage(bool japanese) {
  const std::string limit = FormatN0(kTallyLimit);
  if (japanese) return "集計の値の種類が上限（" + limit + " 種）に達したので打ち切りました。出力は不完全です";
  return "The tally reached the limit of " + limit + " distinct values and was cut off. The output is incomplete.";
}

std::vector<std::string> RunReport::PipelineLines(const InvestigationResult& result, bool created, double seconds,
                                                  int32_t hit_limit, bool japanese) {
  std::vector<std::string> lines;
  for (const MessagePair& notice : result.Notices) lines.push_back("zkt: " + notice.For(japanese));
  lines.push_back(Summary(result, created, seconds, japanese));
  // The same threshold as in Summary: the notes refer to stages by number, so a single stage gets
  // none even when it re-read ranges.
  if (result.Timings.size() >= 2) {
    for (size_t i = 0; i < result.Timings.size(); ++i) {
      const StageTiming& timing = result.Timings[i];
      // Stages are numbered from 1 in the notes, so the entry at index 1 is "stage 2".
      const auto number = static_cast<int32_t>(i + 1);
      // Joined and Ranges are the two kinds of read that earn a note; a stage with another value
      // passes silently.
      if (timing.Read == StageRead::Joined) lines.push_back("zkt: " + JoinedNote(number, timing, japanese));
      if (timing.Read == StageRead::Ranges) lines.push_back("zkt: " + RereadNote(number, timing, japanese));
    }
  }
  // Truncated gates both messages: a limit flag without it prints nothing, and Truncated with
  // neither flag adds no line. When both limits were reached, both lines appear, hit limit first.
  if (result.Truncated) {
    if (result.HitLimitReached) lines.push_back("zkt: " + HitLimitMessage(hit_limit, japanese));
    if (result.TallyLimitReached) lines.push_back("zkt: " + TallyLimitMessage(japanese));
  }
  if (const int64_t head_only = HeadOnlyLines(result); head_only > 0)
    lines.push_back("zkt: " + HeadOnlyNote(head_only, japanese));
  return lines;
}

}  // namespace tarnik::qor::cli
