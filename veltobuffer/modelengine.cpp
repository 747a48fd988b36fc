// The match model's engine.
//
// Create turns the template to every angle of each pyramid level (bilinear,
// rounded to whole sample values) and keeps, with each turned copy, the part
// pixels it covers: a pixel of the turned box belongs to the part when its
// source point lies inside the template's rectangle and every source pixel
// the interpolation reads is a part pixel, so no background bleeds into a
// turned copy. Reduced levels turn the full-resolution template and then take
// block means, a block belonging to the part only when all its pixels do.
//
// Find scores, at the top level, every placement of every stored angle; keeps
// the best peaks across angles, of near copies the better one; follows each
// candidate down level by level in a window of placements at its angle and
// the two neighbouring ones; at full resolution ranks the candidates by a
// short least-squares fit of their pose (position, angle, gain and offset
// against the template interpolated at each image pixel's point of it) and
// fits the best to convergence. Whole-pixel scores at stored angles rank a
// detailed part that lies off the pixel grid below look-alikes, and
// parabolas through them are biased and weak on broad peaks; the fit is
// neither.
//
// Every score is formed from exact 64-bit sums over the part: the dot
// product from the blocked correlation kernel (the tile engine's inner
// loop), the window's sum and sum of squares from row prefix sums, one pair
// of reads per row run of the part.
#include "modelengine.h"

#include "findmatches.h"
#include "kernels/correlate.h"
#include "kernels/dispatch.h"
#include "matchbuffers.h"
#include "matchimpl.h"
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

namespace velto {
namespace detail {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Fewest part pixels a model (and each of its reduced levels) keeps.
constexpr std::int64_t kMinPart = 8;
// Smallest side of a reduced template a level may have.
constexpr int kMinLevelSide = 4;
// Placements scored on each side of a candidate's predicted position at the
// next level, and how often the window may move after a best on its edge.
constexpr int kRadius = 2;
constexpr int kMaxMoves = 6;
// Coarse candidates followed: four times the matches asked for plus this
// many; after each level at most twice the matches plus kKeptPerLevel, only
// those scoring at most kLevelMargin below the last match asked for (block
// means blur a part more than its look-alikes, whole pixels and stored
// angles miss its peak); after the ranking fit at full resolution the
// matches plus kKeptAtFull, fitting at most kFullMargin below the last.
constexpr int kExtraCandidates = 36;
constexpr int kExtraUnturned = 14;
constexpr int kKeptPerLevel = 10;
constexpr int kKeptAtFull = 2;
constexpr double kLevelMargin = 0.2;
constexpr std::int64_t kMinTopPart = 48;
constexpr double kMinTopDetail = 0.5;
constexpr double kFullMargin = 0.1;
// How far the least-squares fit may move a refined pose: pixels, and
// stored angle steps at full resolution.
constexpr double kFitMove = 3.0;
constexpr double kFitTurnSteps = 4.0;
// Gauss-Newton steps of the fit that ranks the candidates at full
// resolution, and of the final fit.
constexpr int kRankIterations = 6;
constexpr int kFitIterations = 20;
// The ranking fit of a template of at least this many pixels reads every
// other row and column: a quarter of the pixels rank as well.
constexpr double kRankSampledArea = 48.0 * 48.0;
// The candidate budget grows for templates under kBudgetArea pixels, as
// the power 1.5 of the ratio, up to kMaxBudget times: their descents cost
// little, and their coarse levels keep the least of them to rank by (a
// 32 x 32 template follows eight times the candidates).
constexpr double kBudgetArea = 64.0 * 64.0;
constexpr double kMaxBudget = 8.0;

// Runs body(i) for every i in [0, count) on the library's pool, the items
// handed out one at a time. body must not throw.
template <class Body>
void ForEach(int count, const Body& body) {
    const int members = std::max(1, std::min(count, velto::parallel::Limit()));
    std::atomic<int> next(0);
    velto::parallel::RunMembers(members, [&](int) {
        for (int i = next++; i < count; i = next++) body(i);
    });
}

double AutoStep(int w, int h, int f) {
    const double side = std::max(1.0, static_cast<double>(std::max(w, h)) / f);
    return std::atan(2.0 / side) * 180.0 / kPi;
}

// cos and sin of an angle in degrees, exact at multiples of 90.
void CosSin(double degrees, double& c, double& s) {
    double a = std::fmod(degrees, 360.0);
    if (a < 0) a += 360.0;
    if (a == 0.0) {
        c = 1;
        s = 0;
        return;
    }
    if (a == 90.0) {
        c = 0;
        s = 1;
        return;
    }
    if (a == 180.0) {
        c = -1;
        s = 0;
        return;
    }
    if (a == 270.0) {
        c = 0;
        s = -1;
        return;
    }
    const double r = a * kPi / 180.0;
    c = std::cos(r);
    s = std::sin(r);
}

// The stored angles of one level over the model's range.
std::vector<double> LevelAngles(bool fullCircle, double start, double extent, double step, double& used) {
    std::vector<double> angles;
    if (extent <= 0.0) {
        used = step;
        angles.push_back(start);
        return angles;
    }
    if (fullCircle) {
        const int n = std::max(1, static_cast<int>(std::ceil(360.0 / step - 1e-9)));
        used = 360.0 / n;
        for (int k = 0; k < n; ++k) angles.push_back(start + k * used);
    } else {
        const int n = std::max(2, static_cast<int>(std::ceil(extent / step - 1e-9)) + 1);
        used = extent / (n - 1);
        for (int k = 0; k < n; ++k) angles.push_back(start + k * used);
    }
    return angles;
}

void Finish(Turned& t, int boxW, int boxH, double sx, double sy, int w, int h) {
    t.n = t.sum = t.squares = 0;
    t.mx0 = t.bw;
    t.my0 = t.bh;
    t.mx1 = t.my1 = -1;
    t.runs.clear();
    // The part flags are kept in the values' spare high bit until here
    // (see MakeTurned).
    for (int r = 0; r < t.bh; ++r) {
        std::uint16_t* row = t.values.data() + static_cast<std::size_t>(r) * t.tstride;
        int c = 0;
        while (c < t.bw) {
            while (c < t.bw && !(row[c] & 0x8000)) ++c;
            if (c >= t.bw) break;
            const int a = c;
            for (; c < t.bw && (row[c] & 0x8000); ++c) {
                const std::uint16_t v = static_cast<std::uint16_t>(row[c] & 0x7fff);
                row[c] = v;
                t.sum += v;
                t.squares += static_cast<std::int64_t>(v) * v;
            }
            t.n += c - a;
            t.runs.push_back(MaskRun{r, a, c});
            t.mx0 = std::min(t.mx0, a);
            t.mx1 = std::max(t.mx1, c - 1);
            t.my0 = std::min(t.my0, r);
            t.my1 = std::max(t.my1, r);
        }
    }
    t.offU = (boxW - 1) / 2.0 + sx - (w - 1) / 2.0;
    t.offV = (boxH - 1) / 2.0 + sy - (h - 1) / 2.0;
}

}  // namespace

int ModelData::MakeTurned(double angle, int f, double sx, double sy, Turned& out, int margin) const {
    const int w = m_w, h = m_h;
    double c, s;
    CosSin(angle, c, s);
    const double ex = std::fabs(c) * (w - 1) / 2.0 + std::fabs(s) * (h - 1) / 2.0 + std::fabs(sx);
    const double ey = std::fabs(s) * (w - 1) / 2.0 + std::fabs(c) * (h - 1) / 2.0 + std::fabs(sy);
    int boxW, boxH;
    if (f == 1) {
        // Same parity as the template, so that an unshifted copy's centre
        // lies a whole number of pixels from the template's.
        const int kx = std::max(0, static_cast<int>(std::ceil(ex - (w - 1) / 2.0 - 1e-9)));
        const int ky = std::max(0, static_cast<int>(std::ceil(ey - (h - 1) / 2.0 - 1e-9)));
        boxW = w + 2 * kx;
        boxH = h + 2 * ky;
    } else {
        boxW = (static_cast<int>(std::ceil(2 * ex + 1 - 1e-9)) + f - 1) / f * f;
        boxH = (static_cast<int>(std::ceil(2 * ey + 1 - 1e-9)) + f - 1) / f * f;
    }
    try {
        out.angle = angle;
        // Full-resolution samples with the part flag in bit 15; at full
        // resolution written straight into the copy's padded rows.
        std::vector<std::uint16_t> full;
        std::uint16_t* dst;
        std::size_t dstStride;
        if (f == 1) {
            out.bw = boxW;
            out.bh = boxH;
            out.tstride = velto::kernels::TemplateStride(boxW);
            out.values.assign(static_cast<std::size_t>(out.tstride) * boxH, 0);
            dst = out.values.data();
            dstStride = out.tstride;
        } else {
            full.assign(static_cast<std::size_t>(boxW) * boxH, 0);
            dst = full.data();
            dstStride = boxW;
        }
        const double ccx = (boxW - 1) / 2.0 + sx, ccy = (boxH - 1) / 2.0 + sy;
        const double tcx = (w - 1) / 2.0, tcy = (h - 1) / 2.0;
        const int stride = CVeltoBuffer::ChangeDataWidth(w);
        const unsigned char* tp = m_templ.data();
        const unsigned char* mp = margin > 0 ? m_eroded.data() : m_mask.data();
        const double lo = margin, hiX = w - 1 - margin, hiY = h - 1 - margin;
        // The columns of a row whose source lies within [lo, hi] along one
        // axis, q = k * x + o; a little wide, the exact test follows.
        auto span = [](double k, double o, double lo, double hi, double& x0, double& x1) {
            if (std::fabs(k) < 1e-12) {
                if (o < lo - 1e-9 || o > hi + 1e-9) x0 = 1, x1 = 0;
                return;
            }
            double a = (lo - o) / k, b = (hi - o) / k;
            if (a > b) std::swap(a, b);
            x0 = std::max(x0, a - 1e-6);
            x1 = std::min(x1, b + 1e-6);
        };
        for (int y = 0; y < boxH; ++y) {
            const double dy = y - ccy;
            const double ox = tcx - c * ccx - s * dy, oy = tcy - s * ccx + c * dy;
            double xa = 0, xb = boxW - 1;
            span(c, ox, lo, hiX, xa, xb);
            span(s, oy, lo, hiY, xa, xb);
            if (xa > xb) continue;
            const int x0 = std::max(0, static_cast<int>(std::ceil(xa)));
            const int x1 = std::min(boxW - 1, static_cast<int>(std::floor(xb)));
            std::uint16_t* row = dst + static_cast<std::size_t>(y) * dstStride;
            for (int x = x0; x <= x1; ++x) {
                const double qx = c * x + ox, qy = s * x + oy;
                if (!(qx >= lo && qy >= lo && qx <= hiX && qy <= hiY)) continue;
                const int ix = static_cast<int>(qx), iy = static_cast<int>(qy);
                const double fx = qx - ix, fy = qy - iy;
                const int jx = fx > 0.0 ? ix + 1 : ix, jy = fy > 0.0 ? iy + 1 : iy;
                // Every source pixel read is a part pixel (with margin 1: a
                // pixel whose neighbours all are).
                if (m_hasMask && (!mp[iy * w + ix] || !mp[iy * w + jx] || !mp[jy * w + ix] || !mp[jy * w + jx]))
                    continue;
                const unsigned char* t0 = tp + static_cast<std::ptrdiff_t>(iy) * stride;
                const unsigned char* t1 = tp + static_cast<std::ptrdiff_t>(jy) * stride;
                const double v = (t0[ix] * (1 - fx) + t0[jx] * fx) * (1 - fy) + (t1[ix] * (1 - fx) + t1[jx] * fx) * fy;
                const int iv = std::min(255, static_cast<int>(v + 0.5));
                row[x] = static_cast<std::uint16_t>(iv | 0x8000);
            }
        }
        if (f != 1) {
            out.bw = boxW / f;
            out.bh = boxH / f;
            out.tstride = velto::kernels::TemplateStride(out.bw);
            out.values.assign(static_cast<std::size_t>(out.tstride) * out.bh, 0);
            int shift = 0;
            while ((1 << shift) < f) ++shift;
            for (int by = 0; by < out.bh; ++by)
                for (int bx = 0; bx < out.bw; ++bx) {
                    int sum = 0;
                    bool part = true;
                    for (int yy = 0; yy < f && part; ++yy)
                        for (int xx = 0; xx < f; ++xx) {
                            const std::uint16_t v = full[static_cast<std::size_t>(by * f + yy) * boxW + bx * f + xx];
                            if (!(v & 0x8000)) {
                                part = false;
                                break;
                            }
                            sum += v & 0x7fff;
                        }
                    if (!part) continue;
                    // Rounded half up, as the image's block means are.
                    const int mean = (sum + f * f / 2) >> (2 * shift);
                    out.values[static_cast<std::size_t>(by) * out.tstride + bx] =
                        static_cast<std::uint16_t>(mean | 0x8000);
                }
        }
        Finish(out, boxW, boxH, sx, sy, w, h);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

namespace {

// The sums of one Gauss-Newton step: the normal equations of the pose
// (u, v, angle in radians), gain and offset, and the residual's squares.
struct FitSums {
    double H[5][5];
    double b[5];
    double squares;
    double sumI, squaresI;  // of the pixels
    std::int64_t n;
};

// Solves the first k equations of H x = b (symmetric, positive definite
// expected) by Cholesky; false when they are not well posed.
bool SolveNormal(const double (&H)[5][5], const double (&b)[5], int k, const int* idx, double* x) {
    double L[5][5] = {};
    for (int i = 0; i < k; ++i)
        for (int j = 0; j <= i; ++j) {
            double sum = H[idx[i]][idx[j]];
            for (int m = 0; m < j; ++m) sum -= L[i][m] * L[j][m];
            if (i == j) {
                if (!(sum > 1e-12 * std::max(1.0, std::fabs(H[idx[i]][idx[i]])))) return false;
                L[i][i] = std::sqrt(sum);
            } else {
                L[i][j] = sum / L[j][j];
            }
        }
    double y[5];
    for (int i = 0; i < k; ++i) {
        double sum = b[idx[i]];
        for (int m = 0; m < i; ++m) sum -= L[i][m] * y[m];
        y[i] = sum / L[i][i];
    }
    for (int i = k - 1; i >= 0; --i) {
        double sum = y[i];
        for (int m = i + 1; m < k; ++m) sum -= L[m][i] * x[m];
        x[i] = sum / L[i][i];
    }
    return true;
}

}  // namespace

int ModelData::FitPose(const CVeltoBuffer& image, const CRect& rect, bool turning, double maxMove, double maxTurn,
                       int iterations, int sample, double& u, double& v, double& angle, double& fit) const {
    fit = -2.0;
    const int w = m_w, h = m_h;
    const int stride = CVeltoBuffer::ChangeDataWidth(w);
    const unsigned char* tp = m_templ.data();
    const unsigned char* inner = m_eroded.data();
    const double tcx = (w - 1) / 2.0, tcy = (h - 1) / 2.0;
    const int rw = rect.Width(), rh = rect.Height();
    // Sums at a pose (pu, pv, radians pa) with gain g and offset o.
    auto gather = [&](double pu, double pv, double pa, double g, double o, FitSums& S) {
        std::memset(&S, 0, sizeof S);
        const double c = std::cos(pa), s = std::sin(pa);
        const double cx = pu + tcx, cy = pv + tcy;
        const double ex = std::fabs(c) * tcx + std::fabs(s) * tcy + 1, ey = std::fabs(s) * tcx + std::fabs(c) * tcy + 1;
        int y0 = std::max(0, static_cast<int>(std::ceil(cy - ey))), y1 = std::min(rh - 1, static_cast<int>(cy + ey));
        int x0 = std::max(0, static_cast<int>(std::ceil(cx - ex))), x1 = std::min(rw - 1, static_cast<int>(cx + ex));
        // Every sample-th row and column of the search rectangle.
        y0 += (sample - y0 % sample) % sample;
        x0 += (sample - x0 % sample) % sample;
        for (int y = y0; y <= y1; y += sample) {
            const unsigned char* row = image.GetDataAddress(rect.left, rect.top + y);
            const double dy = y - cy;
            for (int x = x0; x <= x1; x += sample) {
                const double dx = x - cx;
                // The template point of this pixel: the pose's turn undone.
                const double qx = tcx + c * dx - s * dy, qy = tcy + s * dx + c * dy;
                if (!(qx >= 1.0 && qy >= 1.0 && qx < w - 2.0 && qy < h - 2.0)) continue;
                const int ix = static_cast<int>(qx), iy = static_cast<int>(qy);
                const std::size_t k = static_cast<std::size_t>(iy) * w + ix;
                if (!inner[k] || !inner[k + 1] || !inner[k + w] || !inner[k + w + 1]) continue;
                const double fx = qx - ix, fy = qy - iy;
                const unsigned char* r0 = tp + static_cast<std::ptrdiff_t>(iy) * stride + ix;
                const unsigned char* rm = r0 - stride;
                const unsigned char* r1 = r0 + stride;
                const unsigned char* r2 = r1 + stride;
                auto lerp = [fx](double a, double b2) { return a + (b2 - a) * fx; };
                const double t0 = lerp(r0[0], r0[1]), t1 = lerp(r1[0], r1[1]);
                const double T = t0 + (t1 - t0) * fy;
                // Central differences, interpolated as the samples are.
                const double gx0 = lerp(r0[1] - r0[-1], r0[2] - r0[0]), gx1 = lerp(r1[1] - r1[-1], r1[2] - r1[0]);
                const double Tx = 0.5 * (gx0 + (gx1 - gx0) * fy);
                const double gy0 = lerp(r1[0] - rm[0], r1[1] - rm[1]), gy1 = lerp(r2[0] - r0[0], r2[1] - r0[1]);
                const double Ty = 0.5 * (gy0 + (gy1 - gy0) * fy);
                const double r = row[x] - (g * T + o);
                // d q / d u = -(c, s), d q / d v = (s, -c),
                // d q / d a = (-s dx - c dy, c dx - s dy).
                const double j[5] = {-g * (Tx * c + Ty * s), g * (Tx * s - Ty * c),
                                     g * (Tx * (-s * dx - c * dy) + Ty * (c * dx - s * dy)), T, 1.0};
                for (int a = 0; a < 5; ++a) {
                    S.b[a] += j[a] * r;
                    for (int b2 = 0; b2 <= a; ++b2) S.H[a][b2] += j[a] * j[b2];
                }
                S.squares += r * r;
                S.sumI += row[x];
                S.squaresI += static_cast<double>(row[x]) * row[x];
                ++S.n;
            }
        }
        for (int a = 0; a < 5; ++a)
            for (int b2 = a + 1; b2 < 5; ++b2) S.H[a][b2] = S.H[b2][a];
    };
    const double rad = kPi / 180.0;
    double pu = u, pv = v, pa = angle * rad, g = 1.0, o = 0.0;
    FitSums S;
    gather(pu, pv, pa, g, o, S);
    if (S.n < kMinPart) return 0;
    // Gain and offset first, the pose held.
    {
        const int idx[2] = {3, 4};
        double x[2];
        if (!SolveNormal(S.H, S.b, 2, idx, x)) return 0;
        g += x[0];
        o += x[1];
        gather(pu, pv, pa, g, o, S);
        if (S.n < kMinPart) return 0;
    }
    // The correlation of the pixels with gain * T + offset, gain and offset
    // those the sums were formed with (least squares: 1 - SSE / SST = r^2).
    auto correlation = [](const FitSums& F, double gain) {
        const double total = F.squaresI - F.sumI * F.sumI / F.n;
        if (!(total > 0)) return 0.0;
        const double r2 = std::max(0.0, 1.0 - F.squares / total);
        return gain > 0 ? std::sqrt(r2) : -std::sqrt(r2);
    };
    fit = correlation(S, g);
    const double startCost = S.squares / S.n;
    double cost = startCost;
    const int all[5] = {0, 1, 2, 3, 4}, still[4] = {0, 1, 3, 4};
    const int k = turning ? 5 : 4;
    const int* idx = turning ? all : still;
    bool moved = false;
    for (int iter = 0; iter < iterations; ++iter) {
        double x[5];
        if (!SolveNormal(S.H, S.b, k, idx, x)) break;
        double d[5] = {0, 0, 0, 0, 0};
        for (int i = 0; i < k; ++i) d[idx[i]] = x[i];
        // A step of at most half a pixel, and half a degree, at a time.
        const double big = std::max({std::fabs(d[0]) / 0.5, std::fabs(d[1]) / 0.5, std::fabs(d[2]) / (0.5 * rad), 1.0});
        for (double& e : d) e /= big;
        bool taken = false;
        for (int half = 0; half < 2 && !taken; ++half) {
            FitSums T;
            gather(pu + d[0], pv + d[1], pa + d[2], g + d[3], o + d[4], T);
            if (T.n >= kMinPart && T.squares / T.n <= cost) {
                pu += d[0];
                pv += d[1];
                pa += d[2];
                g += d[3];
                o += d[4];
                cost = T.squares / T.n;
                S = T;
                taken = true;
            } else {
                for (double& e : d) e *= 0.5;
            }
        }
        if (!taken) break;
        moved = true;
        // Steps under a thousandth of a pixel and of a degree end the fit.
        if (std::fabs(d[0]) < 1e-3 && std::fabs(d[1]) < 1e-3 && std::fabs(d[2]) < 1e-3 * rad) break;
    }
    if (!moved || !(g > 0) || !(cost < startCost)) return 0;
    if (std::fabs(pu - u) > maxMove || std::fabs(pv - v) > maxMove || std::fabs(pa / rad - angle) > maxTurn) return 0;
    fit = correlation(S, g);
    u = pu;
    v = pv;
    if (turning) angle = pa / rad;
    return 1;
}

int ModelData::Create(const CVeltoBuffer& tpl, const CRect& rect, const CVeltoBuffer* mask,
                      const stVeltoModelParam& param) {
    m_levels.clear();
    m_w = m_h = 0;
    if (!std::isfinite(param.dAngleStart) || !std::isfinite(param.dAngleExtent) || !std::isfinite(param.dAngleStep))
        return 0;
    if (param.dAngleExtent < 0.0 || param.dAngleExtent > 360.0 || param.dAngleStep < 0.0 || param.dAngleStep > 45.0)
        return 0;
    if (std::fabs(param.dAngleStart) > 1e6) return 0;
    if (!tpl.IsValidBuffer() || rect.IsRectEmpty() || !tpl.Contains(rect)) return 0;
    const int w = rect.Width(), h = rect.Height();
    if (static_cast<long long>(w) * h < kMinPart || w > (1 << 14) || h > (1 << 14)) return 0;
    if (mask != nullptr && (!mask->IsValidBuffer() || mask->GetWidth() != w || mask->GetHeight() != h)) return 0;
    try {
        const int stride = CVeltoBuffer::ChangeDataWidth(w);
        m_templ.assign(static_cast<std::size_t>(stride) * h, 0);
        m_mask.assign(static_cast<std::size_t>(w) * h, 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                m_templ[static_cast<std::size_t>(y) * stride + x] = tpl.GetPixel(rect.left + x, rect.top + y);
        m_hasMask = false;
        if (mask != nullptr) {
            long long part = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const bool in = mask->GetPixel(x, y) != 0;
                    m_mask[static_cast<std::size_t>(y) * w + x] = in ? 1 : 0;
                    part += in;
                }
            if (part < kMinPart) return 0;
            // A mask that keeps every pixel is no mask.
            m_hasMask = part != static_cast<long long>(w) * h;
        }
        // Part pixels whose 8 neighbours are part pixels inside the rectangle.
        m_eroded.assign(static_cast<std::size_t>(w) * h, 0);
        for (int y = 1; y + 1 < h; ++y)
            for (int x = 1; x + 1 < w; ++x) {
                bool inner = true;
                for (int dy = -1; dy <= 1 && inner; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (!m_mask[static_cast<std::size_t>(y + dy) * w + x + dx]) {
                            inner = false;
                            break;
                        }
                m_eroded[static_cast<std::size_t>(y) * w + x] = inner ? 1 : 0;
            }
        m_w = w;
        m_h = h;
        m_extent = param.dAngleExtent;
        m_start = param.dAngleStart;
        m_fullCircle = m_extent >= 360.0;
        const double step0 = param.dAngleStep > 0.0 ? param.dAngleStep : AutoStep(w, h, 1);
        for (int level = 0; level <= 4; ++level) {
            const int f = 1 << level;
            if (level > 0 && std::min(w, h) / f < kMinLevelSide) break;
            ModelLevel L;
            L.factor = f;
            // Reduced levels at half their automatic step: between two stored
            // angles a part's rim lies at most a quarter block off, so that
            // block means of a small, detailed part still rank it.
            const double want = level == 0 ? step0 : std::max(step0, AutoStep(w, h, f) / 2);
            const std::vector<double> angles = LevelAngles(m_fullCircle, m_start, m_extent, want, L.step);
            L.turned.resize(angles.size());
            std::atomic<int> failed(0);
            ForEach(static_cast<int>(angles.size()), [&](int k) {
                if (!MakeTurned(angles[k], f, 0.0, 0.0, L.turned[k])) failed = 1;
            });
            if (failed) {
                m_levels.clear();
                m_w = m_h = 0;
                return 0;
            }
            bool usable = true;
            for (const Turned& t : L.turned) {
                if (t.n < kMinPart) usable = false;
                L.maxBw = std::max(L.maxBw, t.bw);
                L.maxBh = std::max(L.maxBh, t.bh);
                L.maxStride = std::max(L.maxStride, t.tstride);
            }
            if (!usable) {
                if (level == 0) {
                    m_w = m_h = 0;
                    return 0;
                }
                break;
            }
            m_levels.push_back(std::move(L));
        }
    } catch (const std::bad_alloc&) {
        m_levels.clear();
        m_w = m_h = 0;
        return 0;
    }
    return 1;
}

// ------------------------------------------------------------------ search

namespace {

// One level's search image, or a part of it: 16-bit samples (pixels, or
// block means) with zeros outside the search rectangle, and per-row prefix
// sums of the samples and of their squares.
struct Plane {
    int ox = 0, oy = 0;  // level coordinates of element (0, 0)
    int w = 0, h = 0;
    std::vector<std::uint16_t> data;
    std::vector<std::int64_t> s1, s2;  // (w + 1) per row
    CUShortBuff reduced;               // the block means read, kept for its block
    bool Covers(int x0, int y0, int x1, int y1) const {
        return w > 0 && x0 >= ox && y0 >= oy && x1 <= ox + w && y1 <= oy + h;
    }
};

// The inputs of one search.
struct SearchInput {
    const ModelData* model;
    CVeltoBuffer image;
    CRect rect;
    bool zncc;
};

int LevelWidth(const SearchInput& in, int f) { return in.rect.Width() / f; }
int LevelHeight(const SearchInput& in, int f) { return in.rect.Height() / f; }

// Fills p with level coordinates [x0, x1) x [y0, y1).
int BuildPlane(const SearchInput& in, int f, int x0, int y0, int x1, int y1, Plane& p) {
    p.ox = x0;
    p.oy = y0;
    p.w = x1 - x0;
    p.h = y1 - y0;
    p.data.assign(static_cast<std::size_t>(p.w) * p.h, 0);
    const int lw = LevelWidth(in, f), lh = LevelHeight(in, f);
    const int ix0 = std::max(x0, 0), iy0 = std::max(y0, 0);
    const int ix1 = std::min(x1, lw), iy1 = std::min(y1, lh);
    if (ix0 < ix1 && iy0 < iy1) {
        if (f == 1) {
            for (int y = iy0; y < iy1; ++y) {
                const unsigned char* src = in.image.GetDataAddress(in.rect.left + ix0, in.rect.top + y);
                std::uint16_t* dst = p.data.data() + static_cast<std::size_t>(y - y0) * p.w + (ix0 - x0);
                for (int x = 0; x < ix1 - ix0; ++x) dst[x] = src[x];
            }
        } else {
            CUShortBuff& reduced = p.reduced;
            CRect region(in.rect.left + ix0 * f, in.rect.top + iy0 * f, in.rect.left + ix1 * f, in.rect.top + iy1 * f);
            if (!reduced.Reduce(in.image, region, f)) return 0;
            for (int y = iy0; y < iy1; ++y) {
                const unsigned short* src = reduced.GetDataAddress(0, y - iy0);
                std::uint16_t* dst = p.data.data() + static_cast<std::size_t>(y - y0) * p.w + (ix0 - x0);
                std::copy(src, src + (ix1 - ix0), dst);
            }
        }
    }
    p.s1.assign(static_cast<std::size_t>(p.w + 1) * p.h, 0);
    p.s2.assign(static_cast<std::size_t>(p.w + 1) * p.h, 0);
    for (int y = 0; y < p.h; ++y) {
        const std::uint16_t* row = p.data.data() + static_cast<std::size_t>(y) * p.w;
        std::int64_t* a = p.s1.data() + static_cast<std::size_t>(y) * (p.w + 1);
        std::int64_t* b = p.s2.data() + static_cast<std::size_t>(y) * (p.w + 1);
        std::int64_t sa = 0, sb = 0;
        for (int x = 0; x < p.w; ++x) {
            a[x] = sa;
            b[x] = sb;
            sa += row[x];
            sb += static_cast<std::int64_t>(row[x]) * row[x];
        }
        a[p.w] = sa;
        b[p.w] = sb;
    }
    return 1;
}

}  // namespace

// The masked score from exact sums: see CVeltoModel. A zero (or, from a
// bracket that rounding cannot reach, negative) term under the root gives 0.
double MaskedScore(bool zncc, std::int64_t n, std::int64_t sumT, std::int64_t squaresT, std::int64_t dot,
                   std::int64_t sumI, std::int64_t squaresI) {
    if (zncc && n <= (1 << 20)) {
        // Every product below is under 2^57: exact in 64 bits.
        const std::int64_t num = n * dot - sumI * sumT;
        const std::int64_t a = n * squaresI - sumI * sumI;
        const std::int64_t b = n * squaresT - sumT * sumT;
        if (a <= 0 || b <= 0) return 0.0;
        const double score =
            static_cast<double>(num) / (std::sqrt(static_cast<double>(a)) * std::sqrt(static_cast<double>(b)));
        return std::max(-1.0, std::min(1.0, score));
    }
    if (zncc) {
        const __int128 num = static_cast<__int128>(n) * dot - static_cast<__int128>(sumI) * sumT;
        const __int128 a = static_cast<__int128>(n) * squaresI - static_cast<__int128>(sumI) * sumI;
        const __int128 b = static_cast<__int128>(n) * squaresT - static_cast<__int128>(sumT) * sumT;
        if (a <= 0 || b <= 0) return 0.0;
        const double score =
            static_cast<double>(num) / (std::sqrt(static_cast<double>(a)) * std::sqrt(static_cast<double>(b)));
        return std::max(-1.0, std::min(1.0, score));
    }
    if (squaresI <= 0 || squaresT <= 0) return 0.0;
    const double score = static_cast<double>(dot) /
                         (std::sqrt(static_cast<double>(squaresI)) * std::sqrt(static_cast<double>(squaresT)));
    return std::max(-1.0, std::min(1.0, score));
}

namespace {

// Placements of t's box whose part lies inside a level of lw x lh.
struct Range {
    int x0, x1, y0, y1;  // inclusive
    bool Empty() const { return x1 < x0 || y1 < y0; }
};
Range ValidRange(const Turned& t, int lw, int lh) { return Range{-t.mx0, lw - 1 - t.mx1, -t.my0, lh - 1 - t.my1}; }

// Whether p holds every sample that scoring the nx x ny placements from
// (x0, y0) of t's box reads.
bool PlaneHolds(const Plane& p, const Turned& t, int x0, int y0, int nx, int ny) {
    const int reach = velto::kernels::ImageReach(nx, t.tstride);
    return p.Covers(x0, y0, x0 + std::max(reach, nx + t.bw - 1), y0 + ny + t.bh - 1);
}

// Makes p hold those samples (at level factor f), with room around them for
// the moves and turns that follow. 0 when no memory.
int EnsurePlane(const SearchInput& in, int f, const Turned& t, int x0, int y0, int nx, int ny, Plane& p) {
    if (PlaneHolds(p, t, x0, y0, nx, ny)) return 1;
    const int reach = velto::kernels::ImageReach(nx, t.tstride);
    const int x1 = x0 + std::max(reach, nx + t.bw - 1), y1 = y0 + ny + t.bh - 1;
    const int mx = kRadius + 2, my = kRadius + 2;
    return BuildPlane(in, f, x0 - mx, y0 - my, x1 + mx, y1 + my, p);
}

// Scores the nx x ny placements from (x0, y0) of t's box into out (row
// order); p must hold their samples (PlaneHolds).
void ScoreWindow(const SearchInput& in, const Turned& t, int x0, int y0, int nx, int ny, const Plane& p,
                 std::vector<std::int64_t>& dots, double* out) {
    dots.resize(static_cast<std::size_t>(nx) * ny);
    const velto::kernels::KernelTable& kernels = velto::kernels::Kernels();
    const std::uint16_t* base = p.data.data() + static_cast<std::size_t>(y0 - p.oy) * p.w + (x0 - p.ox);
    kernels.correlateTile(t.values.data(), t.bw, t.bh, t.tstride, base, p.w, nx, ny, dots.data(), nx);
    const int stride = p.w + 1;
    // The template's own terms once per window; the same value as
    // MaskedScore forms, where the 64-bit path applies.
    const bool fast = in.zncc && t.n <= (1 << 20);
    const std::int64_t tb = t.n * t.squares - t.sum * t.sum;
    const double rootT = std::sqrt(static_cast<double>(tb));
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            std::int64_t sum = 0, squares = 0;
            const int cx = x0 + x - p.ox;
            for (const MaskRun& run : t.runs) {
                const std::size_t row = static_cast<std::size_t>(y0 + y + run.r - p.oy) * stride;
                sum += p.s1[row + cx + run.b] - p.s1[row + cx + run.a];
                squares += p.s2[row + cx + run.b] - p.s2[row + cx + run.a];
            }
            const std::int64_t dot = dots[static_cast<std::size_t>(y) * nx + x];
            double& o = out[static_cast<std::size_t>(y) * nx + x];
            if (fast) {
                const std::int64_t a = t.n * squares - sum * sum;
                if (a <= 0 || tb <= 0) {
                    o = 0.0;
                } else {
                    const double v =
                        static_cast<double>(t.n * dot - sum * t.sum) / (std::sqrt(static_cast<double>(a)) * rootT);
                    o = std::max(-1.0, std::min(1.0, v));
                }
            } else {
                o = MaskedScore(in.zncc, t.n, t.sum, t.squares, dot, sum, squares);
            }
        }
    }
}

// Scores at level factor f through the candidate's plane, rebuilt when it
// does not hold the window or belongs to another level.
struct Scratch;
int Score(const SearchInput& in, int f, const Turned& t, int x0, int y0, int nx, int ny, Scratch& s, double* out);

// A candidate pose: the part's centre minus the template's centre (u, v),
// in full-resolution pixels, the angle and the score found for it.
struct Pose {
    double u = 0, v = 0, angle = 0, score = -HUGE_VAL;
    int stored = -1;  // index of the stored angle at the current level
    double fit = -2;  // the least-squares fit's correlation at full resolution
};

// The scratch of one candidate's descent.
struct Scratch {
    Plane plane;
    int planeLevel = -1;
    std::vector<std::int64_t> dots;
    std::vector<double> scores;
};

int Score(const SearchInput& in, int f, const Turned& t, int x0, int y0, int nx, int ny, Scratch& s, double* out) {
    if (s.planeLevel != f) {
        s.plane.w = 0;
        s.planeLevel = f;
    }
    if (!EnsurePlane(in, f, t, x0, y0, nx, ny, s.plane)) return 0;
    ScoreWindow(in, t, x0, y0, nx, ny, s.plane, s.dots, out);
    return 1;
}

// Best placement of t around the predicted top-left (px, py), moving the
// window while its best lies on an edge that is not the range's. Returns 0
// when a pass cannot run; best.score stays -inf when t has no placement.
int BestAround(const SearchInput& in, int f, const Turned& t, int px, int py, int radius, Scratch& s, int& bx, int& by,
               double& best) {
    const Range r = ValidRange(t, LevelWidth(in, f), LevelHeight(in, f));
    best = -HUGE_VAL;
    if (r.Empty()) return 1;
    px = std::min(std::max(px, r.x0), r.x1);
    py = std::min(std::max(py, r.y0), r.y1);
    for (int move = 0; move < kMaxMoves; ++move) {
        const int x0 = std::max(px - radius, r.x0), x1 = std::min(px + radius, r.x1);
        const int y0 = std::max(py - radius, r.y0), y1 = std::min(py + radius, r.y1);
        const int nx = x1 - x0 + 1, ny = y1 - y0 + 1;
        s.scores.resize(static_cast<std::size_t>(nx) * ny);
        if (!Score(in, f, t, x0, y0, nx, ny, s, s.scores.data())) return 0;
        int kx = 0, ky = 0;
        double v = -HUGE_VAL;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                if (s.scores[static_cast<std::size_t>(y) * nx + x] > v) {
                    v = s.scores[static_cast<std::size_t>(y) * nx + x];
                    kx = x;
                    ky = y;
                }
        bx = x0 + kx;
        by = y0 + ky;
        best = v;
        const bool edge =
            (bx == x0 && x0 > r.x0) || (bx == x1 && x1 < r.x1) || (by == y0 && y0 > r.y0) || (by == y1 && y1 < r.y1);
        if (!edge) break;
        px = bx;
        py = by;
    }
    return 1;
}

// Index of the stored angle nearest `angle` at a level, and its neighbours.
int NearestStored(const ModelData& m, const ModelLevel& L, double angle) {
    const int n = static_cast<int>(L.turned.size());
    if (n == 1) return 0;
    double k = (angle - m.AngleStart()) / L.step;
    int i = static_cast<int>(std::floor(k + 0.5));
    if (m.FullCircle()) {
        i %= n;
        if (i < 0) i += n;
    } else {
        i = std::min(std::max(i, 0), n - 1);
    }
    return i;
}

// Wraps a full-circle angle into [start, start + 360); clamps a limited one
// into its range.
double NormaliseAngle(const ModelData& m, double a) {
    if (m.AngleExtent() <= 0.0) return m.AngleStart();
    if (m.FullCircle()) {
        double r = std::fmod(a - m.AngleStart(), 360.0);
        if (r < 0) r += 360.0;
        if (r >= 360.0) r = 0.0;
        return m.AngleStart() + r;
    }
    return std::min(std::max(a, m.AngleStart()), m.AngleStart() + m.AngleExtent());
}

struct Found {
    double u, v, angle, score;
    // What the matches are ranked by: how well the part fits at its fitted
    // pose, or the score where there is no fit.
    double rank;
};

// Moves a candidate one level down: at the stored angle nearest its own and
// the two beside it, the best placement around its predicted position.
// pose.score becomes -inf when no copy has a placement. 0 when a pass
// cannot run.
int Descend(const SearchInput& in, int level, Pose& pose, Scratch& s) {
    const ModelData& m = *in.model;
    const ModelLevel& L = m.Levels()[level];
    const int f = L.factor;
    const int n = static_cast<int>(L.turned.size());
    const int k = NearestStored(m, L, pose.angle);
    Pose best;
    for (int dk = -1; dk <= 1; ++dk) {
        int j = k + dk;
        if (n == 1 && dk != 0) continue;
        if (m.FullCircle())
            j = (j + n) % n;
        else if (j < 0 || j >= n)
            continue;
        const Turned& t = L.turned[j];
        const int px = static_cast<int>(std::floor((pose.u - t.offU) / f + 0.5));
        const int py = static_cast<int>(std::floor((pose.v - t.offV) / f + 0.5));
        int bx = 0, by = 0;
        double v;
        if (!BestAround(in, f, t, px, py, kRadius, s, bx, by, v)) return 0;
        if (v > best.score) {
            best.score = v;
            best.u = bx * f + t.offU;
            best.v = by * f + t.offV;
            best.angle = t.angle;
            best.stored = j;
        }
    }
    pose = best;
    return 1;
}

// From a full-resolution candidate at a stored angle to the reported pose:
// the finer angles and the fits. Returns 0 when a pass cannot run.
int Refine(const SearchInput& in, Pose pose, bool subPixel, Scratch& s, Found& found) {
    const ModelData& m = *in.model;
    // Full resolution. The correlation peak of a detailed part is narrow
    // (a score of 0.997 at its pose can be 0.95 half a pixel off), so whole
    // pixels cannot rank angles finer than the stored step, and parabolas
    // through whole-pixel scores are biased (a peak sampled off its middle
    // leans to the nearer sample) and weak on broad peaks and on ridges of
    // position and angle. The pose is a least-squares fit of position,
    // angle, gain and offset against the interpolated template, which is
    // neither; it moves the pose only when it fits better.
    const ModelLevel& L0 = m.Levels()[0];
    const bool turning = m.AngleExtent() > 0.0;
    const double quarter = L0.step / 4;
    const int lw = LevelWidth(in, 1), lh = LevelHeight(in, 1);
    double fit;
    m.FitPose(in.image, in.rect, turning, kFitMove, kFitTurnSteps * L0.step, kFitIterations, 1, pose.u, pose.v,
              pose.angle, fit);
    if (!m.FullCircle() && turning)
        pose.angle = std::min(std::max(pose.angle, m.AngleStart()), m.AngleStart() + m.AngleExtent());

    // The reported score: the copy turned by the angle of the quarter-step
    // grid nearest the pose, at the whole pixel nearest it.
    double searched = pose.angle;
    if (turning) {
        searched = m.AngleStart() + std::nearbyint((pose.angle - m.AngleStart()) / quarter) * quarter;
        if (!m.FullCircle()) searched = std::min(std::max(searched, m.AngleStart()), m.AngleStart() + m.AngleExtent());
    }
    Turned t;
    if (!m.MakeTurned(searched, 1, 0.0, 0.0, t)) return 0;
    const Range rt = ValidRange(t, lw, lh);
    int X = static_cast<int>(std::lround(pose.u - t.offU));
    int Y = static_cast<int>(std::lround(pose.v - t.offV));
    X = std::min(std::max(X, rt.x0), rt.x1);
    Y = std::min(std::max(Y, rt.y0), rt.y1);
    if (rt.Empty()) {
        found.score = found.rank = -HUGE_VAL;
        return 1;
    }
    double v;
    if (!Score(in, 1, t, X, Y, 1, 1, s, &v)) return 0;
    found.score = v;
    found.rank = fit > -2.0 ? fit : v;
    if (subPixel) {
        // Within half a pixel of the whole-pixel pose, and so inside the range.
        found.u = std::min(std::max(pose.u, X + t.offU - 0.5), X + t.offU + 0.5);
        found.v = std::min(std::max(pose.v, Y + t.offV - 0.5), Y + t.offV + 0.5);
        if (X == rt.x0 || X == rt.x1) found.u = std::min(std::max(found.u, rt.x0 + t.offU), rt.x1 + t.offU);
        if (Y == rt.y0 || Y == rt.y1) found.v = std::min(std::max(found.v, rt.y0 + t.offV), rt.y1 + t.offV);
        found.angle = NormaliseAngle(m, pose.angle);
    } else {
        found.u = X + t.offU;
        found.v = Y + t.offV;
        found.angle = NormaliseAngle(m, searched);
    }
    return 1;
}

// Area shared by two w x h rectangles turned by their angles about their
// centres, by clipping one convex polygon against the other.
double SharedArea(const Found& a, const Found& b, int w, int h) {
    struct P {
        double x, y;
    };
    auto corners = [w, h](const Found& f, P* out) {
        double c, s;
        CosSin(f.angle, c, s);
        const double hx = w / 2.0, hy = h / 2.0;
        const double px[4] = {-hx, hx, hx, -hx}, py[4] = {-hy, -hy, hy, hy};
        for (int i = 0; i < 4; ++i) {
            // Displayed counter-clockwise turn with y down.
            out[i].x = f.u + c * px[i] + s * py[i];
            out[i].y = f.v - s * px[i] + c * py[i];
        }
    };
    P pa[4], pb[4];
    corners(a, pa);
    corners(b, pb);
    std::vector<P> poly(pa, pa + 4), next;
    // Orientation of b's corners, so that "inside" is on the correct side.
    auto cross = [](P o, P p, P q) { return (p.x - o.x) * (q.y - o.y) - (p.y - o.y) * (q.x - o.x); };
    const double orient = cross(pb[0], pb[1], pb[2]) >= 0 ? 1.0 : -1.0;
    for (int e = 0; e < 4 && !poly.empty(); ++e) {
        const P p0 = pb[e], p1 = pb[(e + 1) % 4];
        next.clear();
        for (std::size_t i = 0; i < poly.size(); ++i) {
            const P cur = poly[i], prev = poly[(i + poly.size() - 1) % poly.size()];
            const double dc = orient * cross(p0, p1, cur), dp = orient * cross(p0, p1, prev);
            if (dc >= 0) {
                if (dp < 0) {
                    const double t = dp / (dp - dc);
                    next.push_back(P{prev.x + t * (cur.x - prev.x), prev.y + t * (cur.y - prev.y)});
                }
                next.push_back(cur);
            } else if (dp >= 0) {
                const double t = dp / (dp - dc);
                next.push_back(P{prev.x + t * (cur.x - prev.x), prev.y + t * (cur.y - prev.y)});
            }
        }
        poly.swap(next);
    }
    double area = 0;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const P p = poly[i], q = poly[(i + 1) % poly.size()];
        area += p.x * q.y - q.x * p.y;
    }
    return std::fabs(area) / 2;
}

bool BetterPose(const Pose& a, const Pose& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.v != b.v) return a.v < b.v;
    if (a.u != b.u) return a.u < b.u;
    return a.angle < b.angle;
}

// How far apart two angles are, in degrees: across 0 where the angles go
// round the whole circle.
double AngleApart(double a, double b, bool fullCircle) {
    const double da = std::fabs(a - b);
    return fullCircle ? std::min(da, 360.0 - da) : da;
}

// Of the candidates, sorted best first, keeps each that is not close(it, d)
// to a better kept one d; then of those the leading ones whose key is at
// least `floor` and no more than `margin` below the count-th's, at most cap.
template <typename Close, typename Key>
void KeepApartAndLeading(std::vector<Pose>& cands, Close close, Key key, int count, double margin, double floor,
                         std::size_t cap) {
    std::vector<Pose> kept;
    for (const Pose& c : cands) {
        bool apart = true;
        for (const Pose& d : kept)
            if (close(c, d)) {
                apart = false;
                break;
            }
        if (apart) kept.push_back(c);
    }
    const double bar = kept.size() >= static_cast<std::size_t>(count) ? key(kept[count - 1]) - margin : -HUGE_VAL;
    std::size_t n = 0;
    while (n < kept.size() && n < cap && key(kept[n]) >= bar && key(kept[n]) >= floor) ++n;
    kept.resize(n);
    cands.swap(kept);
}

// Sorts the candidates best first and keeps, of those within f pixels and
// one step of a better one, only the better; then those scoring at least
// `floor` and no more than `margin` below the count-th best, at most cap.
void Prune(std::vector<Pose>& cands, int f, double step, bool fullCircle, int count, double margin, double floor,
           std::size_t cap) {
    cands.erase(std::remove_if(cands.begin(), cands.end(), [](const Pose& p) { return !std::isfinite(p.score); }),
                cands.end());
    std::sort(cands.begin(), cands.end(), BetterPose);
    KeepApartAndLeading(
        cands,
        [&](const Pose& c, const Pose& d) {
            return std::fabs(c.u - d.u) <= f && std::fabs(c.v - d.v) <= f &&
                   AngleApart(c.angle, d.angle, fullCircle) <= step + 1e-9;
        },
        [](const Pose& p) { return p.score; }, count, margin, floor, cap);
}

// A candidate's fit at full resolution from its whole-pixel pose: a few
// least-squares steps; the pose moves with them when they fit better.
void RankByFit(const SearchInput& in, Pose& pose) {
    const ModelData& m = *in.model;
    const bool turning = m.AngleExtent() > 0.0;
    double fit;
    const int sample = static_cast<double>(m.Width()) * m.Height() >= kRankSampledArea ? 2 : 1;
    m.FitPose(in.image, in.rect, turning, kFitMove, kFitTurnSteps * m.Levels()[0].step, kRankIterations, sample, pose.u,
              pose.v, pose.angle, fit);
    if (turning) pose.angle = NormaliseAngle(m, pose.angle);
    pose.fit = fit > -2.0 ? fit : pose.score;
}

// Sorts the candidates by their fit, best first, keeps of those within
// `near` pixels and two steps of a better one only the better (copies of one
// part that the fits did not bring together), then those fitting no more
// than `margin` below the count-th best, at most cap.
void PruneByFit(std::vector<Pose>& cands, double near, double step, bool fullCircle, int count, double margin,
                std::size_t cap) {
    std::sort(cands.begin(), cands.end(), [](const Pose& a, const Pose& b) {
        if (a.fit != b.fit) return a.fit > b.fit;
        return BetterPose(a, b);
    });
    // No floor: every fit of -HUGE_VAL or more passes it.
    KeepApartAndLeading(
        cands,
        [&](const Pose& c, const Pose& d) {
            return std::fabs(c.u - d.u) < near && std::fabs(c.v - d.v) < near &&
                   AngleApart(c.angle, d.angle, fullCircle) <= 2 * step + 1e-9;
        },
        [](const Pose& p) { return p.fit; }, count, margin, -HUGE_VAL, cap);
}

bool BetterFound(const Found& a, const Found& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.score != b.score) return a.score > b.score;
    if (a.v != b.v) return a.v < b.v;
    if (a.u != b.u) return a.u < b.u;
    return a.angle < b.angle;
}

}  // namespace

int ModelData::Find(const CVeltoBuffer& image, const CRect& rect, std::vector<stVeltoMatchResult>& matches,
                    const stVeltoFindParam& param) const {
    matches.clear();
    if (m_levels.empty()) return -1;
    if (param.nMaxMatches < 1 || !(param.dMaxOverlap >= 0.0 && param.dMaxOverlap <= 1.0) ||
        std::isnan(param.dMinScore) || param.nLevel < -1 || param.nLevel > 4)
        return -1;
    if (!image.IsValidBuffer() || rect.IsRectEmpty() || !image.Contains(rect)) return -1;

    // Without a mask or turns, on sides of multiples of 4, the matcher's own
    // search: the same matches bit for bit.
    if (!m_hasMask && m_extent <= 0.0 && m_start == 0.0 && m_w % 4 == 0 && m_h % 4 == 0 && rect.Width() % 4 == 0 &&
        rect.Height() % 4 == 0 && m_w < rect.Width() && m_h < rect.Height()) {
        CVeltoMatch match;
        CRect big = rect;
        CRect small(0, 0, m_w, m_h);
        CVeltoBuffer templ(const_cast<unsigned char*>(m_templ.data()), m_w, m_h);
        match.SetBigImage(image, big);
        match.SetSmallImage(templ, small);
        const int n = match.FindMatches(matches, param);
        return n;
    }

    SearchInput in;
    in.model = this;
    in.image = image;
    in.rect = rect;
    in.zncc = velto::detail::IsZncc(param.nMethod);

    // A search rectangle that holds no copy at full resolution.
    bool any = false;
    for (const Turned& t : m_levels[0].turned) any = any || !ValidRange(t, rect.Width(), rect.Height()).Empty();
    if (!any) return -1;

    int top = param.nLevel < 0 ? CMatchImpl::AutoLevel(m_w, m_h) : param.nLevel;
    top = std::min(top, static_cast<int>(m_levels.size()) - 1);
    // The automatic level also keeps enough of the part to rank candidates
    // by: kMinTopPart block means, and at least kMinTopDetail of the
    // template's contrast (a fine texture such as grass averages away).
    auto deviation = [](const Turned& t) {
        const double n = static_cast<double>(t.n), mean = t.sum / n;
        return std::sqrt(std::max(0.0, t.squares / n - mean * mean));
    };
    const double full = deviation(m_levels[0].turned[0]);
    while (param.nLevel < 0 && top > 0) {
        const Turned& t = m_levels[top].turned[0];
        if (t.n >= kMinTopPart && deviation(t) >= kMinTopDetail * full) break;
        --top;
    }
    while (top > 0) {
        const ModelLevel& L = m_levels[top];
        if (L.maxBw + 2 <= LevelWidth(in, L.factor) && L.maxBh + 2 <= LevelHeight(in, L.factor)) break;
        --top;
    }

    try {
        const ModelLevel& T = m_levels[top];
        const int f = T.factor;
        const int lw = LevelWidth(in, f), lh = LevelHeight(in, f);
        // Without turns only the block means' blur misleads the ranking.
        const double budget =
            std::min(kMaxBudget, std::max(1.0, std::pow(kBudgetArea / (static_cast<double>(m_w) * m_h), 1.5)));
        const std::size_t count = static_cast<std::size_t>(param.nMaxMatches);
        const std::size_t keep = m_extent > 0.0 ? 4 * count + static_cast<std::size_t>(kExtraCandidates * budget)
                                                : 2 * count + static_cast<std::size_t>(kExtraUnturned * budget);
        const std::size_t perLevel = 2 * count + static_cast<std::size_t>(kKeptPerLevel * budget);
        Plane plane;
        // Room for every box hanging over the edges and the kernel's reach.
        const int padX = T.maxBw + 1, padY = T.maxBh + 1;
        if (!BuildPlane(in, f, -padX, -padY, lw + padX + T.maxStride + 8, lh + padY, plane)) return -1;
        const int nAngles = static_cast<int>(T.turned.size());
        std::vector<std::vector<FindPlace>> peaks(nAngles);
        std::atomic<int> failed(0);
        ForEach(nAngles, [&](int k) {
            try {
                const Turned& t = T.turned[k];
                const Range r = ValidRange(t, lw, lh);
                if (r.Empty()) return;
                const int nx = r.x1 - r.x0 + 1, ny = r.y1 - r.y0 + 1;
                std::vector<double> scores(static_cast<std::size_t>(nx) * ny);
                std::vector<std::int64_t> dots;
                if (!PlaneHolds(plane, t, r.x0, r.y0, nx, ny)) {
                    failed = 1;
                    return;
                }
                ScoreWindow(in, t, r.x0, r.y0, nx, ny, plane, dots, scores.data());
                CResultBufferFloat surface;
                if (!surface.Create(nx, ny)) {
                    failed = 1;
                    return;
                }
                for (int y = 0; y < ny; ++y)
                    for (int x = 0; x < nx; ++x)
                        surface.SetAt(x, y, static_cast<float>(scores[static_cast<std::size_t>(y) * nx + x]));
                CollectTopPeaks(surface, keep, peaks[k]);
                for (FindPlace& p : peaks[k]) {
                    p.x += r.x0;
                    p.y += r.y0;
                }
            } catch (const std::exception&) {
                failed = 1;
            }
        });
        if (failed) return -1;

        // Candidates across angles; of two near in place and angle, the better.
        std::vector<Pose> all;
        for (int k = 0; k < nAngles; ++k)
            for (const FindPlace& p : peaks[k]) {
                Pose c;
                c.u = p.x * f + T.turned[k].offU;
                c.v = p.y * f + T.turned[k].offV;
                c.angle = T.turned[k].angle;
                c.score = p.score;
                c.stored = k;
                all.push_back(c);
            }
        std::sort(all.begin(), all.end(), [](const Pose& a, const Pose& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.v != b.v) return a.v < b.v;
            if (a.u != b.u) return a.u < b.u;
            return a.angle < b.angle;
        });
        const double near = std::max(static_cast<double>(f), std::min(m_w, m_h) / 4.0);
        std::vector<Pose> cands;
        for (const Pose& c : all) {
            if (cands.size() >= keep) break;
            bool apart = true;
            for (const Pose& d : cands) {
                const double da = AngleApart(c.angle, d.angle, m_fullCircle);
                if (std::fabs(c.u - d.u) < near && std::fabs(c.v - d.v) < near && da <= 2 * T.step + 1e-9) {
                    apart = false;
                    break;
                }
            }
            if (apart) cands.push_back(c);
        }

        // Level by level down to full resolution, the candidates pruned after
        // each: of near copies the better, and only those that may still
        // rank among the matches asked for.
        // One scratch per candidate slot, kept from level to level so that
        // its blocks are reused (each slot is used by one thread at a time).
        std::vector<Scratch> scratch(cands.size());
        for (int level = top - 1; level >= 0; --level) {
            ForEach(static_cast<int>(cands.size()), [&](int i) {
                try {
                    Scratch& s = scratch[i];
                    if (!Descend(in, level, cands[i], s)) failed = 1;
                } catch (const std::exception&) {
                    failed = 1;
                }
            });
            if (failed) return -1;
            const ModelLevel& L = m_levels[level];
            Prune(cands, L.factor, L.step, m_fullCircle, param.nMaxMatches, kLevelMargin,
                  level == 0 ? param.dMinScore - kLevelMargin : -HUGE_VAL, perLevel);
        }
        if (top == 0)
            Prune(cands, 1, m_levels[0].step, m_fullCircle, param.nMaxMatches, kLevelMargin,
                  param.dMinScore - kLevelMargin, perLevel);

        // At full resolution the whole-pixel scores at stored angles rank a
        // detailed part that lies off the pixel grid below its look-alikes:
        // a short least-squares fit of each candidate ranks them instead,
        // and only the best are refined.
        ForEach(static_cast<int>(cands.size()), [&](int i) { RankByFit(in, cands[i]); });
        PruneByFit(cands, std::max(1.0, std::min(m_w, m_h) / 4.0), m_levels[0].step, m_fullCircle, param.nMaxMatches,
                   kFullMargin, count + kKeptAtFull);

        std::vector<Found> found(cands.size());
        const bool subPixel = param.bSubPixel != 0;
        ForEach(static_cast<int>(cands.size()), [&](int i) {
            try {
                Scratch& s = scratch[i];
                if (!Refine(in, cands[i], subPixel, s, found[i])) failed = 1;
            } catch (const std::exception&) {
                failed = 1;
            }
        });
        if (failed) return -1;

        // Matches: best first, one of each pose, overlaps removed.
        std::vector<Found> list;
        for (const Found& fd : found)
            if (fd.score >= param.dMinScore && std::isfinite(fd.score)) list.push_back(fd);
        std::sort(list.begin(), list.end(), BetterFound);
        std::vector<Found> kept;
        const double area = static_cast<double>(m_w) * m_h;
        for (const Found& fd : list) {
            if (static_cast<int>(kept.size()) >= param.nMaxMatches) break;
            bool free = true;
            for (const Found& k : kept) {
                const double da = AngleApart(fd.angle, k.angle, m_fullCircle);
                const bool same = std::fabs(fd.u - k.u) < 0.5 && std::fabs(fd.v - k.v) < 0.5 && da < m_levels[0].step;
                if (same || SharedArea(fd, k, m_w, m_h) > param.dMaxOverlap * area) {
                    free = false;
                    break;
                }
            }
            if (free) kept.push_back(fd);
        }
        matches.reserve(kept.size());
        for (const Found& fd : kept) {
            stVeltoMatchResult r;
            r.dX = fd.u;
            r.dY = fd.v;
            r.dScore = fd.score;
            r.dAngle = fd.angle;
            matches.push_back(r);
        }
    } catch (const std::exception&) {
        matches.clear();
        return -1;
    }
    return static_cast<int>(matches.size());
}

}  // namespace detail
}  // namespace velto
