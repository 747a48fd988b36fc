// The veltobuffer._core extension module: the library's calls on numpy arrays.
#include "binding.h"

PYBIND11_MODULE(_core, module) {
    module.doc() = "VeltoBuffer on numpy arrays: image files, template matching, pitch, noise and focus.";
    module.attr("__version__") = VELTO_PYTHON_VERSION;
    veltopy::AddImageFiles(module);
#if VELTO_PYTHON_HAVE_IO
    veltopy::AddImageIO(module);
#endif
    veltopy::AddMatching(module);
    veltopy::AddAnalysis(module);
}
