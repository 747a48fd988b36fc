// Targets that are not plain files, for the tests of every writer: a FIFO
// with a reader, links, and a watchdog for a call that may wait forever.
#ifndef VELTOBUFFER_TESTS_OUTPUT_TARGETS_H
#define VELTOBUFFER_TESTS_OUTPUT_TARGETS_H

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace velto_test {

// Reads a FIFO from the moment it is made until its writer closes it (or
// `seconds` pass without one), without ever blocking: a writer that replaces
// the FIFO instead of writing into it leaves this reader with nothing.
class FifoReader {
public:
    FifoReader(const std::string& path, int seconds = 20) {
        m_Fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        m_Thread = std::thread([this, seconds] { Run(seconds); });
    }
    ~FifoReader() {
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Fd >= 0) ::close(m_Fd);
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Everything the writer wrote, once it has closed the FIFO.
    std::vector<unsigned char> Bytes() {
        if (m_Thread.joinable()) m_Thread.join();
        return m_Bytes;
    }

private:
    void Run(int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        unsigned char block[65536];
        bool connected = false;
        while (m_Fd >= 0 && std::chrono::steady_clock::now() < deadline) {
            const ssize_t got = ::read(m_Fd, block, sizeof block);
            if (got > 0) {
                m_Bytes.insert(m_Bytes.end(), block, block + got);
                connected = true;
                continue;
            }
            if (got < 0 && errno == EAGAIN) connected = true;  // a writer is there, nothing yet
            if (got == 0 && connected) return;                 // the writer has closed it
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    int m_Fd = -1;
    std::thread m_Thread;
    std::vector<unsigned char> m_Bytes;
};

// The kind of what lies at `path`, links not followed: 'f' regular, 'l' link,
// 'p' FIFO, 'c' character device, 'd' folder, '-' nothing.
inline char KindAt(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return '-';
    if (S_ISLNK(status.st_mode)) return 'l';
    if (S_ISREG(status.st_mode)) return 'f';
    if (S_ISFIFO(status.st_mode)) return 'p';
    if (S_ISCHR(status.st_mode)) return 'c';
    if (S_ISDIR(status.st_mode)) return 'd';
    return '?';
}

// Runs `call` and reports whether it returned within `seconds`. A call left
// waiting (on a FIFO's reader) is released by opening each of `fifos` for
// reading, so that the test can fail instead of hanging.
template <class Call>
bool ReturnsInTime(Call call, const std::vector<std::string>& fifos, int seconds = 10) {
    std::packaged_task<void()> task(call);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    const bool inTime = done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    if (!inTime) {
        std::vector<int> readers;
        for (const std::string& fifo : fifos) readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        worker.join();
        for (int fd : readers)
            if (fd >= 0) ::close(fd);
    } else {
        worker.join();
    }
    return inTime;
}

}  // namespace velto_test

#endif  // VELTOBUFFER_TESTS_OUTPUT_TARGETS_H
