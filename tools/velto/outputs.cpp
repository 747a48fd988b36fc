/*
 * Collects the files a run produces and puts them in place in one step. Write, WriteBmp and Adopt
 * each send their path through Place, which resolves it and refuses a second use, and finish in
 * Keep, so the pending list is the state the methods share. An entry holds its content as a
 * temporary file or, for an in-place target, as bytes in memory unless it was adopted. Commit
 * renames the ordinary files first and then sends the in-place targets through WriteInPlace.
 * Discard unlinks every temporary still named in the list, so Commit clears the names of files it
 * has renamed.
 */
#include "outputs.h"

#include "cli.h"
#include "fileaccess.h"

#include <veltobuffer/imagefile.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velto {

namespace {

// The error is passed in as a value, not read from errno here, because building the message could
// change errno first.
[[noreturn]] void FailWrite(const std::string& path, int error) {
    Fail("cannot write " + Quote(path) + ": " + std::strerror(error));
}

// Appends to the std::string given as the context.
int AppendBytes(void* context, const void* data, size_t size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
    return 0;
}

}  // namespace

// If the path cannot be resolved or is written in place, the name is made beside the path as
// given; otherwise it goes beside the resolved file, which may lie in another folder when the path
// is a link.
std::string TemporaryNameBeside(const std::string& path) {
    files::OutputTarget target;
    if (files::ResolveTarget(path, target) != 0 || target.inPlace) return files::TemporaryNameBeside(path);
    return files::TemporaryNameBeside(target.path);
}

RunOutputs::~RunOutputs() { Discard(); }

void RunOutputs::Discard() {
    for (const Pending& pending : m_Pending)
        if (!pending.temporary.empty()) ::unlink(pending.temporary.c_str());
    m_Pending.clear();
}

void RunOutputs::CheckTarget(const std::string& path) {
    if (path.empty()) Fail("cannot write '': an empty file name");
    files::OutputTarget target;
    if (const int error = files::ResolveTarget(path, target)) FailWrite(path, error);
}

// Compares both the path as given and the resolved file, so a link and the file it names count as
// one target. Nothing is added to the list here; the caller fills in the content and then calls
// Keep.
RunOutputs::Pending RunOutputs::Place(const std::string& path) const {
    if (path.empty()) Fail("cannot write '': an empty file name");
    files::OutputTarget target;
    if (const int error = files::ResolveTarget(path, target)) FailWrite(path, error);
    for (const Pending& pending : m_Pending)
        if (pending.target == path || pending.file == target.path)
            Fail(Quote(pending.target) + " and " + Quote(path) + " name one file");
    Pending pending;
    pending.target = path;
    pending.file = target.path;
    pending.inPlace = target.inPlace;
    return pending;
}

// Takes over the temporary file even when it fails: if the list cannot grow, the entry has not
// been moved yet, so its temporary is unlinked here because Discard would not know of it.
void RunOutputs::Keep(Pending pending) {
    try {
        m_Pending.push_back(std::move(pending));
    } catch (...) {
        if (!pending.temporary.empty()) ::unlink(pending.temporary.c_str());
        throw;
    }
}

void RunOutputs::Write(const std::string& path, const std::string& bytes) {
    Pending pending = Place(path);
    // An in-place target has no temporary file to rename, so its bytes wait in memory until
    // Commit.
    if (pending.inPlace) {
        pending.bytes = bytes;
        Keep(std::move(pending));
        return;
    }
    files::OutputFile file;
    int error = file.Open(pending.file);
    if (error == 0) error = file.Write(bytes.data(), bytes.size());
    // Detach hands the temporary's name to the entry; from Keep on, the list is responsible for
    // removing it.
    if (error == 0) error = file.Detach(pending.temporary);
    if (error != 0) FailWrite(path, error);
    Keep(std::move(pending));
}

void RunOutputs::WriteBmp(const std::string& path, const CVeltoBuffer& image) {
    Pending pending = Place(path);
    if (pending.inPlace) {
        if (const int error = files::EmitGrayBmp(&AppendBytes, &pending.bytes, image.GetDataAddress(), image.GetWidth(),
                                                 image.GetHeight(), image.GetDataWidth()))
            FailWrite(path, error);
        Keep(std::move(pending));
        return;
    }
    files::OutputFile file;
    int error = file.Open(pending.file);
    if (error == 0)
        error = files::WriteGrayBmp(file, image.GetDataAddress(), image.GetWidth(), image.GetHeight(),
                                    image.GetDataWidth());
    if (error == 0) error = file.Detach(pending.temporary);
    if (error != 0) FailWrite(path, error);
    Keep(std::move(pending));
}

// Ownership of the temporary passes at the call: when Place refuses the path, the file is unlinked
// before the error goes on.
void RunOutputs::Adopt(const std::string& temporary, const std::string& path) {
    Pending pending;
    try {
        pending = Place(path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    pending.temporary = temporary;
    Keep(std::move(pending));
}

std::string RunOutputs::PendingName(const std::string& path) const {
    for (const Pending& pending : m_Pending)
        if (pending.target == path) return pending.temporary;
    return std::string();
}

// Writes the coming content of an in-place target into it.
void RunOutputs::WriteInPlace(const Pending& pending) {
    files::OutputFile out;
    int error = out.Open(pending.file);
    if (error == 0 && pending.temporary.empty()) {
        error = out.Write(pending.bytes.data(), pending.bytes.size());
    } else if (error == 0) {
        // An adopted file for an in-place target cannot be renamed onto it, so its content is
        // copied across in blocks of 1 MiB. A read of 0 bytes ends the loop, and a failed write
        // stops it through the loop condition.
        const files::ReadableFile in = files::OpenRegular(pending.temporary.c_str());
        error = in.status == files::OpenStatus::ok ? 0 : in.error != 0 ? in.error : EIO;
        std::vector<char> block(in.fd >= 0 ? size_t(1) << 20 : 0);
        for (unsigned long long at = 0; error == 0;) {
            const long long got = files::ReadAt(in.fd, block.data(), block.size(), at);
            if (got < 0) error = errno;
            if (got <= 0) break;
            error = out.Write(block.data(), static_cast<size_t>(got));
            at += static_cast<unsigned long long>(got);
        }
        if (in.fd >= 0) ::close(in.fd);
    }
    if (error == 0) error = out.Commit();
    if (error != 0) FailWrite(pending.target, error);
}

void RunOutputs::Commit() {
    // The targets are resolved again because they may have changed since Place saw them, for
    // instance into a folder.
    for (const Pending& pending : m_Pending) CheckTarget(pending.target);

    // Every name is made before the first rename, so that nothing between
    // the renames can fail but a rename itself.
    const size_t count = m_Pending.size();
    std::vector<std::string> backups(count);
    size_t last = count;  // the last file to be renamed needs no way back
    // Searches from the end for the last entry that is renamed. Once its rename succeeds no other
    // can fail, so it needs no backup; with in-place targets only, last stays equal to count.
    for (size_t i = count; i-- > 0;)
        if (!m_Pending[i].inPlace) {
            last = i;
            break;
        }
    for (size_t i = 0; i < count; ++i)
        if (!m_Pending[i].inPlace && i != last) backups[i] = files::TemporaryNameBeside(m_Pending[i].file);
    std::vector<bool> existed(count, false);

    for (size_t i = 0; i < count; ++i) {
        if (m_Pending[i].inPlace) continue;
        const std::string& file = m_Pending[i].file;
        struct stat status;
        existed[i] = ::lstat(file.c_str(), &status) == 0;
        // The old file stays reachable under a second name until the run's
        // last rename has succeeded.
        if (!existed[i] || backups[i].empty() || ::link(file.c_str(), backups[i].c_str()) != 0) backups[i].clear();
        const int error = files::Rename(m_Pending[i].temporary, file);
        if (error == 0) continue;

        // The failed rename left the old file under its own name, so this second name is dropped.
        if (!backups[i].empty()) ::unlink(backups[i].c_str());
        // Undoes the earlier renames, newest first: a backup is renamed over the new file, and a
        // file that did not exist before the run is removed. Entries from i on keep their
        // temporaries, which Discard removes later.
        for (size_t k = i; k-- > 0;) {
            if (m_Pending[k].inPlace) continue;
            if (!backups[k].empty())
                files::Rename(backups[k], m_Pending[k].file);
            else if (!existed[k])
                ::unlink(m_Pending[k].file.c_str());
        }
        const std::string failed = m_Pending[i].target;
        // What was renamed is no longer this run's to remove.
        for (size_t k = 0; k < i; ++k)
            if (!m_Pending[k].inPlace) m_Pending[k].temporary.clear();
        FailWrite(failed, error);
    }
    for (const std::string& backup : backups)
        if (!backup.empty()) ::unlink(backup.c_str());
    for (Pending& pending : m_Pending)
        if (!pending.inPlace) pending.temporary.clear();

    // Written through last: these cannot be taken back.
    for (const Pending& pending : m_Pending)
        if (pending.inPlace) WriteInPlace(pending);
    Discard();
}

}  // namespace velto
