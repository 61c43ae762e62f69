#include "core/search/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/text/text_encoding.h"
#include "runtime/byte_scan.h"
#include "runtime/number_format.h"

namespace tarnik::core {

namespace {


// A callout's way to abandon a match whose deadline has passed.
constexpr int kDeadlinePassed = -1000;
// How many callouts pass between two looks at the clock.
constexpr uint64_t kClockEvery = 1024;
// The deadline is kept by callouts: the translated expression has one in
// front of every choice the engine can come back to (past the leading
// edge), and the interpreter's code has one before every item. The engine's
// own step counter stays at its ceiling as a last backstop only, so that it
// never stops a match before the deadline would.
constexpr uint32_t kMatchLimit = UINT32_MAX;
// KiB of heap for the interpreter's backtracking frames.
constexpr uint32_t kHeapLimitKiB = 256 * 1024;

struct JitStack {
  pcre2_jit_stack* stack = nullptr;
  ~JitStack() {
    if (stack) pcre2_jit_stack_free(stack);
  }
};

pcre2_jit_stack* ThreadJitStack(void*) {
  thread_local JitStack s;
  if (!s.stack) s.stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
  return s.stack;
}

std::string EngineMessage(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n > 0 ? std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)) : "error " + std::to_string(code);
}

// The deadline of one match call, checked from callouts. Reading the clock
// costs more than a callout, so it is read every kClockEvery calls, and the
// deadline is set at the first reading: a match that never gets that far
// never touches the clock.
struct DeadlineClock {
  uint64_t callouts = 0;
  std::chrono::steady_clock::time_point deadline{};
  std::chrono::milliseconds timeout{0};
  void Reset() {
    callouts = 0;
    deadline = {};
  }
};

int DeadlineCallout(pcre2_callout_block*, void* data) {
  auto* clock = static_cast<DeadlineClock*>(data);
  if (++clock->callouts % kClockEvery != 0) return 0;
  auto now = std::chrono::steady_clock::now();
  if (clock->deadline == std::chrono::steady_clock::time_point{}) {
    clock->deadline = now + clock->timeout;
    return 0;
  }
  return now > clock->deadline ? kDeadlinePassed : 0;
}

// The message of a match stopped by one of the limits, naming that limit.
std::string StoppedText(int rc, const std::string& pattern, std::chrono::milliseconds timeout) {
  std::string what;
  switch (rc) {
    case kDeadlinePassed: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(timeout.count()) / 1000.0);
      what = "took longer than " + std::string(buf) + " seconds";
      break;
    }
    case PCRE2_ERROR_MATCHLIMIT:
      what = "took more than " + FormatN0(kMatchLimit) + " backtracking steps";
      break;
    case PCRE2_ERROR_HEAPLIMIT:
      what = "needed more than " + FormatN0(kHeapLimitKiB / 1024) + " MiB of memory for backtracking";
      break;
    default:
      what = "backtracked too deeply";
      break;
  }
  return "The regular expression " + what + " on one line and was stopped: " + pattern;
}

// Compiles engine text; nullptr with err set when the engine refuses it.
pcre2_code* CompileEngine(const std::string& text, uint32_t flags, int& err) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), flags, &err, &offset, cc);
  pcre2_compile_context_free(cc);
  return code;
}

}  // namespace

// One compiled form of the expression: JIT code when the JIT took it, and
// the interpreter's code with a callout before every item, made on first
// need when there is JIT code (the interpreter steps in only when the JIT
// runs out of stack).
struct Regex::Variant {
  std::string text;
  uint32_t flags = 0;
  pcre2_code* jit = nullptr;
  mutable std::once_flag interpreter_once;
  mutable pcre2_code* interpreter = nullptr;

  // Compiles the text; false with err set when the engine refuses it.
  bool Compile(const std::string& engine_text, uint32_t engine_flags, bool use_jit, int& err) {
    text = engine_text;
    flags = engine_flags;
    if (use_jit) {
      pcre2_code* code = CompileEngine(text, flags, err);
      if (!code) return false;
      if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0) {
        jit = code;
        return true;
      }
      pcre2_code_free(code);
    }
    interpreter = CompileEngine(text, flags | PCRE2_AUTO_CALLOUT, err);
    return interpreter != nullptr;
  }
  pcre2_code* Interpreter() const {
    std::call_once(interpreter_once, [this] {
      int err = 0;
      if (!interpreter) interpreter = CompileEngine(text, flags | PCRE2_AUTO_CALLOUT, err);
      if (!interpreter) throw std::bad_alloc();
    });
    return interpreter;
  }
  // The code whose groups size the match data.
  const pcre2_code* Any() const { return jit ? jit : interpreter; }
  ~Variant() {
    if (jit) pcre2_code_free(jit);
    if (interpreter) pcre2_code_free(interpreter);
  }
};

struct Regex::Code {
  std::string pattern;
  RegexOptions options;
  TranslatedPattern translated;
  Variant full;
  Variant ascii;  // byte-mode variant for ASCII subjects, when it compiles
  bool has_ascii = false;
  std::chrono::milliseconds timeout{0};
};

struct Regex::State {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  std::string scratch;
  DeadlineClock clock;
  ~State() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
  }
};

Regex::Regex(std::string_view pattern, RegexOptions options) {
  auto code = std::make_shared<Code>();
  code->pattern = std::string(pattern);
  code->options = options;
  code->timeout = options.Timeout.count() > 0 ? options.Timeout : kDefaultTimeout;
  RegexTranslation t = RegexTranslator::Translate(pattern, options.IgnoreCase);
  if (t.Error) throw RegexParseError(t.Error->Message, t.Error->Kind, t.Error->Property);
  code->translated = std::move(*t.Pattern);

  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX | PCRE2_NEVER_BACKSLASH_C | PCRE2_NO_UTF_CHECK;
  if (options.IgnoreCase) flags |= PCRE2_CASELESS;
  int err = 0;
  if (!code->full.Compile(code->translated.Engine, flags, options.Compiled, err)) {
    std::string head = "Invalid pattern '" + code->pattern + "'. ";
    switch (err) {
      case PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH:
        throw RegexParseError(head + "A look-behind must have a fixed length, or one fixed length per alternative; "
                                     "variable-length and unbounded look-behind are not supported.",
                              RegexErrorKind::Unsupported);
      case PCRE2_ERROR_LOOKBEHIND_TOO_LONG:
      case PCRE2_ERROR_LOOKBEHIND_TOO_COMPLICATED:
        throw RegexParseError(head + "This look-behind is too long or too complex to be supported (" +
                                  EngineMessage(err) + ").",
                              RegexErrorKind::Unsupported);
      case PCRE2_ERROR_QUANTIFIER_TOO_BIG:
        throw RegexParseError(head + "Repetition counts above 65535 are not supported.", RegexErrorKind::Unsupported);
      default:
        throw RegexParseError(head + "The expression is too large or too complex to be supported (" +
                                  EngineMessage(err) + ").",
                              RegexErrorKind::Unsupported);
    }
  }
  if (options.AsciiFastPath && !code->translated.EngineAscii.empty()) {
    // Without UTF and Unicode properties for \d and friends the engine
    // tests a character with one table look-up; on ASCII text both modes
    // mean the same.
    uint32_t byte_flags = PCRE2_ALT_BSUX | PCRE2_NEVER_BACKSLASH_C | (options.IgnoreCase ? PCRE2_CASELESS : 0);
    code->has_ascii = code->ascii.Compile(code->translated.EngineAscii, byte_flags, options.Compiled, err);
  }
  *this = Regex(std::shared_ptr<const Code>(std::move(code)));
}

Regex::Regex(std::shared_ptr<const Code> code) : code_(std::move(code)), state_(std::make_unique<State>()) {
  state_->data = pcre2_match_data_create_from_pattern(code_->full.Any(), nullptr);
  state_->context = pcre2_match_context_create(nullptr);
  state_->clock.timeout = code_->timeout;
  if (!state_->data || !state_->context) throw std::bad_alloc();
  pcre2_set_callout(state_->context, &DeadlineCallout, &state_->clock);
  pcre2_set_match_limit(state_->context, kMatchLimit);
  pcre2_set_heap_limit(state_->context, kHeapLimitKiB);
  if (code_->full.jit || code_->ascii.jit) pcre2_jit_stack_assign(state_->context, &ThreadJitStack, nullptr);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

Regex Regex::Clone() const { return Regex(code_); }

const std::string& Regex::Pattern() const { return code_->pattern; }
const RegexOptions& Regex::Options() const { return code_->options; }
const std::string& Regex::EnginePattern() const { return code_->translated.Engine; }
const std::vector<DialectGroup>& Regex::Groups() const { return code_->translated.Groups; }
int32_t Regex::GroupCount() const { return static_cast<int32_t>(code_->translated.Groups.size()); }
bool Regex::IsJit() const { return code_->full.jit != nullptr; }

int32_t Regex::GroupNumberFromName(std::string_view name) const {
  const auto& groups = code_->translated.Groups;
  // Digits are a number whatever the group holding it is called: a named
  // group takes a number too (after the unnamed ones), and "${1}" or "$1"
  // must reach it like "\1" in the pattern does.
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t number = 0;
    for (char c : name) {
      number = number * 10 + (c - '0');
      if (number > INT32_MAX) return -1;
    }
    if (number == 0) return 0;
    for (const auto& g : groups)
      if (g.Number == number) return g.Number;
    return -1;
  }
  for (const auto& g : groups)
    if (g.Name == name) return g.Number;
  return -1;
}

bool Regex::IsAscii(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size(), i = 0;
  for (; i + 64 <= n; i += 64)
    if (HasHighBit64(p + i)) return false;
  for (; i + 16 <= n; i += 16)
    if (HasHighBit16(p + i)) return false;
  uint8_t bits = 0;
  for (; i < n; ++i) bits |= p[i];
  return bits < 0x80;
}

std::string_view Regex::ValidText(std::string_view text, std::string& scratch) {
  if (IsAscii(text) || utf8::IsValid(text)) return text;
  scratch.clear();
  utf8::Sanitize(text, scratch);
  return scratch;
}

int Regex::Run(std::string_view subject, size_t start, bool ascii) {
  State& st = *state_;
  st.clock.Reset();
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const Variant& variant = ascii && code_->has_ascii ? code_->ascii : code_->full;
  int rc;
  if (variant.jit) {
    rc = pcre2_jit_match(variant.jit, s, subject.size(), start, 0, st.data, st.context);
    // The JIT stack has a ceiling; the interpreter keeps its frames on the
    // heap and can go on where the JIT had to give up, under the same
    // deadline.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(variant.Interpreter(), s, subject.size(), start, PCRE2_NO_JIT | PCRE2_NO_UTF_CHECK, st.data,
                       st.context);
  } else {
    rc = pcre2_match(variant.interpreter, s, subject.size(), start, PCRE2_NO_UTF_CHECK, st.data, st.context);
  }
  if (rc >= 0) return rc;
  if (rc == PCRE2_ERROR_NOMATCH) return rc;
  if (rc == kDeadlinePassed || rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT)
    throw PatternTimeoutError(StoppedText(rc, code_->pattern, st.clock.timeout));
  throw InvalidOperationError("The regular expression engine failed: " + EngineMessage(rc));
}

bool Regex::IsMatch(std::string_view text) {
  if (IsAscii(text)) return Run(text, 0, true) >= 0;
  std::string_view subject = ValidText(text, state_->scratch);
  return Run(subject, 0, false) >= 0;
}

bool Regex::Match(std::string_view text, size_t start, RegexMatch& match) {
  const bool ascii = IsAscii(text);
  return MatchChecked(ascii ? text : ValidText(text, state_->scratch), start, ascii, match);
}

bool Regex::MatchChecked(std::string_view text, size_t start, bool ascii, RegexMatch& match) {
  match.subject_ = text;
  match.groups_ = &code_->translated.Groups;
  match.success_ = false;
  match.engine_.clear();
  if (start > text.size()) return false;
  if (Run(text, start, ascii) < 0) return false;
  match.success_ = true;
  uint32_t pairs = pcre2_get_ovector_count(state_->data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state_->data);
  match.engine_.resize(pairs);
  for (uint32_t k = 0; k < pairs; ++k) {
    if (ov[2 * k] == PCRE2_UNSET) continue;
    match.engine_[k] = {true, ov[2 * k], ov[2 * k + 1] - ov[2 * k]};
  }
  return true;
}

RegexGroup RegexMatch::Group(int32_t number) const {
  if (!success_) return {};
  if (number == 0) return engine_.empty() ? RegexGroup{} : engine_[0];
  if (!groups_) return {};
  for (const auto& g : *groups_) {
    if (g.Number != number) continue;
    // Of several engine groups behind one number, the last one in the
    // pattern that captured stands for it.
    for (auto it = g.EngineGroups.rbegin(); it != g.EngineGroups.rend(); ++it)
      if (static_cast<size_t>(*it) < engine_.size() && engine_[*it].Success) return engine_[*it];
    return {};
  }
  return {};
}

}  // namespace tarnik::core
