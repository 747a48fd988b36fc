// Batches: one velto command over many files. The files come from the
// command line and from --files-from LIST (one name a line, "-" for standard
// input); --shard K/N keeps every N-th of them from the K-th; -j N works on N
// files at once. Each command gives the work for one file; the runner reports
// the results in input order whatever N is, so the output is the same for
// every N, prints a progress line on a terminal and a summary at the end.
#ifndef VELTO_TOOL_BATCH_H
#define VELTO_TOOL_BATCH_H

#include "cli.h"
#include "json.h"

#include <veltobuffer/imageio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto {

// The options every batch command takes, to add to its own.
std::vector<OptionSpec> BatchOptionSpecs();

// The command line with "-j N" and "-jN" written as "--jobs N" and "-0" as
// "--null", so that the
// option parser sees long options only. argv[0 ... first - 1] are kept.
std::vector<std::string> LongOptions(int argc, char** argv);

// The arguments of a batch command after its name: its own options `specs`
// and the batch options, "-j N" taken as "--jobs N".
Args BatchArgs(int argc, char** argv, std::vector<OptionSpec> specs);

struct BatchInput {
    std::vector<std::string> files;  // in input order, after --shard
    bool batch = false;              // several files, or any batch option: report per file
    bool options = false;            // a batch option was given (--jsonl, --files-from, --shard, -j)
    bool jsonl = false;
    int jobs = 1;
    int total = 0;                            // files before --shard
    const std::string* reportPath = nullptr;  // --report OUT.html
    std::string reportScore = "score";        // the report's score column
    std::string reportSetting;                // the report's line of what was asked
};

// The files (the positional arguments from `first` on, then --files-from)
// and the batch options. UsageError for a bad option value, a list that
// cannot be read, or no file at all (`what` names the expected input).
BatchInput ReadBatchInput(const Args& args, std::size_t first, const char* what);

enum class FileStatus { kAccepted, kRejected, kUnreadable };

// What a file gives the --report page beyond its JSON and text; `wanted`
// says whether a report is being made (thumbnails cost time).
struct FileExtras {
    bool wanted = false;
    std::string result;  // a short result line
    double score = 0.0;  // the score column's number
    bool hasScore = false;
    std::string thumbnail;  // PNG bytes, see ThumbnailPng
};

// What one file gave: its status, the fields of its JSON object (the object
// is begun, with "file" in it, and is closed by the runner), and its lines
// for the text report.
struct FileResult {
    std::string file;
    FileStatus status = FileStatus::kUnreadable;
    std::string json;       // the whole object on one line
    std::string text;       // lines for standard output (empty for an unreadable file)
    std::string error;      // the reason, for an unreadable file
    long long sortKey = 0;  // for commands that sort their report
    FileExtras extras;      // for --report
    double seconds = 0.0;   // time spent on the file
};

// The work on one file: fill `json` (object begun, "file" written) and
// `text`; return the status. A UsageError (a file that cannot be read, a
// rectangle outside it) makes the file unreadable with that message. Runs on
// worker threads: it must touch no shared state but what it only reads.
using PerFile = std::function<FileStatus(const std::string& file, Json& json, std::string& text, long long& sortKey,
                                         FileExtras& extras)>;

struct BatchCounts {
    int files = 0, accepted = 0, rejected = 0, unreadable = 0;
    double seconds = 0.0;
    int ExitCode() const { return unreadable > 0 ? kExitBadInput : rejected > 0 ? kExitRejected : kExitOk; }
};

// Runs `work` over the files on input.jobs threads and hands every result to
// `report` on this thread, in input order, as soon as it and all before it
// are done. A progress line is shown on standard error when it is a
// terminal; nothing when it is not.
BatchCounts ProcessFiles(const char* command, const BatchInput& input, const PerFile& work,
                         const std::function<void(const FileResult&)>& report);

// The usual report: with --jsonl each result's object on its own line; else
// its text lines on standard output and, for an unreadable file, the line
// "velto COMMAND: REASON" on standard error. Then the summary on standard
// error. Returns the exit code: 0 all accepted, 1 some rejected, 2 some
// unreadable.
int RunBatch(const char* command, const BatchInput& input, const PerFile& work);

// --report: the page of `results` as the coming content of input.reportPath
// in `outputs`; nothing without --report.
class RunOutputs;
void WriteReport(RunOutputs& outputs, const char* command, const BatchInput& input,
                 const std::vector<FileResult>& results, const BatchCounts& counts);
// The same, put in place at once.
void WriteReport(const char* command, const BatchInput& input, const std::vector<FileResult>& results,
                 const BatchCounts& counts);

// "velto COMMAND: MESSAGE" on standard error, over the progress line on a terminal.
void PrintFileError(const char* command, const std::string& message);

// The summary line: "velto match: 2000 files, 1990 accepted, 8 rejected,
// 2 unreadable, 431.2 frames/s".
std::string SummaryLine(const char* command, const BatchCounts& counts);

// A JSON document on one line (the writer's line breaks and indentation
// outside strings removed).
std::string OneLine(const std::string& json);

// "--overlay-scale N": the overlay's glyph scale, 1 ... 8; 0 (automatic) when not given.
int OverlayScaleOption(const Args& args);

// ---------------------------------------------------------------- input images

// "--window LO,HI": the 16-bit range mapped onto 0 ... 255 (0 <= LO < HI <= 65535).
stImageWindow ParseWindow(const std::string& option, const std::string& text);

// How inputs of more than 8 bits become 8-bit: one window for every file, or
// ("auto") each file's own 0 ... its declared maximum.
struct WindowChoice {
    bool automatic = false;
    stImageWindow fixed;  // when not automatic
    WindowChoice() = default;
    WindowChoice(const stImageWindow& window) : fixed(window) {}  // NOLINT: a fixed window is a choice
};
// The option `name` (without "--"): "auto" or LO,HI as ParseWindow takes it;
// the whole 16-bit range when it is not given.
WindowChoice WindowOption(const Args& args, const char* name);

// What LoadInput did to a file's samples.
struct InputLevels {
    int bits = 8;           // bits per sample as stored
    bool windowed = false;  // samples of more than 8 bits went through `window`
    stImageWindow window;
};
// The window as JSON: [LO, HI] when one was applied, else null.
void WindowField(Json& json, const char* key, const InputLevels& levels);

// The rectangle "L,T,R,B" given as `text` to `option`, which must lie inside
// `image`; the whole image when text is null. `which` names the image in the
// message ("search": "... lies outside the 64 x 48 search image"), or is empty.
CRect RectInside(const std::string* text, const std::string& option, const CVeltoBuffer& image, const char* which);

// The file to read for the input `given`: itself, or for "-" a private copy
// of standard input (read once, the same copy for every later "-").
std::string InputFileName(const std::string& given);

// Loads any input image velto reads ("-": standard input): 8-bit BMP through the core's validated
// loader, colour BMP, PNG and TIFF through VeltoBuffer::io, as 8-bit gray.
// UsageError naming the file and the reason.
// With an automatic window, a file of more than 8 bits per sample is windowed
// to 0 ... its declared maximum (TIFF MaxSampleValue, else 2^bits - 1; PNG
// 2^sBIT - 1, else 65535). `levels`, when given, says what was applied.
std::unique_ptr<CImageBuffer> LoadInput(const std::string& path, const WindowChoice& window = WindowChoice(),
                                        InputLevels* levels = nullptr);

}  // namespace velto

#endif  // VELTO_TOOL_BATCH_H
