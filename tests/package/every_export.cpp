// Calls a member defined inside the library of every exported class, so that
// a class whose symbols are not exported from the shared library fails to
// link here. Each call's result is checked, and the program prints
// "every export linked and working" when all are as expected.
#include <veltobuffer/veltobuffer.h>
#if defined(VELTO_EVERY_EXPORT_IO)
#include <veltobuffer/imageio.h>
#endif

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Failed checks are counted, not fatal, so one run reports them all and still reaches the cleanup
// at the end of main.
int g_failures = 0;

void Expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "unexpected result: %s\n", what);
        ++g_failures;
    }
}

}  // namespace

int main() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folderPattern[] = "/tmp/velto-exports-XXXXXX";
    const char* made = mkdtemp(folderPattern);
    if (made == nullptr) return 2;
    const std::string folder = made;

    // platform.h
    CRect a(0, 0, 10, 10), b(5, 5, 20, 20), overlap;
    Expect(IntersectRect(&overlap, &a, &b) != 0 && overlap == CRect(5, 5, 10, 10), "IntersectRect");
    CRect set;
    SetRect(&set, 1, 2, 3, 4);
    Expect(set.Width() == 2 && set.Height() == 2, "SetRect / CRect");
    CString name;
    name.Format("%s/%s", folder.c_str(), "image.bmp");
    // The 10 is the slash plus the nine characters of image.bmp.
    Expect(name.GetLength() == static_cast<int>(folder.size()) + 10, "CString::Format");

    // inspectionbuffer.h
    stBufferSize size(10, 3);
    // Width 10 is padded to rows of 12 bytes, and three rows make 36.
    Expect(size.GetDataWidth() == 12 && size.GetDataSize() == 36u, "stBufferSize");
    COwnerBuffer owner(32, 16);
    Expect(owner.IsValidBuffer() != 0, "COwnerBuffer");
    unsigned seed = 12345;  // a texture that matches only where it was cut
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            // Unsigned arithmetic wraps by definition, so the sequence is repeatable. The top byte
            // is used because the low bits of such a generator repeat after a short period.
            seed = seed * 1103515245u + 12345u;
            owner.SetPixel(x, y, static_cast<unsigned char>(seed >> 24));
        }
    // Borrows the owner's block without copying. Width 32 is already a multiple of 4, so both
    // agree on where each row starts.
    CVeltoBuffer view(owner.GetDataAddress(), 32, 16);
    Expect(view.Contains(CRect(0, 0, 32, 16)) != 0, "CVeltoBuffer");
    CDynamicBuffer dynamic;
    dynamic.FillBuffer(owner, CRect(4, 4, 12, 12));
    Expect(dynamic.GetWidth() == 8 && dynamic.GetPixel(0, 0) == owner.GetPixel(4, 4), "CDynamicBuffer");
    CShiftBuffer shifted(owner, 2, 1);
    Expect(shifted.HasSourcePixel(0, 0) != 0, "CShiftBuffer");
    CCropBuffer crop(owner, CRect(8, 4, 16, 8));
    Expect(crop.GetWidth() == 8 && crop.GetPixel(0, 0) == owner.GetPixel(8, 4), "CCropBuffer");
    // Eight is a multiple of 4, so rows need no padding and 64 bytes hold the whole image.
    unsigned char copied[8 * 8];
    CCopyBuffer copy(copied, 8, 8);
    Expect(copy.FillBuffer(owner, 3, 2) != 0 && copy.GetPixel(0, 0) == owner.GetPixel(3, 2), "CCopyBuffer");

    // veltomath.h
    unsigned char run[20];
    for (int i = 0; i < 20; ++i) run[i] = static_cast<unsigned char>(i);
    Expect(CVeltoMath::SumPixels_8u(run, 20) == 190, "CVeltoMath");

    // imagefile.h, framesave.h
    {
        // The inner scope destroys the saver before the file is read back, so whatever its
        // destructor does has happened by then. Frame number 0 becomes 0000.bmp, the name used by
        // both loaders below.
        CFrameSave saver(CString(folder), 0, 32, 16);
        saver.SaveFrame(owner.GetDataAddress(), 0);
    }
    CImageBuffer image;
    Expect(image.ReadFromFile(CString(folder + "/0000.bmp")) != 0 && image.GetWidth() == 32,
           "CFrameSave / CImageBuffer");
    CImageBuffer checked;
    stBmpInfo info;
    Expect(CBmpLoader::Load((folder + "/0000.bmp").c_str(), checked, &info) == CBmpLoader::statusOk &&
               info.m_Width == 32 && checked.GetHeight() == 16,
           "CBmpLoader / stBmpInfo");
    stImageFileHeader header;
    header.ChangeSize(32, 16);
    // An 8-bit BMP has 14 bytes of file header, 40 of info header and 256 palette entries of 4
    // bytes: 14 + 40 + 1024 = 1078.
    Expect(header.GetDataOffset() == 1078u, "stImageFileHeader");
    {
        CBufferAttach attach(CString(folder + "/attached.bmp"));
        attach.AttachToFile(owner);
    }
    {
        CFrameSave_OneFile oneFile(CString(folder + "/frames.bmp"), 0, 4, 0, 0);
        oneFile.SaveFrame(0, owner);
        oneFile.SaveFrame(1, owner);
    }
    CFile file;
    Expect(file.Open((folder + "/frames.bmp").c_str(), CFile::modeRead | CFile::typeBinary) != 0, "CFile");
    CFileBuffer fileBuffer(32, 16);
    // Two frames of 16 rows were stored one after the other, so the content is 32 rows high. The
    // attached file received one image and has 16.
    Expect(fileBuffer.GetContentHeight(file) == 32, "CFrameSave_OneFile / CFileBuffer");
    file.Close();
    CFile attached;
    Expect(attached.Open((folder + "/attached.bmp").c_str(), CFile::modeRead | CFile::typeBinary) != 0 &&
               fileBuffer.GetContentHeight(attached) == 16,
           "CBufferAttach");
    attached.Close();

    // veltomatch.h
    CVeltoMatch matcher;
    // The template is cut from the searched image itself at (8, 4), so the best match must be
    // exactly there. The random texture rules out a second equal place, and that is why the
    // doubles can be compared without a tolerance.
    CRect searchRect(0, 0, 32, 16), templateRect(8, 4, 16, 12);
    matcher.SetBigImage(owner, searchRect);
    matcher.SetSmallImage(owner, templateRect);
    stVeltoMatchParam param(0, 0.5, 0);
    param.Validate();
    stVeltoMatchResult result;
    Expect(matcher.DoTemplateMatch(result, param) == 1 && result.dX == 8.0 && result.dY == 4.0, "CVeltoMatch");

    // veltopitch.h, noiselevel.h, svgdc.h
    CVeltoPitch pitch;
    // The random texture has no regular pitch to find, so 0 is the expected answer here.
    Expect(pitch.CheckPitch(owner, CRect(0, 0, 32, 16)) == 0, "CVeltoPitch");
    CNoiseLevel noise;
    noise.FindXNoiseLevel(owner, 1.0, 0);
    Expect(noise.m_TotalCount > 0, "CNoiseLevel");
    CSvgDC svg;
    noise.RecommendThreshold(1);
    noise.DrawNoiseLevel(&svg);
    Expect(svg.ToSvg().find("<svg") != std::string::npos, "CSvgDC");

#if defined(VELTO_EVERY_EXPORT_IO)
    // imageio.h, in the VeltoBuffer::io library
    CString reason;
    // Only built when the macro is set, since these classes need the additional io library at link
    // time. The file is removed inside this section because the common cleanup does not list it.
    Expect(CImageIO::SaveGrayBmp(CString(folder + "/io.bmp"), owner, &reason) != 0, "CImageIO::SaveGrayBmp");
    CImageBuffer loadedIo;
    stImageReport report;
    Expect(CImageIO::Load(CString(folder + "/io.bmp"), loadedIo, stImageWindow(), &report) != 0 &&
               report.nWidth == 32 && loadedIo.GetPixel(5, 7) == owner.GetPixel(5, 7),
           "CImageIO::Load / stImageWindow / stImageReport");
    std::remove((folder + "/io.bmp").c_str());
#endif

    // rmdir removes only an empty folder, so a file added to the checks above has to be added to
    // this list too. Cleanup comes before the failure test so that a failing run also leaves
    // nothing behind.
    for (const char* leaf : {"0000.bmp", "attached.bmp", "frames.bmp"}) std::remove((folder + "/" + leaf).c_str());
    rmdir(folder.c_str());
    if (g_failures != 0) return 1;
    std::printf("every export linked and working\n");
    return 0;
}
