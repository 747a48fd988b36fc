// The search problems the match benchmarks share: a textured search image and
// a template cut from it at a known place, made once per size and kept.
#ifndef VELTOBUFFER_BENCH_MATCH_PROBLEM_H
#define VELTOBUFFER_BENCH_MATCH_PROBLEM_H

#include "match_test_support.h"

#include <map>
#include <memory>
#include <utility>

namespace velto_bench {

struct Problem {
    velto_test::Image image;
    velto_test::Image templ;
    int x, y;  // where the template was cut
};

// The problem of a size x size image with a templateSize square template,
// cut at 37 % across and 59 % down.
inline Problem& GetProblem(int size, int templateSize) {
    static std::map<std::pair<int, int>, std::unique_ptr<Problem>> problems;
    std::unique_ptr<Problem>& p = problems[std::make_pair(size, templateSize)];
    if (!p) {
        p.reset(new Problem);
        p->image = velto_test::TexturedImage(size, size, 1234u + size);
        p->x = size * 37 / 100;
        p->y = size * 59 / 100;
        p->templ = velto_test::Image(templateSize, templateSize);
        velto_test::Paste(p->templ, 0, 0, p->image, p->x, p->y, templateSize, templateSize);
    }
    return *p;
}

}  // namespace velto_bench

#endif
