/*
 * Assembles the help topics from fixed templates and a process-wide list of rule lines. Rules are
 * registered first, under a mutex; Find then puts the command name into the files topic and
 * expands a snapshot of the rules at the marker. A rule registered after that shows up at the next
 * Find.
 */
#include "app/cli_help_topics.h"

#include <mutex>

namespace tarnik::qor::app {
namespace {

constexpr std::string_view kMarker = "{{extra-rules}}";

std::mutex& RulesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Built on first use, so a rule can be registered even while other files' static objects are being
// initialized.
std::vector<MessagePair>& RuleList() {
  static std::vector<MessagePair> rules;
  return rules;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    // Continues behind the match, so inserted text is not searched again; an empty from would
    // never advance.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::optional<std::string> CliHelpTopics::Find(std::string_view topic, bool japanese, std::string_view command_name) {
  if (topic == "regex") return std::string(RegexText(japanese));
  if (topic != "files") return std::nullopt;
  std::string text = ReplaceAll(FilesText(japanese), "zkh ", std::string(command_name) + " ");
  // Rules go in after the name replacement, so their wording is left untouched.
  return ExpandRules(text, japanese, Rules());
}

void CliHelpTopics::RegisterRule(MessagePair rule) {
  std::lock_guard lock(RulesMutex());
  RuleList().push_back(std::move(rule));
}

std::vector<MessagePair> CliHelpTopics::Rules() {
  std::lock_guard lock(RulesMutex());
  return RuleList();
}

std::string CliHelpTopics::ExpandRules(std::string_view text, bool japanese, const std::vector<MessagePair>& rules) {
  size_t marker = text.find(kMarker);
  if (marker == std::string_view::npos) return std::string(text);
  size_t line_start = text.rfind('\n', marker);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  size_t line_end = text.find('\n', marker);
  line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
  // For "head\n    {{extra-rules}}\ntail\n" the line runs from 5 to 25 and the marker is at 9,
  // which gives four blanks.
  std::string_view indentation = text.substr(line_start, marker - line_start);
  std::string out(text.substr(0, line_start));
  for (const MessagePair& rule : rules) {
    out.append(indentation).append(rule.For(japanese)).append("\n");
  }
  out.append(text.substr(line_end));
  return out;
}

}  // namespace tarnik::qor::app
