// Reader for the version-information resource (type 16): the fixed file
// information, the string tables and the translations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pe/pe_image.h"

namespace zephyn::pe {

struct FixedFileInfo {
    std::uint32_t struct_version = 0;
    // major, minor, build, revision: as written in a resource script.
    std::uint16_t file_version[4] = {};
    std::uint16_t product_version[4] = {};
    std::uint32_t flags_mask = 0;
    std::uint32_t flags = 0;
    std::uint32_t os = 0;
    std::uint32_t type = 0;
    std::uint32_t subtype = 0;
    std::uint64_t date = 0;
};

struct VersionInfo {
    std::optional<FixedFileInfo> fixed;
    // Language-and-code-page key ("040904B0") to the table's key/value
    // pairs; within a table the first of two equal keys wins.
    std::map<std::string, std::map<std::string, std::string>> string_tables;
    // The Translation values: (language, code page) pairs.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
};

// Parses a version block; errors start with `label`.
VersionInfo parse_version_info(const std::uint8_t* data, std::size_t size, const std::string& label);

inline VersionInfo parse_version_info(const std::vector<std::uint8_t>& data, const std::string& label) {
    return parse_version_info(data.data(), data.size(), label);
}

}  // namespace zephyn::pe
