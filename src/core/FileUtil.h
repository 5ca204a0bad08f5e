#pragma once

#include <string>

// Replaces the file at path with content so that a crash or power loss at any moment leaves
// either the old file or the new one whole: the bytes go to path + ".tmp" in the same folder,
// reach the disk, and only then take the name over by rename. False (errno set) when any step
// fails; the old file is then untouched and the temporary file removed.
bool writeFileAtomically(const std::string& path, const std::string& content);
