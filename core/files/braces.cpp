#include "core/files/braces.h"

#include "runtime/number_format.h"

namespace tarnik::core {
namespace {

constexpr int64_t kSaturated = (int64_t{1} << 62) - 1;

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n' || s[b] == '\v' || s[b] == '\f')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' ||
                   s[e - 1] == '\v' || s[e - 1] == '\f')) {
    --e;
  }
  return s.substr(b, e - b);
}

}  // namespace

BraceLimitException::BraceLimitException(std::string item, int64_t count)
    : ArgumentError("too many brace combinations (" + FormatN0(count) + "; up to " + FormatN0(Braces::kLimit) +
                    "): " + item),
      item_(std::move(item)),
      count_(count) {}

std::string BraceLimitException::MessageFor(bool japanese) const {
  if (!japanese) return what();
  return "波かっこの組み合わせが多すぎます（" + FormatN0(count_) + " 通り。" + FormatN0(Braces::kLimit) +
         " 通りまで）: " + item_;
}

bool Braces::Balanced(std::string_view text) {
  int depth = 0;
  bool any = false;
  for (char c : text) {
    if (c == '{') {
      ++depth;
      any = true;
    } else if (c == '}') {
      if (--depth < 0) return false;
    }
  }
  return any && depth == 0;
}

bool Braces::HasTopLevel(std::string_view text, char ch) {
  int depth = 0;
  for (char c : text) {
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (c == ch && depth == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> Braces::SplitTopLevel(std::string_view text, const std::function<bool(char)>& isSeparator) {
  std::vector<std::string> pieces;
  int depth = 0;
  size_t start = 0;
  auto flush = [&](size_t end) {
    std::string_view piece = Trim(text.substr(start, end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (depth == 0 && isSeparator(c)) {
      flush(i);
      start = i + 1;
    }
  }
  flush(text.size());
  return pieces;
}

std::optional<Braces::Group> Braces::FindGroup(std::string_view text, size_t start) {
  // One pass with a stack of open braces, so that long runs of braces that
  // are not groups ({a}) cost linear time rather than a scan per brace.
  struct Open {
    size_t at;
    bool comma;
  };
  std::vector<Open> stack;
  std::optional<Group> best;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{') {
      if (best && stack.empty()) break;  // every later group starts after best
      stack.push_back({i, false});
    } else if (c == ',') {
      if (!stack.empty()) stack.back().comma = true;
    } else if (c == '}' && !stack.empty()) {
      Open open = stack.back();
      stack.pop_back();
      if (open.comma && (!best || open.at < best->Open)) best = Group{open.at, i};
    }
  }
  return best;
}

bool Braces::HasAlternatives(std::string_view text) { return Balanced(text) && FindGroup(text, 0).has_value(); }

std::vector<std::string_view> Braces::Items(std::string_view text) {
  std::vector<std::string_view> items;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(text.substr(start));
  return items;
}

int64_t Braces::Count(std::string_view text) {
  // The count of a text is the summed count of the first group's items
  // times the count of what follows the group; walk the groups in turn.
  int64_t product = 1;
  std::string_view rest = text;
  while (std::optional<Group> group = FindGroup(rest, 0)) {
    int64_t sum = 0;
    for (std::string_view item : Items(rest.substr(group->Open + 1, group->Close - group->Open - 1))) {
      sum += Count(item);
      if (sum > kLimit) break;
    }
    product = (sum != 0 && product > kSaturated / sum) ? kSaturated : product * sum;
    if (sum > kLimit || sum == 0) break;
    rest = rest.substr(group->Close + 1);
  }
  return product;
}

std::vector<std::string> Braces::Expand(std::string_view text) {
  if (!Balanced(text)) return {std::string(text)};
  int64_t count = Count(text);
  if (count > kLimit) throw BraceLimitException(std::string(text), count);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  ExpandInto(text, "", out);
  return out;
}

void Braces::ExpandInto(std::string_view text, const std::string& prefix, std::vector<std::string>& out) {
  std::optional<Group> group = FindGroup(text, 0);
  if (!group) {
    out.push_back(prefix + std::string(text));
    return;
  }
  std::string_view head = text.substr(0, group->Open);
  std::string_view tail = text.substr(group->Close + 1);
  for (std::string_view item : Items(text.substr(group->Open + 1, group->Close - group->Open - 1))) {
    for (const std::string& expansion : Expand(item)) {
      ExpandInto(tail, prefix + std::string(head) + expansion, out);
    }
  }
}

}  // namespace tarnik::core
