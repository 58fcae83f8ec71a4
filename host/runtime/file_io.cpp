// Plain file helpers; see file_io.h.
#include "runtime/file_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace zephyn {

namespace fs = std::filesystem;

// Reads whole files into memory, replaces files atomically, lists folder names and percent-escapes
// paths, without touching Lua. The functions share no state and need no order of calls. Failure is
// reported in three ways: reading notes it in the returned struct with the bytes cleared, writing
// throws, and listing returns false with a text.
WholeFile read_whole_file(const std::string& path, std::size_t limit) {
    WholeFile file;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        file.failure = WholeFile::CannotOpen;
        file.error = errno;
        return file;
    }
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        // bytes never holds more than limit, so this subtraction cannot wrap round. With a limit
        // of 100000, a first chunk of 65536 leaves room for 34464, and a larger second chunk gives
        // TooLarge.
        if (got > limit - file.bytes.size()) {
            file.failure = WholeFile::TooLarge;
            file.bytes.clear();
            std::fclose(in);
            return file;
        }
        file.bytes.append(buffer, got);
    }
    if (std::ferror(in)) {
        file.failure = WholeFile::CannotRead;
        file.error = errno;
        file.bytes.clear();
    }
    std::fclose(in);
    return file;
}

void write_file_atomic(const std::string& path, const std::string& text, unsigned mode) {
    fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // The temporary file sits beside the target because rename cannot cross file systems; for
    // /a/b.txt the pattern is /a/.b.txt.XXXXXX, which mkstemp fills in place.
    std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    const char* p = text.data();
    std::size_t left = text.size();
    int error = 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Syncing must come before the rename, or a crash could leave the name on unwritten contents.
    // After a failure only close still runs, and the first error is kept.
    if (!error && fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

bool sorted_dir_names(const std::string& dir, std::vector<std::string>& names, std::string& why) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error))
        names.push_back(it->path().filename().string());
    if (error) {
        names.clear();
        why = error.message();
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

std::string url_escaped_path(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            out += char(c);
        } else {
            out += '%';
            // The high four bits come first: byte 0xE9 gives 14 and 9, hence %E9.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace zephyn
