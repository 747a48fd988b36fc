/*
 * Scores a template at every placement in a search rectangle and draws the result as a colour
 * picture. ComputeScoreMap first has PartTaps flatten the masked, possibly turned template into a
 * list of offsets and levels, then runs that list over each window on several threads and picks
 * the best placement once all have joined. WriteScoreMap takes the finished map, colours it
 * through ScoreColour, adds rings and a scale bar, and hands the PNG to the run's outputs. A map
 * of zero width or height means that nothing could be scored, and WriteScoreMap refuses it.
 */
#include "scoremap.h"

#include "cli.h"
#include "outputs.h"
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

namespace velto {

namespace {

struct Tap {
    int offsetX, offsetY;  // in the part's box
    int value;             // template level, 0 ... 255 (bilinear when turned)
};

// The part's pixels: the template (masked), or its turned copy sampled
// bilinearly over the turned rectangle's bounding box.
std::vector<Tap> PartTaps(const CVeltoBuffer& templ, const CRect& trect, const CVeltoBuffer* mask, double angle,
                          int& boxW, int& boxH) {
    const int w = trect.Width(), h = trect.Height();
    std::vector<Tap> taps;
    const auto inMask = [&](int u, int v) { return mask == nullptr || mask->GetPixel(u, v) != 0; };
    // Without a turn the levels are copied as they are, so no interpolation touches them.
    if (std::fabs(angle) < 1e-9) {
        boxW = w;
        boxH = h;
        for (int v = 0; v < h; ++v)
            for (int u = 0; u < w; ++u)
                if (inMask(u, v)) taps.push_back(Tap{u, v, templ.GetPixel(trect.left + u, trect.top + v)});
        return taps;
    }
    const double a = angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    // Extents are measured between pixel centres, hence w - 1 and h - 1, with 1 added to count
    // pixels again. A 3 x 3 part at 45 degrees spans 0.707 * 2 + 0.707 * 2 = 2.83, rounded up to
    // 3, so the box is 4 wide.
    boxW = static_cast<int>(std::ceil(std::fabs(c) * (w - 1) + std::fabs(s) * (h - 1))) + 1;
    boxH = static_cast<int>(std::ceil(std::fabs(s) * (w - 1) + std::fabs(c) * (h - 1))) + 1;
    const double bx = (boxW - 1) / 2.0, by = (boxH - 1) / 2.0, tx = (w - 1) / 2.0, ty = (h - 1) / 2.0;
    for (int py = 0; py < boxH; ++py)
        for (int px = 0; px < boxW; ++px) {
            // Picture offset (x, y) from the centre back to the template:
            // u = x cos a - y sin a, v = x sin a + y cos a.
            const double x = px - bx, y = py - by;
            const double u = tx + x * c - y * s, v = ty + x * s + y * c;
            // Box corners that fall outside the template's pixel centres give no tap, so they take
            // no part in the score.
            if (u < 0.0 || v < 0.0 || u > w - 1 || v > h - 1) continue;
            const int u0 = std::min(static_cast<int>(u), w - 1), v0 = std::min(static_cast<int>(v), h - 1);
            // The mask is read at the nearest pixel, not interpolated; the test above keeps the
            // rounded position inside it.
            if (!inMask(static_cast<int>(std::lround(u)), static_cast<int>(std::lround(v)))) continue;
            // On the last column or row the neighbour is clamped to the pixel itself; its weight
            // is 0 there anyway.
            const int u1 = std::min(u0 + 1, w - 1), v1 = std::min(v0 + 1, h - 1);
            const double fu = u - u0, fv = v - v0;
            const auto at = [&](int uu, int vv) {
                return static_cast<double>(templ.GetPixel(trect.left + uu, trect.top + vv));
            };
            const double value =
                (1 - fv) * ((1 - fu) * at(u0, v0) + fu * at(u1, v0)) + fv * ((1 - fu) * at(u0, v1) + fu * at(u1, v1));
            // Rounding to a whole level keeps all later sums in integers for a turned part too.
            taps.push_back(Tap{px, py, static_cast<int>(std::lround(value))});
        }
    return taps;
}

}  // namespace

// The inner loop reads pixels through raw addresses without a bounds check, so `rect` must lie
// wholly inside `search`.
ScoreMap ComputeScoreMap(const CVeltoBuffer& search, const CRect& rect, const CVeltoBuffer& templ, const CRect& trect,
                         const CVeltoBuffer* mask, double angle, bool zncc) {
    ScoreMap map;
    int boxW = 0, boxH = 0;
    const std::vector<Tap> taps = PartTaps(templ, trect, mask, angle, boxW, boxH);
    if (taps.empty() || boxW > rect.Width() || boxH > rect.Height()) return map;
    map.partWidth = boxW;
    map.partHeight = boxH;
    // A 256 pixel wide rectangle and a 64 pixel wide part give 193 placements across.
    map.width = rect.Width() - boxW + 1;
    map.height = rect.Height() - boxH + 1;
    map.score.assign(static_cast<std::size_t>(map.width) * map.height, 0.0f);

    const std::int64_t n = static_cast<std::int64_t>(taps.size());
    std::int64_t sumT = 0, sumTT = 0;
    for (const Tap& t : taps) {
        sumT += t.value;
        sumTT += static_cast<std::int64_t>(t.value) * t.value;
    }
    // This is n squared times the variance of the levels. Being an integer difference, it is
    // exactly 0 for a flat template: levels 10 and 20 give 2 * 500 - 30 * 30 = 100, levels 10 and
    // 10 give 0.
    const double bracketT = zncc ? static_cast<double>(n * sumTT - sumT * sumT) : static_cast<double>(sumTT);
    std::vector<std::ptrdiff_t> offsets;
    offsets.reserve(taps.size());
    const std::ptrdiff_t stride = search.GetDataWidth();
    // Each tap becomes one distance from the window's top-left pixel: with a stride of 640, tap
    // (3, 2) lies 1283 bytes on. The same list then serves every window.
    for (const Tap& t : taps) offsets.push_back(static_cast<std::ptrdiff_t>(t.offsetY) * stride + t.offsetX);

    // Shared by all threads without a lock: everything captured is only read, except map.score,
    // where each call writes just its own rows.
    const auto rows = [&](int from, int to) {
        for (int y = from; y < to; ++y)
            for (int x = 0; x < map.width; ++x) {
                const unsigned char* origin = search.GetDataAddress(rect.left + x, rect.top + y);
                std::int64_t sumI = 0, sumII = 0, sumIT = 0;
                for (std::size_t k = 0; k < taps.size(); ++k) {
                    const int i = origin[offsets[k]];
                    sumI += i;
                    sumII += i * i;
                    sumIT += i * taps[k].value;
                }
                double score = 0.0;
                if (zncc) {
                    const double bracketI = static_cast<double>(n * sumII - sumI * sumI);
                    // A flat window leaves the score at 0 instead of dividing by zero. The
                    // brackets are multiplied as doubles because their product can exceed 64 bits.
                    if (bracketI > 0.0 && bracketT > 0.0)
                        score = static_cast<double>(n * sumIT - sumI * sumT) / std::sqrt(bracketI * bracketT);
                } else if (sumII > 0 && bracketT > 0.0) {
                    score = static_cast<double>(sumIT) / std::sqrt(static_cast<double>(sumII) * bracketT);
                }
                // Rounding in the square root and division can push a perfect match just past 1,
                // so the score is clamped.
                map.score[static_cast<std::size_t>(y) * map.width + x] =
                    static_cast<float>(std::max(-1.0, std::min(1.0, score)));
            }
    };
    // hardware_concurrency may return 0 when the count is unknown; that still gives one part.
    const unsigned cores = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    const int parts = static_cast<int>(std::min<unsigned>(cores, static_cast<unsigned>(map.height)));
    std::vector<std::thread> threads;
    // Bands meet without gap or overlap: 10 rows in 4 parts split at 2, 5 and 7. The calling
    // thread takes the first band itself.
    for (int p = 1; p < parts; ++p) threads.emplace_back(rows, map.height * p / parts, map.height * (p + 1) / parts);
    rows(0, map.height / parts);
    for (std::thread& t : threads) t.join();

    // Below any clamped score, so the first placement always replaces it; the strict comparison
    // then keeps the earliest of equal scores.
    map.best = -2.0;
    for (int y = 0; y < map.height; ++y)
        for (int x = 0; x < map.width; ++x) {
            const double s = map.score[static_cast<std::size_t>(y) * map.width + x];
            if (s > map.best) {
                map.best = s;
                map.bestX = x;
                map.bestY = y;
            }
        }
    return map;
}

void ScoreColour(double s, double low, unsigned char rgb[3]) {
    // Black, deep purple, red, orange, yellow, white: brightness rises all the way.
    static const double stops[][4] = {{0.0, 0, 0, 4},       {0.25, 80, 18, 123}, {0.5, 190, 45, 70},
                                      {0.75, 245, 140, 20}, {0.9, 250, 220, 60}, {1.0, 255, 255, 255}};
    // `low` must be below 1. With low = 0, a score of 0.6 falls between the stops 0.5 and 0.75, f
    // is 0.4 and the colour is (212, 83, 50).
    double t = (s - low) / (1.0 - low);
    t = std::max(0.0, std::min(1.0, t));
    int k = 0;
    while (k < 4 && t > stops[k + 1][0]) ++k;
    const double f = (t - stops[k][0]) / (stops[k + 1][0] - stops[k][0]);
    for (int c = 0; c < 3; ++c)
        rgb[c] = static_cast<unsigned char>(std::lround(stops[k][c + 1] + f * (stops[k + 1][c + 1] - stops[k][c + 1])));
}

void WriteScoreMap(RunOutputs& outputs, const std::string& path, const ScoreMap& map,
                   const std::vector<ScoreMark>& marks) {
    if (map.width <= 0 || map.height <= 0) Fail("no placement to score for " + Quote(path));
    // Small maps enlarged by a whole factor, so that a person can see them.
    const int zoom = std::max(1, std::min(8, 256 / std::max(map.width, map.height)));
    // A 60 x 40 map gets zoom 4 and becomes 240 x 160; beyond 128 placements on the longer side
    // the zoom is 1.
    const int mapW = map.width * zoom, mapH = map.height * zoom;
    const int scale = mapH >= 400 ? 2 : 1;
    const int barW = 14 * scale, gap = 10 * scale, labelW = RgbCanvas::TextWidth("-0.50", scale);
    const int width = mapW + gap + barW + 4 * scale + labelW + 4;
    const int height = std::max(mapH, 120 * scale);
    // The scale runs from the lowest score shown (in tenths) up to 1.
    double lowest = 1.0;
    for (const float s : map.score) lowest = std::min<double>(lowest, s);
    // A lowest score of -0.23 gives -0.3, and a positive one gives 0. So `low` is at most 0 and 1
    // - low never reaches zero as a divisor.
    const double low = std::min(0.0, std::floor(lowest * 10.0) / 10.0);

    COwnerBuffer ground(width, height);
    if (!ground.IsValidBuffer()) Fail("out of memory for the score map");
    ground.MemSet(32);
    RgbCanvas canvas(ground);
    unsigned char rgb[3];
    for (int y = 0; y < mapH; ++y)
        for (int x = 0; x < mapW; ++x) {
            ScoreColour(map.score[static_cast<std::size_t>(y / zoom) * map.width + x / zoom], low, rgb);
            canvas.Set(x, y, Rgb{rgb[0], rgb[1], rgb[2]});
        }
    // A ring round each mark's placement, leaving the placement itself to be seen.
    const int radius = std::max(4, 3 * zoom);
    for (const ScoreMark& mark : marks) {
        const double cx = (mark.x + 0.5) * zoom, cy = (mark.y + 0.5) * zoom;
        // 8 * radius steps exceed the circumference of even the outer circle (32 against 31.4 at
        // radius 4), so the ring has no gaps.
        for (int k = 0; k < 8 * radius; ++k) {
            const double a = 2 * 3.14159265358979323846 * k / (8 * radius);
            for (const double r : {static_cast<double>(radius), radius + 1.0}) {
                const int x = static_cast<int>(std::lround(cx + r * std::cos(a))),
                          y = static_cast<int>(std::lround(cy + r * std::sin(a)));
                // Keeps a ring near the edge from running into the scale bar or below the map.
                if (x < mapW && y < mapH) canvas.Set(x, y, kCyan);
            }
        }
    }
    // The scale bar: 1 at the top, `low` at the bottom, ticks every tenth or fifth.
    const int barX = mapW + gap, barTop = 4 * scale + RgbCanvas::TextHeight(scale) / 2, barBottom = height - barTop;
    for (int y = barTop; y <= barBottom; ++y) {
        ScoreColour(1.0 - (1.0 - low) * (y - barTop) / std::max(1, barBottom - barTop), low, rgb);
        for (int x = barX; x < barX + barW; ++x) canvas.Set(x, y, Rgb{rgb[0], rgb[1], rgb[2]});
    }
    // Ticks are 0.25 apart when `low` is 0 and 0.5 apart when it is negative. They count down from
    // 1, so a bar ending at -0.3 has its last label at 0.
    const double step = (1.0 - low) > 1.0 ? 0.5 : 0.25;
    for (double v = 1.0; v >= low - 1e-9; v -= step) {
        const int y = barTop + static_cast<int>(std::lround((1.0 - v) / (1.0 - low) * (barBottom - barTop)));
        canvas.Line(barX + barW, y, barX + barW + 2 * scale, y, kWhite);
        canvas.Text(barX + barW + 4 * scale, y - RgbCanvas::TextHeight(scale) / 2,
                    Printf("%.2f", std::fabs(v) < 1e-9 ? 0.0 : v), kWhite, scale);
    }
    // The picture is saved under the temporary name first; `outputs` is given both names only
    // after SaveCanvasPng has returned.
    const std::string temporary = TemporaryNameBeside(path);
    SaveCanvasPng(canvas, temporary, path);
    outputs.Adopt(temporary, path);
}

}  // namespace velto
