/*
 * Turns a textual thread setting into a count between 1 and the processor count. Resolve parses
 * the text and falls back to the default when it is absent or unreadable; both ways end in Clamp,
 * which reads the limit from ProcessorCount. A test override held in an atomic takes precedence
 * over the cached machine value.
 */
#include "core/text/thread_budget.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "runtime/strings.h"
#include "runtime/system_info.h"

namespace tarnik::core {

namespace {
std::atomic<int> override_count{0};

// A 32-bit signed integer with an optional leading sign and nothing else.
std::optional<int> ParseInt32(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return std::nullopt;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    v = v * 10 + (text[i] - '0');
    // Stops before v can overflow, yet lets 2147483648 through, since with a minus sign it is
    // INT_MIN; the range check below rejects it without one.
    if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return std::nullopt;
  return static_cast<int>(v);
}
}  // namespace

int ThreadBudget::ProcessorCount() {
  int forced = override_count.load();
  if (forced > 0) return forced;
  static const int count = tarnik::ProcessorCount();
  return count;
}

void ThreadBudget::OverrideProcessorCountForTesting(int count) { override_count = count; }

int ThreadBudget::Clamp(int count, const Warn& warn) {
  int c = std::max(ProcessorCount(), 1);
  if (count <= c) return std::max(count, 1);
  if (warn) {
    std::string cs = std::to_string(c);
    warn("スレッド数 " + std::to_string(count) + " はこの機械の論理プロセッサ数 " + cs + " を超えるので " + cs +
         " にします");
  }
  return c;
}

int ThreadBudget::Resolve(const std::optional<std::string>& text, int default_count, const Warn& warn) {
  if (text && !text->empty()) {
    // Text of blanks alone trims to nothing, fails to parse and so warns.
    auto value = ParseInt32(std::string(Trim(*text)));
    if (value && *value > 0) return Clamp(*value, warn);
    if (warn) warn("スレッド数の指定が読めません: " + *text + "（1 以上の数を指定してください）");
  }
  // No usable default: 8 is taken, and capped without a warning because the user did not ask for
  // it.
  if (default_count < 1) return Clamp(8);
  return Clamp(default_count, warn);
}

}  // namespace tarnik::core
