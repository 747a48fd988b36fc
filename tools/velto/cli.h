// Command-line plumbing of velto: option parsing, the one-line error, number
// and rectangle parsing, and progress on a terminal.
#ifndef VELTO_TOOL_CLI_H
#define VELTO_TOOL_CLI_H

#include <veltobuffer/platform.h>

#include <map>
#include <string>
#include <vector>

#include "fileaccess.h"

namespace velto {

// Exit codes shared by every command. kExitBadInput also covers a run that
// cannot have the memory it needs; kExitInternal is left for a fault of
// velto's own (an unexpected exception).
enum ExitCode { kExitOk = 0, kExitRejected = 1, kExitBadInput = 2, kExitInternal = 3 };

// A failure the user can fix (missing file, not a BMP, a malformed option, an
// output that cannot be written). main prints it as one line on standard
// error, "velto COMMAND: message", and exits with kExitBadInput.
struct UsageError {
    std::string message;
};

[[noreturn]] void Fail(const std::string& message);

// File names and option values quoted for a message: control characters
// (a newline would break the one-line rule) become '?'.
std::string Quote(const std::string& text);

// A file name for a line of a text report: control characters written as
// the JSON output writes them (\u000a for a line break), so that no name
// can start a line of its own; everything else as it stands.
std::string TextName(const std::string& name);

struct OptionSpec {
    const char* name;  // without the leading "--"
    bool takesValue;
};

// The arguments after the command name: "--name value", "--name=value" and
// bare flags named in the option table, everything else positional ("--" ends options).
// An unknown option, a missing value, a value given to a flag or an option
// given twice is a UsageError.
class Args {
public:
    Args(int argc, char** argv, int first, const std::vector<OptionSpec>& specs);

    bool Has(const std::string& name) const { return m_Values.count(name) != 0; }
    // The value of an option that takes one; null when it was not given.
    const std::string* Value(const std::string& name) const;
    const std::vector<std::string>& Positional() const { return m_Positional; }

    // Exactly `count` positional arguments (`what` names them in the message).
    void ExpectPositional(size_t count, const char* what) const;

private:
    std::map<std::string, std::string> m_Values;
    std::vector<std::string> m_Positional;
};

// Strict number parsing: the whole text must be the number. The option name
// is used in the message.
long long ParseInteger(const std::string& option, const std::string& text, long long min, long long max);
double ParseReal(const std::string& option, const std::string& text);
// "A,B" as two integers or two reals.
void ParseIntPair(const std::string& option, const std::string& text, int& a, int& b, int min, int max);
void ParseRealPair(const std::string& option, const std::string& text, double& a, double& b);
// "L,T,R,B" with L < R and T < B.
CRect ParseRect(const std::string& option, const std::string& text);
std::string RectText(const CRect& rect);  // "(L, T, R, B)"

// "i/n label" on standard error, rewritten in place, only when standard
// error is a terminal; Finish clears the line.
class Progress {
public:
    Progress(const char* label, int total);
    ~Progress();
    void Step(int done, const std::string& item);
    void Finish();

private:
    const char* m_Label;
    int m_Total;
    bool m_Active;
};

// printf into a std::string.
using files::Printf;

}  // namespace velto

#endif  // VELTO_TOOL_CLI_H
