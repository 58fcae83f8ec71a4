// libFuzzer target: feeds bytes to the PE reader (and the version block
// reader for any version resource it finds). Every input must parse or give
// the reader's own Error; any other exception, a crash, a hang or memory
// beyond the run's limit is a finding. The resource data read may never
// total more than the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pe/pe_image.h"
#include "pe/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zephyn::pe;
    try {
        const Image image = Image::parse(std::vector<std::uint8_t>(data, data + size), "input");
        std::size_t total = 0;
        for (const Resource& r : image.resources()) {
            total += r.data.size();
            if (r.type == ResourceId(kResourceTypeVersion)) {
                try {
                    parse_version_info(r.data, "version");
                } catch (const Error&) {
                }
            }
        }
        if (total > size) {
            std::fprintf(stderr, "resource data of %zu bytes from an input of %zu\n", total, size);
            std::abort();
        }
    } catch (const Error&) {
    }
    return 0;
}
