/*
 * Draws dashed rectangles, lines and crosses straight into an image: each shape walks its pixels
 * with a step number, from which Plot picks black or white.
 */
#include "drawing.h"

namespace velto {

namespace {

void Plot(CVeltoBuffer& image, int x, int y, int step) {
    if (x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) return;
    image.SetPixel(x, y, (step / 4) % 2 == 0 ? 0 : 255);
}

}  // namespace

void DrawDashedRect(CVeltoBuffer& image, const CRect& rect) {
    const int right = rect.right - 1;
    const int bottom = rect.bottom - 1;
    int step = 0;
    // The step runs on from side to side, so the dashes continue round the corners.
    for (int x = rect.left; x <= right; ++x) Plot(image, x, rect.top, step++);
    for (int y = rect.top + 1; y <= bottom; ++y) Plot(image, right, y, step++);
    for (int x = right - 1; x >= rect.left; --x) Plot(image, x, bottom, step++);
    for (int y = bottom - 1; y > rect.top; --y) Plot(image, rect.left, y, step++);
}

void DrawDashedLine(CVeltoBuffer& image, int x0, int y0, int x1, int y1) {
    const int dx = x1 > x0 ? x1 - x0 : x0 - x1, sx = x0 < x1 ? 1 : -1;
    const int dy = -(y1 > y0 ? y1 - y0 : y0 - y1), sy = y0 < y1 ? 1 : -1;
    // Bresenham's error term, in whole numbers: (0, 0) to (3, 1) starts at 3 - 1 = 2 and plots (0,
    // 0), (1, 0), (2, 1), (3, 1).
    int error = dx + dy, step = 0;
    for (;;) {
        Plot(image, x0, y0, step++);
        if (x0 == x1 && y0 == y1) break;
        const int e2 = 2 * error;
        if (e2 >= dy) {
            error += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            error += dx;
            y0 += sy;
        }
    }
}

void DrawCross(CVeltoBuffer& image, int x, int y, int arm) {
    for (int d = -arm; d <= arm; ++d) {
        Plot(image, x + d, y, d + arm);
        Plot(image, x, y + d, d + arm);
    }
}

}  // namespace velto
