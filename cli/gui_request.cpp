/*
 * Renders a request as one text, with null for an absent optional, so a limit of 0 reads
 * differently from no limit given.
 */
#include "cli/gui_request.h"

namespace tarnik::qor::cli {
namespace {

std::string Text(const std::optional<std::string>& value) { return value ? *value : "null"; }

}  // namespace

std::string GuiRequest::ToString() const {
  return "GuiRequest { Spec = " + Spec.ToString() + ", Limit = " + (Limit ? std::to_string(*Limit) : "null") +
         ", ResultPath = " + Text(ResultPath) + ", Csv = " + (Csv ? "True" : "False") + ", CsvHeader = " +
         Text(CsvHeader) + ", Source = " + Text(Source) + " }";
}

}  // namespace tarnik::qor::cli
