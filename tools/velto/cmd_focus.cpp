// velto focus: the focus value of each file.
#include "batch.h"
#include "cli.h"
#include "commands.h"
#include "json.h"
#include "report.h"

#include <veltobuffer/noiselevel.h>

#include <algorithm>
#include <cstdio>

namespace velto {

int RunFocus(int argc, char** argv) {
    const Args args = BatchArgs(argc, argv, {{"sort", false}, {"json", false}, {"window", true}});
    BatchInput input = ReadBatchInput(args, 0, "FILE");
    input.reportScore = "focus";
    input.reportSetting = "velto focus: squared neighbour differences summed, divided by the width; larger is sharper";
    const WindowChoice window = WindowOption(args, "window");
    // --jsonl goes through RunBatch, while --json and --sort need the collected results below, so
    // the combination is refused before a picture is loaded.
    if (input.jsonl && (args.Has("json") || args.Has("sort"))) Fail("--jsonl is not combined with --json or --sort");

    // Shared by both ways of running, so the values are the same whichever output is chosen.
    const PerFile work = [&](const std::string& file, Json& json, std::string& text, long long& sortKey,
                             FileExtras& extras) {
        InputLevels levels;
        const std::unique_ptr<CImageBuffer> image = LoadInput(file, window, &levels);
        const int focus = CNoiseLevel::CalFocusValue(*image);
        json.Field("focus", focus).Field("width", image->GetWidth()).Field("height", image->GetHeight());
        WindowField(json, "window", levels);
        text = Printf("%10d  %s\n", focus, TextName(file).c_str());
        sortKey = focus;
        // The thumbnail costs time and is drawn only when the extras are asked for.
        if (extras.wanted) {
            extras.result = Printf("focus %d", focus);
            extras.score = focus;
            extras.hasScore = true;
            extras.thumbnail = ThumbnailPng(*image, {});
        }
        // Focus has no limit to pass here, so a file that could be measured is accepted.
        return FileStatus::kAccepted;
    };
    if (input.jsonl) return RunBatch("focus", input, work);

    // The report as it has always been: a line per file (sharpest first with
    // --sort) or one JSON array, the errors on standard error in file order.
    std::vector<FileResult> results;
    // Errors are printed as they come, but the results are kept, because sorting needs the full
    // list.
    const BatchCounts counts = ProcessFiles("focus", input, work, [&](const FileResult& result) {
        if (result.status == FileStatus::kUnreadable) PrintFileError("focus", result.error);
        results.push_back(result);
    });
    // Comes before the sort, so the report page receives the results in file order even with
    // --sort.
    WriteReport("focus", input, results, counts);
    if (args.Has("sort"))
        std::stable_sort(results.begin(), results.end(), [](const FileResult& a, const FileResult& b) {
            const bool aOk = a.status != FileStatus::kUnreadable, bOk = b.status != FileStatus::kUnreadable;
            // Unreadable files go last, as their key is no focus value: 900, unreadable, 1200
            // becomes 1200, 900, unreadable. Equal values keep file order through the stable sort.
            if (aOk != bOk) return aOk;
            return a.sortKey > b.sortKey;
        });
    if (args.Has("json")) {
        std::string out = "[\n";
        // No comma after the last element, which JSON forbids; no results give an empty array.
        for (std::size_t i = 0; i < results.size(); ++i)
            out += "  " + results[i].json + (i + 1 < results.size() ? ",\n" : "\n");
        out += "]\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::string out;
        for (const FileResult& result : results) out += result.text;
        std::fputs(out.c_str(), stdout);
    }
    // Several files on the command line were always a focus run; the summary
    // comes with the batch options.
    if (input.batch && input.options) {
        // Standard output is buffered, so without the flush the summary could appear above the
        // results on a terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", SummaryLine("focus", counts).c_str());
    }
    return counts.ExitCode();
}

}  // namespace velto
