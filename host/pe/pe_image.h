// pe/ is a ground floor: it includes nothing of the host, only its own
// headers and the standard library's.
//
// Reader for 64-bit Windows images (PE32+): headers, sections, the export,
// import and resource directories. Works on any platform; the whole file is
// read into memory and every structure is bounds-checked while it is parsed,
// so a malformed file gives an Error and never an out-of-range read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zephyn::pe {

// Every failure of the reader; the message starts with the file's label.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A view of bytes owned by an Image; valid as long as the Image is.
struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    const std::uint8_t* begin() const { return data; }
    const std::uint8_t* end() const { return data + size; }
    std::uint8_t operator[](std::size_t i) const { return data[i]; }
    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
};

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kCharacteristicDll = 0x2000;

// Indices into the data directory table.
enum DirectoryIndex : std::size_t {
    kExportDirectory = 0,
    kImportDirectory = 1,
    kResourceDirectory = 2,
    kExceptionDirectory = 3,
    kSecurityDirectory = 4,
    kBaseRelocationDirectory = 5,
    kDebugDirectory = 6,
    kTlsDirectory = 9,
    kImportAddressTableDirectory = 12,
    kDelayImportDirectory = 13,
    kDirectoryCount = 16,
};

struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

struct Headers {
    std::uint16_t machine = 0;
    std::uint16_t characteristics = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t linker_major = 0, linker_minor = 0;
    std::uint32_t entry_point = 0;  // RVA, 0 when there is none
    std::uint64_t image_base = 0;
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment = 0;
    std::uint32_t size_of_image = 0;
    std::uint32_t size_of_headers = 0;
    std::uint32_t checksum = 0;
    std::uint16_t subsystem = 0;
    std::uint16_t dll_characteristics = 0;
    // Always kDirectoryCount entries; those the file does not have are zero.
    std::vector<DataDirectory> directories;
};

struct Section {
    std::string name;  // long names ("/4") resolved through the string table
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_offset = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t characteristics = 0;
};

struct Export {
    std::string name;  // empty for an export by ordinal only
    std::uint32_t ordinal = 0;
    std::uint32_t rva = 0;  // for a forwarder, the RVA of its target text
    bool forwarded = false;
    std::string forward_target;  // "DLL.function" when forwarded
};

struct ExportDirectory {
    bool present = false;
    std::string dll_name;
    std::uint32_t timestamp = 0;
    std::uint32_t ordinal_base = 0;
    std::uint32_t function_count = 0;  // slots of the address table
    std::uint32_t name_count = 0;
    // One entry per name, plus one per unnamed non-empty slot; by ordinal,
    // then by name.
    std::vector<Export> functions;

    const Export* find(const std::string& name) const;
};

struct ImportedFunction {
    bool by_ordinal = false;
    std::uint16_t ordinal = 0;  // when by_ordinal
    std::uint16_t hint = 0;     // when by name
    std::string name;           // when by name
    std::uint32_t iat_rva = 0;  // the import address table slot
};

struct ImportedDll {
    std::string name;
    std::vector<ImportedFunction> functions;

    const ImportedFunction* find(const std::string& name) const;
};

// A resource type or name: a string or a numeric identifier.
struct ResourceId {
    bool is_name = false;
    std::string name;  // UTF-8
    std::uint16_t id = 0;

    ResourceId() = default;
    ResourceId(std::uint16_t number) : id(number) {}
    ResourceId(std::string text) : is_name(true), name(std::move(text)) {}
    ResourceId(const char* text) : ResourceId(std::string(text)) {}

    // Exact comparison; names compare byte for byte.
    bool operator==(const ResourceId& other) const;
    bool operator!=(const ResourceId& other) const { return !(*this == other); }
    // Names compare ignoring ASCII case, as the Windows loader does.
    bool matches(const ResourceId& other) const;
    // "PNG" for a name, "#24" for an identifier.
    std::string to_string() const;
};

// Standard numeric resource types.
constexpr std::uint16_t kResourceTypeVersion = 16;
constexpr std::uint16_t kResourceTypeManifest = 24;

struct Resource {
    ResourceId type;
    ResourceId name;
    std::uint16_t language = 0;
    std::uint32_t code_page = 0;
    std::uint32_t data_rva = 0;
    std::vector<std::uint8_t> data;
};

// The largest file Image::load reads (64 MiB); the toolkit library is a
// small fraction of it.
constexpr std::uint64_t kMaxImageSize = 64ull << 20;

class Image {
public:
    // Reads and parses the regular file at `path` (at most kMaxImageSize
    // bytes; a device, FIFO or folder is refused before it is read); the
    // path labels every error.
    static Image load(const std::string& path);
    // Parses an image held in memory; `label` starts every error message.
    static Image parse(std::vector<std::uint8_t> bytes, std::string label);

    const std::string& label() const { return label_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    const Headers& headers() const { return headers_; }
    const std::vector<Section>& sections() const { return sections_; }
    const ExportDirectory& exports() const { return exports_; }
    const std::vector<ImportedDll>& imports() const { return imports_; }
    // Every leaf of the resource tree, in the tree's order.
    const std::vector<Resource>& resources() const { return resources_; }

    // The import of `dll`, matched ignoring ASCII case; null if absent.
    const ImportedDll* find_import(const std::string& dll) const;
    // The first resource of `type` and `name`, named ones matched ignoring
    // ASCII case, of `language` if given; null if there is none.
    const Resource* find(const ResourceId& type, const ResourceId& name,
                         std::optional<std::uint16_t> language = std::nullopt) const;

    // The section holding `rva`, or null.
    const Section* section_at(std::uint32_t rva) const;
    // The file offset of `size` bytes at `rva`, if they all lie in the
    // file-backed part of one section (or in the headers).
    std::optional<std::size_t> offset_of(std::uint32_t rva, std::size_t size) const;
    // `size` bytes at `rva`; throws Error naming `what` if they are not all
    // backed by the file.
    ByteView view(std::uint32_t rva, std::size_t size, const char* what = "data") const;
    // The file-backed bytes from `rva` to the end of its section (or of the
    // headers); empty if `rva` is not backed by the file.
    ByteView view_to_end(std::uint32_t rva) const;

private:
    Image() = default;

    [[noreturn]] void fail(const std::string& message) const;
    void parse_headers();
    void parse_exports();
    void parse_imports();
    void parse_resources();
    std::string read_c_string(std::uint32_t rva, const char* what) const;

    std::string label_;
    std::vector<std::uint8_t> bytes_;
    Headers headers_;
    std::vector<Section> sections_;
    ExportDirectory exports_;
    std::vector<ImportedDll> imports_;
    std::vector<Resource> resources_;
};

// Little-endian reads; the caller has checked the bounds.
inline std::uint16_t u16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

inline std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Converts little-endian UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const std::uint8_t* data, std::size_t units);

// Compares two strings ignoring ASCII case.
bool equals_ignore_ascii_case(const std::string& a, const std::string& b);

}  // namespace zephyn::pe
