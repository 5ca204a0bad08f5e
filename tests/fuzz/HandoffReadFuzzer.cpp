// Fills the hand-off block with arbitrary bytes, as another process of this user could, and reads
// it back through the library: request, page text and cookie with arbitrary capacities. Every
// read must stay inside the caller's buffer (AddressSanitizer sees each one exactly sized).
#include "HandoffBlock.h"
#include "VXLoginShm.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace handoffblock;

unsigned char* gBlock = nullptr;

int32_t take32(const uint8_t*& p, size_t& left)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && left > 0; ++i, --left)
        v |= static_cast<uint32_t>(*p++) << (8 * i);
    return static_cast<int32_t>(v);
}

void readStored(bool (*get)(char16_t*, int*), int32_t capacity, size_t areaOffset)
{
    // Capacities beyond the area's size are tried too, but the buffer is never made bigger than
    // needed to see an overrun.
    const int32_t bounded =
        capacity < 0 ? capacity : capacity % static_cast<int32_t>(kAreaBytes + 64);
    const size_t bytes = bounded > 0 ? static_cast<size_t>(bounded) : 0;
    // A byte-exact heap buffer: one byte too many written is an overrun.
    char* raw = static_cast<char*>(std::malloc(bytes ? bytes : 1));
    int cap = bounded;
    const bool ok = get(reinterpret_cast<char16_t*>(raw), &cap);
    if (ok) {
        if (cap > bounded)
            std::abort(); // reported success with more than fits
        if (cap > 0 && std::memcmp(raw, gBlock + areaOffset, static_cast<size_t>(cap)) != 0)
            std::abort();
    }
    std::free(raw);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A block name of this process's own, removed at exit.
    const std::string suffix = "fuzz" + std::to_string(::getpid());
    ::setenv("VXLOGINSHM_NAME_SUFFIX", suffix.c_str(), 1);
    if (!WriteRequest(u"t", u"u"))
        std::abort();
    const std::string name =
        "/VXShow-VXGateRequestShm." + std::to_string(::geteuid()) + "." + suffix;
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0)
        std::abort();
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
        std::abort();
    gBlock = static_cast<unsigned char*>(p);
    std::atexit([] { Destroy(); });
    return 0;
}

// Input: text length, cookie length, text capacity, cookie capacity (4 bytes each, little
// endian), then bytes spread over the request and the starts of the two areas.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* p = data;
    size_t left = size;
    const int32_t textLength = take32(p, left);
    const int32_t cookieLength = take32(p, left);
    const int32_t textCapacity = take32(p, left);
    const int32_t cookieCapacity = take32(p, left);

    std::memset(gBlock, 0, kTextOffset + 4096);
    std::memset(gBlock + kCookieLengthOffset, 0, 16 + 4096);
    std::memcpy(gBlock + kTextLengthOffset, &textLength, 4);
    std::memcpy(gBlock + kCookieLengthOffset, &cookieLength, 4);
    const size_t request = std::min(left, kTitleBytes + kUrlBytes);
    std::memcpy(gBlock + kTitleOffset, p, request);
    const size_t text = std::min(left - request, size_t(4096));
    std::memcpy(gBlock + kTextOffset, p + request, text);
    std::memcpy(gBlock + kCookieOffset, p + request, text);

    char16_t title[kTitleBytes / 2];
    char16_t url[kUrlBytes / 2];
    if (!ReadRequest(title, url) || std::memcmp(title, gBlock + kTitleOffset, kTitleBytes) != 0)
        std::abort();
    readStored(GetResult, textCapacity, kTextOffset);
    readStored(GetResult2, cookieCapacity, kCookieOffset);
    return 0;
}
