// Fuzzes the encoding detector and the streaming UTF-8 transcoder. The
// transcoder's output must not depend on how its input is cut into pushes,
// must be well-formed UTF-8 for every legacy and wide encoding, and for UTF-8
// input must be the input itself (without its mark, line ends folded as
// asked).
//
// Input: a flag byte, a seed byte for the cuts, then the text. Flag bits 0-2
// pick the encoding: 0 and 7 detect it (with its mark and the fold the head
// asks for, as a build does); 1 to 6 force Shift_JIS, EUC-JP (Windows), EUC-JP
// (JIS), UTF-16 LE, UTF-16 BE, UTF-8, with the fold of bits 3-4.
#include <optional>
#include <random>

#include "container/text/newline_folding.h"
#include "container/text/utf8_transcoder.h"
#include "core/text/encoding_detector.h"
#include "core/text/text_encoding.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

// Absent: the encoding is detected.
constexpr std::optional<core::CodePage> kCodePages[] = {std::nullopt,
                                                        core::CodePage::ShiftJis,
                                                        core::CodePage::EucJp,
                                                        core::CodePage::EucJpJis,
                                                        core::CodePage::Utf16Le,
                                                        core::CodePage::Utf16Be,
                                                        core::CodePage::Utf8,
                                                        std::nullopt};

std::string Run(const core::TextEncoding& encoding, int32_t bom, qor::NewlineFold fold,
                std::span<const std::byte> bytes, uint8_t seed, bool cut) {
  qor::Utf8Transcoder transcoder(encoding, bom, fold == qor::NewlineFold::Cr, fold);
  std::string out;
  const qor::Utf8Transcoder::Deliver deliver = [&out](std::span<const std::byte> piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  };
  if (!cut) {
    transcoder.Push(bytes, deliver);
  } else {
    std::minstd_rand rng(seed + 1u);
    const size_t most = 1 + seed % 17;
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % most);
      transcoder.Push(bytes.subspan(at, n), deliver);
      at += n;
    }
  }
  transcoder.Finish(deliver);
  return out;
}

}  // namespace

Seeds FuzzSeeds() {
  const std::string text = "東京 line one\r\nzwei ÄÖÜ\r\nlast 日本語 without end";
  Seeds seeds;
  const struct {
    const char* name;
    char flag;
    core::CodePage code_page;
  } forms[] = {{"sjis", 1, core::CodePage::ShiftJis},
               {"eucjp", 2, core::CodePage::EucJp},
               {"utf16le", 4, core::CodePage::Utf16Le},
               {"utf16be", 5, core::CodePage::Utf16Be}};
  for (const auto& f : forms) {
    const std::string encoded = core::TextEncoding::ForCodePage(f.code_page).Encode(text);
    seeds.push_back({f.name, std::string{f.flag, 7} + encoded});
    seeds.push_back({std::string(f.name) + "-detected", std::string{0, 3} + encoded});
  }
  seeds.push_back({"utf8-bom-cr", std::string{0, 5} + "\xEF\xBB\xBFone\rtwo\rthree\r\n"});
  seeds.push_back({"utf8-crlf", std::string{6 | 8, 9} + "a\r\nb\r\n\r"});
  seeds.push_back({"utf16-bom", std::string{0, 1} + "\xFF\xFE" +
                                    core::TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(text)});
  return seeds;
}

void FuzzOne(uint8_t flags, std::string_view input) {
  if (input.empty()) return;
  const auto seed = static_cast<uint8_t>(input[0]);
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(input.data()) + 1, input.size() - 1);

  core::EncodingDetector::DetectNewlineFromBuffer(bytes);
  const core::TextEncoding* encoding;
  int32_t bom = 0;
  qor::NewlineFold fold;
  const int choice = flags & 7;
  if (!kCodePages[choice]) {
    const core::DetectedEncoding detected = core::EncodingDetector::Detect(bytes, core::EncodingDetector::kEncodingSample);
    encoding = detected.Encoding;
    bom = detected.BomLength;
    fold = qor::NewlineFolding::Decide(*encoding, bytes.subspan(std::min<size_t>(static_cast<size_t>(bom), bytes.size())));
  } else {
    encoding = &core::TextEncoding::ForCodePage(*kCodePages[choice]);
    const int f = (flags >> 3) & 3;
    fold = f == 1 ? qor::NewlineFold::CrLf : f == 2 ? qor::NewlineFold::Cr : qor::NewlineFold::None;
  }
  // Only these encodings are transcoded; the rest is refused before a build.
  if (!qor::Utf8Transcoder::Applies(*encoding) && encoding->CodePage() != core::CodePage::Utf8) return;

  const std::string whole = Run(*encoding, bom, fold, bytes, seed, false);
  const std::string cut = Run(*encoding, bom, fold, bytes, seed, true);
  if (whole != cut) Fault("the output depends on how the input is cut (" + encoding->Name() + ")");
  if (encoding->CodePage() == core::CodePage::Utf8) {
    std::string expected(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    expected.erase(0, std::min<size_t>(static_cast<size_t>(bom), expected.size()));
    if (fold == qor::NewlineFold::Cr) {
      std::span<std::byte> writable(reinterpret_cast<std::byte*>(expected.data()), expected.size());
      expected.resize(qor::NewlineFolding::Fold(writable, qor::NewlineFold::Cr));
    }
    if (whole != expected) Fault("UTF-8 input did not come out as itself");
  } else if (!core::utf8::IsValid(whole)) {
    Fault("ill-formed UTF-8 out of " + encoding->Name());
  }
}

}  // namespace tarnik::fuzz
