// The help the command prints: the usage text, the topics "files" and
// "regex", and the extra rule lines that other parts of the program add to
// the file-specification topic.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/message_pair.h"

namespace tarnik::qor::app {

class CliHelpTopics {
 public:
  // The text of topic "files" or "regex" in the language, with the command
  // name put in; nothing for any other topic.
  static std::optional<std::string> Find(std::string_view topic, bool japanese, std::string_view command_name);
  // The usage text of the help command without topic.
  static std::string_view Usage(bool japanese);

  // Adds a rule line to the file-specification topic, shown in the order
  // registered at the "{{extra-rules}}" marker.
  static void RegisterRule(MessagePair rule);
  static std::vector<MessagePair> Rules();

  // Replaces the marker's line by one line per rule, each behind the
  // marker's indentation; without rules the marker line disappears.
  static std::string ExpandRules(std::string_view text, bool japanese, const std::vector<MessagePair>& rules);

 private:
  static std::string_view FilesText(bool japanese);
  static std::string_view RegexText(bool japanese);
};

}  // namespace tarnik::qor::app
