#pragma once
// The program's four-part file version lives in a dedicated ELF section of the executable
// (put there at build time by vx_embed_file_version); this reads it back from a file.

// Name of the ELF section that holds the NUL-terminated version string.
#define VX_FILE_VERSION_SECTION ".vx_file_version"

#ifdef __cplusplus
#include <string>

// The version string embedded in the file at path (UTF-8); empty when the file cannot be read,
// is not an ELF file, or has no such section.
std::string getFileVersion(const std::string& path);
#endif
