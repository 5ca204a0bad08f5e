/* Compiled into an executable with VX_FILE_VERSION_STRING defined (see vx_embed_file_version). */
#include "file_version.h"

__attribute__((section(VX_FILE_VERSION_SECTION), used)) const char
    vx_embedded_file_version[] = VX_FILE_VERSION_STRING;
