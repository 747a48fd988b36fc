// File names as the operating system takes them.
#ifndef VELTOBUFFER_FILENAME_H
#define VELTOBUFFER_FILENAME_H

#include <string>

namespace velto::detail {

// The name with every '\' turned into '/': both separate folders here, so
// "frames\0007.bmp" names a file inside the folder "frames". May throw
// std::bad_alloc; callers that must not throw catch it.
std::string NativeFileName(const char* name);

}  // namespace velto::detail

#endif  // VELTOBUFFER_FILENAME_H
