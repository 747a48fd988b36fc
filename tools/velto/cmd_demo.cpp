// velto demo: the built-in inspection scene, saved, loaded back, measured and
// compared with what is known to be in it.
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "drawing.h"
#include "json.h"
#include "match_run.h"
#include "noise_run.h"
#include "outputs.h"
#include "plot.h"
#include "report.h"
#include "scene.h"
#include "scoremap.h"

#include <veltobuffer/framesave.h>
#include <veltobuffer/noiselevel.h>
#include <veltobuffer/veltomatch.h>
#include <veltobuffer/veltomodel.h>
#include <veltobuffer/veltopitch.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velto {

namespace {

// One line of the summary: a measured value against the true one.
struct Check {
    std::string name;
    std::string unit;
    // NaN stands for a value that was not found, such as the angle of a turned part the model
    // missed.
    double measured;
    // For kAtLeast and kBelow this is the limit and not a known true value: 0.9 for the match
    // score, 0.25 px for the worst pad error.
    double truth;
    double tolerance;  // |measured - truth| <= tolerance, unless `kind` says otherwise
    enum Kind { kWithin, kAtLeast, kBelow } kind;
    int decimals;
    bool Ok() const {
        // Needed for the one-sided kinds: an infinite value would otherwise pass kAtLeast or
        // kBelow. NaN fails here too, so a missing measurement counts as a failed check.
        if (!std::isfinite(measured)) return false;
        switch (kind) {
            case kAtLeast: return measured >= truth;
            case kBelow: return measured < truth;
            default: return std::fabs(measured - truth) <= tolerance;
        }
    }
    // The relation goes in front of the number: the worst pad error, limit 0.25 with 3 decimals,
    // reads "< 0.250", while a kWithin check shows the bare value.
    std::string TruthText() const {
        const std::string value = Printf("%.*f", decimals, truth);
        return kind == kAtLeast ? ">= " + value : kind == kBelow ? "< " + value : value;
    }
    // One-sided checks have no tolerance to show. A pitch tolerance of 0.15 with 2 decimals and
    // unit " px" reads "+-0.15 px"; a tolerance of zero reads "exact".
    std::string ToleranceText() const {
        if (kind != kWithin) return "";
        if (tolerance == 0.0) return "exact";
        return Printf("+-%.*f%s", decimals, tolerance, unit.c_str());
    }
};

// Removes the private frame folder and whatever the saver left in it.
void RemoveFrameFolder(const std::string& frames) {
    // The files have to go before the folder, since rmdir removes an empty folder only. If the
    // folder cannot be opened, the rmdir below is still tried. Results are ignored: this is
    // cleanup, and the callers report the error that matters.
    if (DIR* dir = opendir(frames.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((frames + "/" + name).c_str());
        }
        closedir(dir);
    }
    ::rmdir(frames.c_str());
}

// Saves `frame` as frame 0 of the folder `frames` with CFrameSave and returns
// the system's last error (0 when none was set). CFrameSave reads '\' in a
// folder name as a separator, unlike the paths the user gives, so it is handed
// the folder as the current one, ".", and the current folder is restored
// right after; when the current folder cannot be held open, it gets the name.
int SaveFrameInto(const std::string& frames, const CVeltoBuffer& frame) {
    // A descriptor and not a path, so that fchdir can come back without having to know or look up
    // the folder's name.
    const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder is changed only once the way back is held. If either step fails, `inside` is
    // false and the saver gets the folder by name.
    const bool inside = home >= 0 && ::chdir(frames.c_str()) == 0;
    // Clears what earlier calls left behind, open and chdir above included, so that a nonzero
    // value afterwards comes from the saver's work.
    errno = 0;
    {
        // The inner block destroys the saver before errno is read and before the current folder
        // changes back, because "." means the frame folder only until then.
        CFrameSave saver(CString(inside ? std::string(".") : frames), 0, frame.GetWidth(), frame.GetHeight());
        saver.SaveFrame(frame.GetDataAddress(), 0);
    }
    // Taken at once: fchdir and close below may overwrite errno.
    const int saveError = errno;
    const bool back = !inside || ::fchdir(home) == 0;
    if (home >= 0) ::close(home);
    // Going on would resolve the relative paths of the remaining outputs in the wrong folder, so
    // the run ends here.
    if (!back) Fail(std::string("cannot return to the current folder: ") + std::strerror(errno));
    return saveError;
}

// Saves the scene with CFrameSave as the coming content of `path`. CFrameSave
// names its files after frame numbers inside a folder, so it writes into a
// private folder beside the target; the finished file is moved to a temporary
// name beside the target and waits there with the run's other outputs.
void SaveSceneWithFrameSaver(RunOutputs& outputs, const CVeltoBuffer& scene, const std::string& folder,
                             const std::string& path) {
    // CFrameSave stores memory rows as they lie, first row first, which BMP
    // readers show as the bottom row: hand it the scene mirrored.
    COwnerBuffer mirrored(scene.GetWidth(), scene.GetHeight());
    if (!mirrored.IsValidBuffer()) Fail("out of memory for the scene");
    CVeltoBuffer::CopyBtoA(mirrored, 0, 0, scene, CRect(0, 0, scene.GetWidth(), scene.GetHeight()));
    mirrored.FlipUpDown();

    // The process number keeps two demos that write into the same folder at the same time out of
    // each other's frames.
    const std::string frames = folder + Printf("/.velto-frames-%ld", static_cast<long>(getpid()));
    const std::string temporary = TemporaryNameBeside(path);
    // A folder that already exists is an error too (EEXIST), so the cleanup below never empties a
    // folder this run did not make.
    if (mkdir(frames.c_str(), 0777) != 0) Fail("cannot write into " + Quote(folder) + ": " + std::strerror(errno));
    const int saveError = SaveFrameInto(frames, mirrored);
    // Frame number 0 gives the name 0000.bmp.
    const std::string frame = frames + "/0000.bmp";
    struct stat status;
    // The file itself is the evidence of success: it must exist and be exactly 1078 bytes longer
    // than the pixel data. A file cut short, by a full disk for instance, is thereby refused.
    const bool saved =
        stat(frame.c_str(), &status) == 0 && static_cast<unsigned long long>(status.st_size) ==
                                                 1078ull + static_cast<unsigned long long>(mirrored.GetDataSize());
    // The saver returns no reason; the system's last error is the best one there is.
    if (!saved) {
        // Fail does not return, so the folder is cleared first. The saver's error is already held
        // in saveError and the cleanup cannot disturb it.
        RemoveFrameFolder(frames);
        Fail("cannot write " + Quote(path) + ": " +
             (saveError != 0 ? std::strerror(saveError) : "the frame saver could not write it"));
    }
    // Rename returns 0 or an error number. The frame must leave the private folder before that
    // folder is emptied, or the cleanup would delete the scene.
    if (const int error = files::Rename(frame, temporary)) {
        RemoveFrameFolder(frames);
        Fail("cannot write " + Quote(path) + ": " + std::strerror(error));
    }
    RemoveFrameFolder(frames);
    // From here the temporary file belongs to the run's outputs and gets its final name when they
    // are committed.
    outputs.Adopt(temporary, path);
}

// Compares the pixels of each row and leaves out bytes that may lie between the end of one row and
// the start of the next; those carry no picture and may differ between buffers.
bool SamePixels(const CVeltoBuffer& a, const CVeltoBuffer& b) {
    // Has to come first: the loop walks both buffers with the size of `a`.
    if (a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight()) return false;
    for (int y = 0; y < a.GetHeight(); ++y)
        if (std::memcmp(a.GetDataAddress(0, y), b.GetDataAddress(0, y), static_cast<size_t>(a.GetWidth())) != 0)
            return false;
    return true;
}

}  // namespace

// Works in a fixed order: make the scene, measure it, commit the pictures, then judge the checks.
// A failed check therefore leaves the pictures in place for a look and shows in the exit code as
// kExitRejected, while an error before the commit removes what was made.
int RunDemo(int argc, char** argv) {
    const Args args(argc, argv, 2, {{"out", true}, {"json", false}});
    args.ExpectPositional(0, "");
    // Trailing slashes are cut so that the joined names hold a single one: "out//" becomes "out".
    // A lone "/" stays, being the root folder.
    std::string folder = args.Value("out") ? *args.Value("out") : std::string("velto-demo");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // A demo that fails removes the folders it made (once its outputs have
    // removed their temporary files: `outputs` goes first).
    struct MadeFolders {
        std::vector<std::string> names;
        // Set once the pictures have their final names; until then leaving the function by any
        // path takes the new folders away.
        bool keep = false;
        ~MadeFolders() {
            if (keep) return;
            // Last made, first removed: a parent can go only after the folder inside it. rmdir
            // refuses a folder that still holds something, so other files in it survive.
            for (auto name = names.rbegin(); name != names.rend(); ++name) ::rmdir(name->c_str());
        }
    } made;
    MakeFolders(folder, made.names);
    const std::string scenePath = folder + "/scene.bmp";
    const std::string templatePath = folder + "/template.bmp";
    const std::string overlayPath = folder + "/overlay.bmp";
    const std::string histogramPath = folder + "/histogram.svg";
    const std::string marksPath = folder + "/marks.bmp";
    const std::string defocusedPath = folder + "/defocused.bmp";
    const std::string turnedPath = folder + "/turned.bmp";
    const std::string colourOverlayPath = folder + "/overlay.png";
    const std::string turnedOverlayPath = folder + "/turned-overlay.png";
    const std::string scoreMapPath = folder + "/score-map.png";
    const std::string reportPath = folder + "/report.html";

    Progress progress("demo", 8);
    // The truth for the checks comes from this layout, which also drives the drawing, so a changed
    // layout changes both sides together.
    const SceneLayout layout;

    // 1. The scene in memory, saved and loaded back.
    progress.Step(1, "rendering the scene");
    COwnerBuffer templ, scene;
    RenderTemplate(layout, templ);
    RenderScene(layout, templ, scene);
    // Every picture waits under a temporary name until the last is written.
    RunOutputs outputs;
    SaveSceneWithFrameSaver(outputs, scene, folder, scenePath);
    outputs.WriteBmp(templatePath, templ);
    // The pictures have no final names yet, so they are read back under their temporary ones. The
    // searches, pitch and noise below work on these loaded copies and thus test the file path as
    // well.
    const std::unique_ptr<CImageBuffer> loaded = LoadGray(outputs.PendingName(scenePath));
    const std::unique_ptr<CImageBuffer> loadedTemplate = LoadGray(outputs.PendingName(templatePath));
    const bool roundTrip = SamePixels(*loaded, scene) && SamePixels(*loadedTemplate, templ);

    // 2. Match: the fiducial inside its search rectangle, and once where it is
    // not (the pad array), which must be rejected.
    progress.Step(2, "match");
    const CRect templateRect(0, 0, layout.templateSize, layout.templateSize);
    // Both searches share these settings, so the place searched is what makes the difference
    // between acceptance and rejection. The threshold in them is also the limit of the "elsewhere
    // score" check.
    const stVeltoMatchParam param(2, 0.5, 1, 5);
    const MatchOutcome found = RunTemplateMatch(*loaded, layout.searchRect, *loadedTemplate, templateRect, param);
    const MatchOutcome elsewhere = RunTemplateMatch(*loaded, layout.pitchRect, *loadedTemplate, templateRect, param);

    // 3. Every pad of the array by FindMatches, with a template cut round the
    // first pad; pad (i, j) lies a whole number of periods from it.
    progress.Step(3, "every pad");
    double padX = 0.0, padY = 0.0;
    PadCentre(layout, 0, 0, padX, padY);
    // A window of 32 pixels starting at `left` has its centre at left + 15.5, and one of 28 at top
    // + 13.5. A centre at x = 100.2 gives left 85 (from 84.7) and right 117. Both edges use the
    // same rounding, so the size is exactly 32 x 28.
    const CRect padRect(static_cast<int>(std::lround(padX - 15.5)), static_cast<int>(std::lround(padY - 13.5)),
                        static_cast<int>(std::lround(padX - 15.5)) + 32,
                        static_cast<int>(std::lround(padY - 13.5)) + 28);
    stVeltoFindParam padParam;
    padParam.nMaxMatches = 100;
    padParam.dMinScore = 0.8;
    // The scene is picture and template source at once, so the first pad should find itself.
    const FindOutcome pads = RunFindMatches(*loaded, layout.pitchRect, *loaded, padRect, padParam);
    int padsTrue = 0, padsFound = 0;
    double padsWorst = 0.0;
    // Walks the array row by row without a count: it ends at the first row whose window would pass
    // the bottom of the pad area. A pad is expected only if its whole window fits, as the search
    // could not place the template there otherwise.
    for (int j = 0;; ++j) {
        double cx = 0.0, cy = 0.0;
        PadCentre(layout, 0, j, cx, cy);
        if (padRect.top + layout.pitchY * j + padRect.Height() > layout.pitchRect.bottom) break;
        for (int i = 0; padRect.left + layout.pitchX * i + padRect.Width() <= layout.pitchRect.right; ++i) {
            ++padsTrue;
            // The expected corner keeps its fraction; rounding it would add up to half a pixel of
            // false error to the distances below.
            const double tx = padRect.left + layout.pitchX * i, ty = padRect.top + layout.pitchY * j;
            // Larger than any distance in the picture, so with no matches the pad counts as
            // missed.
            double nearest = 1e9;
            // Match positions are relative to the search rectangle, so its corner is added to
            // compare them in picture coordinates.
            for (const stVeltoMatchResult& m : pads.matches)
                nearest =
                    std::min(nearest, std::hypot(pads.searchRect.left + m.dX - tx, pads.searchRect.top + m.dY - ty));
            // A match within 1 px is this pad. Missed pads do not enter padsWorst, which stays 0
            // when none is found; the "pads found" check reports those.
            if (nearest <= 1.0) {
                ++padsFound;
                padsWorst = std::max(padsWorst, nearest);
            }
        }
    }
    // Matches that belong to no pad, or hit one a second time: 20 matches with 18 pads found leave
    // 2.
    const int padsExtra = static_cast<int>(pads.matches.size()) - padsFound;

    // 4. The fiducial turned, in a picture of its own, by a model searching
    // the full circle.
    progress.Step(4, "turned part");
    COwnerBuffer turned;
    RenderTurnedScene(layout, turned);
    CVeltoModel model;
    stVeltoModelParam modelParam;
    modelParam.dAngleExtent = 360.0;
    std::vector<stVeltoMatchResult> turnedMatches;
    // Create reports success as 1 and Find reports failure as a negative number. Finding nothing
    // is no failure here: it leaves the list empty and shows up in the checks.
    if (model.Create(*loadedTemplate, templateRect, nullptr, modelParam) != 1 ||
        model.Find(turned, CRect(0, 0, turned.GetWidth(), turned.GetHeight()), turnedMatches, stVeltoFindParam()) < 0)
        Fail("the demo's model search could not run: out of memory");
    const bool turnedFound = !turnedMatches.empty();
    const stVeltoMatchResult turnedBest = turnedFound ? turnedMatches[0] : stVeltoMatchResult();
    // From the top left pixel of the template to its centre: a size of 64 gives 31.5, as pixels 0
    // to 63 have their middle there. The layout gives the turned part by its centre.
    const double half = (layout.templateSize - 1) / 2.0;
    // NaN makes the angle check fail when nothing was found. With a truth of 37, a found 397.2 is
    // shown below as 37.2: round(360.2 / 360) is one turn, which is taken off.
    const double turnedAngle = turnedFound ? turnedBest.dAngle : NAN;
    // The angle as found, brought to the truth's side of the circle.
    const double turnedAngleShown =
        std::isfinite(turnedAngle) ? turnedAngle - 360.0 * std::round((turnedAngle - layout.turnedAngle) / 360.0) : NAN;

    // 5. Pitch of the pad array.
    progress.Step(5, "pitch");
    // The expected pitch is given in whole pixels, so the fraction has to come from the
    // measurement: a true 42.5 would go in as 42. The rest is the 100 x 100 window and the search
    // range of 4.
    CVeltoPitch pitch(std::floor(layout.pitchX), std::floor(layout.pitchY), 100, 100, 4, 4);
    pitch.CheckPitch(*loaded, layout.pitchRect);

    // 6. Noise on the flat patch, where the image holds noise only.
    progress.Step(6, "noise");
    NoiseSettings noiseSettings;  // shift 1 along x, pixel differences, rule 3, ratio 0.01
    CCropBuffer flat(*loaded, layout.flatRect);
    CNoiseLevel noise;
    // Fills the histogram of differences that the threshold, the rms and the histogram picture all
    // read.
    noise.FindXNoiseLevel(flat, noiseSettings.shift, 0);
    const int threshold = Recommend(noise, noiseSettings);
    // Root mean square of the differences, from their counts: 50 zeros, 40 ones and 10 twos give
    // (40 + 40) / 100 = 0.8 and an rms of 0.89.
    double sumSquares = 0.0;
    for (int m = 0; m < 256; ++m) sumSquares += static_cast<double>(m) * m * noise.GetNoiseCount(m);
    // No counted pairs give 0 instead of a division by zero.
    const double rms = noise.m_TotalCount > 0 ? std::sqrt(sumSquares / noise.m_TotalCount) : 0.0;
    double probability[256];
    // The same two figures are now worked out from the known sigma, to serve as the truth for the
    // measured ones.
    NoiseDifferenceDistribution(layout.noiseSigma, probability);
    double trueSquares = 0.0, tail = 0.0;
    int trueThreshold = 0;
    // Runs downwards so that `tail` is the chance of a difference of m or more. The first m where
    // it reaches the ratio is kept: with 0.002 at 5, 0.006 at 4 and 0.02 at 3, the tail goes
    // 0.002, 0.008, 0.028, and a ratio of 0.01 gives 3.
    for (int m = 255; m >= 0; --m) {
        trueSquares += static_cast<double>(m) * m * probability[m];
        tail += probability[m];
        if (trueThreshold == 0 && tail >= noiseSettings.ratio) trueThreshold = m;
    }
    // The squares were weighted with probabilities, so no division by a count is needed.
    const double trueRms = std::sqrt(trueSquares);

    // 7. Focus of the scene as loaded, against the scene before it was saved
    // and against a copy out of focus.
    progress.Step(7, "focus");
    const int focus = CNoiseLevel::CalFocusValue(*loaded);
    // Saving and loading must not change a pixel, so this has to equal the value above exactly.
    const int focusBeforeSaving = CNoiseLevel::CalFocusValue(scene);
    COwnerBuffer blurred;
    Defocus(*loaded, blurred);
    const int focusBlurred = CNoiseLevel::CalFocusValue(blurred);

    // 8. Pictures.
    progress.Step(8, "pictures");
    {
        // A copy, because the marks are drawn into the pixels and the loaded scene is still needed
        // for the colour overlay, the score map and the thumbnails.
        COwnerBuffer overlay(loaded->GetWidth(), loaded->GetHeight());
        CVeltoBuffer::CopyBtoA(overlay, 0, 0, *loaded, CRect(0, 0, loaded->GetWidth(), loaded->GetHeight()));
        DrawDashedRect(overlay, layout.searchRect);
        const int left = static_cast<int>(std::lround(found.x)), top = static_cast<int>(std::lround(found.y));
        const CRect mark(left, top, left + layout.templateSize, top + layout.templateSize);
        DrawDashedRect(overlay, mark);
        // A second frame one pixel outside the first makes the found fiducial stand out from the
        // single lines of the other marks.
        DrawDashedRect(overlay, CRect(mark.left - 1, mark.top - 1, mark.right + 1, mark.bottom + 1));
        const CRect& pr = layout.pitchRect;
        // The pitch windows: one at the corner of the pad area, then one moved by the measured
        // pitch to the right and one moved down. With a right pitch the three show the same piece
        // of the pattern.
        DrawDashedRect(overlay, CRect(pr.left, pr.top, pr.left + 100, pr.top + 100));
        const int sx = static_cast<int>(std::lround(pitch.m_PitchX));
        const int sy = static_cast<int>(std::lround(pitch.m_PitchY));
        DrawDashedRect(overlay, CRect(pr.left + sx, pr.top, pr.left + sx + 100, pr.top + 100));
        DrawDashedRect(overlay, CRect(pr.left, pr.top + sy, pr.left + 100, pr.top + sy + 100));
        DrawDashedRect(overlay, layout.flatRect);
        outputs.WriteBmp(overlayPath, overlay);
    }
    outputs.WriteBmp(defocusedPath, blurred);
    outputs.WriteBmp(turnedPath, turned);
    // In colour: the fiducial, every pad found, the pitch windows and the flat patch.
    const CRect fiducialBox(static_cast<int>(std::lround(found.x)), static_cast<int>(std::lround(found.y)),
                            static_cast<int>(std::lround(found.x)) + layout.templateSize,
                            static_cast<int>(std::lround(found.y)) + layout.templateSize);
    // The order matters: the report page takes marks 0 and 1 for the fiducial, and the pads from
    // index 3 on. A mark added here must keep the pads behind it in step with that index.
    std::vector<OverlayMark> sceneMarks = {
        OverlayMark{layout.searchRect, kWhite, "fiducial search", true, false},
        OverlayMark{fiducialBox, kGreen, Printf("fiducial %.3f", found.result.dScore), false, false},
        OverlayMark{layout.flatRect, kMagenta, "flat patch (noise)", true, false},
    };
    for (const stVeltoMatchResult& m : pads.matches) {
        const int left = static_cast<int>(std::lround(pads.searchRect.left + m.dX));
        const int top = static_cast<int>(std::lround(pads.searchRect.top + m.dY));
        sceneMarks.push_back(
            OverlayMark{CRect(left, top, left + padRect.Width(), top + padRect.Height()), kCyan, "", false, false});
    }
    WriteOverlay(outputs, colourOverlayPath, *loaded, sceneMarks);
    // The mark is placed by its centre, hence `half`. It is red when the search found nothing.
    const OverlayMark turnedMark = TurnedMark(turnedBest.dX + half, turnedBest.dY + half, layout.templateSize,
                                              layout.templateSize, turnedBest.dAngle, turnedFound ? kGreen : kRed,
                                              Printf("%.2f deg, score %.3f", turnedAngleShown, turnedBest.dScore), "");
    WriteOverlay(outputs, turnedOverlayPath, turned, {turnedMark});
    // The fiducial's score at every placement in its search rectangle.
    {
        // Uses the rectangles the match reports back, so the map covers the placements that search
        // looked at.
        const ScoreMap map =
            ComputeScoreMap(*loaded, found.searchRect, *loadedTemplate, found.templateRect, nullptr, 0.0, true);
        // The map begins at the corner of the search rectangle: a match at x = 210.25 with the
        // rectangle's left at 180 is marked at 30.25.
        WriteScoreMap(outputs, scoreMapPath, map,
                      {ScoreMark{found.x - found.searchRect.left, found.y - found.searchRect.top}});
    }
    WriteHistogram(outputs, histogramPath, noise,
                   ThresholdLine(noiseSettings, threshold, noise.m_TargetCount) +
                       Printf(", %d of %d values above", noise.m_AboveCount, noise.m_TotalCount) +
                       SpreadText(SpreadOf(noise, noiseSettings)),
                   "the demo's flat patch: " + ScanLine(scenePath, layout.flatRect, noiseSettings), false);
    WriteMarks(outputs, marksPath, *loaded, CRect(0, 0, loaded->GetWidth(), loaded->GetHeight()), noiseSettings,
               threshold);
    // The pictures get their final names together, after the last has been written.
    outputs.Commit();
    made.keep = true;
    progress.Finish();

    // Yes or no results enter as 1 and 0 with tolerance 0, so they go through the same comparison
    // and table as the measured values. Where the tolerance is 0 and the kind is kWithin, the
    // match must be exact, which suits whole counts.
    const std::vector<Check> checks = {
        {"match x", " px", found.x, layout.markX, 0.25, Check::kWithin, 2},
        {"match y", " px", found.y, layout.markY, 0.25, Check::kWithin, 2},
        {"match score", "", found.result.dScore, 0.9, 0.0, Check::kAtLeast, 3},
        {"accepted", "", found.accepted ? 1.0 : 0.0, 1.0, 0.0, Check::kWithin, 0},
        {"elsewhere score", "", elsewhere.result.dScore, param.dThreshold, 0.0, Check::kBelow, 3},
        {"pitch x", " px", pitch.m_PitchX, layout.pitchX, 0.15, Check::kWithin, 2},
        {"pitch y", " px", pitch.m_PitchY, layout.pitchY, 0.15, Check::kWithin, 2},
        {"noise threshold", "", static_cast<double>(threshold), static_cast<double>(trueThreshold), 1.0, Check::kWithin,
         0},
        {"noise rms diff", "", rms, trueRms, 0.1, Check::kWithin, 2},
        {"focus", "", static_cast<double>(focus), static_cast<double>(focusBeforeSaving), 0.0, Check::kWithin, 0},
        {"focus defocused", "", static_cast<double>(focusBlurred), static_cast<double>(focus), 0.0, Check::kBelow, 0},
        {"scene round trip", "", roundTrip ? 1.0 : 0.0, 1.0, 0.0, Check::kWithin, 0},
        {"pads found", "", static_cast<double>(padsFound), static_cast<double>(padsTrue), 0.0, Check::kWithin, 0},
        {"pads extra", "", static_cast<double>(padsExtra), 0.0, 0.0, Check::kWithin, 0},
        {"pads worst error", " px", padsWorst, 0.25, 0.0, Check::kBelow, 3},
        {"turned angle", " deg", turnedAngleShown, layout.turnedAngle, 0.3, Check::kWithin, 2},
        {"turned x", " px", turnedBest.dX + half, layout.turnedX, 0.25, Check::kWithin, 2},
        {"turned y", " px", turnedBest.dY + half, layout.turnedY, 0.25, Check::kWithin, 2},
    };
    int failed = 0;
    for (const Check& check : checks) failed += check.Ok() ? 0 : 1;

    // The page of the three searches, as --report draws a batch.
    {
        ReportPage page;
        page.command = "demo";
        page.scoreName = "score";
        page.setting = Printf("%zu checks, %d failed", checks.size(), failed);
        // Adds one row and counts it as accepted or rejected in the same step, so the totals of
        // the page agree with its rows.
        const auto row = [&](const std::string& file, bool ok, const std::string& result, double score,
                             const CVeltoBuffer& image, const std::vector<OverlayMark>& marks) {
            ReportRow r;
            r.file = file;
            r.status = ok ? "accepted" : "rejected";
            r.result = result;
            r.score = score;
            r.hasScore = true;
            r.thumbnail = ThumbnailPng(image, marks, 240);
            (ok ? page.accepted : page.rejected) += 1;
            page.rows.push_back(r);
        };
        row("scene.bmp: fiducial", found.accepted,
            Printf("at %.2f, %.2f (true %.2f, %.2f)", found.x, found.y, layout.markX, layout.markY),
            found.result.dScore, *loaded, {sceneMarks[0], sceneMarks[1]});
        // Skips the search frame, the fiducial and the flat patch. With no pads found the list is
        // empty.
        std::vector<OverlayMark> padMarks(sceneMarks.begin() + 3, sceneMarks.end());
        // Accepted only if no pad is missing and none is extra. The score is that of the last
        // match; the empty case is tested first because back() needs an element.
        row("scene.bmp: every pad", padsFound == padsTrue && padsExtra == 0,
            Printf("%d of %d pads, worst error %.3f px", padsFound, padsTrue, padsWorst),
            pads.matches.empty() ? 0.0 : pads.matches.back().dScore, *loaded, padMarks);
        row("turned.bmp: turned fiducial", turnedFound,
            Printf("%.2f deg (true %.2f) at %.2f, %.2f", turnedAngleShown, layout.turnedAngle, turnedBest.dX + half,
                   turnedBest.dY + half),
            turnedBest.dScore, turned, {turnedMark});
        // A second set of outputs, since the page states how many checks failed and these are
        // judged after the pictures are committed. If writing it fails, the pictures stay.
        RunOutputs pageOutput;
        pageOutput.Write(reportPath, ReportHtml(page));
        pageOutput.Commit();
    }

    // With --json the object is the whole of standard output; the function returns before the text
    // report.
    if (args.Has("json")) {
        Json json;
        json.BeginObject().Field("out", folder).Field("all_ok", failed == 0).Field("failed", failed);
        json.Key("files")
            .BeginObject()
            .Field("scene", scenePath)
            .Field("template", templatePath)
            .Field("overlay", overlayPath)
            .Field("histogram", histogramPath)
            .Field("marks", marksPath)
            .Field("defocused", defocusedPath)
            .Field("turned", turnedPath)
            .Field("overlay_colour", colourOverlayPath)
            .Field("turned_overlay", turnedOverlayPath)
            .Field("score_map", scoreMapPath)
            .Field("report", reportPath)
            .EndObject();
        json.Key("checks").BeginArray();
        for (const Check& check : checks) {
            // "relation" tells a reader how to use "true" and "tolerance": for at_least and below,
            // "true" is the limit and the tolerance plays no part.
            json.BeginObject()
                .Field("name", check.name)
                .Field("measured", check.measured)
                .Field("true", check.truth)
                .Field("relation", check.kind == Check::kWithin    ? "within"
                                   : check.kind == Check::kAtLeast ? "at_least"
                                                                   : "below")
                .Field("tolerance", check.tolerance)
                .Field("ok", check.Ok())
                .EndObject();
        }
        json.EndArray().EndObject();
        std::fputs(json.Text().c_str(), stdout);
        return failed == 0 ? kExitOk : kExitRejected;
    }

    // Collected in one string and written at the end, after the progress line has been cleared.
    std::string out;
    out += Printf("velto demo: a %d x %d inspection scene, written to %s/\n", layout.width, layout.height,
                  TextName(folder).c_str());
    out += Printf("  scene.bmp saved with CFrameSave and loaded back: %s\n",
                  roundTrip ? "every pixel as generated" : "PIXELS DIFFER");
    out += Printf("  match:  fiducial at (%.2f, %.2f) planted, search rect %s, zncc level 2\n", layout.markX,
                  layout.markY, RectText(layout.searchRect).c_str());
    out += Printf("          the same template in the pad array %s: score %.3f\n",
                  elsewhere.accepted ? "ACCEPTED" : "rejected", elsewhere.result.dScore);
    out += Printf("  pads:   FindMatches with a 32 x 28 pad cut at %s: %d of %d pads, worst error %.3f px\n",
                  RectText(padRect).c_str(), padsFound, padsTrue, padsWorst);
    out += Printf(
        "  turned: the fiducial turned by %.2f deg in turned.bmp, found at %.2f deg, score %.3f\n"
        "          (CVeltoModel over the full circle, step %.2f deg)\n",
        layout.turnedAngle, turnedAngleShown, turnedBest.dScore, model.GetAngleStep());
    out += Printf("  pitch:  pad array %s at %.1f x %.1f px, expected 42,38, window 100 x 100, range 4\n",
                  RectText(layout.pitchRect).c_str(), layout.pitchX, layout.pitchY);
    out += Printf("  noise:  flat patch %s, Gaussian sigma %.1f; shift 1 along x, rule 3, ratio %.2f\n",
                  RectText(layout.flatRect).c_str(), layout.noiseSigma, noiseSettings.ratio);
    out += Printf("          level[count]: %s\n", CountsAround(noise, threshold, 8).c_str());
    out += Printf("  focus:  the whole scene, and a 3 x 3 box-blurred copy\n\n");
    // The widths must equal those of the rows below. The longest check name has 16 characters,
    // which fits the 17 columns.
    out += Printf("  %-17s %10s %10s %10s  %s\n", "check", "measured", "true", "tolerance", "result");
    for (const Check& check : checks)
        out += Printf("  %-17s %10.*f %10s %10s  %s\n", check.name.c_str(), check.decimals, check.measured,
                      check.TruthText().c_str(), check.ToleranceText().c_str(), check.Ok() ? "ok" : "FAILED");
    out += "\n  pictures: " + TextName(colourOverlayPath) + ", " + TextName(turnedOverlayPath) + ",\n            " +
           TextName(scoreMapPath) + ", " + TextName(histogramPath) + ",\n            " + TextName(overlayPath) + ", " +
           TextName(marksPath) + ", " + TextName(defocusedPath) + "\n";
    out += "  report:   " + TextName(reportPath) + " (open it in a browser)\n";
    // The commands repeat the demo's own rectangles, taken from the layout, so that they search
    // and measure the same areas.
    out += Printf("  try:      velto match %s %s --search-rect %d,%d,%d,%d\n", TextName(scenePath).c_str(),
                  TextName(templatePath).c_str(), layout.searchRect.left, layout.searchRect.top,
                  layout.searchRect.right, layout.searchRect.bottom);
    out += Printf("            velto pitch %s --rect %d,%d,%d,%d\n", TextName(scenePath).c_str(), layout.pitchRect.left,
                  layout.pitchRect.top, layout.pitchRect.right, layout.pitchRect.bottom);
    out += Printf("            velto focus %s %s\n", TextName(scenePath).c_str(), TextName(defocusedPath).c_str());
    if (failed == 0)
        out += Printf("\nall %zu checks within tolerance\n", checks.size());
    else
        out += Printf("\n%d of %zu checks FAILED\n", failed, checks.size());
    std::fputs(out.c_str(), stdout);
    // The same exit code as the JSON form gives.
    return failed == 0 ? kExitOk : kExitRejected;
}

}  // namespace velto
