// Temporary files for tests: scratch folders that live until the test binary
// exits (see runtime/scratch_dir.h for one scoped to a single test).
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tarnik::core::test_files {

// A fresh folder under $ZKT_TEST_TMP (or /tmp), unique to this call.
std::string MakeTempDir();
// Writes bytes to a file in a fresh temporary folder; returns its path.
std::string WriteTempFile(std::string_view bytes, const std::string& name = "file.txt");
void WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path);
// The names of the entries of a folder.
std::set<std::string> Listing(const std::string& folder);

}  // namespace tarnik::core::test_files
