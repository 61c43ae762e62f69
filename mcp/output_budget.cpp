/*
 * Charges returned text against the bytes and lines an answer has left. Take falls back on
 * CutToBytes when a text does not fit whole.
 */
#include "mcp/output_budget.h"

namespace tarnik::qor::mcp {

OutputBudget::Taken OutputBudget::Take(std::string_view text, bool cut_allowed, bool counts_as_line) {
  if (counts_as_line && lines_ <= 0) return {};
  const int64_t n = static_cast<int64_t>(text.size());
  if (n <= bytes_) {
    bytes_ -= n;
    if (counts_as_line) --lines_;
    return {true, std::string(text), false};
  }
  if (cut_allowed && bytes_ > 0) {
    std::string cut = CutToBytes(text, bytes_);
    // A cut ends the byte budget even if the prefix came out shorter, so afterwards only empty
    // texts fit.
    bytes_ = 0;
    if (counts_as_line) --lines_;
    return {true, std::move(cut), true};
  }
  return {};
}

std::string OutputBudget::CutToBytes(std::string_view text, int64_t n) {
  if (n >= static_cast<int64_t>(text.size())) return std::string(text);
  if (n <= 0) return {};
  // For "aé" (3 bytes) and n = 2, text[2] is a continuation byte, so end drops to 1 and "a"
  // remains.
  size_t end = static_cast<size_t>(n);
  // Back up over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace tarnik::qor::mcp
