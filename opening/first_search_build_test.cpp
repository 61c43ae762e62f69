#include "opening/first_search_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "container/text/sequential_text_source.h"
#include "opening/pushed_byte_source.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

// Hands its text out in small blocks and shares each with the search
// without a copy, as the source of many files does with its maps. Each
// shared block has an owner that counts itself while it lives; the count
// seen when the build verifies the text tells whether every reader of the
// shared bytes had let go of them by then.
class SharingSource final : public ISequentialTextSource {
 public:
  explicit SharingSource(std::string text) : text_(std::move(text)) {}

  PushedByteSource* Pushed = nullptr;
  int LiveAtVerify = -1;

  // Fills the destination unless the text ends, sharing it in small blocks.
  int32_t ReadBlock(std::span<std::byte> destination) override {
    size_t written = 0;
    while (written < destination.size() && at_ < text_.size()) {
      const size_t n = std::min({destination.size() - written, size_t{65'536}, text_.size() - at_});
      std::memcpy(destination.data() + written, text_.data() + at_, n);
      std::shared_ptr<std::atomic<int>> live = live_;
      live->fetch_add(1);
      std::shared_ptr<const void> owner(new int(0), [live](int* p) {
        live->fetch_sub(1);
        delete p;
      });
      Pushed->PushShared(std::move(owner), std::as_bytes(std::span(text_.data() + at_, n)));
      at_ += n;
      written += n;
    }
    return static_cast<int32_t>(written);
  }
  int64_t CompressedPosition() const override { return static_cast<int64_t>(at_); }
  int64_t CompressedLength() const override { return static_cast<int64_t>(text_.size()); }
  SidecarSource Source() const override {
    SidecarSource source;
    source.Kind = "plain";
    source.Name = "shared.log";
    return source;
  }
  bool NeedsWholeCrc() const override { return false; }
  void VerifyComplete(int64_t, uint32_t, const SuffixCrc&) override { LiveAtVerify = live_->load(); }

 private:
  std::string text_;
  size_t at_ = 0;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

// A source may judge the bytes it shared (a file cut short under its map)
// only once nobody reads them any more: the search over them is finished
// before the build verifies the text, and so before the container is
// complete. The hits are those of the whole text.
TEST(FirstSearchBuild, TheSearchOverSharedBytesHasLetGoOfThemWhenTheTextIsVerified) {
  ScratchDir dir;
  std::string text;
  int64_t expected = 0;
  for (int i = 0; i < 40'000; ++i) {
    const bool hit = i % 7 == 3;
    text += std::to_string(i) + (hit ? " ERROR here\n" : " fine\n");
    expected += hit;
  }
  SharingSource source(text);
  const std::optional<Prescan> prescan = FirstSearchBuild::BuildAndScanAsync(
      source, dir.Path() + "/shared.tnkz", FirstSearch{core::SearchOptions{"ERROR", false, false, 0}}, std::nullopt,
      CancellationToken(), nullptr, [&](PushedByteSource& pushed) { source.Pushed = &pushed; });
  EXPECT_EQ(source.LiveAtVerify, 0);
  ASSERT_TRUE(prescan);
  EXPECT_EQ(static_cast<int64_t>(prescan->Hits.size()), expected);
}

}  // namespace
}  // namespace tarnik::qor
