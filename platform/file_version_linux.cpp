/*
 * Reads a version string out of an ELF file without running it. getFileVersion checks the file
 * type and the ELF identification, then picks the 32-bit or 64-bit form of findVersion, which
 * looks the section up by name. File contents are fetched through readAt, which holds each request
 * against the size taken at the start. Every failure ends in an empty string.
 */
#include "file_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// A version string is short; anything longer is not ours.
constexpr size_t kMaxVersionLength = 64;

// Owns one descriptor, so every early return closes it. Copying is forbidden because two owners
// would close the same number twice.
class Fd
{
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool readAt(int fd, uint64_t offset, void* out, size_t size, uint64_t fileSize)
{
    // Subtracting instead of adding avoids overflow with huge offsets: offset 90 and size 20 in a
    // file of 100 fail because 20 > 10.
    if (offset > fileSize || size > fileSize - offset)
        return false;
    auto* p = static_cast<char*>(out);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        // A result of 0 means the file has become shorter since its size was taken.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

template <typename Ehdr, typename Shdr> std::string findVersion(int fd, uint64_t fileSize)
{
    Ehdr eh;
    if (!readAt(fd, 0, &eh, sizeof eh, fileSize))
        return {};
    if (eh.e_shoff == 0 || eh.e_shnum == 0 || eh.e_shentsize != sizeof(Shdr) ||
        eh.e_shstrndx == SHN_UNDEF || eh.e_shstrndx >= eh.e_shnum)
        return {};
    std::vector<Shdr> sections(eh.e_shnum);
    if (!readAt(fd, eh.e_shoff, sections.data(), sizeof(Shdr) * sections.size(), fileSize))
        return {};
    const Shdr& strtab = sections[eh.e_shstrndx];
    // Limits the name table to 16 MiB, so a damaged header cannot ask for a huge allocation.
    if (strtab.sh_type == SHT_NOBITS || strtab.sh_size > (1u << 24))
        return {};
    // The extra zero byte ends a last name that lacks its terminator, which strcmp relies on.
    std::vector<char> names(strtab.sh_size + 1, '\0');
    if (!readAt(fd, strtab.sh_offset, names.data(), strtab.sh_size, fileSize))
        return {};
    for (const Shdr& sh : sections) {
        if (sh.sh_name >= strtab.sh_size ||
            std::strcmp(names.data() + sh.sh_name, VX_FILE_VERSION_SECTION) != 0)
            continue;
        if (sh.sh_type == SHT_NOBITS || sh.sh_size == 0)
            return {};
        // Only the first 64 bytes of a longer section are used; the string then ends at its first
        // NUL.
        size_t size = sh.sh_size < kMaxVersionLength ? sh.sh_size : kMaxVersionLength;
        std::vector<char> text(size + 1, '\0');
        if (!readAt(fd, sh.sh_offset, text.data(), size, fileSize))
            return {};
        return std::string(text.data());
    }
    return {};
}

} // namespace

std::string getFileVersion(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT];
    // The headers are copied into structs without swapping bytes, so only little-endian files are
    // accepted.
    if (!readAt(fd.get(), 0, ident, sizeof ident, fileSize) ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB)
        return {};
    if (ident[EI_CLASS] == ELFCLASS64)
        return findVersion<Elf64_Ehdr, Elf64_Shdr>(fd.get(), fileSize);
    if (ident[EI_CLASS] == ELFCLASS32)
        return findVersion<Elf32_Ehdr, Elf32_Shdr>(fd.get(), fileSize);
    return {};
}
