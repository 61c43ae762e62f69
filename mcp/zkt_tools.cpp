/*
 * Answers the agent's tool calls: a tool name and JSON arguments go in, and a JSON envelope with a
 * status comes out, for failures as well. The call is passed to the tool's handler, and whatever
 * is thrown below is turned into a refusal in one place. The parsing part makes a checked source
 * path, a list of search stages and an optional mask from the arguments, and throws at the first
 * thing that does not fit. A separate step reads a finished answer back and puts it into a short
 * text. The sandbox, limits and samples folder are set up on construction and shared by the calls.
 */
#include "mcp/zkt_tools.h"

#include <sys/stat.h>

#include <chrono>
#include <new>

#include "app/memory_guard.h"
#include "container/container_damage.h"
#include "core/search/regex.h"
#include "core/search/regex_dialect.h"
#include "mcp/mcp_cursor.h"
#include "mcp/mcp_stdio_server.h"
#include "runtime/ascii.h"
#include "runtime/message_pair.h"
#include "runtime/number_format.h"

namespace tarnik::qor::mcp {
namespace {

using qor::GrepStage;
using qor::HeadStage;
using qor::MakeStage;
using qor::MaskStage;
using qor::RangeStage;
using qor::SeqStage;
using qor::StagePtr;
using qor::TailStage;

// This is the upper bound for the numbers read from a stage, so the later casts to int32_t cannot
// change a value.
constexpr int64_t kInt32Max = 2147483647;

// The answer about a container whose block failed its checksum: the server
// only reads, so the user has to have it rebuilt.
MessagePair DamagedContainer(const ContainerDamagedError& damage) {
  const std::string block = std::to_string(damage.Block());
  return {"この .tnkz は壊れていて読めません（ブロック " + block + " のチェックサムが合いません）: " +
              damage.Container() +
              "。このサーバーは索引を書き換えません。利用者に元のファイルを zkt で検索して作り直してもらってください",
          "this .tnkz is damaged and cannot be read (block " + block + " does not match its checksum): " +
              damage.Container() +
              ". This server never writes an index; ask the user to search its source with zkt, which rebuilds it"};
}

// The small readers here return an empty or zero value when a member is missing or has another
// type. Summarize can therefore read an answer without checking its members first.
std::string Text(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Number(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number()) return 0;
  // A number with a fraction is cut towards zero, so 2.9 becomes 2.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

bool Flag(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

const Json& Items(const Json& answer, const char* key) {
  // The function returns a reference, so the empty list has to outlive the call. Otherwise the
  // reference points into the answer and is valid as long as the answer is.
  static const Json empty = Json::array();
  auto it = answer.find(key);
  return it != answer.end() && it->is_array() ? *it : empty;
}

std::string LastComponent(const std::string& path) {
  // "/x/a.tnkz" gives "a.tnkz", and a path without a slash comes back whole.
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

struct MaskPreset {
  const char* name;
  const char* pattern;
  const char* replacement;
};

// The checks before and after the ipv4 pattern keep it from matching part of a longer dotted
// number: in "1.2.3.4.5" the first four parts are followed by a dot and the last four preceded by
// one, so nothing is replaced. The pattern counts digits and does not test their value. The names
// have to match the ones the catalogue offers for mask.
const MaskPreset kMaskPresets[] = {
    {"ipv4", R"((?<![0-9.])(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?![0-9.]))", "<ipv4>"},
    {"ipv6",
     R"((?<![0-9A-Fa-f:.])(?:(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}|(?:[0-9A-Fa-f]{1,4}:){1,7}:(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?|::[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})(?![0-9A-Fa-f:]))",
     "<ipv6>"},
    {"email", R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)+)", "<email>"},
};

}  // namespace

ZktTools::ZktTools(ZktSandbox sandbox, std::optional<ZktLimits> limits, const std::optional<std::string>& samples,
                   int32_t hits_per_search, const app::RunConfiguration& configuration)
    : sandbox_(std::move(sandbox)),
      limits_(limits.value_or(ZktLimits{})),
      tools_(BuildTools()),
      hits_per_search_(hits_per_search > 0 ? hits_per_search : kDefaultHitsPerSearch),
      configuration_(configuration) {
  // A timeout of zero or less counts as not set, and the tools' own limit takes its place.
  if (configuration_.RegexTimeout.count() <= 0) configuration_.RegexTimeout = kMatchTimeout;
  if (samples && !samples->empty()) {
    // A relative samples path is tied to the working folder at this moment, so a later change of
    // that folder does not move it. The first character may be read because the path was found not
    // to be empty just before.
    std::string full = ZktSandbox::FullPath(*samples, (*samples)[0] == '/' ? std::string() : ZktSandbox::CurrentFolder());
    struct stat st{};
    // stat follows links, so a link to a folder is accepted, and RealPath then stores where it
    // leads. If there is no such folder, the samples root is not set here and the tools go on
    // without samples.
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) samples_root_ = ZktSandbox::RealPath(full);
  }
}

const std::vector<std::string>& ZktTools::CursorTools() {
  // zkt_next is left out on purpose of this list: it is what Follow is given as the tools a cursor
  // may lead to.
  static const std::vector<std::string> tools = {"zkt_sources", "zkt_search", "zkt_count"};
  return tools;
}

Json ZktTools::Call(const std::string& name, const Json& arguments) {
  try {
    if (name == "zkt_sources") return Sources(arguments);
    if (name == "zkt_search") return Search(arguments);
    if (name == "zkt_count") return Count(arguments);
    if (name == "zkt_next") {
      // The callback goes through Call again, so a continued request is parsed and checked like a
      // fresh one, and its failures already come back as answers. An empty result means the cursor
      // could not be read.
      std::optional<Json> answer = McpCursor::Follow(
          arguments, CursorTools(), [this](const std::string& tool, const Json& args) { return Call(tool, args); });
      if (answer) return std::move(*answer);
      return Refused(name, "invalid_input", "cursor が読めません。前の応答の nextCursor をそのまま渡してください",
                     std::nullopt);
    }
    return Refused(name, "invalid_input", "知らないツールです: " + name, std::nullopt);
  } catch (...) {
    // Every failure of a tool is an answer with a status.
    return Failure(name, std::current_exception());
  }
}

Json ZktTools::Envelope(const std::string& tool, const std::string& status) {
  // The tool and the status are written for every answer, and Summarize chooses its wording by
  // these two.
  Json answer = Json::object();
  answer[kEnvelopeKey] = kFormatVersion;
  answer["tool"] = tool;
  answer["status"] = status;
  return answer;
}

Json ZktTools::Refused(const std::string& tool, const std::string& status, const std::string& message,
                       const std::optional<std::vector<std::string>>& missing) {
  Json answer = Envelope(tool, status);
  answer["error"] = message;
  // The list of names is added for this one status, so a list passed along with any other status
  // is dropped.
  if (status == "missing_parameters" && missing) answer["missing"] = JsonStrings(*missing);
  return answer;
}

Json ZktTools::Failure(const std::string& tool, const std::exception_ptr& failure) {
  // Running out of memory is sorted out before the types below, so the agent is told to narrow the
  // search instead of getting the name of an exception.
  if (app::MemoryGuard::IsOutOfMemory(failure)) {
    return Refused(tool, "failed", "当たる行が多すぎてメモリに収まりません。stages で絞るか head を付けてください",
                   std::nullopt);
  }
  try {
    // Throwing the stored exception again lets the catch clauses sort it by type. The first clause
    // that fits is taken, so a derived type has to stand before its base, and std::exception comes
    // after all the named ones.
    std::rethrow_exception(failure);
  } catch (const ToolRefusedError& e) {
    // A refusal made by the tools carries its own status, such as missing_parameters, and keeps
    // it.
    return Refused(tool, e.Status(), e.Message(), e.Missing());
  } catch (const PatternTimeoutError&) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kMatchTimeout).count();
    return Refused(tool, "failed",
                   "正規表現の一致に時間がかかりすぎたので打ち切りました（1 行の一致に " + std::to_string(seconds) +
                       " 秒まで）。式を簡単にしてください",
                   std::nullopt);
  } catch (const ArgumentError& e) {
    // A wrong argument is something the agent can correct, so it gets invalid_input, while the
    // clauses for damaged or unreadable data report "failed".
    return Refused(tool, "invalid_input", e.Message(), std::nullopt);
  } catch (const ContainerDamagedError& e) {
    return Refused(tool, "failed", DamagedContainer(e).ja, std::nullopt);
  } catch (const IoError& e) {
    return Refused(tool, "failed", e.Message(), std::nullopt);
  } catch (const InvalidDataError& e) {
    return Refused(tool, "failed", e.Message(), std::nullopt);
  } catch (const UnsupportedError& e) {
    return Refused(tool, "failed", e.Message(), std::nullopt);
  } catch (const std::exception& e) {
    return Refused(tool, "failed", McpStdioServer::ShortTypeName(e) + ": " + McpStdioServer::MessageOf(e), std::nullopt);
  } catch (...) {
    // This catches thrown values that do not derive from std::exception, so they too end as an
    // answer.
    return Refused(tool, "failed", "UnknownException: a failure without a message", std::nullopt);
  }
}

std::string ZktTools::Summarize(const Json& answer) {
  std::string status = Text(answer, "status");
  std::string tool = Text(answer, "tool");
  if (status != "ok") {
    // A missing argument gets its own wording, which tells the agent to ask the user instead of
    // guessing. A status other than the two named here is reported as a failure.
    std::string head = status == "missing_parameters" ? "引数が足りません（推測で埋めず、利用者に確かめてください）: "
                       : status == "invalid_input"    ? "引数の誤り: "
                                                      : "失敗: ";
    return head + Text(answer, "error");
  }
  if (tool == "zkt_sources") {
    int64_t samples = 0, others = 0;
    bool stale = false;
    std::string cut;
    for (const Json& source : Items(answer, "sources")) {
      if (!source.is_object()) continue;
      (Flag(source, "sample") ? samples : others) += 1;
      auto s = source.find("stale");
      // The flag may also be null, which means that the source was not checked. Such an entry does
      // not count as stale, and one true among the sources is enough for the note.
      stale = stale || (s != source.end() && s->is_boolean() && s->get<bool>());
      if (Flag(source, "filesTruncated")) {
        int64_t from = Number(source, "fileOffset");
        // Offsets start at 0 and the text counts from 1: with fileOffset 100 and 50 files returned
        // it says 101 to 150.
        cut += LastComponent(Text(source, "path")) + " は収録ファイル " + FormatN0(Number(source, "fileCount")) +
               " 本のうち " + FormatN0(from + 1) + "〜" + FormatN0(from + Number(source, "filesReturned")) +
               " 本目を返しました。";
      }
    }
    std::string text = ".tnkz " + std::to_string(others) + " 個（許可フォルダ）・サンプル " + std::to_string(samples) + " 個。" + cut;
    if (answer.contains("nextCursor")) text += "続きは nextCursor を zkt_next に。";
    if (stale) text += "stale: true のものは元ファイルの方が新しい（古い中身を調べることになる）。";
    return text;
  }
  if (tool == "zkt_search") {
    std::string shape = Text(answer, "shape");
    // A shape other than blocks and sequences, or none at all, is counted in lines.
    std::string unit = shape == "blocks" ? "ブロック" : shape == "sequences" ? "流れ" : "行";
    int64_t total = Number(answer, "total");
    int64_t offset = Number(answer, "offset");
    int64_t returned = Number(answer, "returned");
    std::string text;
    if (total == 0) {
      text = "当たりはありません。";
    } else {
      std::string t = FormatN0(total);
      if (Flag(answer, "countOnly")) {
        text = t + " " + unit + "です（limit: 0＝件数だけ。行は返していません）。";
      } else if (returned > 0) {
        // With an offset of 20 and 10 results returned this says 21 to 30.
        text = t + " " + unit + "のうち " + FormatN0(offset + 1) + "〜" + FormatN0(offset + returned) + " 件目を返しました。";
      } else {
        // There are hits, but none were returned and it was no count-only request, so the offset
        // lies behind the last one.
        text = t + " " + unit + "です（offset=" + FormatN0(offset) + " より後ろはありません）。";
      }
    }
    if (Flag(answer, "searchTruncated")) text += "検索は途中で打ち切られています（total は全部の件数ではありません）。";
    // This number is written without FormatN0, as it is meant to be passed back as the offset.
    if (answer.contains("nextOffset")) text += "続きは offset=" + std::to_string(Number(answer, "nextOffset")) + "。";
    if (Flag(answer, "masked")) text += "伏せ字を当ててあります。";
    return text;
  }
  if (tool == "zkt_count") {
    std::string top;
    int shown = 0;
    for (const Json& item : Items(answer, "items")) {
      // The summary stops at five values. The counter moves only for entries that are objects, so
      // a skipped one does not use up a place.
      if (shown == 5) break;
      if (!item.is_object()) continue;
      top += (shown > 0 ? "、" : "") + Text(item, "value") + "=" + FormatN0(Number(item, "count"));
      ++shown;
    }
    std::string text = FormatN0(Number(answer, "distinct")) + " 種類。上位: " + top + "。";
    if (Text(answer, "resultStatus") == "topOnly") text += "全部を数えたうえで上位だけを返しています。";
    if (Flag(answer, "searchTruncated")) text += "検索は途中で打ち切られています（件数は全部ではありません）。";
    return text;
  }
  return "ok";
}

std::string ZktTools::Source(const ToolArgs& args) const {
  std::string source = args.Required("source");
  // Resolving comes first, so a path outside gets the same refusal whether or not something is
  // there. The samples folder is passed as the extra root and, when it is not set, admits nothing
  // more.
  std::optional<std::string> real = sandbox_.Resolve(source, samples_root_);
  if (!real) throw args.Invalid(sandbox_.Refusal(source));
  // The ending is checked on the real path and not on the one the caller wrote, so a link named
  // x.tnkz that leads to another kind of file is refused.
  if (!EndsWithIgnoreAsciiCase(*real, ".tnkz")) {
    throw args.Invalid("source は .tnkz を渡してください（zkt_sources の path）: " + source +
                       "。.tnkz が無いときは、利用者に RuvEzad の画面か zkt convert で作ってもらってください");
  }
  // Resolve also returns paths to things that do not exist, so a missing file is noticed here. A
  // folder or a pipe with the right ending is refused as well.
  if (!ZktSandbox::IsRegularFile(*real)) throw args.Invalid(".tnkz がありません: " + source);
  return *real;
}

void ZktTools::CheckRegex(const ToolArgs& args, const std::string& name, const std::string& pattern) {
  try {
    // The compiled expression is thrown away. Building it here reports a bad pattern before any
    // search starts, together with the argument it came from.
    core::Regex check(core::RegexDialect::Normalize(pattern));
  } catch (const ArgumentError& e) {
    throw args.Invalid(name + " の式が正規表現として正しくありません: " + pattern + "（" + e.Message() + "）");
  }
}

std::vector<StagePtr> ZktTools::ParseStages(const ToolArgs& args) {
  const Json* stages = args.Array("stages");
  // A missing list and an empty one are told apart: the first is answered with missing_parameters
  // and the name of the argument, the second as a wrong argument.
  if (stages == nullptr) {
    throw ToolRefusedError("missing_parameters", "stages が要ります（段を 1 つ以上）", std::vector<std::string>{"stages"});
  }
  if (stages->empty()) throw args.Invalid(R"(stages に段を 1 つ以上書いてください（例 [{"grep":"ERROR"}]）)");
  std::vector<StagePtr> out;
  int n = 0;
  for (const Json& element : *stages) {
    // Stages are counted from 1 in the messages, so the first element is number 1.
    ++n;
    std::string where = "stages の " + std::to_string(n) + " 番目";
    if (!element.is_object()) throw args.Invalid(where + "はオブジェクトで渡してください");
    // The stage's refusals name the tool first, then the stage.
    ToolArgs stage(element, args.Prefix() + ": " + where,
                   {"grep", "regex", "ignoreCase", "invert", "word", "seq", "range", "maxLines", "head", "tail"});
    int kinds = 0;
    // The kinds are counted and not merely looked for: an empty stage gives 0 and one with both
    // head and tail gives 2, and both are refused.
    for (const char* kind : {"grep", "seq", "head", "tail"}) kinds += stage.Has(kind) ? 1 : 0;
    if (kinds != 1) throw stage.Invalid("grep・seq・head・tail のどれか 1 つだけを書いてください");
    bool range_members = stage.Has("range") || stage.Has("maxLines");
    if (stage.Has("grep")) {
      if (range_members) throw stage.Invalid("range・maxLines は seq の段に書いてください");
      std::string word = stage.Str("grep").value_or("");
      if (word.empty()) throw stage.Invalid("grep の語が空です");
      bool regex = stage.Bool("regex");
      // A plain word is not checked as an expression, so a search for "(" is accepted as long as
      // regex is not set.
      if (regex) CheckRegex(stage, "grep", word);
      bool ignore_case = stage.Bool("ignoreCase");
      bool whole_word = stage.Bool("word");
      bool invert = stage.Bool("invert");
      out.push_back(MakeStage<GrepStage>(
          word, GrepStage::Options{.IgnoreCase = ignore_case, .Regex = regex, .Word = whole_word, .Invert = invert}));
      continue;
    }
    // A grep stage has left the loop body above, so from here on these members belong to no kind
    // of stage. They are refused, because ignoring them would give the agent a different search
    // from the one it wrote.
    for (const char* name : {"regex", "ignoreCase", "invert", "word"}) {
      if (stage.Has(name)) throw stage.Invalid("regex・ignoreCase・invert・word は grep の段に書いてください");
    }
    if (stage.Has("seq")) {
      std::vector<std::string> words = stage.Strings("seq").value_or(std::vector<std::string>{});
      if (words.size() < 2) throw stage.Invalid(R"(seq には語を 2 つ以上並べてください（例 ["start","end"]）)");
      bool range = stage.Bool("range");
      // The words are moved away here, so their number has to be checked before this line.
      out.push_back(MakeStage<SeqStage>(std::move(words)));
      // With range one element becomes two stages, the sequence and right after it the range. The
      // result can therefore be longer than the list passed in.
      if (range) {
        int64_t max_lines = stage.Int("maxLines", 1, kInt32Max).value_or(RangeStage::kDefaultMaxLines);
        out.push_back(MakeStage<RangeStage>(static_cast<int32_t>(max_lines)));
      } else if (stage.Has("maxLines")) {
        throw stage.Invalid("maxLines は range: true のときだけ書けます");
      }
      continue;
    }
    if (range_members) throw stage.Invalid("range・maxLines は seq の段に書いてください");
    if (stage.Has("head")) {
      out.push_back(MakeStage<HeadStage>(static_cast<int32_t>(*stage.Int("head", 1, kInt32Max))));
    } else {
      // Exactly one kind is present, and grep, seq and head are ruled out by now, so this is a
      // tail stage.
      out.push_back(MakeStage<TailStage>(static_cast<int32_t>(*stage.Int("tail", 1, kInt32Max))));
    }
  }
  return out;
}

std::vector<StagePtr> ZktTools::ParseMaskStages(const ToolArgs& args) {
  std::vector<StagePtr> masks;
  const Json* list = args.Array("mask");
  // Without a mask argument the list stays empty, which the caller reads as no masking.
  if (list == nullptr) return masks;
  int n = 0;
  for (const Json& element : *list) {
    ++n;
    std::string where = "mask の " + std::to_string(n) + " 番目";
    if (element.is_string()) {
      const std::string& name = element.get_ref<const std::string&>();
      const MaskPreset* preset = nullptr;
      for (const MaskPreset& p : kMaskPresets) {
        // The pointer leads into the constant table, so it stays valid after the loop. If it is
        // still null, the name is unknown and is refused.
        if (name == p.name) preset = &p;
      }
      if (preset == nullptr) throw args.Invalid("mask の名前は ipv4・ipv6・email のどれかです: " + name);
      masks.push_back(MakeStage<MaskStage>(preset->pattern, preset->replacement));
    } else if (element.is_object()) {
      ToolArgs mask(element, args.Prefix() + ": " + where, {"pattern", "replace"});
      std::string pattern = mask.Str("pattern").value_or("");
      if (pattern.empty()) throw mask.Invalid("pattern が要ります");
      // A pattern of the caller's own is checked before it becomes a stage, while the ready-made
      // ones above are used without this step.
      if (std::optional<MessagePair> refusal = investigation::OutputMasker::Check(pattern)) throw mask.Invalid(refusal->ja);
      masks.push_back(MakeStage<MaskStage>(pattern, mask.Str("replace").value_or("***")));
    } else {
      throw args.Invalid(where + "は名前か { pattern, replace } で渡してください");
    }
  }
  return masks;
}

std::shared_ptr<const investigation::OutputMasker> ZktTools::ParseMask(const ToolArgs& args) {
  std::vector<StagePtr> masks = ParseMaskStages(args);
  // A null result means that nothing is to be masked, for a missing list and for an empty one
  // alike, so the caller has to test for it.
  if (masks.empty()) return nullptr;
  // All masks go into one pipeline in the order they were given, under the tools' own time limit
  // for matching.
  return investigation::OutputMasker::For(qor::PipelineSpec(std::move(masks)), kMatchTimeout);
}

}  // namespace tarnik::qor::mcp
