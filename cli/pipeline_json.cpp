/*
 * Writes a pipeline and its viewer settings as one line of JSON. The other public methods wrap
 * their argument and end in the GuiRequest overload, which emits the version, then the stages,
 * then the optional settings. StageJson tags each stage with a type name and adds the fields of
 * that kind. Keys keep the order in which they are assigned, because the JSON type is the ordered
 * one.
 */
#include "cli/pipeline_json.h"

#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace tarnik::qor::cli {
namespace {

using Json = nlohmann::ordered_json;
using namespace investigation;

Json StageJson(const PipelineStage& stage) {
  Json o = Json::object();
  switch (stage.Kind()) {
    case StageKind::Grep: {
      const auto& s = *stage.As<GrepStage>();
      o["type"] = "grep";
      o["pattern"] = s.Pattern;
      o["ignoreCase"] = s.IgnoreCase;
      o["regex"] = s.Regex;
      o["word"] = s.Word;
      o["invert"] = s.Invert;
      o["context"] = s.Context;
      return o;
    }
    case StageKind::Head:
      o["type"] = "head";
      o["count"] = stage.As<HeadStage>()->Count;
      return o;
    case StageKind::Tail:
      o["type"] = "tail";
      o["count"] = stage.As<TailStage>()->Count;
      return o;
    case StageKind::Uniq:
      o["type"] = "uniq";
      o["key"] = stage.As<UniqStage>()->KeyPattern;
      return o;
    case StageKind::Sort:
      o["type"] = "sort";
      o["key"] = stage.As<SortStage>()->Key;
      return o;
    case StageKind::Seq:
      o["type"] = "seq";
      o["words"] = stage.As<SeqStage>()->Words;
      return o;
    case StageKind::Range:
      o["type"] = "range";
      o["max"] = stage.As<RangeStage>()->MaxLines;
      return o;
    case StageKind::Mask: {
      const auto& s = *stage.As<MaskStage>();
      o["type"] = "mask";
      o["pattern"] = s.Pattern;
      o["replacement"] = s.Replacement;
      return o;
    }
    case StageKind::Format: {
      const auto& s = *stage.As<FormatStage>();
      o["type"] = "format";
      o["template"] = s.Template;
      o["all"] = s.All;
      return o;
    }
  }
  // Each case returns by itself, so only a kind without a case gets here. Failing is deliberate
  // behaviour to keep: skipping the stage would hand over a pipeline that gives different results.
  throw UnsupportedError("stage kind not supported by the viewer request: " + stage.ToString());
}

Json Nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string PipelineJson::Serialize(const PipelineSpec& spec) {
  GuiRequest request;
  request.Spec = spec;
  return Serialize(request);
}

std::string PipelineJson::Serialize(const GuiRequest& request) {
  Json root = Json::object();
  root["version"] = 1;
  Json stages = Json::array();
  // The array keeps the order of the pipeline, which matters because head before grep selects
  // other lines than grep before head.
  for (const StagePtr& stage : request.Spec.Stages) stages.push_back(StageJson(*stage));
  root["stages"] = std::move(stages);
  // Settings that are not set are left out rather than written as null, so a reader has to take a
  // missing key as unset. A limit of 0 is still written, since the test asks whether there is a
  // value.
  if (request.Limit) root["limit"] = *request.Limit;
  if (request.ResultPath) root["result"] = Nullable(request.ResultPath);
  if (request.Csv) root["csv"] = true;
  if (request.CsvHeader) root["csvHeader"] = Nullable(request.CsvHeader);
  if (request.Source) root["source"] = Nullable(request.Source);
  // Texts from the command line need not be valid UTF-8; such bytes become
  // replacement characters rather than a failure.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string PipelineJson::ForSearchText(const std::string& text) {
  // The text ERROR, for example, gives a stages array with one object, of type grep and pattern
  // ERROR, its other options left at their defaults.
  return Serialize(PipelineSpec({MakeStage<GrepStage>(text)}));
}

}  // namespace tarnik::qor::cli
