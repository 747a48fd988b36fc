// velto match: CVeltoMatch on two BMP files.
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "drawing.h"
#include "json.h"
#include "match_run.h"
#include "outputs.h"
#include "plot.h"

#include <veltobuffer/veltomatch.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace velto {

namespace {

// Whether a rejected coarse-to-fine result may be one the matcher could not
// refine, which it leaves in reduced pixels or at 0, 0, 0: a score of at most
// 0, or a position that, read in reduced pixels, puts the refinement region
// (the template plus 2^level + 1 pixels on every side) outside the search image.
bool CoarseResultMayRemain(const MatchOutcome& outcome, const CVeltoBuffer& search, int level)
{
    if (!(outcome.result.dScore > 0.0)) return true;
    const int f = 1 << level;
    const double mx = std::floor(outcome.result.dX * f + 0.5) + outcome.searchRect.left;
    const double my = std::floor(outcome.result.dY * f + 0.5) + outcome.searchRect.top;
    const int margin = f + 1;
    return mx - margin < 0 || my - margin < 0 || mx + outcome.templateRect.Width() + margin > search.GetWidth() ||
           my + outcome.templateRect.Height() + margin > search.GetHeight();
}

}  // namespace

MatchOutcome RunTemplateMatch(const CVeltoBuffer& search, const CRect& searchRect, const CVeltoBuffer& templ,
                              const CRect& templateRect, const stVeltoMatchParam& param)
{
    MatchOutcome outcome;
    outcome.searchRect = searchRect;
    outcome.templateRect = templateRect;
    CVeltoMatch::NormalizeMatchRect(outcome.searchRect);
    CVeltoMatch::NormalizeMatchRect(outcome.templateRect);

    CVeltoMatch matcher;
    CRect big = outcome.searchRect;
    CRect small = outcome.templateRect;
    matcher.SetBigImage(search, big);
    matcher.SetSmallImage(templ, small);
    stVeltoMatchParam used = param;
    used.Validate();
    // The matcher searches at level 0 when the template is nearly as wide as the search rectangle.
    if (outcome.templateRect.Width() + 10 >= outcome.searchRect.Width()) used.nLevel = 0;
    outcome.level = used.nLevel;
    outcome.accepted = matcher.DoTemplateMatch(outcome.result, used) == 1;
    if (!outcome.accepted && used.nLevel > 0 && CoarseResultMayRemain(outcome, search, used.nLevel)) {
        used.nLevel = 0;
        outcome.result = stVeltoMatchResult();
        outcome.accepted = matcher.DoTemplateMatch(outcome.result, used) == 1;
        outcome.level = 0;
        outcome.fullSearch = true;
    }
    outcome.x = outcome.searchRect.left + outcome.result.dX;
    outcome.y = outcome.searchRect.top + outcome.result.dY;
    return outcome;
}

namespace {

CRect CheckedRect(const Args& args, const char* option, const CVeltoBuffer& image, const char* which)
{
    const CRect whole(0, 0, image.GetWidth(), image.GetHeight());
    const std::string* text = args.Value(option);
    if (text == nullptr) return whole;
    const CRect rect = ParseRect(std::string("--") + option, *text);
    if (!image.Contains(rect))
        Fail(std::string("--") + option + " " + RectText(rect) +
             Printf(" lies outside the %d x %d %s image", image.GetWidth(), image.GetHeight(), which));
    return rect;
}

}  // namespace

int RunMatch(int argc, char** argv)
{
    const Args args(argc, argv, 2,
                    {{"search-rect", true}, {"template-rect", true}, {"level", true}, {"method", true},
                     {"threshold", true}, {"no-subpixel", false}, {"overlay", true}, {"json", false}});
    args.ExpectPositional(2, "SEARCH.bmp and TEMPLATE.bmp");

    stVeltoMatchParam param;
    if (const std::string* level = args.Value("level"))
        param.nLevel = static_cast<int>(ParseInteger("--level", *level, 0, 4));
    std::string methodName = "zncc";
    if (const std::string* method = args.Value("method")) {
        if (*method == "ncc") param.nMethod = 3;
        else if (*method == "zncc") param.nMethod = 5;
        else Fail("--method: " + Quote(*method) + " is neither ncc nor zncc");
        methodName = *method;
    }
    if (const std::string* threshold = args.Value("threshold"))
        param.dThreshold = ParseReal("--threshold", *threshold);
    param.bSubPixel = args.Has("no-subpixel") ? 0 : 1;
    const std::string* overlayPath = args.Value("overlay");

    const std::string searchPath = args.Positional()[0];
    const std::string templatePath = args.Positional()[1];
    const std::unique_ptr<CImageBuffer> search = LoadGray(searchPath);
    const std::unique_ptr<CImageBuffer> templ = LoadGray(templatePath);
    const CRect searchRect = CheckedRect(args, "search-rect", *search, "search");
    const CRect templateRect = CheckedRect(args, "template-rect", *templ, "template");

    CRect searchUsed = searchRect, templateUsed = templateRect;
    CVeltoMatch::NormalizeMatchRect(searchUsed);
    CVeltoMatch::NormalizeMatchRect(templateUsed);
    if (templateUsed.IsRectEmpty())
        Fail("the template rectangle " + RectText(templateRect) + " is less than 4 pixels wide or high");
    if (templateUsed.Width() >= searchUsed.Width() || templateUsed.Height() >= searchUsed.Height())
        Fail(Printf("the template (%d x %d) must be narrower and shorter than the search rectangle (%d x %d)",
                    templateUsed.Width(), templateUsed.Height(), searchUsed.Width(), searchUsed.Height()));

    const MatchOutcome outcome = RunTemplateMatch(*search, searchRect, *templ, templateRect, param);

    if (overlayPath != nullptr) {
        const int left = static_cast<int>(std::lround(outcome.x));
        const int top = static_cast<int>(std::lround(outcome.y));
        const CRect found(left, top, left + templateUsed.Width(), top + templateUsed.Height());
        RunOutputs outputs;
        WriteOverlay(outputs, *overlayPath, *search,
                     {OverlayMark{outcome.searchRect, kWhite, "search", true, false},
                      OverlayMark{found, outcome.accepted ? kGreen : kRed,
                                  Printf("%s %.3f", outcome.accepted ? "match" : "rejected", outcome.result.dScore),
                                  false, true}});
        outputs.Commit();
    }

    const double threshold = param.dThreshold > 0.99 ? 0.99 : param.dThreshold;
    if (args.Has("json")) {
        Json json;
        json.BeginObject()
            .Field("search", searchPath)
            .Field("template", templatePath)
            .Field("accepted", outcome.accepted)
            .Field("x", outcome.x)
            .Field("y", outcome.y)
            .Field("dx", outcome.result.dX)
            .Field("dy", outcome.result.dY)
            .Field("score", outcome.result.dScore)
            .Field("threshold", threshold)
            .Field("method", methodName)
            .Field("level", outcome.level)
            .Field("full_search", outcome.fullSearch)
            .Field("subpixel", param.bSubPixel != 0);
        const CRect& s = outcome.searchRect;
        const CRect& t = outcome.templateRect;
        json.Key("search_rect").Integers({s.left, s.top, s.right, s.bottom});
        json.Key("template_rect").Integers({t.left, t.top, t.right, t.bottom});
        if (overlayPath != nullptr) json.Field("overlay", *overlayPath);
        json.EndObject();
        std::fputs(json.Text().c_str(), stdout);
    } else {
        std::string out;
        out += Printf("match     %s (score %.4f, threshold %.2f)\n", outcome.accepted ? "accepted" : "rejected",
                      outcome.result.dScore, threshold);
        out += Printf("position  %.3f, %.3f  (template's top-left corner in the search image)\n", outcome.x,
                      outcome.y);
        out += Printf("offset    %.3f, %.3f  (from the search rectangle's top-left corner)\n", outcome.result.dX,
                      outcome.result.dY);
        out += Printf("search    %s, template %s (%d x %d)\n", RectText(outcome.searchRect).c_str(),
                      RectText(outcome.templateRect).c_str(), templateUsed.Width(), templateUsed.Height());
        out += Printf("method    %s, level %d, sub-pixel %s\n", methodName.c_str(), outcome.level,
                      param.bSubPixel ? "on" : "off");
        if (outcome.fullSearch)
            out += Printf("          (the level %d search could not refine its result; searched again at level 0)\n",
                          param.nLevel);
        if (overlayPath != nullptr) out += Printf("overlay   %s\n", overlayPath->c_str());
        std::fputs(out.c_str(), stdout);
    }
    return outcome.accepted ? kExitOk : kExitRejected;
}

}  // namespace velto
