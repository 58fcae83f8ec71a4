/*
 * Reads a PE32+ library file into an Image and answers lookups on its exports, imports and
 * resources. Image::load reads the whole file and hands it to Image::parse, which must parse the
 * headers first: the three later passes find their tables through the directories and sections
 * stored then. These passes turn addresses in the image (RVAs) into file bytes through view and
 * read_c_string, which check the range before anything is read. A malformed structure ends in
 * fail, which throws an Error, so a caller gets a fully parsed Image or none.
 */
#include "pe/pe_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace zephyn::pe {

namespace {

// These are sizes of records as they lie in the file. Fields are read at byte offsets, not through
// C++ structs, so compiler padding plays no part. The 64 bytes of the DOS header just cover the
// four-byte PE offset at 0x3C.
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kOptionalHeaderFixedSize = 112;  // PE32+, up to the directories
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::size_t kExportDirectorySize = 40;
constexpr std::size_t kImportDescriptorSize = 20;
constexpr std::size_t kResourceDirectorySize = 16;
constexpr std::size_t kResourceEntrySize = 8;
constexpr std::size_t kResourceDataEntrySize = 16;
// Names of DLLs, exports and imports are short; the cap keeps a file of
// unterminated names from costing quadratic time.
constexpr std::size_t kMaxNameLength = 4096;

// The low half comes first. The high half is widened before the shift, because shifting a 32-bit
// value by 32 is undefined.
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | std::uint64_t(u32(p + 4)) << 32; }

// The longest result is "0x", 16 digits and the NUL, 19 bytes in all, so the buffer cannot
// truncate it.
std::string hex(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Works on ASCII only, whatever the locale; bytes of UTF-8 sequences pass unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Length of the text at `p` up to its NUL, at most `limit`.
std::size_t bounded_length(const std::uint8_t* p, std::size_t limit) {
    // A result equal to `limit` means that no NUL was found. That is normal for a section name
    // filling all 8 bytes, while the string table lookup in parse_headers takes it as
    // unterminated.
    const void* nul = std::memchr(p, 0, limit);
    return nul ? std::size_t(static_cast<const std::uint8_t*>(nul) - p) : limit;
}

// The part of a section that the file backs: its raw data, but no more
// than its virtual size (the rest of the raw data is alignment padding).
std::uint32_t backed_size(const Section& s) {
    // With raw size 0x200 and virtual size 0x1A4 this gives 0x1A4. A virtual size of 0 says
    // nothing about the extent, so the raw size stands.
    return s.virtual_size != 0 ? std::min(s.raw_size, s.virtual_size) : s.raw_size;
}

// Each byte after the first carries six bits: 0x20AC becomes E2 82 AC. Surrogates are not checked
// here, so the caller must have replaced them.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// `units` counts 16-bit units, so `data` must hold twice as many bytes. A zero unit does not end
// the text.
std::string utf16le_to_utf8(const std::uint8_t* data, std::size_t units) {
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t unit = u16(data + 2 * i);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            std::uint32_t low = u16(data + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half of the pair gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600. The extra step of `i` keeps the low half from being read again
                // as a lone one.
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate without its partner, also a high one in last place, becomes U+FFFD, so the
        // output stays valid UTF-8.
        append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
    return out;
}

bool equals_ignore_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// Exact comparison, where names differ by case; `matches` is the looser one used for lookups. In
// both a number never equals a name, even the name "#5", which to_string prints just like the
// number 5.
bool ResourceId::operator==(const ResourceId& other) const {
    if (is_name != other.is_name) return false;
    return is_name ? name == other.name : id == other.id;
}

bool ResourceId::matches(const ResourceId& other) const {
    if (is_name != other.is_name) return false;
    return is_name ? equals_ignore_ascii_case(name, other.name) : id == other.id;
}

std::string ResourceId::to_string() const { return is_name ? name : "#" + std::to_string(id); }

// Functions exported by ordinal alone are stored with an empty name, which an empty `wanted` must
// not find. The match is case-sensitive, and the pointer is good only while `functions` is
// unchanged.
const Export* ExportDirectory::find(const std::string& wanted) const {
    for (const Export& e : functions)
        if (!e.name.empty() && e.name == wanted) return &e;
    return nullptr;
}

const ImportedFunction* ImportedDll::find(const std::string& wanted) const {
    for (const ImportedFunction& f : functions)
        if (!f.by_ordinal && f.name == wanted) return &f;
    return nullptr;
}

Image Image::load(const std::string& path) {
    // Opened without blocking (a FIFO would wait for a writer) and checked
    // before anything is read: a device or a FIFO never ends.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw Error(path + ": cannot open: " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw Error(path + ": not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageSize) {
        close(fd);
        throw Error(path + ": " + std::to_string(st.st_size) + " bytes, more than the " +
                    std::to_string(kMaxImageSize) + " (64 MiB) a library may have");
    }
    // Non-blocking mode was needed only for the open; the reads below go through stdio as ordinary
    // blocking ones.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "rb");
    if (!file) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        close(fd);
        throw Error(path + ": cannot open: " + std::strerror(error));
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    std::size_t got;
    // The file may grow while it is read; no more than the limit is taken.
    while (bytes.size() <= kMaxImageSize && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    // The loop above stops once the limit is passed, so at most one buffer of 65536 bytes is held
    // beyond it.
    if (bytes.size() > kMaxImageSize) {
        std::fclose(file);
        throw Error(path + ": more than the " + std::to_string(kMaxImageSize) + " (64 MiB) bytes a library may have");
    }
    // fread returns 0 both at the end of the file and on an error, so only ferror tells them
    // apart. Both values are taken before fclose, which may change errno.
    bool failed = std::ferror(file) != 0;
    int error = errno;
    std::fclose(file);
    if (failed) throw Error(path + ": cannot read: " + std::strerror(error));
    return parse(std::move(bytes), path);
}

Image Image::parse(std::vector<std::uint8_t> bytes, std::string label) {
    Image image;
    // The label goes in before any parsing, since fail puts it in front of every message.
    image.label_ = std::move(label);
    image.bytes_ = std::move(bytes);
    image.parse_headers();
    image.parse_exports();
    image.parse_imports();
    image.parse_resources();
    return image;
}

// Throws in every case, so code after a failed check may rely on the condition that was tested.
void Image::fail(const std::string& message) const { throw Error(label_ + ": " + message); }

void Image::parse_headers() {
    // Sizes and offsets are kept in 64 bits so that sums of 32-bit fields from the file cannot
    // wrap: a PE offset of 0xFFFFFFFF plus 4 stays large and fails its check.
    const std::uint64_t size = bytes_.size();
    const std::uint8_t* b = bytes_.data();
    if (size < 2 || b[0] != 'M' || b[1] != 'Z') fail("not a PE image (no MZ signature)");
    if (size < kDosHeaderSize) fail("truncated DOS header");

    const std::uint64_t pe = u32(b + 0x3C);
    if (pe + 4 > size) fail("PE header past end of file");
    if (std::memcmp(b + pe, "PE\0\0", 4) != 0) fail("no PE signature");

    const std::uint64_t coff = pe + 4;
    if (coff + kFileHeaderSize > size) fail("truncated file header");
    headers_.machine = u16(b + coff);
    const std::uint16_t section_count = u16(b + coff + 2);
    headers_.timestamp = u32(b + coff + 4);
    const std::uint32_t symbol_table = u32(b + coff + 8);
    const std::uint32_t symbol_count = u32(b + coff + 12);
    const std::uint16_t optional_size = u16(b + coff + 16);
    headers_.characteristics = u16(b + coff + 18);

    const std::uint64_t opt = coff + kFileHeaderSize;
    if (opt + optional_size > size) fail("truncated optional header");
    if (optional_size < 2) fail("optional header too small (" + std::to_string(optional_size) + " bytes)");
    const std::uint16_t magic = u16(b + opt);
    // The magic is checked before the remaining fields because a 32-bit image lays them out
    // differently, with a shorter image base and earlier directories.
    if (magic != kPe32PlusMagic) fail("not a PE32+ image (optional header magic " + hex(magic) + ")");
    if (optional_size < kOptionalHeaderFixedSize)
        fail("optional header too small (" + std::to_string(optional_size) + " bytes)");
    const std::uint8_t* o = b + opt;
    headers_.linker_major = o[2];
    headers_.linker_minor = o[3];
    headers_.entry_point = u32(o + 16);
    headers_.image_base = u64(o + 24);
    headers_.section_alignment = u32(o + 32);
    headers_.file_alignment = u32(o + 36);
    headers_.size_of_image = u32(o + 56);
    headers_.size_of_headers = u32(o + 60);
    headers_.checksum = u32(o + 64);
    headers_.subsystem = u16(o + 68);
    headers_.dll_characteristics = u16(o + 70);
    const std::uint32_t directory_count = u32(o + 108);
    // The usual 16 directories need 112 + 8 * 16 = 240 bytes.
    if (kOptionalHeaderFixedSize + 8ull * directory_count > optional_size)
        fail("optional header too small for its " + std::to_string(directory_count) + " data directories");
    // The vector has kDirectoryCount entries whatever the file declares, so the later passes index
    // it without a check. Directories that the file leaves out stay zero and count as absent;
    // those beyond the count are ignored.
    headers_.directories.assign(kDirectoryCount, DataDirectory{});
    for (std::size_t i = 0; i < std::min<std::size_t>(directory_count, kDirectoryCount); ++i)
        headers_.directories[i] = {u32(o + kOptionalHeaderFixedSize + 8 * i),
                                   u32(o + kOptionalHeaderFixedSize + 8 * i + 4)};

    // The section table follows the optional header by its declared size, which may exceed what
    // the directories use.
    const std::uint64_t table = opt + optional_size;
    if (table + kSectionHeaderSize * section_count > size) fail("truncated section table");
    // The string table has no pointer of its own: it begins right after the symbol records of 18
    // bytes each. With symbols at 0x1000 and 10 of them, it is at 0x10B4.
    const std::uint64_t string_table = symbol_table + 18ull * symbol_count;
    for (std::uint16_t i = 0; i < section_count; ++i) {
        const std::uint8_t* h = b + table + kSectionHeaderSize * i;
        Section s;
        s.name.assign(reinterpret_cast<const char*>(h), bounded_length(h, 8));
        s.virtual_size = u32(h + 8);
        s.virtual_address = u32(h + 12);
        s.raw_size = u32(h + 16);
        s.raw_offset = u32(h + 20);
        s.characteristics = u32(h + 36);
        // "/123": the name is at offset 123 of the COFF string table.
        if (s.name.size() > 1 && s.name[0] == '/' && symbol_table != 0) {
            std::uint64_t at = string_table;
            bool digits = true;
            std::uint64_t offset = 0;
            for (std::size_t k = 1; k < s.name.size(); ++k) {
                // After a character that is no digit the offset is meaningless, but `digits` then
                // keeps it from being used.
                if (s.name[k] < '0' || s.name[k] > '9') digits = false;
                offset = offset * 10 + std::uint64_t(s.name[k] - '0');
            }
            at += offset;
            if (digits && at < size) {
                const std::size_t limit = std::min<std::uint64_t>(size - at, kMaxNameLength);
                const std::size_t n = bounded_length(b + at, limit);
                // A name that is unterminated or too long is no error; the section keeps its short
                // "/123" form.
                if (n < limit) s.name.assign(reinterpret_cast<const char*>(b + at), n);
            }
        }
        // This check lets offset_of and view_to_end turn an address in a section into a file
        // offset without looking at the file size again. A section without raw data is exempt, as
        // its offset is never used.
        if (s.raw_size != 0 && std::uint64_t(s.raw_offset) + s.raw_size > size)
            fail("section " + s.name + ": raw data past end of file");
        sections_.push_back(std::move(s));
    }
}

// Takes the larger of the two sizes, so an address may belong to a section and still have no bytes
// in the file; offset_of answers that question. The first match in table order wins, and addresses
// in the headers give null.
const Section* Image::section_at(std::uint32_t rva) const {
    for (const Section& s : sections_) {
        std::uint64_t extent = std::max(s.virtual_size, s.raw_size);
        if (rva >= s.virtual_address && rva - s.virtual_address < extent) return &s;
    }
    return nullptr;
}

// All `size` bytes must lie in the backed part of a single section; a range is not continued into
// the next one. Even a size of 0 needs a start that is backed.
std::optional<std::size_t> Image::offset_of(std::uint32_t rva, std::size_t size) const {
    for (const Section& s : sections_) {
        const std::uint64_t backed = backed_size(s);
        if (rva < s.virtual_address || rva - s.virtual_address >= backed) continue;
        const std::uint64_t into = rva - s.virtual_address;
        // Written as a subtraction so that a huge `size` cannot overflow. With 0x200 bytes backed
        // and a start at 0x1F8, 8 bytes are left and a request for 16 fails.
        if (size > backed - into) return std::nullopt;
        return s.raw_offset + into;
    }
    // Below the first section the headers are mapped as they are in the file.
    const std::uint64_t headers = std::min<std::uint64_t>(headers_.size_of_headers, bytes_.size());
    if (rva < headers && size <= headers - rva) return rva;
    return std::nullopt;
}

ByteView Image::view(std::uint32_t rva, std::size_t size, const char* what) const {
    std::optional<std::size_t> offset = offset_of(rva, size);
    if (!offset)
        fail(std::string(what) + " at RVA " + hex(rva) + " (" + std::to_string(size) +
             " bytes) lies outside the file");
    // The view points into bytes_ and owns nothing, so it must not outlive that buffer.
    return {bytes_.data() + *offset, size};
}

// Serves texts whose length is not known beforehand: the view runs to the end of the backed part.
// It is empty when the address has no file bytes, and read_c_string reports that as an error.
ByteView Image::view_to_end(std::uint32_t rva) const {
    for (const Section& s : sections_) {
        const std::uint32_t backed = backed_size(s);
        if (rva < s.virtual_address || rva - s.virtual_address >= backed) continue;
        const std::uint32_t into = rva - s.virtual_address;
        return {bytes_.data() + s.raw_offset + into, std::size_t(backed - into)};
    }
    const std::uint64_t headers = std::min<std::uint64_t>(headers_.size_of_headers, bytes_.size());
    if (rva < headers) return {bytes_.data() + rva, std::size_t(headers - rva)};
    return {};
}

std::string Image::read_c_string(std::uint32_t rva, const char* what) const {
    ByteView v = view_to_end(rva);
    if (v.size == 0) fail(std::string(what) + " at RVA " + hex(rva) + " lies outside the file");
    // One byte more than the cap leaves room for the NUL, so a name of exactly 4096 bytes is
    // accepted. If no NUL is found, comparing `limit` with the view's size tells a name that is
    // too long from one cut off by its section.
    const std::size_t limit = std::min(v.size, kMaxNameLength + 1);
    const void* nul = std::memchr(v.data, 0, limit);
    if (!nul) {
        if (limit < v.size) fail(std::string(what) + " at RVA " + hex(rva) + " is too long");
        fail(std::string(what) + " at RVA " + hex(rva) + " runs past the end of its section");
    }
    return std::string(reinterpret_cast<const char*>(v.data),
                       static_cast<const std::uint8_t*>(nul) - v.data);
}

namespace {

// rva + offset, or nullopt past the 32-bit address space.
std::optional<std::uint32_t> add_rva(std::uint32_t rva, std::uint64_t offset) {
    // The sum is made in 64 bits, so 0xFFFFFFF0 + 0x20 gives 0x100000010 and is refused; in 32
    // bits it would wrap to the low address 0x10.
    const std::uint64_t sum = rva + offset;
    if (sum > 0xFFFFFFFFull) return std::nullopt;
    return std::uint32_t(sum);
}

}  // namespace

void Image::parse_exports() {
    const DataDirectory d = headers_.directories[kExportDirectory];
    if (d.rva == 0) return;
    const ByteView v = view(d.rva, kExportDirectorySize, "export directory");
    ExportDirectory& ex = exports_;
    ex.present = true;
    ex.timestamp = u32(v.data + 4);
    const std::uint32_t name_rva = u32(v.data + 12);
    ex.ordinal_base = u32(v.data + 16);
    ex.function_count = u32(v.data + 20);
    ex.name_count = u32(v.data + 24);
    const std::uint32_t functions_rva = u32(v.data + 28);
    const std::uint32_t names_rva = u32(v.data + 32);
    const std::uint32_t ordinals_rva = u32(v.data + 36);
    if (name_rva != 0) ex.dll_name = read_c_string(name_rva, "export DLL name");
    // The highest ordinal is base + count - 1 and must fit 32 bits: base 0xFFFFFFFF with one
    // function passes, with two it fails. The sum `ordinal_base + i` below therefore cannot wrap.
    if (std::uint64_t(ex.ordinal_base) + ex.function_count > 0x100000000ull)
        fail("export ordinal base " + std::to_string(ex.ordinal_base) + " leaves no room for " +
             std::to_string(ex.function_count) + " functions");

    ByteView addresses, names, ordinals;
    if (ex.function_count != 0)
        addresses = view(functions_rva, 4ull * ex.function_count, "export address table");
    if (ex.name_count != 0) {
        names = view(names_rva, 4ull * ex.name_count, "export name table");
        ordinals = view(ordinals_rva, 2ull * ex.name_count, "export ordinal table");
    }

    // Must stay after the view of the address table: that check ties the count to bytes present in
    // the file, four for each slot, so a made-up count cannot cause a huge allocation.
    std::vector<std::vector<std::string>> names_of(ex.function_count);
    for (std::uint32_t i = 0; i < ex.name_count; ++i) {
        // The ordinal table holds indexes into the address table, without the ordinal base.
        // Several names may share one index, hence a list of names for each slot.
        const std::uint16_t index = u16(ordinals.data + 2 * i);
        if (index >= ex.function_count)
            fail("export name ordinal " + std::to_string(index) + " past the address table (" +
                 std::to_string(ex.function_count) + " slots)");
        names_of[index].push_back(read_c_string(u32(names.data + 4 * i), "export name"));
    }

    const std::uint64_t directory_end = std::uint64_t(d.rva) + d.size;
    for (std::uint32_t i = 0; i < ex.function_count; ++i) {
        const std::uint32_t rva = u32(addresses.data + 4 * i);
        std::vector<std::string>& slot_names = names_of[i];
        // Unused slots are skipped, but the ordinal still comes from the slot: with base 1 and
        // only slots 0 and 2 in use, the ordinals are 1 and 3. A slot with a name is kept even
        // when its address is 0.
        if (rva == 0 && slot_names.empty()) continue;
        Export e;
        e.ordinal = ex.ordinal_base + i;
        e.rva = rva;
        // An address inside the export directory itself is not code but the text of a forwarder,
        // naming the function in another DLL.
        if (rva >= d.rva && rva < directory_end) {
            e.forwarded = true;
            e.forward_target = read_c_string(rva, "export forwarder");
        }
        std::sort(slot_names.begin(), slot_names.end());
        // A function without a name gets one empty name, so the loop below still records it once.
        if (slot_names.empty()) slot_names.emplace_back();
        for (std::string& name : slot_names) {
            e.name = std::move(name);
            // One Export is stored for each name; aliases repeat the ordinal, address and
            // forwarder and differ only in the name.
            ex.functions.push_back(e);
        }
    }
}

void Image::parse_imports() {
    const DataDirectory d = headers_.directories[kImportDirectory];
    if (d.rva == 0) return;
    // The directory stores no count: the list ends at a descriptor of 20 zero bytes. If that is
    // missing, the loop ends in an error as soon as a descriptor is not backed by the file.
    for (std::uint64_t i = 0;; ++i) {
        const std::optional<std::uint32_t> at = add_rva(d.rva, kImportDescriptorSize * i);
        if (!at) fail("import directory runs past the address space");
        const ByteView v = view(*at, kImportDescriptorSize, "import descriptor");
        if (std::all_of(v.begin(), v.end(), [](std::uint8_t c) { return c == 0; })) break;
        ImportedDll dll;
        const std::uint32_t lookup_rva = u32(v.data);
        const std::uint32_t name_rva = u32(v.data + 12);
        const std::uint32_t iat_rva = u32(v.data + 16);
        dll.name = read_c_string(name_rva, "import DLL name");
        if (iat_rva == 0) fail("import of " + dll.name + " has no address table");
        // The lookup table names the functions; a bound address table no
        // longer does, so it serves only when there is no lookup table.
        const std::uint32_t table_rva = lookup_rva != 0 ? lookup_rva : iat_rva;
        const std::string table_what = "import lookup table of " + dll.name;
        const std::string name_what = "import name of " + dll.name;
        for (std::uint64_t j = 0;; ++j) {
            const std::optional<std::uint32_t> entry = add_rva(table_rva, 8 * j);
            // Both tables advance in step by 8 bytes, so function `j` has its slot at iat_rva + 8
            // * j whichever table supplies the name. With iat_rva 0x3000 the third function has
            // slot 0x3010.
            const std::optional<std::uint32_t> slot = add_rva(iat_rva, 8 * j);
            if (!entry || !slot) fail(table_what + " runs past the address space");
            const std::uint64_t thunk = u64(view(*entry, 8, table_what.c_str()).data);
            if (thunk == 0) break;
            ImportedFunction f;
            f.iat_rva = *slot;
            // The top bit marks an import by ordinal, held in the low 16 bits: 0x8000000000000010
            // is ordinal 16. Otherwise the low 31 bits are the RVA of a two-byte hint, with the
            // name right behind it.
            if (thunk >> 63) {
                f.by_ordinal = true;
                f.ordinal = std::uint16_t(thunk);
            } else {
                const std::uint32_t hint_rva = std::uint32_t(thunk & 0x7FFFFFFF);
                f.hint = u16(view(hint_rva, 2, name_what.c_str()).data);
                const std::optional<std::uint32_t> text = add_rva(hint_rva, 2);
                if (!text) fail(name_what + " runs past the address space");
                f.name = read_c_string(*text, name_what.c_str());
            }
            dll.functions.push_back(std::move(f));
        }
        imports_.push_back(std::move(dll));
    }
}

void Image::parse_resources() {
    const DataDirectory d = headers_.directories[kResourceDirectory];
    if (d.rva == 0) return;
    const std::uint32_t root = d.rva;
    // Offsets in the tree are relative to its root.
    auto at = [&](std::uint64_t offset, const char* what) {
        const std::optional<std::uint32_t> rva = add_rva(root, offset);
        if (!rva) fail(std::string(what) + " runs past the address space");
        return *rva;
    };

    // In a tree every directory has one parent; a second visit is a loop
    // (or a shared subtree, which would multiply the leaves).
    std::set<std::uint32_t> visited;
    // One path is shared by the whole recursion. Each level overwrites only its own element, so at
    // a leaf the elements above still hold the type and name that led there.
    ResourceId path[3];
    // Each leaf's data is copied; leaves may name the same bytes, so the
    // copies together may never exceed the file (else a small file could
    // claim gigabytes).
    std::uint64_t data_total = 0;

    // Levels: 0 type, 1 name, 2 language.
    auto walk = [&](auto& self, std::uint32_t offset, int level) -> void {
        // The offset is recorded before the children are read, so a directory that points back to
        // itself or a parent is caught on its second visit.
        if (!visited.insert(offset).second)
            fail("resource directory loop at offset " + hex(offset));
        const ByteView dir = view(at(offset, "resource directory"), kResourceDirectorySize, "resource directory");
        // Entries with names and entries with numbers are counted separately but lie in one array.
        // The loop treats them alike and lets the top bit of each entry decide.
        const std::uint64_t count = std::uint64_t(u16(dir.data + 12)) + u16(dir.data + 14);
        const ByteView entries = view(at(std::uint64_t(offset) + kResourceDirectorySize, "resource directory entries"),
                                      kResourceEntrySize * count, "resource directory entries");
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint32_t name_field = u32(entries.data + kResourceEntrySize * i);
            const std::uint32_t data_field = u32(entries.data + kResourceEntrySize * i + 4);
            ResourceId id;
            if (name_field & 0x80000000u) {
                const std::uint32_t name_offset = name_field & 0x7FFFFFFF;
                // The length counts UTF-16 units, not bytes, and stands in the two bytes before
                // the text; there is no NUL.
                const std::uint16_t length = u16(view(at(name_offset, "resource name"), 2, "resource name").data);
                const ByteView text = view(at(std::uint64_t(name_offset) + 2, "resource name"), 2ull * length,
                                           "resource name");
                id = ResourceId(utf16le_to_utf8(text.data, length));
            } else {
                id = ResourceId(std::uint16_t(name_field));
            }
            if (level == 2 && id.is_name) fail("resource language " + id.name + " is a name, not a number");
            path[level] = id;
            // The top bit marks a subdirectory: 0x80000018 is the directory at root + 0x18. As the
            // language level refuses one, the recursion is at most three calls deep.
            if (data_field & 0x80000000u) {
                if (level == 2) fail("resource directory nested deeper than type, name and language");
                self(self, data_field & 0x7FFFFFFF, level + 1);
                continue;
            }
            if (level != 2)
                fail("resource " + path[0].to_string() + (level == 1 ? "/" + path[1].to_string() : "") +
                     ": data entry above the language level");
            const ByteView entry = view(at(data_field, "resource data entry"), kResourceDataEntrySize,
                                        "resource data entry");
            Resource r;
            r.type = path[0];
            r.name = path[1];
            r.language = path[2].id;
            // Unlike the offsets in the tree, this is an RVA in the image, so it goes to view
            // without adding the root.
            r.data_rva = u32(entry.data);
            r.code_page = u32(entry.data + 8);
            const std::string what = "resource " + r.type.to_string() + "/" + r.name.to_string() + " data";
            const ByteView data = view(r.data_rva, u32(entry.data + 4), what.c_str());
            // Counted before the copy is made. In a file of 1000 bytes, two leaves that name the
            // same 600 bytes reach 1200, and the second one fails.
            data_total += data.size;
            if (data_total > bytes_.size())
                fail(what + ": the resource data read in total would exceed the file's " +
                     std::to_string(bytes_.size()) + " bytes");
            // An own copy, so a Resource stays usable apart from the image's buffer.
            r.data = data.to_vector();
            resources_.push_back(std::move(r));
        }
    };
    // The lambda cannot name itself in its own body, so it is passed as its first argument.
    walk(walk, 0, 0);
}

// DLL names are compared without regard to ASCII case, as Windows does. If the file lists a DLL
// twice, the first entry is returned.
const ImportedDll* Image::find_import(const std::string& dll) const {
    for (const ImportedDll& d : imports_)
        if (equals_ignore_ascii_case(d.name, dll)) return &d;
    return nullptr;
}

// Without a language the first match in the order of the tree is returned, whatever its language.
// The pointer refers to an element of resources_, so it must not outlive the image.
const Resource* Image::find(const ResourceId& type, const ResourceId& name,
                            std::optional<std::uint16_t> language) const {
    for (const Resource& r : resources_)
        if (r.type.matches(type) && r.name.matches(name) && (!language || r.language == *language)) return &r;
    return nullptr;
}

}  // namespace zephyn::pe
