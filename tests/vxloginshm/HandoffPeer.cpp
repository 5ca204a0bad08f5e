// Plays VXGate's side of the hand-off: takes the log folder from its command line, reads the
// request and answers it.
//   vxloginshm_peer gate <log folder>   read the request, write a result built from it; exit 0
//   vxloginshm_peer read <log folder>   only read the request; exit 0 when it could, 1 otherwise
//   vxloginshm_peer nomem <log folder>  the same with too little address space left to map the
//   block
#include "VXLoginShm.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/resource.h>

namespace {

// The folders the tests pass are ASCII.
std::u16string widen(const char* s)
{
    std::u16string out;
    for (; *s; ++s)
        out += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return out;
}

std::u16string bounded(const char16_t* s, std::size_t limit)
{
    std::size_t n = 0;
    while (n < limit && s[n])
        ++n;
    return std::u16string(s, n);
}

// Leaves about 1 MiB of address space: enough for the log line, too little for the 2 MiB block.
bool limitAddressSpace()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return false;
    unsigned long long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), status))
        if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1)
            break;
    std::fclose(status);
    if (kib == 0)
        return false;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = (kib + 1024) * 1024;
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 64;
    const std::u16string dir = widen(argv[2]);
    SetShmLogDir(dir.c_str());

    if (std::strcmp(argv[1], "nomem") == 0 && !limitAddressSpace())
        return 65;

    char16_t title[VXLOGINSHM_TITLE_BYTES / 2] = {};
    char16_t url[VXLOGINSHM_URL_BYTES / 2] = {};
    if (!ReadRequest(title, url))
        return 1;
    if (std::strcmp(argv[1], "gate") != 0)
        return 0;

    const std::u16string text =
        u"{\"title\":\"" + bounded(title, 8) + u"\",\"url\":\"" + bounded(url, 256) + u"\"}";
    if (!WriteResult(text.c_str(), u"session=peer"))
        return 3;
    Destroy();
    return 0;
}
