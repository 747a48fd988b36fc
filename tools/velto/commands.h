// The velto commands. Each takes the whole command line (argv[1] is the
// command's name), prints its report on standard output (text, or JSON with
// --json) and returns the exit code; bad input is raised as a UsageError.
#ifndef VELTO_TOOL_COMMANDS_H
#define VELTO_TOOL_COMMANDS_H

namespace velto {

struct Command {
    const char* name;
    const char* summary;  // one line for the program's help
    const char* help;     // the command's --help text
    int (*run)(int argc, char** argv);
};

int RunInfo(int argc, char** argv);
int RunMatch(int argc, char** argv);
int RunPitch(int argc, char** argv);
int RunNoise(int argc, char** argv);
int RunFocus(int argc, char** argv);
int RunDemo(int argc, char** argv);

extern const Command kCommands[];
extern const int kCommandCount;

}  // namespace velto

#endif  // VELTO_TOOL_COMMANDS_H
