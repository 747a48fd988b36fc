/*
 * Settles an output's format from its path and refuses unsuitable names through Fail, which does
 * not return. ChooseFormat looks at the target on disk first and at the suffix second, because a
 * device takes the first format whatever its name. CheckOutputNames applies it to the given
 * options in turn. The format lists are function-local statics, so references and pointers to them
 * outlive the calls.
 */
#include "formats.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>

namespace velto {

const char* FormatSuffix(OutputFormat format) {
    switch (format) {
        case OutputFormat::kPng: return ".png";
        case OutputFormat::kBmp: return ".bmp";
        case OutputFormat::kSvg: return ".svg";
        case OutputFormat::kHtml: return ".html";
    }
    return "";
}

namespace {

// Only text is folded to lower case, so tail must be lower case already, as the FormatSuffix
// strings are.
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = text[text.size() - tail.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

}  // namespace

OutputFormat ChooseFormat(const std::string& option, const std::string& path,
                          const std::vector<OutputFormat>& formats) {
    // stat, not lstat: a link to a device is written as the device is.
    struct stat status;
    // A path that does not exist yet fails stat and is judged by its name, as a regular file is.
    if (!path.empty() && ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) Fail("cannot write " + Quote(path) + ": " + std::strerror(EISDIR));
        return formats.front();
    }
    // For .png, 'a.PNG' passes, but '.png' and 'out/.png' do not.
    for (const OutputFormat format : formats) {
        const std::string suffix = FormatSuffix(format);
        // The name must be more than its ending.
        if (path.size() > suffix.size() && path[path.size() - suffix.size() - 1] != '/' && EndsWithNoCase(path, suffix))
            return format;
    }
    std::string list;
    // Two formats read '.png or .bmp'; with a third, the first two would be parted by a comma.
    for (std::size_t i = 0; i < formats.size(); ++i)
        list += std::string(i == 0 ? "" : i + 1 == formats.size() ? " or " : ", ") + FormatSuffix(formats[i]);
    Fail(option + ": " + Quote(path) + " must end in " + list);
}

const std::vector<OutputFormat>& OverlayFormats() {
    static const std::vector<OutputFormat> formats{OutputFormat::kPng, OutputFormat::kBmp};
    return formats;
}
const std::vector<OutputFormat>& MarksFormats() { return OverlayFormats(); }
const std::vector<OutputFormat>& SvgFormats() {
    static const std::vector<OutputFormat> formats{OutputFormat::kSvg};
    return formats;
}
const std::vector<OutputFormat>& ScoreMapFormats() {
    static const std::vector<OutputFormat> formats{OutputFormat::kPng};
    return formats;
}
const std::vector<OutputFormat>& ReportFormats() {
    static const std::vector<OutputFormat> formats{OutputFormat::kHtml};
    return formats;
}

void CheckOutputNames(const Args& args,
                      const std::vector<std::pair<const char*, const std::vector<OutputFormat>*>>& names) {
    std::vector<std::pair<std::string, std::string>> seen;  // path, option
    for (const auto& entry : names) {
        const std::string* path = args.Value(entry.first);
        if (path == nullptr) continue;
        const std::string option = std::string("--") + entry.first;
        // Called only for its refusal; the format returned is dropped.
        ChooseFormat(option, *path, *entry.second);
        // This holds for devices too: /dev/stdout given to two options is refused.
        for (const auto& other : seen)
            if (other.first == *path) Fail(option + " and " + other.second + " name one file, " + Quote(*path));
        seen.emplace_back(*path, option);
    }
}

}  // namespace velto
