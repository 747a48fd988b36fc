// The largest sample value a PNG or TIFF file declares, read from its header
// alone, for "--window auto".
#ifndef VELTO_TOOL_DECLARED_H
#define VELTO_TOOL_DECLARED_H

#include <string>

namespace velto {

struct DeclaredRange {
    int bits = 0;     // bits per sample as stored; 0 when the header was not understood
    int maximum = 0;  // the declared largest value: TIFF MaxSampleValue when present, else
                      // 2^bits - 1; PNG 2^sBIT - 1 when an sBIT chunk is present, else 2^bits - 1
};

// What the file's header says; bits 0 for anything else (BMP, unreadable, damaged).
DeclaredRange ReadDeclaredRange(const std::string& path);

}  // namespace velto

#endif  // VELTO_TOOL_DECLARED_H
