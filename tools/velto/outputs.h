// The files one velto run writes, put in place together or not at all.
#ifndef VELTO_TOOL_OUTPUTS_H
#define VELTO_TOOL_OUTPUTS_H

#include <veltobuffer/inspectionbuffer.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velto {

// Every output of a run is written whole under a temporary name in its
// target's folder; Commit then renames them all into place. Until Commit, no
// target is touched, and whatever has not been committed is removed when the
// object goes, so a run that fails at any step (a write refused, a full disk,
// a file-size limit, an error in a later step) leaves every existing output as
// it was and no temporary file behind. Paths are used exactly as given.
//
// A target that is a symbolic link has the file it names replaced, the link
// kept; an existing FIFO, character device or socket is written in place (as
// a shell redirection would) once every file has been renamed; a folder or a
// block device is refused. One path given to two outputs of a run is refused.
//
// Each failure is a UsageError "cannot write 'PATH': REASON", REASON the
// system's words ("No such file or directory", "File too large", ...).
class RunOutputs {
public:
    RunOutputs() = default;
    ~RunOutputs();
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    // `bytes` as the coming content of `path`.
    void Write(const std::string& path, const std::string& bytes);
    // The view (row 0 at the top) as the coming content of `path`, an 8-bit
    // gray BMP file with bottom-up rows.
    void WriteBmp(const std::string& path, const CVeltoBuffer& image);
    // A complete file made by other means, already under a temporary name in
    // `path`'s folder, taken over as the coming content of `path`.
    void Adopt(const std::string& temporary, const std::string& path);

    // Where the coming content of `path` lies until Commit, for reading it
    // back; empty when `path` is not one of this run's outputs.
    std::string PendingName(const std::string& path) const;

    // Puts every output in place. A target that is a folder is refused
    // before anything is renamed; should a rename fail all the same, the
    // outputs already renamed are put back as they were.
    void Commit();

private:
    struct Pending {
        std::string temporary;  // the coming content; empty for bytes kept in memory
        std::string target;     // as given
        std::string file;       // what it becomes: the target with its links followed
        bool inPlace = false;   // a FIFO or device, written through at Commit
        std::string bytes;      // the content of an in-place target without a temporary file
    };
    // Where `path` leads; refuses a folder or one of this run's targets again.
    static void CheckTarget(const std::string& path);
    Pending Place(const std::string& path) const;
    void Keep(Pending pending);
    void WriteInPlace(const Pending& pending);
    void Discard();

    std::vector<Pending> m_Pending;
};

// An unused, unpredictable name ".NAME.tmp-PID-RANDOM" in the folder of the
// file that `path` becomes (its links followed), so that a rename from it
// onto the target stays within one file system.
std::string TemporaryNameBeside(const std::string& path);

}  // namespace velto

#endif  // VELTO_TOOL_OUTPUTS_H
