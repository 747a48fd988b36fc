// velto focus: the focus value of each file.
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "json.h"

#include <veltobuffer/noiselevel.h>

#include <algorithm>
#include <cstdio>

namespace velto {

namespace {

struct FocusEntry {
    std::string file;
    int width = 0;
    int height = 0;
    int focus = 0;
    std::string error;  // empty when measured
};

}  // namespace

int RunFocus(int argc, char** argv)
{
    const Args args(argc, argv, 2, {{"sort", false}, {"json", false}});
    if (args.Positional().empty()) Fail("missing FILE.bmp");

    const std::vector<std::string>& files = args.Positional();
    std::vector<FocusEntry> entries;
    Progress progress("focus", static_cast<int>(files.size()));
    bool anyFailed = false;
    for (size_t i = 0; i < files.size(); ++i) {
        progress.Step(static_cast<int>(i + 1), files[i]);
        FocusEntry entry;
        entry.file = files[i];
        try {
            const std::unique_ptr<CImageBuffer> image = LoadGray(files[i]);
            entry.width = image->GetWidth();
            entry.height = image->GetHeight();
            entry.focus = CNoiseLevel::CalFocusValue(*image);
        } catch (const UsageError& error) {
            entry.error = error.message;
            anyFailed = true;
        }
        entries.push_back(entry);
    }
    progress.Finish();

    // Errors are reported in the order of the files, before the results.
    for (const FocusEntry& entry : entries)
        if (!entry.error.empty()) std::fprintf(stderr, "velto focus: %s\n", entry.error.c_str());

    if (args.Has("sort"))
        std::stable_sort(entries.begin(), entries.end(), [](const FocusEntry& a, const FocusEntry& b) {
            if (a.error.empty() != b.error.empty()) return a.error.empty();
            return a.focus > b.focus;
        });

    if (args.Has("json")) {
        Json json;
        json.BeginArray();
        for (const FocusEntry& entry : entries) {
            json.BeginObject().Field("file", entry.file);
            if (entry.error.empty())
                json.Field("focus", entry.focus).Field("width", entry.width).Field("height", entry.height);
            else
                json.Field("error", entry.error);
            json.EndObject();
        }
        json.EndArray();
        std::fputs(json.Text().c_str(), stdout);
    } else {
        std::string out;
        for (const FocusEntry& entry : entries)
            if (entry.error.empty()) out += Printf("%10d  %s\n", entry.focus, entry.file.c_str());
        std::fputs(out.c_str(), stdout);
    }
    return anyFailed ? kExitBadInput : kExitOk;
}

}  // namespace velto
