// The refusal of a document that cannot be searched (legacy, encrypted,
// damaged, image-only, password-protected). It is an I/O error, so handlers
// of I/O errors also catch it, and it carries both of its texts: the
// command-line tool prints the one of the run's language.
#pragma once

#include <exception>
#include <string>

#include "runtime/errors.h"

namespace tarnik::core::documents {

class OfficeRejectedException : public IoError {
 public:
  OfficeRejectedException(std::string japanese, std::string english, std::exception_ptr inner = nullptr)
      : IoError(english), japanese_(std::move(japanese)), english_(std::move(english)), inner_(std::move(inner)) {}

  const std::string& Japanese() const { return japanese_; }
  const std::string& English() const { return english_; }
  // The failure that caused the refusal, when there was one.
  const std::exception_ptr& Inner() const { return inner_; }

 private:
  std::string japanese_;
  std::string english_;
  std::exception_ptr inner_;
};

}  // namespace tarnik::core::documents
