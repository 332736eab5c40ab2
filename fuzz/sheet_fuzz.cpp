// A whole sheet image from bytes: the container, every section the loader
// validates, the profile and model sections, and (when the image loads) a
// few forward queries, a reverse query and the pairing check on it.
//
// Under libFuzzer a custom mutator keeps most mutants well-formed
// containers: it mutates the payload of one section and lays the container
// out again, so that mutations reach the section checks and the queries
// instead of dying at the table of contents; one mutant in eight is a plain
// byte mutation of the whole image, for the container checks themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "sheet/container.h"
#include "sheet/sheet.h"
#include "writer/container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orbisto::fuzz::InputScope scope;
    using namespace orbisto;
    auto sheet = load_sheet_bytes(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.sheet");
    if (sheet.ok()) fuzz::exercise_sheet(**sheet);
    return 0;
}

#ifdef ORBISTO_LIBFUZZER
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                              unsigned int seed) {
    using namespace orbisto;
    std::minstd_rand rng(seed);
    const std::string_view image(reinterpret_cast<const char*>(data), size);
    auto header = validate_container(image);
    if (!header.ok() || rng() % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);

    std::vector<unsigned> present;
    for (unsigned id = 1; id <= kMaxSections; ++id)
        if (header->sections[id].length > 0) present.push_back(id);
    const unsigned target = present[rng() % present.size()];
    std::vector<ContainerSection> sections;
    for (unsigned id : present) {
        const SectionRange r = header->sections[id];
        sections.push_back({static_cast<std::uint8_t>(id), std::string(image.substr(r.offset, r.length))});
    }
    for (ContainerSection& s : sections) {
        if (s.id != target) continue;
        const std::size_t room = max_size > size ? max_size - size : 0;
        const std::size_t len = s.payload.size();
        s.payload.resize(len + room);
        s.payload.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(s.payload.data()), len, len + room));
    }
    const std::string out = write_container(sections, header->format_version);
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}
#endif
