// What is at a path, asked without opening it. A path that cannot be
// examined (missing, or in a folder that may not be searched) holds nothing.
#pragma once

#include <string>

namespace tarnik {

// Something is there, links followed.
bool PathExists(const std::string& path);
// Something is there, the link itself counted: a link whose target is
// missing exists too.
bool PathOrLinkExists(const std::string& path);
// Something that is not a folder is there, links followed (a file, but also
// a named pipe or a device).
bool IsFile(const std::string& path);
// A regular file is there, links followed.
bool IsRegularFile(const std::string& path);
// A folder is there, links followed.
bool IsFolder(const std::string& path);

}  // namespace tarnik
