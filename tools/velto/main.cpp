// velto: the VeltoBuffer library on grayscale images, from the command line.
#include "cli.h"
#include "commands.h"

#include <veltobuffer/version.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace velto {

// The end of the help of every command that takes batches.
#define VELTO_BATCH_HELP                                                                        \
    "\n"                                                                                        \
    "Batches (any number of FILEs; --files-from; see doc/velto.md):\n"                          \
    "  --files-from LIST  more input files, one a line (- reads standard input)\n"              \
    "  -0, --null         the --files-from list is NUL-separated (as find -print0 writes it)\n" \
    "  --jsonl            one JSON object per file, in input order\n"                           \
    "  -j N, --jobs N     N files at once (default: every core); the same output for every N\n" \
    "  --shard K/N        only every N-th file, from the K-th (0 <= K < N)\n"                   \
    "  --report OUT.html  one self-contained page for one file or a batch: a summary, and\n"    \
    "                     a table of every frame (thumbnail with its marks, file, status,\n"    \
    "                     result, score, time, error) that sorts by any column\n"               \
    "Inputs: BMP (8, 24, 32 bits), PNG, TIFF; colour becomes gray by the BT.601 luma;\n"        \
    "- reads standard input. Outputs are written in the format their name ends in.\n"

// One entry makes a command runnable, listed in the program's help and known to 'velto help', in
// the order given here. The names must differ, because main takes the last match when running a
// command and the first when showing its help. The help texts go out through fputs, so a percent
// sign in them is written once. VELTO_BATCH_HELP is a macro because only literals join at compile
// time; info and demo go without it. The extern declaration in commands.h gives this const array
// external linkage.
const Command kCommands[] = {
    {"info", "what an image file's header says",
     "usage: velto info FILE [--json]\n"
     "\n"
     "An 8-bit BMP file: its header (width, height, row width, bit count, data\n"
     "offset, orientation, palette) and the file's size against what the header\n"
     "says; a file shorter than its header promises is reported, not refused.\n"
     "Any other input (colour BMP, PNG, TIFF): its format, size, bits per sample\n"
     "and channels, and how velto reads it. FILE - reads standard input.\n",
     RunInfo},
    {"match", "find a template in a search image",
     "usage: velto match SEARCH TEMPLATE [options]\n"
     "       velto match --template TEMPLATE SEARCH... [options]\n"
     "\n"
     "Finds the template rectangle of TEMPLATE inside the search rectangle of\n"
     "SEARCH, both used exactly as given, through a match model (CVeltoModel, made\n"
     "once, shared by a batch's threads) and prints one line per match, best first:\n"
     "the template's top-left corner in the search image's pixels (turned by the\n"
     "angle about its centre), the angle and the score. Exit 0 when at least one\n"
     "match is found, 1 when none.\n"
     "\n"
     "  --search-rect L,T,R,B    search rectangle (default: the whole search image)\n"
     "  --template-rect L,T,R,B  template rectangle (default: the whole template image)\n"
     "  --count N                report up to N matches (default 1)\n"
     "  --min-score S            report matches scoring at least S (default 0.5;\n"
     "                           --threshold is its old name)\n"
     "  --max-overlap F          drop a match sharing more than F of the template's area\n"
     "                           with a better one, 0 ... 1 (default 0.5)\n"
     "  --level auto|N           coarse search on images reduced by 2^N, 0 ... 4\n"
     "                           (default auto: as coarse as keeps 8 template pixels a side)\n"
     "  --method ncc|zncc        normalised cross-correlation, or its zero-mean form (default zncc)\n"
     "  --no-subpixel            whole-pixel positions\n"
     "  --angle START,EXTENT     also search the template turned by START ... START + EXTENT\n"
     "                           degrees, counter-clockwise as displayed (0,360: every angle;\n"
     "                           default 0,0: no turning); matches are drawn turned\n"
     "  --angle-step S           the angle step in degrees, 0 < S <= 45 (default: from the\n"
     "                           template's size)\n"
     "  --mask FILE              the part's pixels: nonzero pixels of FILE (the template\n"
     "                           rectangle's size, or the template's) are scored, the\n"
     "                           others are don't-care\n"
     "  --single                 the single best place by DoTemplateMatch, both rectangles\n"
     "                           reduced to multiples of 4 wide and high (level 2 and\n"
     "                           threshold 0.3 unless given; above 0.99 counts as 0.99);\n"
     "                           a rejected coarse search that could not be refined is\n"
     "                           repeated at level 0; exit 0 when the score reaches the threshold\n"
     "  --overlay OUT.png|.bmp   write the search image with every match drawn in:\n"
     "                           colour PNG with each match's rank and score, or gray BMP\n"
     "                           (labels never cover a box or each other; rank numbers\n"
     "                           and a legend below the picture when crowded)\n"
     "  --overlay-scale N        the overlay's label size, 1 ... 8 (default: by the image's size)\n"
     "  --score-map OUT.png      write the score of every placement at full resolution as a\n"
     "                           colour map (dark low, white 1.0) with a scale bar, each\n"
     "                           match ringed; one pixel per placement of the template's\n"
     "                           top-left corner (small maps enlarged)\n"
     "  --json                   machine-readable output; \"matches\" lists every match\n"
     "  --template T             the template image, for a batch of search images\n"
     "  --window LO,HI|auto  inputs of more than 8 bits: LO ... HI becomes 0 ... 255\n"
     "                           (default 0,65535); auto: each file's own 0 ... its declared\n"
     "                           maximum (TIFF MaxSampleValue, PNG sBIT, else all its bits)\n" VELTO_BATCH_HELP,
     RunMatch},
    {"pitch", "measure the period of a repeating pattern",
     "usage: velto pitch FILE... [options]\n"
     "\n"
     "Measures the horizontal and vertical pitch of a repeating pattern\n"
     "(CVeltoPitch): the window at the rectangle's top-left corner is compared with\n"
     "itself shifted by P - R ... P + R - 1 pixels, P the expected pitch, R the\n"
     "range; the best shift, refined below one pixel, is the pitch. The rectangle\n"
     "must leave room for the window plus P + 2R pixels in each direction.\n"
     "Exit 0 when both pitches were found, 1 when either was not.\n"
     "\n"
     "  --rect L,T,R,B     inspection rectangle (default: the whole image)\n"
     "  --nominal PX,PY    expected pitch in pixels, at least 10 (default: estimated from\n"
     "                     the autocorrelation of the difference lines, and said so)\n"
     "  --window W,H       compared window (default 100,100)\n"
     "  --range RX,RY      search range, at least 2 (default 4,4)\n"
     "  --overlay OUT.png|.bmp  write the image with the window and its shifted copies\n"
     "                     drawn in (colour PNG, or gray BMP)\n"
     "  --overlay-scale N  the overlay's label size, 1 ... 8 (default: by the image's size)\n"
     "  --json             machine-readable output\n"
     "  --gray-window LO,HI|auto  inputs of more than 8 bits: LO ... HI becomes 0 ... 255\n"
     "                     (default 0,65535); auto: each file's own 0 ... its declared\n"
     "                     maximum (TIFF MaxSampleValue, PNG sBIT, else all its bits)\n" VELTO_BATCH_HELP,
     RunPitch},
    {"noise", "noise table, recommended threshold, histogram and marks",
     "usage: velto noise FILE... [options]\n"
     "\n"
     "Counts the differences between the image and itself shifted by S pixels\n"
     "(CNoiseLevel), recommends a threshold from their distribution and prints it\n"
     "with the counts around it.\n"
     "\n"
     "  --rect L,T,R,B     scan inside this rectangle only (default: the whole image)\n"
     "  --shift S          shift in pixels, fractional allowed (default 1)\n"
     "  --axis x|y         shift along the rows (x) or the columns (y) (default x)\n"
     "  --edge             compare 3 x 2 (2 x 3) blocks instead of single pixels\n"
     "  --rule R           0: highest level counted at least N times\n"
     "                     acc: highest level reached by at least N values\n"
     "                     1, 2, 3: rules 0, lowest rare level, acc with N = ratio x total\n"
     "                     (default 3)\n"
     "  --ratio R          for rules 1, 2, 3: 0 < R <= 1 (default 0.01)\n"
     "  --target N         for rules 0 and acc: at least 1 (default 1% of the values)\n"
     "  --svg OUT.svg      write the histogram as an SVG plot: axes, ticks, the threshold\n"
     "                     marked with its value, the summary line and the noise sigma\n"
     "                     as title\n"
     "  --log              the plot's count axis logarithmic\n"
     "  --x-max N          the plot's magnitude axis to N (default: where 99.9% of the\n"
     "                     values lie; the rest are counted in a note)\n"
     "  --overlay OUT.png|.bmp  write the image with the noise region drawn in; as a\n"
     "                     colour PNG the pixels passing the threshold too\n"
     "  --overlay-scale N  the overlay's label size, 1 ... 8 (default: by the image's size)\n"
     "  --marks OUT.png|.bmp  write a gray picture with the pixels above the threshold\n"
     "                     in white and those below minus the threshold in black\n"
     "  --json             machine-readable output (includes the whole table)\n"
     "  --window LO,HI|auto  inputs of more than 8 bits: LO ... HI becomes 0 ... 255\n"
     "                     (default 0,65535); auto: each file's own 0 ... its declared\n"
     "                     maximum (TIFF MaxSampleValue, PNG sBIT, else all its bits)\n" VELTO_BATCH_HELP,
     RunNoise},
    {"focus", "focus value of each file, for ranking frames by sharpness",
     "usage: velto focus FILE... [--sort] [--json] [--window LO,HI]\n"
     "\n"
     "Prints the focus value of each file (CNoiseLevel::CalFocusValue: squared\n"
     "neighbour differences summed, divided by the width), one line each. Larger\n"
     "is sharper. A bad file is reported on standard error and the others are\n"
     "still measured; the exit code is then 2.\n"
     "\n"
     "  --sort   list the sharpest file first\n"
     "  --json   machine-readable output\n"
     "  --window LO,HI|auto  inputs of more than 8 bits: LO ... HI becomes 0 ... 255\n"
     "           (default 0,65535); auto: each file's own 0 ... its declared\n"
     "           maximum (TIFF MaxSampleValue, PNG sBIT, else all its bits)\n" VELTO_BATCH_HELP,
     RunFocus},
    {"demo", "the built-in inspection scene, measured and checked",
     "usage: velto demo [--out DIR] [--json]\n"
     "\n"
     "Generates a synthetic inspection scene (a textured board, a pad array at a\n"
     "known pitch, a fiducial planted at a known sub-pixel position, a flat patch,\n"
     "mild Gaussian noise), saves it with CFrameSave, loads it back and runs match\n"
     "(the fiducial by DoTemplateMatch, every pad by FindMatches), pitch, noise and\n"
     "focus on it; and a second scene, turned.bmp, with the fiducial turned, found\n"
     "by a match model with its angle. Writes scene.bmp, template.bmp, turned.bmp,\n"
     "overlay.png, turned-overlay.png, score-map.png, report.html, histogram.svg,\n"
     "marks.bmp, overlay.bmp and defocused.bmp into DIR and prints every measured\n"
     "value beside the true one and its tolerance. Exit 0 when all are within\n"
     "tolerance, else 1.\n"
     "\n"
     "  --out DIR   output folder, created if missing (default velto-demo)\n"
     "  --json      machine-readable output\n",
     RunDemo},
};
#undef VELTO_BATCH_HELP
// Taken from the array itself, so a new entry is counted without further edits. It has to be
// worked out here, where the array's size is known: commands.h declares kCommands without a bound,
// and sizeof cannot be applied to that.
const int kCommandCount = static_cast<int>(sizeof kCommands / sizeof kCommands[0]);

namespace {

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing, so that a pipe reading velto's output does not receive usage text as data.
void PrintProgramHelp(std::FILE* out) {
    std::fprintf(out,
                 "usage: velto COMMAND [arguments] [--json] [--help]\n"
                 "\n"
                 "The VeltoBuffer inspection library on grayscale images (BMP, PNG, TIFF).\n"
                 "\n"
                 "commands:\n");
    // Names are padded to seven characters, so "info" and "match" have their summaries in one
    // column. A longer name would still be printed whole but would push its own summary to the
    // right.
    for (int i = 0; i < kCommandCount; ++i) std::fprintf(out, "  %-7s %s\n", kCommands[i].name, kCommands[i].summary);
    // Scripts go by these codes, so the text has to change together with the returns in main and
    // in the commands. It is itself the format string, as is the first part above, so a percent
    // sign here would have to be doubled.
    std::fprintf(out,
                 "\n"
                 "Run 'velto help COMMAND' for a command's options. Exit codes: 0 done\n"
                 "(match accepted, pitch found, all demo checks in tolerance), 1 rejected or\n"
                 "not found, 2 bad input, an unreadable file or too little memory (the reason\n"
                 "is one line on standard error), 3 an internal error of velto's own.\n");
}

// After a command has printed its report: a report that did not reach its
// file (a full disk, a file-size limit) is a failure, not a success.
int CheckedStandardOutput(const char* who, int code) {
    // Cleared because ferror reports an earlier failed write without setting errno. A value left
    // over from some unrelated call would then be printed as the reason; with 0 the message simply
    // leaves the reason out.
    errno = 0;
    // Both tests are needed. A short report may sit in the buffer until this flush, so its failure
    // shows only here; a long one may have failed while it was being printed, which a later flush
    // need not repeat but the stream's error flag remembers.
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (!failed) return code;
    // Saved first, since the fprintf below may change errno itself.
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write the standard output%s%s\n", who, error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    // This replaces the command's own code, so a match that was found but whose report was lost
    // does not exit with 0.
    return kExitBadInput;
}

int CheckedStandardOutput(const Command& command, int code) {
    // The temporary string lives until the whole call has returned, so the pointer from c_str()
    // stays valid while the message is printed.
    return CheckedStandardOutput((std::string("velto ") + command.name).c_str(), code);
}

// Looks through the whole line from argv[2], the first word after the command's name. It knows
// nothing of the options that take values, so the word counts wherever it stands: 'velto match
// a.bmp --help' shows the help although the template is missing.
bool AsksForHelp(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        // Words after "--" are operands, so 'velto focus -- --help' goes on to the command instead
        // of printing help.
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

}  // namespace

}  // namespace velto

// Sorts the first word into program help, one command's help, the version or a command, in that
// order, so a command named "help" or "--version" could not be reached. Paths that print their
// result on standard output return through CheckedStandardOutput, which turns a lost report into a
// failure; refusals go to standard error and return kExitBadInput directly. Exceptions from a
// command end here and become one line and an exit code.
int main(int argc, char** argv) {
    using namespace velto;
    // Under a file-size limit a write beyond it would kill the process with
    // SIGXFSZ, leaving its temporary files behind and saying nothing; ignored,
    // the write fails with EFBIG and is reported like any failed write.
    std::signal(SIGXFSZ, SIG_IGN);
    // This comes before any use of argv[1], which is not a usable string when no argument was
    // given.
    if (argc < 2) {
        PrintProgramHelp(stderr);
        return kExitBadInput;
    }
    const std::string name = argv[1];
    // "help" counts here only when it stands alone; with a further word it falls through to the
    // next block.
    if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
        PrintProgramHelp(stdout);
        return CheckedStandardOutput("velto", kExitOk);
    }
    // The case of two arguments was handled above, so argc is at least 3 here and argv[2] exists.
    // Just one command name is taken: 'velto help match pitch' is refused, naming 'pitch'.
    if (name == "help") {
        // "velto help CMD": that command's help.
        if (argc > 3) {
            std::fprintf(stderr, "velto help: unexpected argument %s\n", Quote(argv[3]).c_str());
            return kExitBadInput;
        }
        for (int i = 0; i < kCommandCount; ++i)
            if (std::strcmp(argv[2], kCommands[i].name) == 0) {
                // The same text as 'velto CMD --help' prints, from the same table entry.
                std::fputs(kCommands[i].help, stdout);
                return CheckedStandardOutput("velto help", kExitOk);
            }
        std::fprintf(stderr, "velto help: unknown command %s (run 'velto --help')\n", Quote(argv[2]).c_str());
        return kExitBadInput;
    }
    // Recognised only as the first word; after a command's name it is passed on to that command
    // like other arguments.
    if (name == "--version") {
        std::printf("velto (VeltoBuffer) %s\n", VELTOBUFFER_VERSION_STRING);
        return CheckedStandardOutput("velto", kExitOk);
    }
    // Stays null when no name fits, which is the test for an unknown command below. The comparison
    // is exact, so 'Match' is not 'match'.
    const Command* command = nullptr;
    for (int i = 0; i < kCommandCount; ++i)
        if (name == kCommands[i].name) command = &kCommands[i];
    if (command == nullptr) {
        std::fprintf(stderr, "velto: unknown command %s (run 'velto --help')\n", Quote(name).c_str());
        return kExitBadInput;
    }
    // Asked before the command runs, so help works with missing or wrong arguments and no input is
    // opened. It has to follow the lookup, as the text comes from the command's entry.
    if (AsksForHelp(argc, argv)) {
        std::fputs(command->help, stdout);
        return CheckedStandardOutput(*command, kExitOk);
    }
    try {
        // The arguments are passed on unshifted, so the command finds its own name at argv[1] and
        // its operands from argv[2]. Its code, such as 1 for no match, is returned as it is unless
        // the report could not be written.
        const int code = command->run(argc, argv);
        return CheckedStandardOutput(*command, code);
    } catch (const UsageError& error) {
        // Sends out what the command had already printed, so that when both streams go to one
        // place the reason comes after the partial report. The flush result is not looked at,
        // because the run returns a failure code in either case.
        std::fflush(stdout);
        std::fprintf(stderr, "velto %s: %s\n", command->name, error.message.c_str());
        return kExitBadInput;
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, from which bad_alloc derives.
        // In the other order, an image too large for memory would be reported as an internal error
        // and return kExitInternal.
        std::fprintf(stderr, "velto %s: out of memory\n", command->name);
        return kExitBadInput;
    } catch (const std::exception& error) {
        // What arrives here is neither bad input nor lack of memory, so it gets a code of its own
        // that scripts can tell from a refused file.
        std::fprintf(stderr, "velto %s: internal error: %s\n", command->name, error.what());
        return kExitInternal;
    }
}
