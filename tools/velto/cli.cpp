/*
 * Splits a command line into options and positional arguments, turns option texts into checked
 * numbers and rectangles, and draws a progress line. Args checks names and keeps values as text;
 * the Parse functions convert them later, taking the option's name for their messages. Every
 * refusal goes through Fail, which throws UsageError, so no parser returns an error code.
 */
#include "cli.h"

#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace velto {

void Fail(const std::string& message) { throw UsageError{message}; }

std::string Quote(const std::string& text) {
    std::string out = "'";
    // Control characters become '?' so that a name holding a line break or escape sequence cannot
    // disturb a message. The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up
    // would be negative and be replaced too.
    for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    out += "'";
    return out;
}

std::string TextName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            out += Printf("\\u%04x", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// ---------------------------------------------------------------- Args

Args::Args(int argc, char** argv, int first, const std::vector<OptionSpec>& specs) {
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        // Empty arguments and a lone "-" are positional, as is everything after "--". Other words
        // with a single dash are refused, so "-5" must follow "--" to be taken as an argument.
        if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (!optionsEnded && arg.size() > 1 && arg[0] == '-' && arg != "-") Fail("unknown option " + Quote(arg));
            m_Positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool hasInlineValue = false;
        // Only the first '=' separates: "--out=a=b" gives the name "out" and the value "a=b".
        // hasInlineValue tells "--out=", an empty value, from "--out", which takes the next
        // argument.
        const size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasInlineValue = true;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& candidate : specs)
            if (name == candidate.name) spec = &candidate;
        if (spec == nullptr) Fail("unknown option " + Quote("--" + name));
        if (m_Values.count(name) != 0) Fail("option --" + name + " given twice");
        if (spec->takesValue) {
            if (!hasInlineValue) {
                if (i + 1 >= argc) Fail("option --" + name + " needs a value");
                // The next argument is taken whatever it looks like, even if it starts with "--";
                // advancing i keeps it from being parsed again.
                value = argv[++i];
            }
        } else if (hasInlineValue) {
            Fail("option --" + name + " takes no value");
        }
        // An option without a value is stored with an empty string, so Value returns non-null for
        // it and the check for repeats covers it.
        m_Values[name] = value;
    }
}

// Null means the option was not given. Otherwise the pointer refers into m_Values, so it must not
// outlive this Args.
const std::string* Args::Value(const std::string& name) const {
    const auto found = m_Values.find(name);
    return found == m_Values.end() ? nullptr : &found->second;
}

void Args::ExpectPositional(size_t count, const char* what) const {
    if (m_Positional.size() < count) Fail(std::string("missing ") + what);
    if (m_Positional.size() > count) Fail("unexpected argument " + Quote(m_Positional[count]));
}

// ---------------------------------------------------------------- numbers

long long ParseInteger(const std::string& option, const std::string& text, long long min, long long max) {
    // strtoll sets errno on overflow but never clears it; a stale ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be the number: "12x" stops at 'x' and is refused. Leading white space
    // needs its own test because strtoll skips it.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE ||
        std::isspace(static_cast<unsigned char>(text[0])))
        Fail(option + ": " + Quote(text) + " is not a whole number");
    if (value < min || value > max) Fail(option + ": " + text + Printf(" is outside %lld ... %lld", min, max));
    return value;
}

double ParseReal(const std::string& option, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan"; isfinite keeps them out.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(value) ||
        std::isspace(static_cast<unsigned char>(text[0])))
        Fail(option + ": " + Quote(text) + " is not a number");
    return value;
}

namespace {

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // Empty parts are kept, so "1,,2" gives three parts and an empty text gives one. Callers
        // can thus trust the count, and the number parsers refuse the empty part.
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

}  // namespace

void ParseIntPair(const std::string& option, const std::string& text, int& a, int& b, int min, int max) {
    const std::vector<std::string> parts = SplitCommas(text);
    if (parts.size() != 2) Fail(option + ": " + Quote(text) + " is not two numbers A,B");
    // The cast cannot lose anything, since min and max are ints. `a` is already changed if the
    // second number then fails.
    a = static_cast<int>(ParseInteger(option, parts[0], min, max));
    b = static_cast<int>(ParseInteger(option, parts[1], min, max));
}

void ParseRealPair(const std::string& option, const std::string& text, double& a, double& b) {
    const std::vector<std::string> parts = SplitCommas(text);
    if (parts.size() != 2) Fail(option + ": " + Quote(text) + " is not two numbers A,B");
    a = ParseReal(option, parts[0]);
    b = ParseReal(option, parts[1]);
}

CRect ParseRect(const std::string& option, const std::string& text) {
    const std::vector<std::string> parts = SplitCommas(text);
    if (parts.size() != 4) Fail(option + ": " + Quote(text) + " is not a rectangle L,T,R,B");
    int edges[4];
    // These limits keep a width or height computed from the edges within int: at most 2000000000.
    for (int i = 0; i < 4; ++i) edges[i] = static_cast<int>(ParseInteger(option, parts[i], -1000000000, 1000000000));
    const CRect rect(edges[0], edges[1], edges[2], edges[3]);
    if (rect.right <= rect.left || rect.bottom <= rect.top)
        Fail(option + ": " + RectText(rect) + " is empty (needs L < R and T < B)");
    return rect;
}

std::string RectText(const CRect& rect) {
    return Printf("(%d, %d, %d, %d)", rect.left, rect.top, rect.right, rect.bottom);
}

// ---------------------------------------------------------------- progress

Progress::Progress(const char* label, int total)
    : m_Label(label), m_Total(total), m_Active(isatty(STDERR_FILENO) != 0) {}

// Clears the line even when an exception ends the work early.
Progress::~Progress() { Finish(); }

void Progress::Step(int done, const std::string& item) {
    if (!m_Active) return;
    std::string shown = item;
    // Keeps the tail, where the file name is: 60 bytes become "..." and the last 47, 50 in all.
    if (shown.size() > 50) shown = "..." + shown.substr(shown.size() - 47);
    // Returns to the line's start and erases it first, so a shorter text leaves no remains of a
    // longer one.
    std::fprintf(stderr, "\r\033[K%s %d/%d %s", m_Label, done, m_Total, Quote(shown).c_str());
    std::fflush(stderr);
}

void Progress::Finish() {
    if (!m_Active) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    // Makes later calls of Step and Finish do nothing, so the destructor cannot erase text printed
    // after an explicit Finish.
    m_Active = false;
}

}  // namespace velto
