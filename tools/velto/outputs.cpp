#include "outputs.h"

#include "cli.h"

#include <veltobuffer/imagefile.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

namespace {

[[noreturn]] void FailWrite(const std::string& path, int error)
{
    Fail("cannot write " + Quote(path) + ": " + std::strerror(error));
}

// One output being written under its temporary name. The file is removed
// again unless Finish hands it on; a failed write raises the UsageError with
// the system's reason (EFBIG under a file-size limit: main ignores SIGXFSZ so
// that the write fails instead of the process dying).
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target) : m_Target(target), m_Name(TemporaryNameBeside(target))
    {
        do {
            m_Fd = ::open(m_Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (m_Fd < 0 && errno == EINTR);
        if (m_Fd < 0) FailWrite(m_Target, errno);
    }
    ~TemporaryFile()
    {
        if (m_Fd >= 0) ::close(m_Fd);
        if (!m_Finished) ::unlink(m_Name.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void Put(const void* data, size_t size)
    {
        const char* from = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t put = ::write(m_Fd, from, size);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) FailWrite(m_Target, put < 0 ? errno : EIO);
            from += put;
            size -= static_cast<size_t>(put);
        }
    }

    // Closes the complete file and returns its name; the caller owns it now.
    std::string Finish()
    {
        const int fd = m_Fd;
        m_Fd = -1;
        // A failing close can be the first report of a lost write (NFS, quotas).
        if (::close(fd) != 0 && errno != EINTR) FailWrite(m_Target, errno);
        m_Finished = true;
        return m_Name;
    }

private:
    std::string m_Target;
    std::string m_Name;
    int m_Fd = -1;
    bool m_Finished = false;
};

}  // namespace

std::string TemporaryNameBeside(const std::string& path)
{
    static std::atomic<int> counter{0};
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + Printf(".tmp-%ld-%d", static_cast<long>(getpid()), counter++);
}

RunOutputs::~RunOutputs() { Discard(); }

void RunOutputs::Discard()
{
    for (const Pending& pending : m_Pending) ::unlink(pending.temporary.c_str());
    m_Pending.clear();
}

void RunOutputs::CheckTarget(const std::string& path)
{
    if (path.empty()) Fail("cannot write '': an empty file name");
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) FailWrite(path, EISDIR);
}

void RunOutputs::Write(const std::string& path, const std::string& bytes)
{
    CheckTarget(path);
    TemporaryFile file(path);
    file.Put(bytes.data(), bytes.size());
    Adopt(file.Finish(), path);
}

void RunOutputs::WriteBmp(const std::string& path, const CVeltoBuffer& image)
{
    CheckTarget(path);
    const int width = image.GetWidth();
    const int height = image.GetHeight();
    stImageFileHeader header;
    header.ChangeSize(width, height);
    const size_t rowWidth = (static_cast<size_t>(width) + 3) / 4 * 4;
    std::vector<unsigned char> row(rowWidth, 0);

    TemporaryFile file(path);
    file.Put(&header, sizeof header);
    // Bottom row first, as BMP readers expect of a positive height.
    for (int y = height - 1; y >= 0; --y) {
        std::memcpy(row.data(), image.GetDataAddress(0, y), static_cast<size_t>(width));
        file.Put(row.data(), row.size());
    }
    Adopt(file.Finish(), path);
}

void RunOutputs::Adopt(const std::string& temporary, const std::string& path)
{
    try {
        m_Pending.push_back(Pending{temporary, path});
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

std::string RunOutputs::PendingName(const std::string& path) const
{
    for (const Pending& pending : m_Pending)
        if (pending.target == path) return pending.temporary;
    return std::string();
}

void RunOutputs::Commit()
{
    for (const Pending& pending : m_Pending) CheckTarget(pending.target);

    // Every name is made before the first rename, so that nothing between
    // the renames can fail but a rename itself.
    const size_t count = m_Pending.size();
    std::vector<std::string> backups(count);
    for (size_t i = 0; i + 1 < count; ++i) backups[i] = TemporaryNameBeside(m_Pending[i].target);
    std::vector<bool> existed(count, false);

    for (size_t i = 0; i < count; ++i) {
        const std::string& target = m_Pending[i].target;
        struct stat status;
        existed[i] = ::lstat(target.c_str(), &status) == 0;
        // The old file stays reachable under a second name until the run's
        // last rename has succeeded (the last one needs no way back).
        if (!existed[i] || backups[i].empty() || ::link(target.c_str(), backups[i].c_str()) != 0) backups[i].clear();
        if (std::rename(m_Pending[i].temporary.c_str(), target.c_str()) == 0) continue;

        const int error = errno;
        if (!backups[i].empty()) ::unlink(backups[i].c_str());
        for (size_t k = i; k-- > 0;) {
            if (!backups[k].empty()) std::rename(backups[k].c_str(), m_Pending[k].target.c_str());
            else if (!existed[k]) ::unlink(m_Pending[k].target.c_str());
        }
        const std::string failed = target;
        m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<std::ptrdiff_t>(i));
        FailWrite(failed, error);
    }
    for (const std::string& backup : backups)
        if (!backup.empty()) ::unlink(backup.c_str());
    m_Pending.clear();
}

}  // namespace velto
