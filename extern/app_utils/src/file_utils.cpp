#include "app_utils/file_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "app_utils/exception.hpp"

namespace app_utils {

namespace {

std::string reason_of(int error) {
    if (error == 0) return "unknown reason";
    return std::error_code(error, std::generic_category()).message();
}

/// A descriptor that is closed with it.
class descriptor_t {
public:
    explicit descriptor_t(int fd) : fd(fd) {}
    ~descriptor_t() {
        if (fd >= 0) ::close(fd);
    }
    descriptor_t(const descriptor_t&) = delete;
    descriptor_t& operator=(const descriptor_t&) = delete;

    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    /// 0 when it closed, the errno of the failure otherwise.
    int close() { return ::close(std::exchange(fd, -1)) == 0 ? 0 : errno; }

private:
    int fd;
};

class descriptor_istream_t : public std::istream {
public:
    explicit descriptor_istream_t(int fd) : std::istream(nullptr), buffer(fd, std::ios::in) { rdbuf(&buffer); }

private:
    __gnu_cxx::stdio_filebuf<char> buffer;  // closes the descriptor
};

// A directory opens as a stream that reads no line, which would pass for an empty file;
// a device such as /dev/zero never ends, a FIFO waits for a writer.
void refuse_for_reading(const std::string& path, const struct stat& info, std::string_view what) {
    if (S_ISDIR(info.st_mode)) APP_THROW(Exception, path, "is a directory, not", what);
    if (!S_ISREG(info.st_mode)) APP_THROW(Exception, path, "is not a regular file, not", what);
}

void refuse_for_writing(const std::string& path, const struct stat& info, std::string_view what) {
    if (S_ISFIFO(info.st_mode)) APP_THROW(Exception, path, "is a FIFO, not", what);
    if (S_ISSOCK(info.st_mode)) APP_THROW(Exception, path, "is a socket, not", what);
}

void write_all(const std::string& path, int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        const int error = written < 0 ? errno : EIO;
        if (written <= 0) APP_THROW(Exception, path, "could not be written:", reason_of(error));
        text.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace

std::unique_ptr<std::istream> open_regular_file(std::string_view path, std::string_view what) {
    const std::string name(path);
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0) {
        refuse_for_reading(name, info, what);
    } else if (errno == ENOENT || errno == ENOTDIR) {
        APP_THROW(Exception, name, "does not exist");
    }
    descriptor_t file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        const int error = errno;
        APP_THROW(Exception, name, "cannot be opened for reading:", reason_of(error));
    }
    refuse_for_reading(name, info, what);
    return std::make_unique<descriptor_istream_t>(file.release());
}

void write_file(std::string_view path, std::string_view text, std::string_view what) {
    const std::string name(path);
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0) refuse_for_writing(name, info, what);
    descriptor_t file(::open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        const int error = errno;
        // A FIFO without a reader, or a socket, put at the path since it was looked at.
        if (error == ENXIO && ::stat(name.c_str(), &info) == 0) refuse_for_writing(name, info, what);
        APP_THROW(Exception, name, "cannot be opened for writing:", reason_of(error));
    }
    refuse_for_writing(name, info, what);
    // Only the open had to be spared a wait: a device such as a terminal is then written
    // as an ordinary open would, its writes waiting for room.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        (S_ISREG(info.st_mode) && ::ftruncate(file.get(), 0) != 0)) {
        const int error = errno;
        APP_THROW(Exception, name, "could not be written:", reason_of(error));
    }
    write_all(name, file.get(), text);
    if (const int error = file.close(); error != 0)
        APP_THROW(Exception, name, "could not be written:", reason_of(error));
}

}  // namespace app_utils
