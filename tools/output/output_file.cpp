#include "tools/output/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

bool failed(std::string* error, const std::string& path, int err)
{
    *error = "cannot write " + path + ": " + strerror(err);
    return false;
}

bool write_all(int fd, const unsigned char* data, size_t size, int* err)
{
    while (size) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

}  // namespace

output_set::output_set()
{
    // Past a file-size limit the kernel would kill the tool with SIGXFSZ
    // before it could remove its temporary; ignored, the write fails with
    // EFBIG and the tool cleans up and says why.
    signal(SIGXFSZ, SIG_IGN);
}

output_set::~output_set()
{
    for (const staged_output& s : staged_)
        unlink(s.temp.c_str());
}

bool output_set::stage(const std::string& path, const void* data, size_t size, std::string* error)
{
    std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(staged_.size());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return failed(error, path, errno);
    int err = 0;
    bool ok = write_all(fd, static_cast<const unsigned char*>(data), size, &err);
    // A delayed write error (network or quota) shows up at close.
    if (close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return failed(error, path, err);
    }
    staged_.push_back({path, temp});
    return true;
}

bool output_set::commit(std::string* error)
{
    while (!staged_.empty()) {
        const staged_output& s = staged_.front();
        if (rename(s.temp.c_str(), s.path.c_str()) != 0)
            return failed(error, s.path, errno);  // the destructor removes the rest
        staged_.erase(staged_.begin());
    }
    return true;
}
