// velto match: CVeltoMatch on two BMP files, every match by FindMatches, or
// the single best by DoTemplateMatch with --single.
#include "batch.h"
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "drawing.h"
#include "formats.h"
#include "json.h"
#include "match_run.h"
#include "outputs.h"
#include "plot.h"
#include "report.h"
#include "scoremap.h"

#include <veltobuffer/veltomatch.h>
#include <veltobuffer/veltomodel.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velto {

namespace {

// Shared by the matcher set-up and by the size checks in MatchOne, so that --single checks the
// same rounded rectangles that it later searches with. Both arguments are changed in place.
void NormalizeBoth(CRect& searchRect, CRect& templateRect) {
    CVeltoMatch::NormalizeMatchRect(searchRect);
    CVeltoMatch::NormalizeMatchRect(templateRect);
}

// Normalises both rectangles as the matcher will, and hands it the images
// with them.
void SetUpMatcher(CVeltoMatch& matcher, const CVeltoBuffer& search, CRect& searchRect, const CVeltoBuffer& templ,
                  CRect& templateRect) {
    // The caller's rectangles are normalised first and then copied. The matcher is given the
    // copies, so whatever it does to them, the caller keeps the rectangles that its results are
    // relative to.
    NormalizeBoth(searchRect, templateRect);
    CRect big = searchRect;
    CRect small = templateRect;
    matcher.SetBigImage(search, big);
    matcher.SetSmallImage(templ, small);
}

}  // namespace

// Runs one search at the asked level and, if that leaves no full-resolution answer, a second one
// at level 0. The outcome holds the normalised rectangles, and x and y are in search-image pixels:
// with a search rectangle starting at left 100 and dX 12.25, x is 112.25.
MatchOutcome RunTemplateMatch(const CVeltoBuffer& search, const CRect& searchRect, const CVeltoBuffer& templ,
                              const CRect& templateRect, const stVeltoMatchParam& param) {
    MatchOutcome outcome;
    outcome.searchRect = searchRect;
    outcome.templateRect = templateRect;
    CVeltoMatch matcher;
    SetUpMatcher(matcher, search, outcome.searchRect, templ, outcome.templateRect);
    // A copy, because param is const and the retry below has to change the level while keeping the
    // threshold, method and sub-pixel setting.
    stVeltoMatchParam used = param;
    outcome.accepted = matcher.DoTemplateMatch(outcome.result, used) == 1;
    // Level and status describe the matcher's latest search, so both are read before a second
    // search can replace them.
    outcome.level = matcher.GetLastMatchLevel();
    // A search that stopped at the coarse level, or whose coarse pass could
    // not run (a reduced template too small), has no full-resolution result.
    const CVeltoMatch::MatchStatus status = matcher.GetLastMatchStatus();
    // A rejection that was already refined, or already made at full resolution, stands: searching
    // again would not add a full-resolution score. The retry is for a rejection that came from a
    // coarser stage.
    if (!outcome.accepted && status != CVeltoMatch::statusRefined && status != CVeltoMatch::statusFullResolution) {
        used.nLevel = 0;
        // Cleared so that nothing of the coarse attempt is left in the result if the second search
        // fails as well.
        outcome.result = stVeltoMatchResult();
        outcome.accepted = matcher.DoTemplateMatch(outcome.result, used) == 1;
        outcome.level = 0;
        outcome.fullSearch = true;
    }
    // Computed after the possible retry, from whichever result is final, and from the normalised
    // corner rather than the one the caller passed.
    outcome.x = outcome.searchRect.left + outcome.result.dX;
    outcome.y = outcome.searchRect.top + outcome.result.dY;
    return outcome;
}

// Searches through CVeltoMatch with normalised rectangles, unlike ReportFind, which goes through
// the model and uses the rectangles as given. Offsets in the matches are therefore relative to
// outcome.searchRect.
FindOutcome RunFindMatches(const CVeltoBuffer& search, const CRect& searchRect, const CVeltoBuffer& templ,
                           const CRect& templateRect, const stVeltoFindParam& param) {
    FindOutcome outcome;
    outcome.searchRect = searchRect;
    outcome.templateRect = templateRect;
    CVeltoMatch matcher;
    SetUpMatcher(matcher, search, outcome.searchRect, templ, outcome.templateRect);
    // Zero matches is a search that ran and found nothing; a negative return is one that could not
    // run. Callers must test ran before they read an empty list as "not found".
    outcome.ran = matcher.FindMatches(outcome.matches, param) >= 0;
    outcome.level = matcher.GetLastMatchLevel();
    return outcome;
}

namespace {

// What the command line asks for, shared by every pair of files.
struct MatchRequest {
    bool single = false;  // --single: DoTemplateMatch
    // ParseRequest fills both parameter sets whatever the mode, and single decides which one is
    // used.
    stVeltoMatchParam singleParam;
    stVeltoFindParam findParam;
    // True when no level number was given, which includes --single without --level; that mode then
    // searches at level 2, not at an automatic level.
    bool levelAuto = true;
    std::string methodName = "zncc";
    // The text pointers in this struct point at strings obtained from Args, so the Args object
    // must outlive the request. Null means that the option was not given.
    const std::string* searchRectText = nullptr;
    const std::string* templateRectText = nullptr;
    const std::string* overlayPath = nullptr;
    int overlayScale = 0;  // 0: by the image's size
    const std::string* scoreMapPath = nullptr;
    // The model every search image is searched with (all but --single):
    // made once from the template, shared by the batch's threads.
    stVeltoModelParam modelParam;
    bool turned = false;  // --angle given: matches drawn as turned rectangles
    const std::string* maskPath = nullptr;
    // Stays null with --single. Otherwise it points at a local of RunMatch, which has to live
    // until the last search has ended.
    const CVeltoModel* model = nullptr;
    const CVeltoBuffer* mask = nullptr;  // the template rectangle's mask, for the score map
    bool json = false;
    // ParseRequest does not set this; RunMatch does so straight afterwards, before the first image
    // is loaded.
    WindowChoice window;  // --window for inputs of more than 8 bits
};

// Turns the options into one request and refuses combinations that contradict each other, before
// any image is read. The model and mask pointers are left null, because both need the loaded
// template.
MatchRequest ParseRequest(const Args& args) {
    MatchRequest request;
    request.single = args.Has("single");
    // Refused rather than ignored, so that a user does not believe --single took the option into
    // account.
    for (const char* findOnly : {"count", "max-overlap"})
        if (args.Has(findOnly) && request.single)
            Fail(std::string("--") + findOnly + " counts several matches; --single finds one");
    if (args.Has("threshold") && args.Has("min-score"))
        Fail("--threshold is the old name of --min-score: give one of them");

    int method = methodZncc;
    if (const std::string* text = args.Value("method")) {
        if (*text == "ncc")
            method = methodNcc;
        else if (*text != "zncc")
            Fail("--method: " + Quote(*text) + " is neither ncc nor zncc");
        request.methodName = *text;
    }
    // -1 stands for automatic. ParseInteger is given the range 0 to 4, so a negative level here
    // means that the option was absent or said "auto".
    int level = -1;
    if (const std::string* text = args.Value("level")) {
        if (*text != "auto") level = static_cast<int>(ParseInteger("--level", *text, 0, 4));
    }
    request.levelAuto = level < 0;
    // Asking --single for "auto" by name is an error, while leaving --level out is fine and gives
    // the default level.
    if (request.single && request.levelAuto && args.Has("level"))
        Fail("--level auto: --single searches at a given level, 0 ... 4");
    // The option name travels with its text, so a malformed number is reported under the spelling
    // the user typed. Giving both spellings was refused above, so the order of the two lookups
    // hides nothing.
    const std::string* scoreText = args.Value("min-score");
    const char* scoreOption = "--min-score";
    if (scoreText == nullptr) {
        scoreText = args.Value("threshold");
        scoreOption = "--threshold";
    }
    const int subPixel = args.Has("no-subpixel") ? 0 : 1;

    // --single keeps DoTemplateMatch's own defaults: level 2, threshold 0.3.
    request.singleParam = stVeltoMatchParam(level < 0 ? 2 : level, 0.3, subPixel, method);
    // Replaces the default 0.3. The same text is parsed again for findParam below, where a missing
    // option leaves that structure's own default in place.
    if (scoreText != nullptr) request.singleParam.dThreshold = ParseReal(scoreOption, *scoreText);

    request.findParam.nMethod = method;
    request.findParam.nLevel = level;
    request.findParam.bSubPixel = subPixel;
    if (scoreText != nullptr) request.findParam.dMinScore = ParseReal(scoreOption, *scoreText);
    if (const std::string* text = args.Value("count"))
        request.findParam.nMaxMatches = static_cast<int>(ParseInteger("--count", *text, 1, 1000000));
    if (const std::string* text = args.Value("max-overlap")) {
        const double overlap = ParseReal("--max-overlap", *text);
        // Written as a negated range test so that a NaN, for which both comparisons are false, is
        // refused as well. The ends 0 and 1 are allowed.
        if (!(overlap >= 0.0 && overlap <= 1.0)) Fail(Printf("--max-overlap: %g is outside 0 ... 1", overlap));
        request.findParam.dMaxOverlap = overlap;
    }

    request.searchRectText = args.Value("search-rect");
    request.templateRectText = args.Value("template-rect");
    request.overlayPath = args.Value("overlay");
    request.overlayScale = OverlayScaleOption(args);
    request.scoreMapPath = args.Value("score-map");
    for (const char* modelOnly : {"angle", "angle-step", "mask"})
        if (args.Has(modelOnly) && request.single)
            Fail(std::string("--") + modelOnly + " belongs to the model search; --single is DoTemplateMatch's");
    if (const std::string* text = args.Value("angle")) {
        double start = 0.0, extent = 0.0;
        ParseRealPair("--angle", *text, start, extent);
        // START,EXTENT is a start and a width, not two ends: -10,20 covers -10 to 10 degrees. An
        // extent of 0 and a full 360 are both accepted, and a negative extent is not.
        if (!(extent >= 0.0 && extent <= 360.0)) Fail(Printf("--angle: the extent %g is outside 0 ... 360", extent));
        if (std::fabs(start) > 1e6) Fail(Printf("--angle: the start %g is not an angle in degrees", start));
        request.modelParam.dAngleStart = start;
        request.modelParam.dAngleExtent = extent;
        request.turned = true;
    }
    if (const std::string* text = args.Value("angle-step")) {
        if (!args.Has("angle")) Fail("--angle-step needs --angle START,EXTENT");
        const double step = ParseReal("--angle-step", *text);
        // Zero is refused because a step that is not positive is what the report labels "(auto)";
        // leaving the option out is the way to ask for that.
        if (!(step > 0.0 && step <= 45.0)) Fail(Printf("--angle-step: %g is outside (0, 45]", step));
        request.modelParam.dAngleStep = step;
    }
    request.maskPath = args.Value("mask");
    request.json = args.Has("json");
    return request;
}

// Writes the edges in the order left, top, right, bottom. Right and bottom are edge coordinates,
// so the width is right minus left, without adding one.
void RectFields(Json& json, const CRect& s, const CRect& t) {
    json.Key("search_rect").Integers({s.left, s.top, s.right, s.bottom});
    json.Key("template_rect").Integers({t.left, t.top, t.right, t.bottom});
}

// Rounds the corner to whole pixels and then adds the template's size, so rounding cannot change
// the drawn size. A 64 x 32 template at 10.6, 20.4 gives left 11, top 20, right 75, bottom 52.
// Halves round away from zero.
CRect FoundRect(double x, double y, const CRect& templateRect) {
    const int left = static_cast<int>(std::lround(x));
    const int top = static_cast<int>(std::lround(y));
    return CRect(left, top, left + templateRect.Width(), top + templateRect.Height());
}

// A match as its turned rectangle with the direction arrow: centred where
// the part's centre is.
OverlayMark MatchMark(const CRect& s, const stVeltoMatchResult& m, const CRect& templateRect, Rgb colour,
                      const std::string& label, const std::string& shortLabel) {
    // Held as doubles so that the half pixel survives. The centre is measured between pixel
    // centres, hence (w - 1) / 2: with the search rectangle at left 100, dX 10 and a width of 64
    // it is 100 + 10 + 31.5 = 141.5. Turning about the centre leaves that point in place, so dX
    // and dY can be used unturned.
    const double w = templateRect.Width(), h = templateRect.Height();
    return TurnedMark(s.left + m.dX + (w - 1) / 2, s.top + m.dY + (h - 1) / 2, w, h, m.dAngle, colour, label,
                      shortLabel);
}

// The level FindMatches and the model take for --level auto: the highest, at
// most 4, keeping 8 template pixels on its shorter side.
int AutomaticLevel(const CRect& templateRect) {
    // A shorter side of 100 shrinks to 50, 25 and 12 at levels 1 to 3 and would be 6 at level 4,
    // so the answer is 3. A side of 128 reaches level 4 with 8 pixels, and a side under 16 stays
    // at level 0. ReportFind uses this to name the level, so it has to agree with the model's own
    // choice.
    const int side = std::min(templateRect.Width(), templateRect.Height());
    int level = 0;
    while (level < 4 && (side >> (level + 1)) >= 8) ++level;
    return level;
}

std::string LevelText(int level, bool automatic) { return Printf("level %d%s", level, automatic ? " (auto)" : ""); }

// --score-map: every placement's score at full resolution with the matches
// (dX, dY relative to the search rectangle) marked, into `outputs`; the best
// placement and its score for the reports.
struct ScoreMapSummary {
    // Stays false without --score-map, which is how ScoreMapReport knows to add nothing.
    bool written = false;
    double best = 0.0;
    int x = 0, y = 0;  // the best placement's top-left corner in search-image pixels
};

// Computes the map for one angle and records the summary in search-image pixels. The file goes
// into the caller's RunOutputs, so the caller still has to commit it.
ScoreMapSummary WriteMatchScoreMap(RunOutputs& outputs, const MatchRequest& request, const CVeltoBuffer& search,
                                   const CRect& searchRect, const CVeltoBuffer& templ, const CRect& templateRect,
                                   const std::vector<stVeltoMatchResult>& matches, double angle = 0.0) {
    ScoreMapSummary summary;
    if (request.scoreMapPath == nullptr) return summary;
    // The method is taken from the parameter set of the active mode, so the map scores placements
    // with the formula the search used.
    const bool zncc =
        request.single ? request.singleParam.nMethod != methodNcc : request.findParam.nMethod != methodNcc;
    const ScoreMap map = ComputeScoreMap(search, searchRect, templ, templateRect, request.mask, angle, zncc);
    std::vector<ScoreMark> marks;
    // A match gives the unturned template's corner, while the map is indexed by the corner of the
    // part it was computed for, which may be another size. Both share a centre, so half the size
    // difference is taken off: a template 40 wide, a part 60 wide and dX 100 put the mark at 90.
    // Dividing by 2.0 keeps half pixels.
    for (const stVeltoMatchResult& m : matches)
        marks.push_back(ScoreMark{m.dX - (map.partWidth - templateRect.Width()) / 2.0,
                                  m.dY - (map.partHeight - templateRect.Height()) / 2.0});
    WriteScoreMap(outputs, *request.scoreMapPath, map, marks);
    summary.written = true;
    summary.best = map.best;
    // The map counts from the search rectangle's corner, so the rectangle's left and top are added
    // to get image coordinates.
    summary.x = searchRect.left + map.bestX;
    summary.y = searchRect.top + map.bestY;
    return summary;
}

// Adds to both the JSON and the text. The JSON object must still be open with no array pending
// inside it, which is why ReportFind calls this after closing "matches".
void ScoreMapReport(const MatchRequest& request, const ScoreMapSummary& summary, Json& json, std::string& out) {
    if (!summary.written) return;
    json.Field("score_map", *request.scoreMapPath);
    json.Key("score_map_best")
        .BeginObject()
        .Field("x", summary.x)
        .Field("y", summary.y)
        .Field("score", summary.best)
        .EndObject();
    out += Printf("score map %s (every placement; best %.4f at %d, %d)\n", TextName(*request.scoreMapPath).c_str(),
                  summary.best, summary.x, summary.y);
}

// The search could not run (no memory for its work): exit 2 for one file, as
// any other want of memory is, and an error line in a batch.
struct SearchFailed {};

// --single: DoTemplateMatch, reported as before FindMatches existed: the
// fields of --json into `json` (an object begun), the text report into `text`.
FileStatus ReportSingle(const MatchRequest& request, const std::string& searchPath, const std::string& templatePath,
                        const CImageBuffer& search, const CRect& searchRect, const CImageBuffer& templ,
                        const CRect& templateRect, Json& json, std::string& out, std::string& brief,
                        FileExtras& extras) {
    const stVeltoMatchParam& param = request.singleParam;
    // From here on the rectangles in outcome are used, not the parameters: the search normalised
    // them, and its offsets count from the normalised corner.
    const MatchOutcome outcome = RunTemplateMatch(search, searchRect, templ, templateRect, param);

    // Score map and overlay are gathered here and committed together once both have been made. An
    // exception from either one skips the commit.
    RunOutputs outputs;
    const ScoreMapSummary scoreMap =
        WriteMatchScoreMap(outputs, request, search, outcome.searchRect, templ, outcome.templateRect,
                           std::vector<stVeltoMatchResult>(1, outcome.result));
    if (request.overlayPath != nullptr) {
        WriteOverlay(
            outputs, *request.overlayPath, search,
            {OverlayMark{outcome.searchRect, kWhite, "search", true, false},
             OverlayMark{FoundRect(outcome.x, outcome.y, outcome.templateRect), outcome.accepted ? kGreen : kRed,
                         Printf("%s %.3f", outcome.accepted ? "match" : "rejected", outcome.result.dScore), false,
                         true}},
            request.overlayScale);
    }
    outputs.Commit();

    // The threshold is reported as at most 0.99, so a request of 1.0 is shown as 0.99.
    const double threshold = param.dThreshold > 0.99 ? 0.99 : param.dThreshold;
    {
        // The JSON fields and the text are both built in full whatever the output format. The
        // caller picks one, and a batch takes its own line from brief.
        json.Field("search", searchPath)
            .Field("template", templatePath)
            .Field("accepted", outcome.accepted)
            .Field("x", outcome.x)
            .Field("y", outcome.y)
            .Field("dx", outcome.result.dX)
            .Field("dy", outcome.result.dY)
            .Field("score", outcome.result.dScore)
            .Field("threshold", threshold)
            .Field("method", request.methodName)
            .Field("level", outcome.level)
            .Field("full_search", outcome.fullSearch)
            .Field("subpixel", param.bSubPixel != 0)
            .Field("single", true);
        // These are the normalised rectangles, so they can differ from what was typed on the
        // command line.
        RectFields(json, outcome.searchRect, outcome.templateRect);
        if (request.overlayPath != nullptr) json.Field("overlay", *request.overlayPath);
    }
    {
        out += Printf("match     %s (score %.4f, threshold %.2f)\n", outcome.accepted ? "accepted" : "rejected",
                      outcome.result.dScore, threshold);
        out += Printf("position  %.3f, %.3f  (template's top-left corner in the search image)\n", outcome.x, outcome.y);
        out += Printf("offset    %.3f, %.3f  (from the search rectangle's top-left corner)\n", outcome.result.dX,
                      outcome.result.dY);
        out +=
            Printf("search    %s, template %s (%d x %d)\n", RectText(outcome.searchRect).c_str(),
                   RectText(outcome.templateRect).c_str(), outcome.templateRect.Width(), outcome.templateRect.Height());
        out += Printf("method    %s, level %d, sub-pixel %s, single best (DoTemplateMatch)\n",
                      request.methodName.c_str(), outcome.level, param.bSubPixel ? "on" : "off");
        // Names the level that was asked for, from param, because outcome.level is already 0 after
        // the second search.
        if (outcome.fullSearch)
            out += Printf("          (the level %d search could not refine its result; searched again at level 0)\n",
                          param.nLevel);
        if (request.overlayPath != nullptr) out += Printf("overlay   %s\n", TextName(*request.overlayPath).c_str());
        ScoreMapReport(request, scoreMap, json, out);
    }
    brief = Printf("%s  score %.4f at %.3f, %.3f", outcome.accepted ? "accepted" : "rejected", outcome.result.dScore,
                   outcome.x, outcome.y);
    // The thumbnail is skipped unless a report wants it. Its marks carry empty labels, unlike
    // those of the overlay.
    if (extras.wanted) {
        extras.result = Printf("score %.4f at %.3f, %.3f", outcome.result.dScore, outcome.x, outcome.y);
        extras.score = outcome.result.dScore;
        extras.hasScore = true;
        extras.thumbnail = ThumbnailPng(search, {OverlayMark{outcome.searchRect, kWhite, "", true, false},
                                                 OverlayMark{FoundRect(outcome.x, outcome.y, outcome.templateRect),
                                                             outcome.accepted ? kGreen : kRed, "", false, false}});
    }
    // A rejected match is a normal result: its score, position and output files have been produced
    // all the same.
    return outcome.accepted ? FileStatus::kAccepted : FileStatus::kRejected;
}

// The default: every match by FindMatches, best first.
FileStatus ReportFind(const MatchRequest& request, const std::string& searchPath, const std::string& templatePath,
                      const CImageBuffer& search, const CRect& searchRect, const CImageBuffer& templ,
                      const CRect& templateRect, Json& json, std::string& out, std::string& brief, FileExtras& extras) {
    // Searches with the shared model and takes element 0 of the matches as the best one
    // throughout, so the list must keep its best-first order. An empty list is a valid rejection.
    const stVeltoFindParam& param = request.findParam;
    FindOutcome outcome;
    outcome.searchRect = searchRect;
    outcome.templateRect = templateRect;
    // As in RunFindMatches, zero or more means that the search ran. The rectangles stay as given
    // here, with no rounding to multiples of 4.
    outcome.ran = request.model->Find(search, searchRect, outcome.matches, param) >= 0;
    // A requested level is reported as it is; for -1 the automatic level is worked out again from
    // the template rectangle.
    outcome.level = param.nLevel >= 0 ? param.nLevel : AutomaticLevel(templateRect);
    // Thrown before any output is prepared, so a search that could not run leaves no score map or
    // overlay behind.
    if (!outcome.ran) throw SearchFailed();
    const CRect& s = outcome.searchRect;
    const std::vector<stVeltoMatchResult>& matches = outcome.matches;
    const bool found = !matches.empty();

    RunOutputs outputs;
    // One map covers one angle, so the best match's angle is used, or 0 when there is no match.
    // Matches at other angles are still marked, although their own scores belong to another map.
    const ScoreMapSummary scoreMap = WriteMatchScoreMap(outputs, request, search, s, templ, outcome.templateRect,
                                                        matches, found ? matches[0].dAngle : 0.0);
    if (request.overlayPath != nullptr) {
        std::vector<OverlayMark> marks = {OverlayMark{s, kWhite, "search", true, false}};
        for (std::size_t i = 0; i < matches.size(); ++i) {
            // Numbers start at 1 to agree with the text report. The angle joins the label when
            // --angle was given, even if its value is 0.
            const std::string label = request.turned
                                          ? Printf("%zu %.3f %.1fd", i + 1, matches[i].dScore, matches[i].dAngle)
                                          : Printf("%zu %.3f", i + 1, matches[i].dScore);
            // Turned marks keep the fractional position, while upright ones are rounded to whole
            // pixels by FoundRect. The bare number goes along as the short label.
            marks.push_back(
                request.turned
                    ? MatchMark(s, matches[i], outcome.templateRect, kGreen, label, Printf("%zu", i + 1))
                    : OverlayMark{FoundRect(s.left + matches[i].dX, s.top + matches[i].dY, outcome.templateRect),
                                  kGreen, label, false, true, Printf("%zu", i + 1)});
        }
        WriteOverlay(outputs, *request.overlayPath, search, marks, request.overlayScale);
    }
    outputs.Commit();

    {
        // The fields before "matches" describe the best match, as --single's do.
        const stVeltoMatchResult best = found ? matches[0] : stVeltoMatchResult();
        // null when nothing was found.
        auto numberOrNull = [&json, found](const char* key, double value) {
            // The key is written either way, so the JSON has the same fields whether or not
            // something was found. Without the null, the default result's numbers would look like
            // a real match at the search rectangle's corner.
            json.Key(key);
            if (found)
                json.Number(value);
            else
                json.Null();
        };
        json.Field("search", searchPath).Field("template", templatePath).Field("accepted", found);
        numberOrNull("x", s.left + best.dX);
        numberOrNull("y", s.top + best.dY);
        numberOrNull("dx", best.dX);
        numberOrNull("dy", best.dY);
        numberOrNull("score", best.dScore);
        numberOrNull("angle", best.dAngle);
        // "full_search" is a constant false because this path makes no second search at level 0;
        // the field is kept so that both modes offer it.
        json.Field("threshold", param.dMinScore)
            .Field("method", request.methodName)
            .Field("level", outcome.level)
            .Field("level_auto", request.levelAuto)
            .Field("full_search", false)
            .Field("subpixel", param.bSubPixel != 0)
            .Field("single", false)
            .Field("count", param.nMaxMatches)
            .Field("max_overlap", param.dMaxOverlap);
        json.Key("angle_range")
            .BeginArray()
            .Number(request.modelParam.dAngleStart)
            .Number(request.modelParam.dAngleExtent)
            .EndArray();
        // Asked of the model rather than taken from the request, since with an automatic step the
        // request does not hold the step in use.
        json.Field("angle_step", request.model->GetAngleStep());
        if (request.maskPath != nullptr) json.Field("mask", *request.maskPath);
        RectFields(json, s, outcome.templateRect);
        if (request.overlayPath != nullptr) json.Field("overlay", *request.overlayPath);
        json.Key("matches").BeginArray();
        for (const stVeltoMatchResult& m : matches) {
            json.BeginObject()
                .Field("x", s.left + m.dX)
                .Field("y", s.top + m.dY)
                .Field("dx", m.dX)
                .Field("dy", m.dY)
                .Field("score", m.dScore)
                .Field("angle", m.dAngle)
                .EndObject();
        }
        // The array has to be closed here, because ScoreMapReport below adds more keys to the
        // enclosing object.
        json.EndArray();
    }
    {
        if (found)
            out += Printf("matches   %zu (score at least %.2f, at most %d, overlap at most %.2f)\n", matches.size(),
                          param.dMinScore, param.nMaxMatches, param.dMaxOverlap);
        else
            out += Printf("matches   none (no placement scores at least %.2f)\n", param.dMinScore);
        // Prints both coordinate systems: the position adds the search rectangle's corner, the
        // offset does not. With the rectangle at left 100 and dX 12.25 the line shows 112.250 and
        // 12.250.
        for (std::size_t i = 0; i < matches.size(); ++i)
            out += Printf("%4zu      position %.3f, %.3f  offset %.3f, %.3f  angle %.2f  score %.4f\n", i + 1,
                          s.left + matches[i].dX, s.top + matches[i].dY, matches[i].dX, matches[i].dY,
                          matches[i].dAngle, matches[i].dScore);
        out += Printf(
            "          (position: the template's top-left corner in the search image, turned by the\n"
            "          angle about its centre; offset: from the search rectangle's top-left corner)\n");
        out +=
            Printf("search    %s, template %s (%d x %d)\n", RectText(s).c_str(), RectText(outcome.templateRect).c_str(),
                   outcome.templateRect.Width(), outcome.templateRect.Height());
        out += Printf("method    %s, %s, sub-pixel %s\n", request.methodName.c_str(),
                      LevelText(outcome.level, request.levelAuto).c_str(), param.bSubPixel ? "on" : "off");
        // The range is printed as two ends, so --angle -10,20 appears as "-10 ... 10 degrees". The
        // model's step is shown, with "(auto)" when the request left it open.
        if (request.turned)
            out += Printf("angles    %g ... %g degrees, step %.3g%s\n", request.modelParam.dAngleStart,
                          request.modelParam.dAngleStart + request.modelParam.dAngleExtent,
                          request.model->GetAngleStep(), request.modelParam.dAngleStep > 0.0 ? "" : " (auto)");
        if (request.maskPath != nullptr)
            out += "mask      " + TextName(*request.maskPath) + " (nonzero pixels are the part)\n";
        if (request.overlayPath != nullptr) out += Printf("overlay   %s\n", TextName(*request.overlayPath).c_str());
        ScoreMapReport(request, scoreMap, json, out);
    }
    // The inner Printf returns a temporary string whose c_str() is used by the outer call. That is
    // sound because the temporary lives until the whole expression ends; storing the pointer first
    // would leave it dangling.
    brief = found
                ? Printf("accepted  %zu match%s, best score %.4f at %.3f, %.3f%s", matches.size(),
                         matches.size() == 1 ? "" : "es", matches[0].dScore, s.left + matches[0].dX,
                         s.top + matches[0].dY, request.turned ? Printf(", angle %.2f", matches[0].dAngle).c_str() : "")
                : Printf("rejected  no match scoring at least %.2f", param.dMinScore);
    if (extras.wanted) {
        extras.result = found ? Printf("%zu match%s, best at %.3f, %.3f", matches.size(),
                                       matches.size() == 1 ? "" : "es", s.left + matches[0].dX, s.top + matches[0].dY)
                              : Printf("no match scoring at least %.2f", param.dMinScore);
        // The 0.0 is a filler: hasScore is false when nothing was found, and a reader of extras
        // must check it to tell this from a real score of zero.
        extras.score = found ? matches[0].dScore : 0.0;
        extras.hasScore = found;
        std::vector<OverlayMark> marks = {OverlayMark{s, kWhite, "", true, false}};
        for (const stVeltoMatchResult& m : matches)
            marks.push_back(request.turned ? MatchMark(s, m, outcome.templateRect, kGreen, "", "")
                                           : OverlayMark{FoundRect(s.left + m.dX, s.top + m.dY, outcome.templateRect),
                                                         kGreen, "", false, false});
        extras.thumbnail = ThumbnailPng(search, marks);
    }
    return found ? FileStatus::kAccepted : FileStatus::kRejected;
}

// One search image against the loaded template: load, check, search, and
// the report into `json` (an object begun) and `text`.
FileStatus MatchOne(const MatchRequest& request, const std::string& searchPath, const std::string& templatePath,
                    const CImageBuffer& templ, const CRect& templateRect, Json& json, std::string& text,
                    std::string& brief, FileExtras& extras) {
    // LoadInput fills this while reading the search image, and WindowField puts it into the JSON
    // once the search report has been written.
    InputLevels levels;
    const std::unique_ptr<CImageBuffer> search = LoadInput(searchPath, request.window, &levels);
    const CRect searchRect = RectInside(request.searchRectText, "--search-rect", *search, "search");

    // --single rounds both rectangles to multiples of 4; the model takes them as given.
    CRect searchUsed = searchRect, templateUsed = templateRect;
    // Works on copies, so the search below still receives the rectangles as given. They exist to
    // make the size checks see what the matcher will see.
    if (request.single) NormalizeBoth(searchUsed, templateUsed);
    // Rounding can empty a small rectangle: one less than 4 pixels wide has no whole multiple of 4
    // left in it. The message shows the rectangle as given, since an empty one would tell the user
    // nothing.
    if (templateUsed.IsRectEmpty())
        Fail("the template rectangle " + RectText(templateRect) + " is less than 4 pixels wide or high");
    // Equal sizes are refused as well: a template 64 wide needs a search rectangle wider than 64.
    // With --single the rounded sizes count, so two widths that differ by a pixel or so may become
    // equal and fail here.
    if (templateUsed.Width() >= searchUsed.Width() || templateUsed.Height() >= searchUsed.Height())
        Fail(Printf("the template (%d x %d) must be narrower and shorter than the search rectangle (%d x %d)",
                    templateUsed.Width(), templateUsed.Height(), searchUsed.Width(), searchUsed.Height()));

    const FileStatus status = request.single ? ReportSingle(request, searchPath, templatePath, *search, searchRect,
                                                            templ, templateRect, json, text, brief, extras)
                                             : ReportFind(request, searchPath, templatePath, *search, searchRect, templ,
                                                          templateRect, json, text, brief, extras);
    // Follows the report because it adds to the same open object; the object is closed by the
    // caller, not here.
    WindowField(json, "window", levels);
    return status;
}

}  // namespace

// Prepares everything that does not depend on the search image once: options, template, mask and
// model. A single image is then reported in full, while a batch runs MatchOne per file and keeps
// one short line from it.
int RunMatch(int argc, char** argv) {
    const Args args = BatchArgs(argc, argv,
                                {{"search-rect", true},
                                 {"template-rect", true},
                                 {"level", true},
                                 {"method", true},
                                 {"threshold", true},
                                 {"min-score", true},
                                 {"count", true},
                                 {"max-overlap", true},
                                 {"single", false},
                                 {"no-subpixel", false},
                                 {"overlay", true},
                                 {"overlay-scale", true},
                                 {"score-map", true},
                                 {"angle", true},
                                 {"angle-step", true},
                                 {"mask", true},
                                 {"json", false},
                                 {"template", true},
                                 {"window", true}});
    // Done before any image is loaded, so a bad output name costs no search time.
    CheckOutputNames(args,
                     {{"overlay", &OverlayFormats()}, {"score-map", &ScoreMapFormats()}, {"report", &ReportFormats()}});
    MatchRequest request = ParseRequest(args);
    request.window = WindowOption(args, "window");

    // "SEARCH TEMPLATE", or --template TEMPLATE and any number of search images.
    std::string templatePath;
    BatchInput input;
    if (const std::string* text = args.Value("template")) {
        templatePath = *text;
        input = ReadBatchInput(args, 0, "SEARCH images");
    } else {
        if (args.Has("files-from")) Fail("--files-from needs --template TEMPLATE");
        // One search image: nothing to split between shards.
        if (args.Has("shard"))
            Fail("--shard needs --template TEMPLATE (velto match --template T --shard K/N SEARCH...)");
        args.ExpectPositional(2, "SEARCH and TEMPLATE");
        templatePath = args.Positional()[1];
        // The search image is set aside by itself because the positional arguments also contain
        // TEMPLATE, which must not end up in the list of images to search.
        std::vector<std::string> first(1, args.Positional()[0]);
        input = ReadBatchInput(args, 0, "SEARCH");
        // Replaces whatever list was read with the one search image, and sets the total to match.
        // What remains of ReadBatchInput's work is the options, and these alone decide whether a
        // single pair still runs as a batch.
        input.files.assign(first.begin(), first.end());
        input.total = 1;
        input.batch = input.options;
    }
    // Loaded once and then passed by const reference to each search, as is the mask made from it
    // below.
    const std::unique_ptr<CImageBuffer> templ = LoadInput(templatePath, request.window);
    input.reportScore = request.single ? "score" : "best score";
    input.reportSetting =
        "template " + templatePath + ", method " + request.methodName +
        Printf(", minimum score %.2f", request.single ? request.singleParam.dThreshold : request.findParam.dMinScore);
    // The rectangle is checked against the template image before the mask and the model, as both
    // are sized from it.
    const CRect templateRect = RectInside(request.templateRectText, "--template-rect", *templ, "template");
    // The mask: the template rectangle's size, or the template image's (then
    // cut to the rectangle).
    std::unique_ptr<CImageBuffer> maskImage;
    // Declared after maskImage so that it is destroyed before the image it was built on.
    std::unique_ptr<CCropBuffer> maskView;
    if (request.maskPath != nullptr) {
        maskImage = LoadInput(*request.maskPath, request.window);
        // The rectangle's size is tried first. For a 200 x 100 template with a 64 x 64 rectangle,
        // a 64 x 64 mask is used whole, a 200 x 100 mask is cut to the rectangle, and any other
        // size is refused. When the rectangle is the whole template, both ways select the same
        // pixels.
        const int mw = maskImage->GetWidth(), mh = maskImage->GetHeight();
        if (mw == templateRect.Width() && mh == templateRect.Height())
            maskView.reset(new CCropBuffer(*maskImage, CRect(0, 0, mw, mh)));
        else if (mw == templ->GetWidth() && mh == templ->GetHeight())
            maskView.reset(new CCropBuffer(*maskImage, templateRect));
        else
            Fail(
                Printf("--mask: the %d x %d mask is neither the template rectangle's size (%d x %d) nor the template's",
                       mw, mh, templateRect.Width(), templateRect.Height()));
        request.mask = maskView.get();
    }
    // Declared outside the block below because request.model points to it until RunMatch returns.
    // With --single it is left unmade and the pointer stays null.
    CVeltoModel model;
    if (!request.single) {
        // A return other than 1 ends the command here, so ReportFind can use request.model without
        // testing it.
        if (model.Create(*templ, templateRect, request.mask, request.modelParam) != 1)
            Fail(request.mask != nullptr ? "cannot make a model of the template: its mask marks too few pixels (at "
                                           "least 8, in every turned copy)"
                                         : "cannot make a model of the template rectangle " + RectText(templateRect) +
                                               " (at least 8 pixels in every turned copy), or out of memory");
        request.model = &model;
    }

    if (!input.batch) {
        Json json;
        json.BeginObject();
        std::string text, brief;
        FileResult result;
        result.file = input.files[0];
        result.extras.wanted = input.reportPath != nullptr;
        // The measured time covers loading the search image, the search and any overlay or score
        // map, but not the loading of the template or the making of the model.
        const auto start = std::chrono::steady_clock::now();
        try {
            result.status =
                MatchOne(request, input.files[0], templatePath, *templ, templateRect, json, text, brief, result.extras);
        } catch (const SearchFailed&) {
            // Returns without writing the report file or printing results, since there is no
            // status to put in them.
            std::fprintf(stderr, "velto match: the search could not run: out of memory\n");
            return kExitBadInput;
        }
        // Closed after MatchOne has returned, because the window field is the last thing it adds.
        json.EndObject();
        const FileStatus status = result.status;
        BatchCounts counts;
        counts.files = 1;
        counts.seconds = result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (status == FileStatus::kAccepted ? counts.accepted : counts.rejected) = 1;
        // Written before anything goes to standard output, so an exception while writing it leaves
        // no result printed.
        WriteReport("match", input, {result}, counts);
        std::fputs(request.json ? json.Text().c_str() : text.c_str(), stdout);
        // A rejection has its own exit code, separate from the one for bad input, so a script can
        // tell "not found" from "could not run".
        return status == FileStatus::kAccepted ? kExitOk : kExitRejected;
    }
    // Checked here because batch mode is known only after the input has been read. These options
    // name a single output, which several search images would have to share.
    if (request.overlayPath != nullptr) Fail("--overlay takes a single search image");
    if (request.scoreMapPath != nullptr) Fail("--score-map takes a single search image");
    if (request.json) Fail("--json takes a single search image; use --jsonl for a batch");
    // The lambda captures by reference, which holds because RunBatch returns its exit code before
    // these locals go out of scope. The request, template and model are shared between files and
    // must stay unchanged during the run; what a file writes to is local or passed in.
    return RunBatch(
        "match", input, [&](const std::string& file, Json& json, std::string& text, long long&, FileExtras& extras) {
            // The full text report is built and then dropped; a batch prints brief followed by the
            // file name.
            std::string report, brief;
            try {
                const FileStatus status =
                    MatchOne(request, file, templatePath, *templ, templateRect, json, report, brief, extras);
                text = brief + "  " + TextName(file) + "\n";
                return status;
            } catch (const SearchFailed&) {
                // Turns the failed search into an ordinary error that names the file, as the
                // quoted name is what tells the user which image of the batch it was.
                Fail(Quote(file) + ": the search could not run: out of memory");
            }
        });
}

}  // namespace velto
