/*
 * Runs a command's work over a list of image files on several threads and reports the results in
 * input order, whatever order they finish in. BatchArgs normalises the command line and
 * ReadBatchInput turns it into a BatchInput. RunBatch passes that to ProcessFiles, whose workers
 * fill one FileResult slot per file while the calling thread takes the slots in turn, prints them
 * and keeps what the report page needs. The remaining functions serve the work itself: they parse
 * windows and rectangles and load images. Work may run on several threads at once, so the shared
 * copy of standard input is guarded by a mutex.
 */
#include "batch.h"

#include "bmpfile.h"
#include "declared.h"
#include "formats.h"
#include "outputs.h"
#include "report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velto {

std::vector<OptionSpec> BatchOptionSpecs() {
    return {{"files-from", true}, {"null", false}, {"jsonl", false}, {"jobs", true}, {"shard", true}, {"report", true}};
}

// Rewrites the short forms so that the parser needs to know long names only: "-j8" becomes
// "--jobs" "8", while a bare "-j" becomes "--jobs" and leaves the next word as its value. From
// "--" on, words pass through untouched, so a file named "-0" can still be given; the "--" itself
// is passed on too.
std::vector<std::string> LongOptions(int argc, char** argv) {
    std::vector<std::string> out;
    bool ended = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") ended = true;
        if (!ended && arg == "-0") {
            out.push_back("--null");
        } else if (!ended && arg == "-j") {
            out.push_back("--jobs");
        } else if (!ended && arg.size() > 2 && arg.compare(0, 2, "-j") == 0) {
            out.push_back("--jobs");
            out.push_back(arg.substr(2));
        } else {
            out.push_back(arg);
        }
    }
    return out;
}

// The specs are taken by value, so the shared batch options are added to a copy and the command's
// own list stays as it was.
Args BatchArgs(int argc, char** argv, std::vector<OptionSpec> specs) {
    const std::vector<std::string> words = LongOptions(argc, argv);
    std::vector<char*> list;
    for (const std::string& word : words) list.push_back(const_cast<char*>(word.c_str()));
    for (const OptionSpec& spec : BatchOptionSpecs()) specs.push_back(spec);
    return Args(static_cast<int>(list.size()), list.data(), 2, specs);
}

namespace {

// One name a line, or with `null` (-0) one name per NUL-ended entry, as
// xargs -0 reads them (a name may then hold a line break). A list with a NUL
// in it is refused without -0: its names would be cut at the NUL.
void ReadList(std::istream& in, const std::string& name, bool null, std::vector<std::string>& files) {
    std::string line;
    while (std::getline(in, line, null ? '\0' : '\n')) {
        if (!null && line.find('\0') != std::string::npos)
            Fail("the list " + Quote(name) + " holds a NUL byte; give -0 (--null) for a list of NUL-separated names");
        // Lists with CRLF line ends would otherwise yield names ending in a carriage return. With
        // NUL separators the byte may belong to the name, so it stays.
        if (!null && !line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) files.push_back(line);
    }
    // Reaching the end of the list also stops the loop with the stream in a failed state; only
    // bad() tells a real read error from that.
    if (in.bad()) Fail("cannot read the list " + Quote(name));
}

}  // namespace

// Gathers the names from the positional words starting at index first, then those of the
// --files-from list, and checks the whole list before cutting it down to a shard. The positional
// names come first in the order, which the shards and the reporting both rely on.
BatchInput ReadBatchInput(const Args& args, std::size_t first, const char* what) {
    BatchInput input;
    std::vector<std::string> files(
        args.Positional().begin() + static_cast<std::ptrdiff_t>(std::min(first, args.Positional().size())),
        args.Positional().end());
    const bool null = args.Has("null");
    if (null && !args.Has("files-from")) Fail("-0 (--null) is for a --files-from list, and none is given");
    if (const std::string* list = args.Value("files-from")) {
        if (*list == "-") {
            ReadList(std::cin, "standard input", null, files);
        } else {
            std::ifstream in(*list, std::ios::binary);
            if (!in) Fail("cannot read the list " + Quote(*list));
            ReadList(in, *list, null, files);
        }
    }
    // Tested on the full list, so a shard that ends up with no files is not an error: with 2
    // files, shard 3/5 is an empty batch.
    if (files.empty()) Fail(std::string("missing ") + what);
    if (const std::string* list = args.Value("files-from"))
        if (*list == "-" && std::find(files.begin(), files.end(), "-") != files.end())
            Fail("standard input is the --files-from list; it cannot be an image too");
    // Counts the names before sharding, so it can be larger than input.files.size().
    input.total = static_cast<int>(files.size());

    int shard = 0, shards = 1;
    if (const std::string* text = args.Value("shard")) {
        const std::size_t slash = text->find('/');
        if (slash == std::string::npos) Fail("--shard: " + Quote(*text) + " is not K/N");
        shards = static_cast<int>(ParseInteger("--shard", text->substr(slash + 1), 1, 1000000));
        shard = static_cast<int>(ParseInteger("--shard", text->substr(0, slash), 0, 999999));
        // ParseInteger is given separate ranges for K and N, so their relation has to be checked
        // here. K counts from 0: with N = 3 the valid shards are 0/3, 1/3 and 2/3.
        if (shard >= shards) Fail(Printf("--shard: K must lie in 0 ... N - 1 (K %d, N %d)", shard, shards));
    }
    // Takes every N-th name starting at K: of 7 files, shard 1/3 gets indices 1 and 4, and shard
    // 0/3 gets 0, 3 and 6. Shards are disjoint and together cover the list only if every run is
    // given the same names in the same order.
    for (std::size_t i = static_cast<std::size_t>(shard); i < files.size(); i += static_cast<std::size_t>(shards))
        input.files.push_back(files[i]);

    input.jsonl = args.Has("jsonl");
    input.reportPath = args.Value("report");
    // The result is not used; the call is made here so that a report name it refuses ends the run
    // before any image is processed.
    if (input.reportPath != nullptr) ChooseFormat("--report", *input.reportPath, ReportFormats());
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number of cores is not known, and at least one
    // job is needed.
    input.jobs = cores == 0 ? 1 : static_cast<int>(cores);
    if (const std::string* text = args.Value("jobs")) input.jobs = static_cast<int>(ParseInteger("-j", *text, 1, 1024));
    input.options = input.jsonl || args.Has("files-from") || args.Has("shard") || args.Has("jobs");
    // Looks at the full list, not the shard, so a shard holding a single file out of many still
    // counts as a batch. A lone file given with --report and none of the options above does not.
    input.batch = files.size() != 1 || input.options;
    return input;
}

std::string OneLine(const std::string& json) {
    // A line break and its indentation become one space, or nothing next to
    // a bracket, so that {"a": 1,\n  "b": 2} reads {"a": 1, "b": 2}.
    std::string out;
    // inString keeps text inside quotes untouched, escaped stops a \" from ending the string, and
    // broken means that a line break was seen and its replacement is still undecided.
    bool inString = false, escaped = false, broken = false;
    for (const char c : json) {
        if (inString) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '\n') {
            broken = true;
            continue;
        }
        // Only blanks that follow a line break are indentation; the one after a colon on the same
        // line is kept.
        if (broken && c == ' ') continue;
        // The space is decided at the first character after the break, when both neighbours are
        // known. After "1," and before a quote one space goes in; after "{" or before "}" none
        // does. A break at the very end is dropped, as no character follows it.
        if (broken && !out.empty() && out.back() != '{' && out.back() != '[' && c != '}' && c != ']') out += ' ';
        broken = false;
        if (c == '"') inString = true;
        out += c;
    }
    return out;
}

std::string SummaryLine(const char* command, const BatchCounts& counts) {
    const double rate = counts.seconds > 0.0 ? counts.files / counts.seconds : 0.0;
    return Printf("velto %s: %d files, %d accepted, %d rejected, %d unreadable, %.1f frames/s", command, counts.files,
                  counts.accepted, counts.rejected, counts.unreadable, rate);
}

namespace {

// Runs the work on one file and turns a UsageError or a failed allocation into an unreadable
// result, so one bad file does not stop the batch. Other exceptions are not caught here, and one
// that leaves a worker thread ends the program, so work should throw only these two kinds.
FileResult Process(const std::string& file, const PerFile& work, bool report) {
    FileResult result;
    result.file = file;
    result.extras.wanted = report;
    const auto start = std::chrono::steady_clock::now();
    try {
        Json json;
        // The object is opened here and closed after the work returns, so work only adds fields to
        // it and must close whatever it opens itself.
        json.BeginObject().Field("file", file);
        result.status = work(file, json, result.text, result.sortKey, result.extras);
        json.EndObject();
        result.json = OneLine(json.Text());
    } catch (const UsageError& error) {
        result.status = FileStatus::kUnreadable;
        result.error = error.message;
        result.text.clear();
    } catch (const std::bad_alloc&) {
        result.status = FileStatus::kUnreadable;
        result.error = Quote(file) + ": out of memory";
        result.text.clear();
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Work may have failed halfway through its fields, so the record is built anew with just the
    // name and the error. The same happens when work returns kUnreadable without throwing.
    if (result.status == FileStatus::kUnreadable) {
        Json json;
        json.BeginObject().Field("file", file).Field("error", result.error).EndObject();
        result.json = OneLine(json.Text());
    }
    return result;
}

// Rounds to the nearest second before splitting, so that 59.6 gives 1:00 and not 0:60. For 3725
// seconds the hour form gives 1:02:05.
std::string Clock(double seconds) {
    const long long s = static_cast<long long>(seconds + 0.5);
    return s >= 3600 ? Printf("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60)
                     : Printf("%lld:%02lld", s / 60, s % 60);
}

}  // namespace

// Workers draw indices from next and store each result in the slot of its input; the calling
// thread waits for slot 0, then 1 and so on, and is the only one to call report, which therefore
// needs no locking of its own. If no worker thread is started, all files are processed before the
// first is reported. report must not throw while workers run, since destroying unjoined threads
// ends the program.
BatchCounts ProcessFiles(const char* command, const BatchInput& input, const PerFile& work,
                         const std::function<void(const FileResult&)>& report) {
    const std::size_t count = input.files.size();
    // Never more jobs than files. The calling thread counts as one of them: with 4 jobs three
    // workers are started and this thread does the reporting.
    const int jobs = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(1, input.jobs)), count));
    std::vector<FileResult> results(count);
    std::vector<char> done(count, 0);
    // Guards results and done. next is atomic and is used without the lock.
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};

    const auto start = std::chrono::steady_clock::now();
    const auto worker = [&] {
        for (;;) {
            // fetch_add hands each index to exactly one worker; a value at or past count means
            // that no work is left.
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            // Done before the lock is taken, so files are processed in parallel and only the
            // storing of results is serialised.
            FileResult result = Process(input.files[i], work, input.reportPath != nullptr);
            std::lock_guard<std::mutex> lock(mutex);
            results[i] = std::move(result);
            done[i] = 1;
            ready.notify_one();
        }
    };
    // As many workers as can be started: where the system refuses a thread
    // (a memory or process limit) the batch runs with those it has.
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(jobs - 1));
        for (int t = 1; t < jobs; ++t) threads.emplace_back(worker);
    } catch (const std::exception&) {
    }
    // With one job, or no worker to be had, the work runs here; otherwise
    // this thread reports.
    if (threads.empty()) worker();

    const bool terminal = isatty(STDERR_FILENO) != 0;
    BatchCounts counts;
    // Set back by more than the 200 ms limit below, so that the first finished file shows progress
    // at once.
    auto lastShown = start - std::chrono::seconds(1);
    for (std::size_t i = 0; i < count; ++i) {
        FileResult result;
        {
            // A wake-up may be for another file, for example number 3 while number 0 is still
            // running, so done[i] is tested again after each one.
            std::unique_lock<std::mutex> lock(mutex);
            while (!done[i]) ready.wait_for(lock, std::chrono::milliseconds(200));
            result = std::move(results[i]);
            // Empties the slot so that its text and JSON do not stay in memory until the batch
            // ends.
            results[i] = FileResult();
        }
        ++counts.files;
        if (result.status == FileStatus::kAccepted)
            ++counts.accepted;
        else if (result.status == FileStatus::kRejected)
            ++counts.rejected;
        else
            ++counts.unreadable;
        // Called after the lock is released, so slow output does not keep workers from storing
        // their results.
        report(result);
        const auto now = std::chrono::steady_clock::now();
        // Progress is redrawn at most about five times a second, but always after the last file.
        if (terminal && (now - lastShown > std::chrono::milliseconds(200) || i + 1 == count)) {
            lastShown = now;
            const double elapsed = std::chrono::duration<double>(now - start).count();
            const double rate = elapsed > 0.0 ? counts.files / elapsed : 0.0;
            // Assumes the remaining files go at the average rate so far: 20 of 100 files in 4
            // seconds is 5 a second, which leaves 80 / 5 = 16 seconds, shown as 0:16.
            const double left = rate > 0.0 ? (count - counts.files) / rate : 0.0;
            std::fprintf(stderr, "\r\033[Kvelto %s: %d/%zu files, %.1f/s, %s left", command, counts.files, count, rate,
                         Clock(left).c_str());
            std::fflush(stderr);
        }
    }
    for (std::thread& thread : threads) thread.join();
    if (terminal) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    counts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return counts;
}

// On a terminal the progress line may still be standing without a line break, so it is cleared
// first; redirected output gets no control characters.
void PrintFileError(const char* command, const std::string& message) {
    std::fprintf(stderr, "%svelto %s: %s\n", isatty(STDERR_FILENO) ? "\r\033[K" : "", command, message.c_str());
}

// Adds the page to the caller's outputs and leaves the commit to the caller, so the report can go
// together with other files. The json and text of the results are not read, so they may have been
// cleared.
void WriteReport(RunOutputs& outputs, const char* command, const BatchInput& input,
                 const std::vector<FileResult>& results, const BatchCounts& counts) {
    if (input.reportPath == nullptr) return;
    ReportPage page;
    page.command = command;
    page.scoreName = input.reportScore;
    page.setting = input.reportSetting;
    page.accepted = counts.accepted;
    page.rejected = counts.rejected;
    page.unreadable = counts.unreadable;
    page.seconds = counts.seconds;
    for (const FileResult& result : results) {
        ReportRow row;
        row.file = result.file;
        row.status = result.status == FileStatus::kAccepted   ? "accepted"
                     : result.status == FileStatus::kRejected ? "rejected"
                                                              : "unreadable";
        row.result = result.extras.result;
        row.score = result.extras.score;
        row.hasScore = result.extras.hasScore;
        row.seconds = result.seconds;
        row.error = result.error;
        row.thumbnail = result.extras.thumbnail;
        page.rows.push_back(std::move(row));
    }
    outputs.Write(*input.reportPath, ReportHtml(page));
}

// For callers with no other outputs: uses a RunOutputs of its own and commits it at once.
void WriteReport(const char* command, const BatchInput& input, const std::vector<FileResult>& results,
                 const BatchCounts& counts) {
    if (input.reportPath == nullptr) return;
    RunOutputs outputs;
    WriteReport(outputs, command, input, results, counts);
    outputs.Commit();
}

int RunBatch(const char* command, const BatchInput& input, const PerFile& work) {
    std::vector<FileResult> kept;  // for --report, without their JSON and text
    const BatchCounts counts = ProcessFiles(command, input, work, [&](const FileResult& result) {
        if (input.reportPath != nullptr) {
            kept.push_back(result);
            kept.back().json.clear();
            kept.back().text.clear();
        }
        // With --jsonl an unreadable file is reported as a record on standard output, carrying its
        // error, and nothing is printed for it on standard error.
        if (input.jsonl) {
            std::fputs((result.json + "\n").c_str(), stdout);
        } else if (result.status == FileStatus::kUnreadable) {
            // Standard output first, so that a terminal shows both in order,
            // and over the progress line, not after it.
            std::fflush(stdout);
            PrintFileError(command, result.error);
        } else {
            std::fputs(result.text.c_str(), stdout);
        }
    });
    // Puts the results out ahead of the summary, which goes to standard error.
    std::fflush(stdout);
    WriteReport(command, input, kept, counts);
    std::fprintf(stderr, "%s\n", SummaryLine(command, counts).c_str());
    return counts.ExitCode();
}

// Returns 0 when the option is absent, which cannot be confused with a given scale, as those run
// from 1 to 8.
int OverlayScaleOption(const Args& args) {
    const std::string* text = args.Value("overlay-scale");
    if (text == nullptr) return 0;
    if (!args.Has("overlay")) Fail("--overlay-scale sizes the labels of --overlay; give --overlay too");
    return static_cast<int>(ParseInteger("--overlay-scale", *text, 1, 8));
}

// ---------------------------------------------------------------- input images

stImageWindow ParseWindow(const std::string& option, const std::string& text) {
    int low = 0, high = 0;
    ParseIntPair(option, text, low, high, 0, 65535);
    // Equal ends are refused as well: 10,10 would be a window without width.
    if (low >= high) Fail(option + ": " + Quote(text) + " is not LO,HI with LO below HI");
    return stImageWindow(low, high);
}

// An absent option leaves the default choice. For "auto" no window is known yet; LoadInput works
// it out for each file.
WindowChoice WindowOption(const Args& args, const char* name) {
    const std::string* text = args.Value(name);
    WindowChoice choice;
    if (text != nullptr && *text == "auto")
        choice.automatic = true;
    else if (text != nullptr)
        choice.fixed = ParseWindow(std::string("--") + name, *text);
    return choice;
}

void WindowField(Json& json, const char* key, const InputLevels& levels) {
    json.Key(key);
    if (levels.windowed)
        json.Integers({levels.window.nLow, levels.window.nHigh});
    else
        json.Null();
}

// Without text the whole image is the rectangle; a given one must lie fully inside the image and
// is refused, not clipped. which is put before the word "image" in the message and may be empty,
// but not null.
CRect RectInside(const std::string* text, const std::string& option, const CVeltoBuffer& image, const char* which) {
    const CRect whole(0, 0, image.GetWidth(), image.GetHeight());
    if (text == nullptr) return whole;
    const CRect rect = ParseRect(option, *text);
    if (!image.Contains(rect))
        Fail(option + " " + RectText(rect) +
             Printf(" lies outside the %d x %d %s%simage", image.GetWidth(), image.GetHeight(), which,
                    *which != '\0' ? " " : ""));
    return rect;
}

namespace {

// Standard input as an image: read whole, once, into a private temporary file
// (the readers take regular files only), removed again when velto ends.
class StandardInputCopy {
public:
    ~StandardInputCopy() {
        if (!m_Name.empty()) ::unlink(m_Name.c_str());
    }
    // The copy's name; UsageError when standard input cannot be read or copied.
    std::string Name() {
        // Held during the whole copy: standard input can be read only once, so threads asking at
        // the same time wait for the first and then share its file.
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A failed attempt may have used up part of the input, so it is not tried again; later
        // calls repeat the first error.
        if (!m_Error.empty()) Fail(m_Error);
        if (!m_Name.empty()) return m_Name;
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/velto-stdin-XXXXXX";
        // mkstemp writes the final name over the X characters, so it needs the string's own
        // writable buffer.
        const int fd = ::mkstemp(&name[0]);
        if (fd < 0) Refuse(std::string("cannot hold standard input: ") + std::strerror(errno));
        bool ok = true;
        int error = 0;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ok = false;
                error = errno;
                break;
            }
            if (got == 0) break;
            // write may take fewer bytes than offered: if 40000 of 65536 go out, the next round
            // offers the remaining 25536.
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::write(fd, buffer + done, static_cast<size_t>(got - done));
                if (put < 0 && errno == EINTR) continue;
                // Zero bytes written would repeat forever, and errno says nothing in that case, so
                // it is treated as an I/O error.
                if (put <= 0) {
                    ok = false;
                    error = put < 0 ? errno : EIO;
                    break;
                }
                done += put;
            }
            // The break in the inner loop leaves only that loop; this one ends the reading.
            if (!ok) break;
        }
        // close can be the first to report a failed write. An error found earlier is kept, as it
        // is the cause.
        if (::close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            ::unlink(name.c_str());
            Refuse(std::string("cannot read standard input: ") + std::strerror(error));
        }
        // Set only once the copy is complete, so no caller is given a partial file. On failure the
        // file is removed above, since the destructor goes by this name.
        m_Name = name;
        return m_Name;
    }

private:
    [[noreturn]] void Refuse(const std::string& message) {
        m_Error = message;
        Fail(message);
    }
    std::mutex m_Mutex;
    std::string m_Name;
    std::string m_Error;
};

StandardInputCopy g_StandardInput;

}  // namespace

std::string InputFileName(const std::string& given) { return given == "-" ? g_StandardInput.Name() : given; }

// Loads one image, choosing the window for "auto" from the file's declared range, and returns it
// or fails with a message. levels may be null and is filled in only when this first reader
// succeeds, not by the LoadGray fallback.
std::unique_ptr<CImageBuffer> LoadInput(const std::string& given, const WindowChoice& choice, InputLevels* levels) {
    // "-" is standard input; its messages name it so.
    const bool standardInput = given == "-";
    const std::string path = InputFileName(given);
    const std::string shown = standardInput ? std::string("standard input") : Quote(given);
    stImageWindow window = choice.fixed;
    if (choice.automatic) {
        // Read from the header first, so that the file is decoded once.
        const DeclaredRange declared = ReadDeclaredRange(path);
        // A file of more than 8 bits that declares a maximum of 4095 gets the window 0 to 4095; 8
        // bits or fewer get the full 0 to 65535.
        window = stImageWindow(0, declared.bits > 8 ? declared.maximum : 65535);
    }
    std::unique_ptr<CImageBuffer> image(new CImageBuffer());
    stImageReport report;
    bool loaded = CImageIO::Load(CString(path), *image, window, &report) == 1;
    // The reader's own word on the declared range wins where the header
    // reading above did not understand the file (a rare layout).
    if (loaded && choice.automatic && report.bWindowed && report.nMaxSampleValue > 0 &&
        report.nMaxSampleValue != window.nHigh) {
        // If the header gave 65535 but the reader reports 4095, the image is loaded a second time
        // with 0 to 4095. When both agree, the first load stands.
        window = stImageWindow(0, report.nMaxSampleValue);
        loaded = CImageIO::Load(CString(path), *image, window, &report) == 1;
    }
    if (loaded) {
        if (levels != nullptr) {
            levels->bits = report.nBitsPerSample;
            levels->windowed = report.bWindowed != 0;
            levels->window = window;
        }
        return image;
    }
    // Files the core's loader has the words for (missing, not a regular
    // file, an 8-bit BMP or one of a kind no reader takes) keep its message.
    const bool core = report.nError == CImageIO::errorOpen || report.nError == CImageIO::errorNotFile ||
                      (report.nFormat == CImageIO::formatBmp && report.nChannels <= 1);
    // LoadGray is given only the path, which for standard input is that of the temporary copy and
    // would mean nothing to the user.
    if (core && !standardInput) {
        std::unique_ptr<CImageBuffer> again = LoadGray(path);
        if (again) return again;
    }
    if (report.nError == CImageIO::errorFormat) Fail(shown + " is not a BMP, PNG or TIFF file");
    Fail(shown + ": " + report.strReason.GetString());
}

}  // namespace velto
