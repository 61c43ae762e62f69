// Inputs the end-to-end tests hand to zkt and read back from what it wrote:
// compressed copies of a text and ZIP archives of named members.
#pragma once

#include "core/compression/packed_test_support.h"

namespace tarnik::e2e {

using core::testing::Members;
using core::testing::Packed;
using core::testing::Unpacked;
using core::testing::Zip;
using core::testing::ZipMembers;

}  // namespace tarnik::e2e
