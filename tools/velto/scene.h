// The demo's synthetic inspection scene and everything known about it.
#ifndef VELTO_TOOL_SCENE_H
#define VELTO_TOOL_SCENE_H

#include <veltobuffer/inspectionbuffer.h>

namespace velto {

// The layout and the true values the demo measures against. Everything is
// fixed, so the scene is the same on every run and every machine.
struct SceneLayout {
    int width = 640;
    int height = 480;

    // A pad array repeating at (pitchX, pitchY) pixels inside pitchRect.
    CRect pitchRect{24, 24, 344, 304};
    double pitchX = 42.6;
    double pitchY = 38.3;

    // A fiducial mark: the templateSize x templateSize template, planted with
    // its top-left corner at the sub-pixel position (markX, markY), to be
    // found inside searchRect.
    int templateSize = 64;
    double markX = 452.37;
    double markY = 301.62;
    CRect searchRect{368, 176, 624, 464};

    // A flat patch of level flatLevel: after the noise it holds noise only.
    CRect flatRect{24, 330, 344, 456};
    int flatLevel = 128;

    // Gaussian noise of this standard deviation on every pixel, rounded to
    // whole gray levels.
    double noiseSigma = 2.0;

    // A second picture, turned.bmp: the board with the fiducial turned by
    // turnedAngle degrees (counter-clockwise as displayed) about its centre,
    // the centre at the pixel position (turnedX, turnedY).
    int turnedWidth = 320;
    int turnedHeight = 240;
    double turnedAngle = 23.5;
    double turnedX = 161.37;
    double turnedY = 118.62;
};

// The centre of pad (i, j) of the array, in scene pixels (pixel centres at
// whole numbers).
void PadCentre(const SceneLayout& layout, int i, int j, double& x, double& y);

// The turned picture (see SceneLayout), noise included. `out` is resized.
void RenderTurnedScene(const SceneLayout& layout, COwnerBuffer& out);

// The fiducial as a template image: templateSize x templateSize, noise-free,
// on a flat surround of gray 90. `out` is resized.
void RenderTemplate(const SceneLayout& layout, COwnerBuffer& out);

// The whole scene (row 0 at the top): textured board, pad array, flat patch,
// the template planted by bilinear resampling at (markX, markY), then noise.
// `out` is resized.
void RenderScene(const SceneLayout& layout, const CVeltoBuffer& templ, COwnerBuffer& out);

// A 3 x 3 box blur of `in` into `out` (resized), edges replicated: the scene
// out of focus, for the focus comparison.
void Defocus(const CVeltoBuffer& in, COwnerBuffer& out);

// For noise of standard deviation sigma rounded to whole levels, the
// difference of two independent pixels d: the probability that |d| = m for
// m = 0 ... 255 (written to `probability`).
void NoiseDifferenceDistribution(double sigma, double probability[256]);

}  // namespace velto

#endif  // VELTO_TOOL_SCENE_H
