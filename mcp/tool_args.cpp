/*
 * Turns the loose JSON arguments of a tool call into checked C++ values, or refuses them by
 * throwing. The constructor rejects unknown names first; after that the getters look members up
 * through Get, so an absent member, a null one and arguments that are not an object all read the
 * same way. A wrong type throws the refusal built by Invalid, while absence is an error only in
 * Required.
 */
#include "mcp/tool_args.h"

#include <cmath>

namespace tarnik::qor::mcp {

ToolArgs::ToolArgs(const Json& args, std::string prefix, const std::vector<std::string>& allowed)
    : args_(args), prefix_(std::move(prefix)) {
  if (!args_.is_object()) return;
  for (auto it = args_.begin(); it != args_.end(); ++it) {
    // A null member is skipped before the name check, so even an unknown name passes when its
    // value is null.
    if (it.value().is_null()) continue;
    bool known = false;
    for (const std::string& name : allowed) known = known || name == it.key();
    if (known) continue;
    std::string names;
    for (size_t i = 0; i < allowed.size(); ++i) names += (i > 0 ? "・" : "") + allowed[i];
    throw Invalid("知らない引数です: " + it.key() + "（使えるのは " + names + "）");
  }
}

const Json* ToolArgs::Get(const std::string& name) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(name);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool ToolArgs::Has(const std::string& name) const { return Get(name) != nullptr; }

std::optional<std::string> ToolArgs::Str(const std::string& name) const {
  const Json* value = Get(name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw Invalid(name + " は文字列で渡してください");
  return value->get<std::string>();
}

std::string ToolArgs::Required(const std::string& name) const {
  std::optional<std::string> value = Str(name);
  if (!value || value->empty()) {
    throw ToolRefusedError("missing_parameters", prefix_ + ": " + name + " が要ります",
                           std::vector<std::string>{name});
  }
  return *value;
}

bool ToolArgs::Bool(const std::string& name) const {
  const Json* value = Get(name);
  if (value == nullptr) return false;
  if (!value->is_boolean()) throw Invalid(name + " は true か false で渡してください");
  return value->get<bool>();
}

std::optional<int64_t> ToolArgs::Int(const std::string& name, int64_t min, int64_t max) const {
  const Json* value = Get(name);
  if (value == nullptr) return std::nullopt;
  auto refuse = [&] {
    return Invalid(name + " は " + std::to_string(min) + "〜" + std::to_string(max) + " の整数で渡してください");
  };
  int64_t number = 0;
  // This branch must come before the integer one, because is_number_integer is true for unsigned
  // numbers too. Comparing before the cast keeps a value above the int64_t range from turning
  // negative.
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) throw refuse();
    number = static_cast<int64_t>(u);
  } else if (value->is_number_integer()) {
    number = value->get<int64_t>();
  } else if (value->is_number_float()) {
    double d = value->get<double>();
    // The finite check keeps infinity and NaN away from the cast. With a range of 1 to 10, 5.0
    // equals its floor and becomes 5, while 5.5 differs from its floor and is refused.
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(min) || d > static_cast<double>(max)) {
      throw refuse();
    }
    number = static_cast<int64_t>(d);
  } else {
    throw refuse();
  }
  if (number < min || number > max) throw refuse();
  return number;
}

const Json* ToolArgs::Array(const std::string& name) const {
  const Json* value = Get(name);
  if (value == nullptr) return nullptr;
  if (!value->is_array()) throw Invalid(name + " は配列で渡してください");
  return value;
}

std::optional<std::vector<std::string>> ToolArgs::Strings(const std::string& name) const {
  const Json* value = Get(name);
  if (value == nullptr) return std::nullopt;
  auto refuse = [&] { return Invalid(name + " は文字列の配列で渡してください"); };
  if (!value->is_array()) throw refuse();
  std::vector<std::string> out;
  for (const Json& element : *value) {
    // One empty or non-string element refuses the whole array. An empty array is accepted and
    // gives an empty list, not the nullopt of an absent member.
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) throw refuse();
    out.push_back(element.get<std::string>());
  }
  return out;
}

ToolRefusedError ToolArgs::Invalid(const std::string& text) const {
  return ToolRefusedError("invalid_input", prefix_ + ": " + text);
}

}  // namespace tarnik::qor::mcp
