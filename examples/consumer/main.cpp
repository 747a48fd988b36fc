// Finds a mark on a board: wraps memory as an image, cuts a template out of
// it and locates the template again with the coarse-to-fine matcher.
#include <veltobuffer/veltobuffer.h>

#include <cmath>
#include <cstdio>

int main() {
    COwnerBuffer board(160, 120);  // owns its pixels
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)  // smooth waves that never repeat here
            board.SetPixel(x, y,
                           static_cast<unsigned char>(128 + 50 * std::sin(x / 7.0) * std::cos(y / 5.0) +
                                                      40 * std::sin((x + 2 * y) / 13.0 + x * x / 900.0)));

    CDynamicBuffer mark;  // a 32 x 24 copy cut at (97, 41)
    mark.FillBuffer(board, CRect(97, 41, 129, 65));

    CVeltoMatch matcher;
    CRect searchRect(0, 0, 160, 120), templateRect(0, 0, 32, 24);
    matcher.SetBigImage(board, searchRect);
    matcher.SetSmallImage(mark, templateRect);
    stVeltoMatchParam param(2, 0.5, 0);  // level 2, threshold 0.5, whole pixels
    stVeltoMatchResult result;
    const int accepted = matcher.DoTemplateMatch(result, param);
    std::printf("mark found at (%.0f, %.0f), score %.3f: %s\n", result.dX, result.dY, result.dScore,
                accepted ? "accepted" : "rejected");
    return accepted ? 0 : 1;
}
