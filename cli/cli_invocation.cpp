/*
 * Renders parse results as one line of text for messages such as those of failing tests.
 * CliParseResult::ToString nests the text of its invocation, which in turn names its enum values
 * through the two free functions and its optional fields through the local helpers. An absent
 * value prints as nothing after its "=", so an absent text and an empty one look alike here
 * although operator== tells them apart.
 */
#include "cli/cli_invocation.h"

namespace tarnik::qor::cli {
namespace {

std::string Bool(bool value) { return value ? "True" : "False"; }
std::string Text(const std::optional<std::string>& value) { return value.value_or(std::string()); }

}  // namespace

std::string_view ToString(CliCommand command) {
  switch (command) {
    case CliCommand::Search: return "Search";
    case CliCommand::Convert: return "Convert";
    case CliCommand::Cat: return "Cat";
    case CliCommand::Extract: return "Extract";
    case CliCommand::Replace: return "Replace";
    case CliCommand::Help: return "Help";
    case CliCommand::Version: return "Version";
    case CliCommand::Tune: return "Tune";
    case CliCommand::Info: return "Info";
    case CliCommand::Files: return "Files";
    case CliCommand::BuildExtra: return "BuildExtra";
    case CliCommand::ExtraStatus: return "ExtraStatus";
  }
  // Reached for a number outside the enum, such as one made by a cast. The switch has no default,
  // so compilers can warn when a new command lacks a name.
  return "Unknown";
}

std::string_view ToString(OpenMode mode) {
  switch (mode) {
    case OpenMode::None: return "None";
    case OpenMode::GuiOnly: return "GuiOnly";
    case OpenMode::AfterCli: return "AfterCli";
  }
  return "Unknown";
}

std::string CliInvocation::ToString() const {
  std::string out = "CliInvocation { Command = ";
  // The qualification is needed: inside the member function, the name ToString finds the member
  // and hides the free functions.
  out += cli::ToString(Command);
  out += ", File = " + Text(File);
  out += ", Spec = " + Spec.ToString();
  out += ", Open = ";
  out += cli::ToString(Open);
  out += ", OutPath = " + Text(OutPath);
  out += ", Force = " + Bool(Force);
  out += ", NoLineNumber = " + Bool(NoLineNumber);
  out += ", Csv = " + Bool(Csv);
  out += ", Json = " + Bool(Json);
  out += ", ExtractFormat = " + Text(ExtractFormat);
  // An explicit "no limit" prints as 0 and an absent limit as nothing, so these two stay
  // distinguishable.
  out += ", Limit = " + (Limit ? std::to_string(*Limit) : std::string());
  out += ", Replacement = " + Text(Replacement);
  // Three outcomes: True for -H, False for -h, nothing when neither was given.
  out += ", FileNames = " + (FileNames ? Bool(*FileNames) : std::string());
  out += ", Rebuild = " + Bool(Rebuild);
  out += ", HelpTopic = " + Text(HelpTopic);
  out += ", Ignore = " + (Ignore ? Ignore->ToString() : std::string());
  out += ", CsvHeader = " + Text(CsvHeader);
  out += ", NoBom = " + Bool(NoBom);
  out += ", Raw = " + Bool(Raw);
  out += ", NoExtra = " + Bool(NoExtra);
  return out + " }";
}

std::string CliParseResult::ToString() const {
  return "CliParseResult { Invocation = " + (Invocation ? Invocation->ToString() : std::string()) +
         ", ErrorJa = " + (Error ? Error->ja : std::string()) + ", ErrorEn = " + (Error ? Error->en : std::string()) +
         " }";
}

}  // namespace tarnik::qor::cli
