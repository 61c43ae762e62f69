// A view of bytes that should be UTF-8 but may hold ill-formed sequences, as
// the expression engine needs it: the bytes themselves when they are well
// formed, else a copy with each ill-formed sequence replaced by one U+FFFD,
// with the way between positions in the copy and in the bytes. Replacing
// with it leaves every byte outside a match as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::qor::investigation {

class SanitizedText {
 public:
  // The bytes must outlive the view's use.
  void Assign(std::string_view bytes);

  // Well-formed UTF-8.
  std::string_view Text() const { return copied_ ? std::string_view(copy_) : raw_; }
  // Text() holds only ASCII bytes.
  bool Ascii() const { return ascii_; }
  // The position in the bytes of a character boundary of Text().
  size_t ToRaw(size_t position) const;
  // The position in Text() of a position in the bytes that is not inside an
  // ill-formed sequence.
  size_t ToText(size_t position) const;

 private:
  struct Fix {
    size_t text_end;  // just after a replacement character in the copy
    size_t raw_end;   // just after the sequence it replaced
  };
  std::string_view raw_;
  std::string copy_;
  bool copied_ = false;
  bool ascii_ = true;
  std::vector<Fix> fixes_;
};

}  // namespace tarnik::qor::investigation
