#include "core/files/braces.h"

#include "runtime/number_format.h"
#include "runtime/strings.h"

namespace tarnik::core {
namespace {

constexpr int64_t kSaturated = (int64_t{1} << 62) - 1;

}  // namespace

BraceLimitException::BraceLimitException(std::string item, int64_t count)
    : ArgumentError("too many brace combinations (" + FormatN0(count) + "; up to " + FormatN0(Braces::kLimit) +
                    "): " + item),
      item_(std::move(item)),
      count_(count) {}

MessagePair BraceLimitException::Message() const {
  return {"波かっこの組み合わせが多すぎます（" + FormatN0(count_) + " 通り。" + FormatN0(Braces::kLimit) + " 通りまで）: " +
              item_,
          what()};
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

namespace {

// Count and Expand share one walk over a text: its head, its first group
// (the items, each a text of its own), then the rest after the group, read
// the same way. The walk keeps its own stack, so nesting costs heap rather
// than the thread's stack, and it refuses nesting that cannot stay within
// the limit: a group nested d deep makes at least d + 1 combinations.
template <class Algebra>
typename Algebra::Value Walk(std::string_view text, const Algebra& algebra) {
  using Value = typename Algebra::Value;
  struct Frame {
    std::string_view rest;
    Value acc;
    bool in_group = false;
    std::vector<std::string_view> items{};
    size_t next = 0;
    size_t close = 0;
    Value sum{};
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{text, algebra.Start()});
  std::optional<Value> returned;
  for (;;) {
    Frame& f = stack.back();
    if (returned) {
      if (algebra.Add(f.sum, std::move(*returned))) f.next = f.items.size();
      returned.reset();
    }
    if (!f.in_group) {
      std::optional<Braces::Group> group = Braces::FindGroup(f.rest, 0);
      if (!group) {
        Value done = algebra.Finish(std::move(f.acc), f.rest);
        stack.pop_back();
        if (stack.empty()) return done;
        returned = std::move(done);
        continue;
      }
      algebra.Head(f.acc, f.rest.substr(0, group->Open));
      f.items = Braces::Items(f.rest.substr(group->Open + 1, group->Close - group->Open - 1));
      f.close = group->Close;
      f.next = 0;
      f.sum = Value{};
      f.in_group = true;
    }
    if (f.next < f.items.size()) {
      if (static_cast<int64_t>(stack.size()) >= Braces::kLimit) return algebra.TooDeep(text);
      std::string_view item = f.items[f.next++];
      stack.push_back(Frame{item, algebra.Start()});
      continue;
    }
    bool stop = algebra.StopsAfter(f.sum);
    f.acc = algebra.Multiply(std::move(f.acc), f.sum);
    if (stop) {
      Value done = std::move(f.acc);
      stack.pop_back();
      if (stack.empty()) return done;
      returned = std::move(done);
      continue;
    }
    f.rest = f.rest.substr(f.close + 1);
    f.in_group = false;
  }
}

// The number of combinations: the summing of one group stops once it
// passes the limit, the product saturates.
struct Counting {
  using Value = int64_t;
  Value Start() const { return 1; }
  void Head(Value&, std::string_view) const {}
  bool Add(Value& sum, Value item) const {
    sum += item;
    return sum > Braces::kLimit;
  }
  bool StopsAfter(Value sum) const { return sum > Braces::kLimit || sum == 0; }
  Value Multiply(Value product, Value sum) const {
    return (sum != 0 && product > kSaturated / sum) ? kSaturated : product * sum;
  }
  Value Finish(Value product, std::string_view) const { return product; }
  Value TooDeep(std::string_view) const { return Braces::kLimit + 1; }
};

// The names themselves, in order: earlier groups vary slowest.
struct Expanding {
  using Value = std::vector<std::string>;
  Value Start() const { return {std::string()}; }
  void Head(Value& acc, std::string_view head) const {
    for (auto& s : acc) s += head;
  }
  bool Add(Value& sum, Value item) const {
    for (auto& s : item) sum.push_back(std::move(s));
    return false;
  }
  bool StopsAfter(const Value&) const { return false; }
  Value Multiply(Value acc, const Value& sum) const {
    Value out;
    out.reserve(acc.size() * sum.size());
    for (const auto& a : acc)
      for (const auto& e : sum) out.push_back(a + e);
    return out;
  }
  Value Finish(Value acc, std::string_view rest) const {
    for (auto& s : acc) s += rest;
    return acc;
  }
  // Expand counts first, so its walk never gets this deep.
  Value TooDeep(std::string_view text) const {
    throw BraceLimitException(std::string(text), Braces::kLimit + 1);
  }
};

}  // namespace

int64_t Braces::Count(std::string_view text) { return Walk(text, Counting{}); }

std::vector<std::string> Braces::Expand(std::string_view text) {
  if (!Balanced(text)) return {std::string(text)};
  int64_t count = Count(text);
  if (count > kLimit) throw BraceLimitException(std::string(text), count);
  return Walk(text, Expanding{});
}

}  // namespace tarnik::core
