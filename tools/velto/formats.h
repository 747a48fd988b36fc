// Which format each output is written in: the one its name says. Every
// picture option takes a short list of formats; a name with another ending is
// refused before anything is computed or written, and a target that exists
// and is not a regular file (a device, a FIFO: nothing to tell a format by)
// takes the option's first format, so that "--svg /dev/stdout" writes SVG.
#ifndef VELTO_TOOL_FORMATS_H
#define VELTO_TOOL_FORMATS_H

#include "cli.h"

#include <string>
#include <vector>

namespace velto {

enum class OutputFormat { kPng, kBmp, kSvg, kHtml };

// ".png", ".bmp", ".svg", ".html".
const char* FormatSuffix(OutputFormat format);

// The format `path` is written in when given to `option` ("--overlay"),
// which takes `formats` (the first one for a target that is not a regular
// file). UsageError, one line naming what the option takes, for any other
// name: "--overlay: 'a.jpg' must end in .png or .bmp".
OutputFormat ChooseFormat(const std::string& option, const std::string& path, const std::vector<OutputFormat>& formats);

// The formats of each picture option.
const std::vector<OutputFormat>& OverlayFormats();   // .png, .bmp
const std::vector<OutputFormat>& MarksFormats();     // .png, .bmp
const std::vector<OutputFormat>& SvgFormats();       // .svg
const std::vector<OutputFormat>& ScoreMapFormats();  // .png
const std::vector<OutputFormat>& ReportFormats();    // .html

// Every picture option of `args` that is given (options `names`, without
// "--", each with its formats) checked at once, before the run does any work;
// also refuses one path given to two of them (one would be lost).
void CheckOutputNames(const Args& args,
                      const std::vector<std::pair<const char*, const std::vector<OutputFormat>*>>& names);

}  // namespace velto

#endif  // VELTO_TOOL_FORMATS_H
