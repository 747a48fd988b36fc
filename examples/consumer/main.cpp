// Wraps caller memory as an image view, paints it and asks for the region
// an inspection may look at.
#include <veltobuffer/veltobuffer.h>

#include <cstdio>
#include <vector>

int main() {
    const int width = 10, height = 6;
    std::vector<unsigned char> pixels(CVeltoBuffer::ChangeDataWidth(width) * height);
    CVeltoBuffer image(pixels.data(), width, height);
    image.MemSet(40);
    image.SetValidPixel(3, 2, 200);

    const CRect inspect = image.GetAvailableInspectRect(CRect(0, 0, width, height));
    std::printf("image %d x %d, row width %d, pixel (3, 2) = %d\n", image.GetWidth(),
                image.GetHeight(), image.GetDataWidth(), image.GetPixel(3, 2));
    std::printf("inspect rect (%d, %d, %d, %d)\n", inspect.left, inspect.top, inspect.right,
                inspect.bottom);
    return image.IsValidBuffer() ? 0 : 1;
}
