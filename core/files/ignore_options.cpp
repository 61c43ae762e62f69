/*
 * Splits command-line words into ignore switches and the rest, and renders the options as text.
 * Take builds an IgnoreOptions when a switch was seen; otherwise Options stays absent.
 */
#include "core/files/ignore_options.h"

namespace tarnik::core {

std::string IgnoreOptions::ToString() const {
  std::string out = "IgnoreOptions { Enabled = ";
  out += Enabled ? "True" : "False";
  out += ", ExtraFiles = ";
  // An absent list prints nothing after the equals sign, while a present but empty one prints
  // "[]".
  if (ExtraFiles) {
    out += "[";
    for (size_t i = 0; i < ExtraFiles->size(); ++i) out += (i ? ", " : "") + (*ExtraFiles)[i];
    out += "]";
  }
  out += ", ExtraEnabled = ";
  out += ExtraEnabled ? "True" : "False";
  return out + " }";
}

IgnoreTakeResult IgnoreOptions::Take(const std::vector<std::string>& args) {
  IgnoreTakeResult result;
  bool enabled = true;
  bool extra_enabled = true;
  std::vector<std::string> extra;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--no-ignore") {
      enabled = false;
    } else if (arg == "--no-ignore-files") {
      extra_enabled = false;
    } else if (arg == "--ignore-file") {
      if (i + 1 >= args.size()) {
        // The defaults replace whatever earlier switches had set, and Rest holds just the words
        // before this one.
        result.Options = IgnoreOptions{};
        result.Error = MessagePair{"--ignore-file には除外のファイルを付けてください", "--ignore-file needs a file"};
        return result;
      }
      // The next word is taken unexamined: "--ignore-file --no-ignore" names a file "--no-ignore"
      // and leaves Enabled true.
      extra.push_back(args[++i]);
    } else {
      result.Rest.push_back(arg);
    }
  }
  if (!enabled || !extra_enabled || !extra.empty()) {
    IgnoreOptions options;
    options.Enabled = enabled;
    options.ExtraEnabled = extra_enabled;
    if (!extra.empty()) options.ExtraFiles = std::move(extra);
    result.Options = std::move(options);
  }
  return result;
}

}  // namespace tarnik::core
