// zkt_search and zkt_count: open an existing container read-only, run the
// pipeline through the investigation engine, remember the result for later
// pages and cut what is returned to the per-answer budget, with a cursor
// when more remains.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "container/bulk_line_reader.h"
#include "container/sections/section_mode.h"
#include "engine/pipeline_rules.h"
#include "investigation/investigation_engine.h"
#include "investigation/tally.h"
#include "mcp/mcp_cursor.h"
#include "mcp/output_budget.h"
#include "mcp/zkt_opened.h"
#include "mcp/zkt_tools.h"
#include "runtime/number_format.h"

namespace tarnik::qor::mcp {
namespace {

using investigation::InvestigationEngine;
using investigation::InvestigationResult;
using qor::PipelineShape;
using qor::PipelineSpec;
using qor::StagePtr;

// The upper bound given for offset, limit, top and maxBytes. It lets Search narrow limit to the
// int32_t that OutputBudget takes, and it keeps sums such as offset + top far from the end of
// int64_t.
constexpr int64_t kInt32Max = 2147483647;

// The shape of a pipeline; a refusal of its order rules is the call's.
PipelineShape Validate(const ToolArgs& args, const std::vector<StagePtr>& stages) {
  // PipelineRules reports a broken rule as a value; args.Invalid turns it into the exception that
  // ends the call. Search calls this for the refusal alone, while ReadCountRequest also uses the
  // shape.
  qor::PipelineRuleResult rule = qor::PipelineRules::Validate(PipelineSpec(stages));
  if (!rule.Ok()) throw args.Invalid(rule.Error->ja);
  return rule.Shape;
}

// "logs/app.log" gives "app.log". A path without a slash is returned whole, and one that ends in a
// slash gives an empty string.
std::string LastComponent(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The steady clock is not moved by changes to the system time, so the difference cannot be
// negative. The cast drops the fraction: 1.9 ms is reported as 1.
int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The texts of lines, read in one bulk call.
std::vector<std::string> ReadLines(const BulkLineReader& reader, const std::vector<int64_t>& lines) {
  std::vector<std::string> texts;
  if (lines.empty()) return texts;
  texts.reserve(lines.size());
  // The page builders match texts to lines by position, so the batches are flattened in the order
  // they arrive, which has to be the order of the line numbers passed in.
  std::vector<int64_t> offsets = reader.LinesToOffsets(lines);
  for (std::vector<std::string>& batch : reader.ReadLines(std::move(offsets))) {
    for (std::string& text : batch) texts.push_back(std::move(text));
  }
  return texts;
}

// A null masker leaves the text as it is. Callers mask before they ask the budget for room:
// cutting first could split an address in two, and the mask would no longer recognise the
// remaining half.
std::string Masked(const investigation::OutputMasker* masker, const std::string& text) {
  return masker != nullptr ? masker->Apply(text) : text;
}

// Describes a context line, a step or a block line. It leaves out the file, which the enclosing
// hit carries, and gives the line number within the member instead of the one within the
// container. textTruncated is present when the text was cut and absent otherwise.
Json LineEntry(const ZktOpened& opened, int64_t line, const OutputBudget::Taken& taken) {
  Json entry = Json::object();
  entry["line"] = opened.Locate(line).second;
  entry["text"] = taken.Text;
  if (taken.Cut) entry["textTruncated"] = true;
  return entry;
}

// One page of hits of any shape. returned counts hits, so a whole sequence or block adds one;
// Search adds it to offset to find where the next page starts.
struct Page {
  Json hits = Json::array();
  int64_t returned = 0;
  bool block_cut = false;
};

// Cuts hits offset to offset + n out of the result. Lines, Hits and the kept texts are parallel
// lists, so one offset serves all three. With 30 hits, offset 28 and limit 7, n is min(7, 2) = 2.
Page LinesPage(const InvestigationResult& result, ZktOpened& opened, const BulkLineReader& reader,
               const investigation::OutputMasker* masker, OutputBudget& budget, int64_t offset, int64_t limit,
               int64_t context) {
  Page page;
  const int64_t total = static_cast<int64_t>(result.Hits.size());
  // The inner max turns an offset past the end into 0 instead of a negative count: 10 hits at
  // offset 1234 give n = 0. A limit of 0 ends here too, which is why Search can call this for a
  // count-only request.
  const int64_t n = std::min(limit, std::max<int64_t>(0, total - offset));
  if (n <= 0) return page;
  std::vector<int64_t> lines(result.Lines.begin() + offset, result.Lines.begin() + offset + n);
  std::vector<std::string> texts;
  // Kept texts are usable when there is one for each hit. A shorter list could not be matched by
  // position, so the texts of the page are then read from the container.
  if (result.Texts && result.Texts->size() == result.Hits.size()) {
    texts.assign(result.Texts->begin() + offset, result.Texts->begin() + offset + n);
  } else {
    texts = ReadLines(reader, lines);
  }
  // The lines around the hits, within each hit's member, read in one call.
  std::map<int64_t, std::string> around;
  if (context > 0) {
    std::set<int64_t> wanted;
    for (int64_t line : lines) {
      // Both bounds are inclusive. Clamping to them keeps a window from running into the
      // neighbouring member, whose lines follow directly in the container's numbering.
      auto [first, last] = opened.Bounds(line);
      for (int64_t l = std::max(first, line - context); l <= std::min(last, line + context); ++l) {
        if (l != line) wanted.insert(l);
      }
    }
    std::vector<int64_t> wanted_lines(wanted.begin(), wanted.end());
    std::vector<std::string> wanted_texts = ReadLines(reader, wanted_lines);
    // Should fewer texts come back than lines were asked for, the rest stay out of the map and the
    // window loop below passes over them.
    for (size_t i = 0; i < wanted_lines.size() && i < wanted_texts.size(); ++i) {
      around.emplace(wanted_lines[i], std::move(wanted_texts[i]));
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    const int64_t line = lines[static_cast<size_t>(i)];
    // The first hit of a page may be cut to fit where a later one would be refused. Without that,
    // a hit longer than the whole budget would give an empty page and paging could not get past
    // it.
    OutputBudget::Taken taken = budget.Take(Masked(masker, texts[static_cast<size_t>(i)]), i == 0, true);
    // The refused hit is not counted in returned, so the next page starts with it.
    if (!taken.Ok) break;
    auto [file, number] = opened.Locate(line);
    Json item = Json::object();
    item["file"] = file;
    item["line"] = number;
    item["text"] = taken.Text;
    if (taken.Cut) item["textTruncated"] = true;
    if (context > 0) {
      auto [first, last] = opened.Bounds(line);
      Json before = Json::array();
      Json after = Json::array();
      bool cut = false;
      // Context shares the byte budget with the hits but is taken without using up a line. The
      // walk goes from the earliest line to the latest, so when the bytes run out it is the later
      // neighbours that are missing; the hit itself stays.
      for (int64_t l = std::max(first, line - context); l <= std::min(last, line + context) && !cut; ++l) {
        if (l == line) continue;
        auto it = around.find(l);
        if (it == around.end()) continue;
        OutputBudget::Taken near = budget.Take(Masked(masker, it->second), false, false);
        if (!near.Ok) {
          cut = true;
          break;
        }
        (l < line ? before : after).push_back(LineEntry(opened, l, near));
      }
      Json window = Json::object();
      window["before"] = std::move(before);
      window["after"] = std::move(after);
      item["context"] = std::move(window);
      // Marks neighbours lost to the budget. A window that is short because the member starts or
      // ends there carries no mark.
      if (cut) item["contextTruncated"] = true;
    }
    page.hits.push_back(std::move(item));
    ++page.returned;
  }
  return page;
}

Page SequencesPage(const InvestigationResult& result, const std::vector<std::string>& words, ZktOpened& opened,
                   const BulkLineReader& reader, const investigation::OutputMasker* masker, OutputBudget& budget,
                   int64_t offset) {
  Page page;
  const int64_t total = static_cast<int64_t>(result.Sequences.size());
  // A sequence uses one line of the budget however many steps it has, so the lines left are also
  // the most sequences that can be returned.
  const int64_t n = std::min<int64_t>(budget.Lines(), std::max<int64_t>(0, total - offset));
  std::vector<int64_t> lines;
  for (int64_t i = 0; i < n; ++i) {
    const std::vector<int64_t>& sequence = result.Sequences[static_cast<size_t>(offset + i)];
    lines.insert(lines.end(), sequence.begin(), sequence.end());
  }
  std::vector<std::string> texts = ReadLines(reader, lines);
  size_t next = 0;
  for (int64_t i = 0; i < n && budget.Lines() > 0; ++i) {
    const std::vector<int64_t>& sequence = result.Sequences[static_cast<size_t>(offset + i)];
    const bool first_sequence = i == 0;
    Json steps = Json::array();
    bool dropped = false;
    for (size_t k = 0; k < sequence.size(); ++k, ++next) {
      OutputBudget::Taken taken = budget.Take(Masked(masker, texts[next]), first_sequence, false);
      if (!taken.Ok) {
        // A later sequence is left out whole instead of being shown with steps missing. It is not
        // counted, so it becomes the first of the next page, where it is returned in any case.
        if (!first_sequence) {
          dropped = true;
          break;
        }
        // The first sequence of a page is always returned, so that paging
        // always moves on: a step that does not fit is returned empty.
        taken = {true, std::string(), true};
      }
      Json step = LineEntry(opened, sequence[k], taken);
      // LineEntry may already have set the mark. It is removed and set again after word, because
      // the answer keeps its members in the order they were added and the mark is to come last.
      step.erase("textTruncated");
      // A step without a matching word in the stage gets an empty word, so the member is present
      // on all steps.
      step["word"] = k < words.size() ? words[k] : std::string();
      if (taken.Cut) step["textTruncated"] = true;
      steps.push_back(std::move(step));
    }
    if (dropped) break;
    // Charged once the steps are all in, since they were taken without using up a line. The loop
    // condition above reads the new value before it starts another sequence.
    budget.UseLine();
    auto [file, number] = opened.Locate(sequence.empty() ? 0 : sequence.front());
    Json item = Json::object();
    item["file"] = file;
    item["line"] = number;
    item["steps"] = std::move(steps);
    page.hits.push_back(std::move(item));
    ++page.returned;
  }
  return page;
}

// Here the budget is spent by block line, not by block. A first pass estimates which lines can fit
// so that they are read in one call; the second pass walks the same blocks in the same order and
// takes the lines one by one.
Page BlocksPage(const InvestigationResult& result, ZktOpened& opened, const BulkLineReader& reader,
                const investigation::OutputMasker* masker, OutputBudget& budget, int64_t offset) {
  Page page;
  const int64_t total = static_cast<int64_t>(result.Blocks.size());
  // The lines the budget can hold, read in one call.
  std::vector<int64_t> lines;
  int64_t room = budget.Lines();
  for (int64_t b = offset; b < total && room >= 1; ++b) {
    const investigation::LineBlock& block = result.Blocks[static_cast<size_t>(b)];
    // Last is inclusive, hence the + 1. With room for 8 lines and two blocks of five, the first
    // takes 5 and the second 3.
    int64_t take = std::min(room, block.Last - block.First + 1);
    for (int64_t l = block.First; l < block.First + take; ++l) lines.push_back(l);
    room -= take;
  }
  std::vector<std::string> texts = ReadLines(reader, lines);
  // next points at the right text for a block only if the blocks before it were taken whole. That
  // holds because a block taken in part, or not at all, ends the loop.
  size_t next = 0;
  for (int64_t b = offset; b < total && budget.Lines() >= 1; ++b) {
    const investigation::LineBlock& block = result.Blocks[static_cast<size_t>(b)];
    const int64_t n = block.Last - block.First + 1;
    const int64_t readable = std::min<int64_t>(budget.Lines(), n);
    Json entries = Json::array();
    int64_t taken_lines = 0;
    for (int64_t k = 0; k < readable && next < texts.size(); ++k, ++next) {
      OutputBudget::Taken taken = budget.Take(Masked(masker, texts[next]), page.returned == 0 && k == 0, true);
      if (!taken.Ok) break;
      entries.push_back(LineEntry(opened, block.First + k, taken));
      ++taken_lines;
    }
    // A block of which no line fitted is not counted, so the next page begins with it. A block of
    // which some lines fitted does count, and the next page begins after it.
    if (taken_lines == 0) break;
    auto [file, number] = opened.Locate(block.First);
    Json body = Json::object();
    body["startLine"] = number;
    body["endLine"] = number + n - 1;
    body["lineCount"] = n;
    body["lines"] = std::move(entries);
    if (taken_lines < n) body["linesTruncated"] = true;
    Json item = Json::object();
    item["file"] = file;
    item["line"] = number;
    item["block"] = std::move(body);
    page.hits.push_back(std::move(item));
    ++page.returned;
    if (taken_lines < n) {
      // The rest of a cut block is not offered on a later page.
      page.block_cut = true;
      break;
    }
  }
  return page;
}

// The arguments of a count, checked in the order the refusals are given.
struct CountRequest {
  int64_t Offset = 0;
  std::string Path;
  std::vector<StagePtr> Stages;
  // The key as the caller wrote it, needed for the error text, for the uniq check and for the
  // answer; Compiled is what the tally runs.
  std::string Key;
  investigation::CompiledTally Compiled;
  int64_t Top = 0;
  std::string Sort;
  std::shared_ptr<const investigation::OutputMasker> Masker;
  // The stages end in blocks: each block's lines are tallied.
  bool Blocks = false;
};

// Everything that can be refused from the arguments and the configuration is checked here, before
// Count opens the container, so a mistyped key does not cost a search.
CountRequest ReadCountRequest(const ZktTools& tools, const ToolArgs& args) {
  CountRequest request;
  request.Offset = args.Int("offset", 0, kInt32Max).value_or(0);
  request.Path = tools.Source(args);
  request.Stages = ZktTools::ParseStages(args);
  request.Key = args.Required("key");
  investigation::TallyCompileResult compiled =
      investigation::Tally::TryCompile(request.Key, tools.Configuration().Context());
  if (!compiled.Ok) throw args.Invalid("key: " + compiled.Error.ja + "（" + request.Key + "）");
  request.Compiled = std::move(compiled.Compiled);
  // The page size for values. The server's line limit is a ceiling on whatever is asked for: top
  // 100 under a limit of 2 gives pages of two.
  request.Top =
      std::min<int64_t>(tools.Limits().MaxLines, args.Int("top", 1, kInt32Max).value_or(ZktTools::kDefaultTop));
  request.Sort = args.Str("sort").value_or("count");
  if (request.Sort != "count" && request.Sort != "value") throw args.Invalid("sort は count か value です");
  request.Masker = ZktTools::ParseMask(args);
  // The shape is taken from the stages as given. It decides whether CountHits tallies the lines
  // inside the blocks or one line for each hit.
  request.Blocks = Validate(args, request.Stages) == PipelineShape::Blocks;
  // The stages are checked a second time with a uniq on the key at the end, so a count obeys the
  // same order rules as a pipeline that ends in uniq. The extended copy is only checked; CountHits
  // runs request.Stages without it.
  std::vector<StagePtr> tallied = request.Stages;
  tallied.push_back(qor::MakeStage<qor::UniqStage>(request.Key));
  Validate(args, tallied);
  return request;
}

// Runs the stages and tallies the key over what they keep: the lines of
// each block, or each hit's line (its kept text when every hit has one).
ZktCounted CountHits(const CountRequest& request, ZktOpened& opened, const BulkLineReader& reader,
                     const std::function<bool(int64_t)>& skip, int32_t hits_per_search,
                     const RunContext& context) {
  InvestigationResult result = InvestigationEngine::RunAsync(opened.Session(), PipelineSpec(request.Stages),
                                                             {.HitLimit = hits_per_search,
                                                              .TextBudget = ZktTools::kMaxKeptTextBytes,
                                                              .IsSkipped = skip,
                                                              .PartOfLine = opened.Input().PartOf(),
                                                              .Context = context},
                                                             CancellationToken());
  const investigation::TallyPattern& pattern = *request.Compiled;
  std::pair<investigation::TallyResult, investigation::FirstPositions> tally;
  // Must end up parallel to the texts that are tallied, because the tally reports a first
  // occurrence as a position in those texts. Each branch below sets the two together.
  std::vector<int64_t> lines;
  if (request.Blocks) {
    auto [block_lines, texts] = InvestigationEngine::ReadBlockLines(reader, result.Blocks, CancellationToken());
    tally = investigation::Tally::RunWithFirst(texts, pattern, ZktTools::kTallyCap);
    lines = std::move(block_lines);
  } else if (result.Texts && result.Texts->size() == result.Hits.size()) {
    tally = investigation::Tally::RunWithFirst(*result.Texts, pattern, ZktTools::kTallyCap);
    lines = result.Lines;
  } else {
    // Without a full set of kept texts the tally reads the lines itself, by way of result.Hits.
    // result.Lines remains the list that turns its positions into line numbers.
    tally = investigation::Tally::RunWithFirst(reader, std::make_shared<const std::vector<int64_t>>(result.Hits),
                                               pattern, ZktTools::kTallyCap);
    lines = result.Lines;
  }
  // Nothing stored here depends on mask, sort, top or offset. That is what allows Count to
  // remember it and to answer other pages and orders from it.
  ZktCounted c;
  c.Ranking = tally.first.Top;
  c.Matches = tally.first.TotalMatches;
  // True for either cause, a search that stopped early or too many kinds of value. TallyLimit
  // keeps the second cause apart because it has a notice of its own.
  c.Truncated = result.Truncated || tally.first.Truncated;
  c.TallyLimit = tally.first.Truncated;
  c.Lines = tally.first.ScannedLines;
  for (const auto& [value, position] : tally.second) {
    // A value whose position is negative or outside the list gets no first line, and its item is
    // later returned without "first".
    if (position >= 0 && static_cast<size_t>(position) < lines.size()) c.FirstLine[value] = lines[static_cast<size_t>(position)];
  }
  for (const MessagePair& notice : result.Notices) c.EngineNotices.push_back(notice.ja);
  c.HitLimitReached = result.HitLimitReached;
  return c;
}

// The ranking as the answer shows it: masked values, with the values that
// mask to the same text as one, in the order asked for.
struct RankedValues {
  std::vector<investigation::TallyEntry> Values;
  // Value as counted -> value as shown.
  std::map<std::string, std::string> MaskedOf;
};

RankedValues Rank(const ZktCounted& counted, const investigation::OutputMasker* masker, const std::string& sort) {
  RankedValues ranked;
  std::vector<investigation::TallyEntry>& values = ranked.Values;
  // Shown value to its index in values. The indexes stay right because sorting waits until the
  // merge is finished; the sort also needs the final counts.
  std::map<std::string, size_t> position;
  for (const investigation::TallyEntry& entry : counted.Ranking) {
    std::string value = Masked(masker, entry.Value);
    ranked.MaskedOf[entry.Value] = value;
    // If the shown value is new, values.size() is the index it gets with the push_back that
    // follows. Otherwise the counts are added: five addresses with six hits each that all mask to
    // the same text become one value with 30.
    auto [it, fresh] = position.emplace(value, values.size());
    if (fresh) values.push_back({value, entry.Count});
    else values[it->second].Count += entry.Count;
  }
  if (sort == "value") {
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.Value < b.Value; });
  } else {
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
      // Equal counts are ordered by value. The shown values are distinct, so the order is complete
      // and comes out the same on each call; pages are cut from a fresh ranking each time and
      // would overlap or leave gaps otherwise.
      return a.Count != b.Count ? a.Count > b.Count : a.Value < b.Value;
    });
  }
  return ranked;
}

// Shown value -> the first line any of its counted values occurred on, for
// the values of the page; -1 when none is known.
std::map<std::string, int64_t> FirstLines(const ZktCounted& counted, const RankedValues& ranked, int64_t offset,
                                          int64_t page_end) {
  std::map<std::string, int64_t> first_line;
  // The entries made here also act as a filter, since values outside the page find no slot below.
  // An offset past the last value exceeds page_end, and the map stays empty.
  for (int64_t i = offset; i < page_end; ++i) first_line.emplace(ranked.Values[static_cast<size_t>(i)].Value, -1);
  for (const auto& [value, line] : counted.FirstLine) {
    auto masked = ranked.MaskedOf.find(value);
    // FirstLine is keyed by the value as counted, so it is translated to the shown value first.
    // Where several counted values share one shown value, the smallest of their lines wins.
    auto slot = first_line.find(masked != ranked.MaskedOf.end() ? masked->second : value);
    if (slot != first_line.end() && (slot->second < 0 || line < slot->second)) slot->second = line;
  }
  return first_line;
}

struct CountPage {
  Json Items = Json::array();
  int64_t Returned = 0;
  // A value was cut to fit.
  bool ValueCut = false;
  // The byte budget ended the page before its last value.
  bool OutputCut = false;
};

// The page's values as answer items, within the answer's byte budget.
CountPage TakeCountPage(const RankedValues& ranked, const std::map<std::string, int64_t>& first_line,
                        const ZktOpened& opened, int64_t offset, int64_t page_end, int64_t max_bytes) {
  CountPage page;
  // The number of values is already limited by page_end, so the line allowance is set out of reach
  // and the bytes alone can end the page.
  OutputBudget budget(static_cast<int32_t>(kInt32Max), max_bytes);
  for (int64_t i = offset; i < page_end; ++i) {
    const investigation::TallyEntry& entry = ranked.Values[static_cast<size_t>(i)];
    OutputBudget::Taken taken = budget.Take(entry.Value, page.Returned == 0, false);
    if (!taken.Ok) {
      page.OutputCut = true;
      break;
    }
    Json item = Json::object();
    item["value"] = taken.Text;
    item["count"] = entry.Count;
    if (taken.Cut) {
      page.ValueCut = true;
      item["valueTruncated"] = true;
      // The full size in bytes of the shown value, after masking, so that the caller can see how
      // much was cut.
      item["valueBytes"] = static_cast<int64_t>(entry.Value.size());
    }
    // Looked up by the full value, not by taken.Text, because a cut value is not a key of the map.
    auto first = first_line.find(entry.Value);
    if (first != first_line.end() && first->second >= 0) {
      auto [file, number] = opened.Locate(first->second);
      Json where = Json::object();
      where["file"] = file;
      where["line"] = number;
      item["first"] = std::move(where);
    }
    page.Items.push_back(std::move(item));
    ++page.Returned;
  }
  return page;
}

}  // namespace

std::string ZktTools::CacheKey(const std::string& tool, const ZktOpened& opened, const Json& arguments,
                               const std::vector<std::string>& names) const {
  // The identity comes from the file already opened for this call, not from a new look at the
  // path, so the key belongs to the container that is actually read.
  const PinnedFile& file = opened.File();
  Json key = Json::object();
  key["tool"] = tool;
  key["path"] = file.Path();
  key["bytes"] = file.Length();
  // Containers are replaced by rename: the identity of the file counts as
  // much as its time.
  key["mtime"] = static_cast<int64_t>(file.ModifiedTime().tv_sec) * 1'000'000'000 + file.ModifiedTime().tv_nsec;
  key["device"] = static_cast<uint64_t>(file.Device());
  key["inode"] = static_cast<uint64_t>(file.Inode());
  // The same stages under another hit limit can stop at another place, so the limit is part of the
  // key.
  key["maxHits"] = hits_per_search_;
  for (const std::string& name : names) {
    auto it = arguments.find(name);
    // A missing argument is written as null. The key is compared as text: members in another
    // order, or an empty files list instead of none, give a different key and cost no more than a
    // repeated search.
    key[name] = it != arguments.end() ? *it : Json(nullptr);
  }
  return SerializeJson(key);
}

// Returns a predicate that is true for lines to leave out, or an empty function when nothing is to
// be left out. An unknown name ends the call.
std::function<bool(int64_t)> ZktTools::SkipFor(const ToolArgs& args, const ZktOpened& opened) {
  std::optional<std::vector<std::string>> files = args.Strings("files");
  if (!files || files->empty()) return {};
  std::vector<std::string> names = opened.Names();
  std::vector<char> selected(names.size(), 0);
  for (const std::string& wanted : *files) {
    bool found = false;
    for (size_t i = 0; i < names.size(); ++i) {
      // There is no break after a match, so a short name selects all members that share it:
      // "a.log" picks both "x/a.log" and "y/a.log".
      if (names[i] == wanted || LastComponent(names[i]) == wanted) {
        selected[i] = 1;
        found = true;
      }
    }
    if (found) continue;
    std::string listed;
    // The message names at most 20 members and gives the number of the others; with 25 members it
    // lists 20 and adds 5.
    for (size_t i = 0; i < names.size() && i < 20; ++i) listed += (i > 0 ? "・" : "") + names[i];
    if (names.size() > 20) listed += " ほか " + std::to_string(names.size() - 20) + " 本";
    throw args.Invalid("files の " + wanted + " は、この .tnkz の収録ファイルにありません（収録: " + listed + "）");
  }
  const MergedSourceMap* map = opened.Map();
  // With no map, or with all members selected, no line needs to be left out, so the search is
  // spared a check for each line. The names have been verified by then in either case.
  if (map == nullptr || std::all_of(selected.begin(), selected.end(), [](char c) { return c != 0; })) return {};
  // The map lives as long as the opened container, which outlives the run.
  return [map, selected = std::move(selected)](int64_t line) { return selected[static_cast<size_t>(map->IndexOf(line))] == 0; };
}

Json ZktTools::Notices(const std::vector<std::string>& engine_notices, bool hit_limit_reached, bool more,
                       bool block_cut, bool tally_limit_reached) const {
  // The order is fixed: the engine's own notices, then the hit limit, the tally limit, the paging
  // hint and the cut block.
  Json notices = JsonStrings(engine_notices);
  if (hit_limit_reached) {
    notices.push_back("検索が当たりの数の上限（" + FormatN0(hits_per_search_) +
                      " 件）に達したので打ち切りました。件数は全部ではなく、上限より先は続きでも取れません。"
                      "stages で絞るか、zkt mcp を --max-hits を大きくして起動し直してください");
  }
  if (tally_limit_reached) {
    notices.push_back("集計の値の種類が上限（" + FormatN0(kTallyCap) + " 種）に達したので打ち切りました。件数は全部ではありません");
  }
  if (more) {
    notices.push_back("返す量の上限で切りました。続きは nextCursor を zkt_next に渡すと取れます（nextOffset を offset に入れても同じ）");
  }
  if (block_cut) {
    notices.push_back("ブロックが長いので途中までを返しました（linesTruncated）。maxLines を小さくするか、grep の段で絞ってください");
  }
  return notices;
}

Json ZktTools::Search(const Json& arguments) {
  ToolArgs args(arguments, "zkt_search", {"source", "files", "stages", "context", "mask", "limit", "maxBytes", "offset"});
  const std::string path = Source(args);
  const std::vector<StagePtr> stages = ParseStages(args);
  const int64_t context = args.Int("context", 0, kMaxContext).value_or(0);
  const std::shared_ptr<const investigation::OutputMasker> masker = ParseMask(args);
  // 0 is allowed and asks for the total alone. The server's limits cap both limit and maxBytes,
  // and they are also the defaults.
  const int64_t limit = std::min<int64_t>(limits_.MaxLines, args.Int("limit", 0, kInt32Max).value_or(limits_.MaxLines));
  const int64_t bytes = std::min<int64_t>(limits_.MaxBytes, args.Int("maxBytes", 1024, kInt32Max).value_or(limits_.MaxBytes));
  const int64_t offset = args.Int("offset", 0, kInt32Max).value_or(0);
  const bool count_only = limit == 0;
  Validate(args, stages);

  const auto start = std::chrono::steady_clock::now();
  // The tools never write to a container, not even its extra sections.
  std::unique_ptr<ZktOpened> opened = ZktOpened::Open(path, CancellationToken(), configuration_);
  std::function<bool(int64_t)> skip = SkipFor(args, *opened);
  // context, mask, limit, maxBytes and offset are left out because they affect the page and not
  // the result. A follow-up that changes only those finds the remembered result.
  const std::string key = CacheKey("zkt_search", *opened, args.Args(), {"files", "stages"});
  // The shared pointer keeps the result alive for this call even if the cache lets go of it.
  std::shared_ptr<const InvestigationResult> result = cache_.Remembered<InvestigationResult>(key);
  const bool cached = result != nullptr;
  if (!cached) {
    result = cache_.Remember(
        key, std::make_shared<const InvestigationResult>(InvestigationEngine::RunAsync(
                 opened->Session(), PipelineSpec(stages),
                 {.HitLimit = hits_per_search_,
                  .TextBudget = kMaxKeptTextBytes,
                  .IsSkipped = skip,
                  .PartOfLine = opened->Input().PartOf(),
                  .Context = configuration_.Context()},
                 CancellationToken())));
  }

  BulkLineReader reader = BulkLineReader::For(opened->Session());
  OutputBudget budget(static_cast<int32_t>(limit), bytes);
  const int64_t total = result->Count();
  std::string shape = "lines";
  Page page;
  if (result->Shape == PipelineShape::Sequences) {
    shape = "sequences";
    std::vector<std::string> words;
    for (const StagePtr& stage : stages) {
      // The words label the steps in SequencesPage. If there are several seq stages, the last
      // one's words are used.
      if (const auto* seq = stage->As<qor::SeqStage>()) words = seq->Words;
    }
    if (!count_only) page = SequencesPage(*result, words, *opened, reader, masker.get(), budget, offset);
  } else if (result->Shape == PipelineShape::Blocks) {
    shape = "blocks";
    if (!count_only) page = BlocksPage(*result, *opened, reader, masker.get(), budget, offset);
  } else {
    page = LinesPage(*result, *opened, reader, masker.get(), budget, offset, limit, context);
  }
  // Nothing returned means nothing to continue from.
  const bool more = !count_only && page.returned > 0 && offset + page.returned < total;

  Json answer = Envelope("zkt_search", "ok");
  answer["source"] = path;
  answer["shape"] = shape;
  answer["total"] = total;
  answer["offset"] = offset;
  answer["returned"] = page.returned;
  answer["hits"] = std::move(page.hits);
  if (count_only) answer["countOnly"] = true;
  answer["searchTruncated"] = result->Truncated;
  answer["outputTruncated"] = more || page.block_cut;
  if (more) {
    answer["nextOffset"] = offset + page.returned;
    // The cursor carries the arguments of this call with the offset replaced, so following it
    // repeats the same files and stages and produces the same cache key.
    McpCursor::Attach(answer, "zkt_search", args.Args(), {{"offset", offset + page.returned}});
  }
  // A truncated search takes precedence: such an answer says searchTruncated even when more pages
  // remain, and outputTruncated tells the rest.
  answer["resultStatus"] = result->Truncated ? "searchTruncated" : (more || page.block_cut) ? "outputTruncated" : "complete";
  std::vector<std::string> engine_notices;
  for (const MessagePair& notice : result->Notices) engine_notices.push_back(notice.ja);
  Json notices = Notices(engine_notices, result->HitLimitReached, more, page.block_cut, false);
  if (!notices.empty()) answer["notices"] = std::move(notices);
  answer["masked"] = masker != nullptr;
  answer["cached"] = cached;
  answer["elapsedMs"] = MillisecondsSince(start);
  return answer;
}

Json ZktTools::Count(const Json& arguments) {
  ToolArgs args(arguments, "zkt_count", {"source", "files", "stages", "key", "top", "sort", "mask", "offset"});
  const CountRequest request = ReadCountRequest(*this, args);

  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<ZktOpened> opened = ZktOpened::Open(request.Path, CancellationToken(), configuration_);
  std::function<bool(int64_t)> skip = SkipFor(args, *opened);
  BulkLineReader reader = BulkLineReader::For(opened->Session());
  // key belongs to the cache key because it changes what is tallied; sort, top, mask and offset
  // are applied to the remembered count afterwards.
  const std::string cache_key = CacheKey("zkt_count", *opened, args.Args(), {"files", "stages", "key"});
  std::shared_ptr<const ZktCounted> counted = cache_.Remembered<ZktCounted>(cache_key);
  const bool cached = counted != nullptr;
  if (!cached) {
    counted = cache_.Remember(cache_key, std::make_shared<const ZktCounted>(
                                             CountHits(request, *opened, reader, skip, hits_per_search_,
                                                                       configuration_.Context())));
  }

  const RankedValues ranked = Rank(*counted, request.Masker.get(), request.Sort);
  const int64_t distinct = static_cast<int64_t>(ranked.Values.size());
  // With 3 values, offset 2 and top 2 this is min(3, 4) = 3, so one item is returned. An offset
  // past the end makes page_end smaller than offset, and the loops over the page do not run.
  const int64_t page_end = std::min(distinct, request.Offset + request.Top);
  const std::map<std::string, int64_t> first_line = FirstLines(*counted, ranked, request.Offset, page_end);
  CountPage page = TakeCountPage(ranked, first_line, *opened, request.Offset, page_end, limits_.MaxBytes);

  Json answer = Envelope("zkt_count", "ok");
  answer["source"] = request.Path;
  answer["key"] = request.Key;
  answer["unit"] = request.Blocks ? "blockLines" : "lines";
  answer["items"] = std::move(page.Items);
  answer["distinct"] = distinct;
  answer["counted"] = counted->Lines;
  answer["matches"] = counted->Matches;
  answer["searchTruncated"] = counted->Truncated;
  answer["offset"] = request.Offset;
  answer["returned"] = page.Returned;
  if (request.Offset + page.Returned < distinct && page.Returned > 0) {
    answer["nextOffset"] = request.Offset + page.Returned;
    McpCursor::Attach(answer, "zkt_count", args.Args(), {{"offset", request.Offset + page.Returned}});
  }
  // "complete" means that this one page holds all the values. A page with fewer is "topOnly",
  // whether top, the offset or the byte budget made it shorter.
  answer["resultStatus"] = counted->Truncated ? "searchTruncated" : page.Returned < distinct ? "topOnly" : "complete";
  // Reports cuts made for the byte budget. A page that is short because of top leaves this false.
  answer["outputTruncated"] = page.ValueCut || page.OutputCut;
  if (page.OutputCut) {
    answer["outputNote"] = "値が長いので、上位 " + std::to_string(page.Returned) + " 件までを返しました（バイト数の上限 " +
                           std::to_string(limits_.MaxBytes) + "）。key で値を短く取り出してください";
  } else if (page.ValueCut) {
    answer["outputNote"] = "長い値を切り詰めました（valueTruncated）。key で値を短く取り出してください";
  }
  // The paging and block flags are false here: nextOffset and "topOnly" already show that values
  // remain, and no blocks are returned.
  Json notices = Notices(counted->EngineNotices, counted->HitLimitReached, false, false, counted->TallyLimit);
  if (!notices.empty()) answer["notices"] = std::move(notices);
  answer["masked"] = request.Masker != nullptr;
  answer["cached"] = cached;
  answer["elapsedMs"] = MillisecondsSince(start);
  return answer;
}

}  // namespace tarnik::qor::mcp
