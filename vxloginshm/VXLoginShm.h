#ifndef VXLOGINSHM_H
#define VXLOGINSHM_H

/*
 * Login hand-off between vxlive and VXGate.
 *
 * One per-user shared-memory block carries a single web sign-in: vxlive leaves the request (window
 * title and login page address) with WriteRequest, VXGate reads it with ReadRequest and answers
 * with WriteResult, vxlive reads the page text back with GetResult and releases the block with
 * Destroy. Texts are UTF-16 (char16_t); lengths are in bytes. Every function returns false on
 * failure (including a null argument); failures to open or map the block go to the error log whose
 * folder SetShmLogDir sets.
 */

#ifndef __cplusplus
#include <stdbool.h>
#include <uchar.h>
#endif

#if defined(VXLOGINSHM_BUILD)
#define VXLOGINSHM_API __attribute__((visibility("default")))
#else
#define VXLOGINSHM_API
#endif

/* Sizes of the buffers ReadRequest fills (bytes): the title holds 8 units, the address 256. */
#define VXLOGINSHM_TITLE_BYTES 16
#define VXLOGINSHM_URL_BYTES 512

#ifdef __cplusplus
extern "C" {
#endif

/* Creates (or takes over) the block, zeroes it and stores the first 8 units of title and the first
 * 256 units of url, without terminators. This process then owns the block's name until Destroy. */
VXLOGINSHM_API bool WriteRequest(const char16_t* title, const char16_t* url);

/* Copies the stored 16 title bytes and 512 address bytes as they are; no terminator is added. */
VXLOGINSHM_API bool ReadRequest(char16_t* title, char16_t* url);

/* Stores the finished page's text (NUL-terminated) and cookie, each cut to its area. */
VXLOGINSHM_API bool WriteResult(const char16_t* text, const char16_t* cookie);

/* Copies the stored page text when its stored length fits *capacityBytes; *capacityBytes always
 * receives the stored length. */
VXLOGINSHM_API bool GetResult(char16_t* out, int* capacityBytes);

/* The same for the cookie. */
VXLOGINSHM_API bool GetResult2(char16_t* out, int* capacityBytes);

/* Releases this process's mapping; the process that wrote the request also removes the block. */
VXLOGINSHM_API bool Destroy(void);

/* Folder of the error log (at most 1023 units are kept). */
VXLOGINSHM_API void SetShmLogDir(const char16_t* dir);

#ifdef __cplusplus
}
#endif

#endif
