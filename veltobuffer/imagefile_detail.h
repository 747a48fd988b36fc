// Private helpers shared by the image file sources: size arithmetic that
// cannot overflow, and the row loop of the whole-file loader.
#ifndef VELTOBUFFER_IMAGEFILE_DETAIL_H
#define VELTOBUFFER_IMAGEFILE_DETAIL_H

#include <veltobuffer/platform.h>

namespace velto::detail {

// (width + 3) / 4 * 4 without overflow for any int width.
long long RowWidth64(long long width);

// Row width x height in 64 bits when width and height are at least 1 and the
// count lies in 1 ... INT_MAX, else 0: the
// one check every pixel count read from a file goes through before memory
// is sized from it.
long long CheckedPixelBytes(int width, int height);

// Reads `height` stored rows of `rowWidth` bytes from the file's current
// position, the first stored row into the last of `height` rows at `data`.
// Stops at the end of the file: rows it does not supply are left as they were.
void ReadRowsBottomUp(CFile& file, unsigned char* data, int rowWidth, int height);

}  // namespace velto::detail

#endif  // VELTOBUFFER_IMAGEFILE_DETAIL_H
