/*
 * Turns a container image, mapped from a file or copied from memory, into a SheetFile whose
 * section table has been checked against the image's length. Both open functions fill a Mapping,
 * pass its bytes to validate_container, and build the SheetFile only when that succeeds. section()
 * later cuts views straight out of that memory, so a view lasts only as long as some owner holds
 * the Mapping. What the payloads contain is not examined here.
 */
#include "sheet/container.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbisto {
namespace {

// Section 13 needs a TOC entry but may have length zero, so it is in this list and not in the
// next. Ids 10, 11, 15, 16 and 17 may be absent altogether.
constexpr unsigned kRequiredPresent[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14};
constexpr unsigned kRequiredNonEmpty[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 14};

Error os_error(int err) { return Error(std::strerror(err)); }

// Closes the descriptor on every path out of open_sheet_file.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Mapping::~Mapping() {
    // With copy set, data points into the array that the unique_ptr frees, which munmap must not
    // touch. An empty file was never mapped.
    if (!copy && data != nullptr && size > 0) ::munmap(const_cast<char*>(data), size);
}

Bytes SheetFile::section(unsigned id) const {
    if (id == 0 || id > kMaxSections) return {};
    const SectionRange r = sections[id];
    if (r.length == 0) return {};
    const std::size_t size = mapping ? mapping->size : 0;
    // Subtracting, instead of adding offset and length, keeps the test from wrapping around: with
    // size 1000 and offset 900, a length of 100 passes and 101 throws.
    if (r.offset > size || r.length > size - r.offset)
        throw std::logic_error("section " + std::to_string(id) + " out of bounds after validation");
    return Bytes(mapping->data + r.offset, r.length);
}

Result<ContainerHeader> validate_container(Bytes data) {
    const std::uint64_t file_len = data.size();
    // The reads of bytes 4 and 5 and of up to 17 TOC entries below rely on this size test. All 295
    // bytes must be there even when the section count is smaller.
    if (data.size() < kContainerHeaderSize || data.substr(0, 4) != "OBC0")
        return Error("not a OBC0 index file");

    ContainerHeader header;
    header.format_version = static_cast<std::uint8_t>(data[4]);
    // Clearing the lowest bit turns both 6 and 7 into 6, while 5 gives 4 and 8 stays 8.
    if ((header.format_version & 0xFE) != 6)
        return Error("index format version " + std::to_string(header.format_version) +
                     " not supported (reader accepts v6..=v7) — rebuild the sheet with this engine");

    const unsigned count = static_cast<std::uint8_t>(data[5]);
    if (count > kMaxSections)
        return Error("index header declares " + std::to_string(count) + " sections (max " +
                     std::to_string(kMaxSections) + ") — file is corrupt");

    struct Entry {
        unsigned id;
        std::uint64_t offset, length;
    };
    std::array<Entry, kMaxSections> entries{};
    for (unsigned i = 0; i < count; ++i) {
        // An entry is a one-byte id, a u64 offset and a u64 length. The last possible one, i = 16,
        // starts at 278 and ends exactly at 295.
        const char* p = data.data() + 6 + 17 * i;
        entries[i] = {static_cast<std::uint8_t>(p[0]), load_u64(p + 1), load_u64(p + 9)};
    }

    // Pass 1: bounds of every entry, known id or not.
    for (unsigned i = 0; i < count; ++i) {
        const Entry& e = entries[i];
        std::uint64_t end;
        const bool overflow = __builtin_add_overflow(e.offset, e.length, &end);
        if (overflow || end > file_len) {
            const std::uint64_t shown_end = overflow ? std::numeric_limits<std::uint64_t>::max() : end;
            return Error("index section " + std::to_string(e.id) + " spans bytes " + std::to_string(e.offset) +
                         ".." + std::to_string(shown_end) + " but the file is " + std::to_string(file_len) +
                         " bytes — the download is truncated or the file is corrupt");
        }
        // The test keeps an unknown id from writing outside the table; pass 2 then rejects it, as
        // it does a repeated id that overwrote a range here.
        if (e.id >= 1 && e.id <= kMaxSections) header.sections[e.id] = {e.offset, e.length};
    }

    // Pass 2: ids, duplicates, and the ranges of the non-empty sections.
    std::array<bool, kMaxSections + 1> present{};
    std::array<SectionRange, kMaxSections> ranges{};
    unsigned nranges = 0;
    for (unsigned i = 0; i < count; ++i) {
        const Entry& e = entries[i];
        if (e.id == 0 || e.id > kMaxSections)
            return Error("index TOC has unknown section id " + std::to_string(e.id) + " (1..=" +
                         std::to_string(kMaxSections) + ") — file is corrupt");
        if (present[e.id])
            return Error("index TOC declares section " + std::to_string(e.id) + " twice — file is corrupt");
        present[e.id] = true;
        // Empty sections are left out: they occupy no bytes, so their offset may lie inside
        // another section.
        if (e.length != 0) ranges[nranges++] = {e.offset, e.offset + e.length};  // {start, end}
    }

    std::sort(ranges.begin(), ranges.begin() + nranges, [](const SectionRange& a, const SectionRange& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
    });
    // Once sorted by start, an overlap shows up between neighbours. Touching is allowed: {300,
    // 400} then {400, 450} passes, {300, 401} then {400, 450} does not.
    for (unsigned i = 1; i < nranges; ++i)
        if (ranges[i - 1].length > ranges[i].offset) return Error("index sections overlap — file is corrupt");

    for (unsigned id : kRequiredPresent)
        if (!present[id])
            return Error("index required section " + std::to_string(id) +
                         " has no TOC entry — file is corrupt or truncated");
    for (unsigned id : kRequiredNonEmpty)
        if (header.sections[id].length == 0)
            return Error("index required section " + std::to_string(id) +
                         " is missing or empty — file is corrupt or truncated");
    return header;
}

Result<SheetFile> open_sheet_bytes(std::string_view bytes) {
    auto mapping = std::make_shared<Mapping>();
    if (!bytes.empty()) {
        mapping->copy = std::make_unique_for_overwrite<char[]>(bytes.size());
        std::memcpy(mapping->copy.get(), bytes.data(), bytes.size());
        mapping->data = mapping->copy.get();
        mapping->size = bytes.size();
    }
    Result<ContainerHeader> header = validate_container(mapping->bytes());
    if (!header.ok()) return header.take_error();

    SheetFile file;
    file.mapping = std::move(mapping);
    file.sections = header->sections;
    file.format_version = header->format_version;
    return file;
}

Result<SheetFile> open_sheet_file(const std::filesystem::path& path) {
    FdGuard fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return Error("cannot open " + path.string(), os_error(errno));

    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return os_error(errno);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) >
                              static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return Error("memory-map length overflows the signed size type (isize)");

    auto mapping = std::make_shared<Mapping>();
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file skips it and is turned down by
    // validate_container for its size.
    if (size > 0) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.fd, 0);
        if (p == MAP_FAILED) return os_error(errno);
        mapping->data = static_cast<const char*>(p);
        mapping->size = size;
    }

    Result<ContainerHeader> header = validate_container(mapping->bytes());
    if (!header.ok()) return header.take_error();  // the mapping is released here

    SheetFile file;
    file.mapping = std::move(mapping);
    file.sections = header->sections;
    file.format_version = header->format_version;
    return file;
}

}  // namespace orbisto
