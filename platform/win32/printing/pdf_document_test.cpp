// PDF printing's renderer under wine, against fakes of Windows.Data.Pdf:
// the file found by its path, the document loaded, each page rendered at
// the width asked into a stream and decoded into a print bitmap, pages
// closed after use, and failures and time-outs turned into texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/printing.h"
#include "platform/win32/winrt_abi/data_pdf.h"
#include "platform/win32/winrt_abi/fakes.h"
#include "platform/win32/winrt_abi/runtime.h"

namespace velkrin::platform {
namespace {

namespace rt = win32::winrt;
using rt::Ref;
using rt::testing::Ending;
using rt::testing::FakeAction;
using rt::testing::FakeOperation;
using rt::testing::FakeRuntime;

// Drives PdfDocument through a fake runtime and checks both what was asked of the fakes and what
// came back. Opening a file passes from FakeFiles to FakeDocuments, which hands out a
// FakeDocument. Its FakePage objects write a BMP into the caller's stream, and the real Imaging
// Component decodes it. One Record, shared by reference, collects the page calls and decides how
// renderings end. Tests on the fixture call install and create a ScopedRuntime before they open a
// document.
struct FakePageSpec {
  float width;   // device-independent pixels
  float height;
  std::uint8_t blue, green, red;
};

// A 32-bit bottom-up BMP filled with one colour: what the fake renderer
// writes, in a format the Imaging Component reads.
std::vector<std::uint8_t> bmp(std::uint32_t width, std::uint32_t height, const FakePageSpec& c) {
  // Rows of four-byte pixels are already multiples of four bytes, so the format needs no row
  // padding.
  const std::uint32_t pixels = width * height * 4;
  // The headers take 54 bytes: 14 for the file header and 40 for the information header.
  std::vector<std::uint8_t> out(54 + pixels);
  // Copied bytewise because fields such as the one at offset 2 are not aligned for a 32-bit write.
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(out.size()));
  // Offset of the first pixel, directly behind both headers.
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  // A positive height marks the rows as bottom-up. With a single colour the row order cannot show
  // in the result.
  put32(22, height);
  put16(26, 1);
  put16(28, 32);
  put32(34, pixels);
  for (std::uint32_t i = 0; i < width * height; ++i) {
    out[54 + i * 4] = c.blue;
    out[54 + i * 4 + 1] = c.green;
    out[54 + i * 4 + 2] = c.red;
    // The fourth byte is unused in this format. Were it taken for alpha, flattening would turn the
    // page white and the colour checks would fail.
    out[54 + i * 4 + 3] = 0;
  }
  return out;
}

// The renderer's output stream: it writes into the COM stream it wraps.
class FakeStream final : public rt::testing::FakeObject<rt::IRandomAccessStream> {
 public:
  explicit FakeStream(IStream* target) : FakeObject(rt::kIidRandomAccessStream) {
    // A reference of its own keeps the caller's stream alive as long as this wrapper.
    target->AddRef();
    target_ = Ref<IStream>(target);
  }
  // Leaves the stream positioned behind the last byte, so decoding works only because
  // decode_picture_stream seeks back to the start.
  void write(const std::vector<std::uint8_t>& bytes) {
    ULONG written = 0;
    target_->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  }

 private:
  Ref<IStream> target_;
};

// Remembers the size and background that were put, for FakePage to read back through the getters.
// The source rectangle answers E_NOTIMPL, so code that began to use it would fail in these tests.
class FakeOptions final : public rt::testing::FakeObject<rt::IPdfPageRenderOptions> {
 public:
  FakeOptions() : FakeObject(rt::kIidPdfPageRenderOptions) {}
  UINT32 width = 0, height = 0;
  rt::Color background{};
  HRESULT STDMETHODCALLTYPE get_SourceRect(rt::Rect*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_SourceRect(rt::Rect) override { return E_NOTIMPL; }
  // The comma operator stores the value first and then returns S_OK; the other accessors do the
  // same.
  HRESULT STDMETHODCALLTYPE get_DestinationWidth(UINT32* v) override { return *v = width, S_OK; }
  HRESULT STDMETHODCALLTYPE put_DestinationWidth(UINT32 v) override { return width = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_DestinationHeight(UINT32* v) override { return *v = height, S_OK; }
  HRESULT STDMETHODCALLTYPE put_DestinationHeight(UINT32 v) override { return height = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_BackgroundColor(rt::Color* v) override { return *v = background, S_OK; }
  HRESULT STDMETHODCALLTYPE put_BackgroundColor(rt::Color v) override { return background = v, S_OK; }
};

class OptionsFactory final : public rt::testing::FakeObject<IActivationFactory> {
 public:
  OptionsFactory() : FakeObject(rt::kIidActivationFactory) {}
  // Each activation makes new options, so no setting carries over from one rendering to the next.
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance = new FakeOptions;
    return S_OK;
  }
};

// What the pages report, and how their renderings are to end. The fixture owns it; documents and
// pages hold only references.
struct Record {
  std::vector<std::pair<std::uint32_t, UINT32>> rendered;  // page index, width asked
  int closed = 0;
  rt::Color background{};
  // Read at each rendering, so a test can change it even after the document is open.
  Ending render_ending = Ending::at_once;
};

// Carries IClosable beside IPdfPage because render_page asks the page for that interface in order
// to close it.
class FakePage final : public rt::testing::FakeObject<rt::IPdfPage, rt::IClosable> {
 public:
  FakePage(std::uint32_t index, FakePageSpec spec, Record& record)
      : FakeObject(rt::kIidPdfPage, rt::kIidClosable), index_(index), spec_(spec), record_(record) {}
  HRESULT STDMETHODCALLTYPE RenderToStreamAsync(rt::IRandomAccessStream*, rt::IAsyncAction**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RenderWithOptionsToStreamAsync(rt::IRandomAccessStream* output,
                                                           rt::IPdfPageRenderOptions* options,
                                                           rt::IAsyncAction** action) override {
    UINT32 width = 0, height = 0;
    options->get_DestinationWidth(&width);
    options->get_DestinationHeight(&height);
    // Only recorded for the test to check; the BMP is filled with the page's own colour.
    options->get_BackgroundColor(&record_.background);
    record_.rendered.emplace_back(index_, width);
    // The cast holds because the fixture's stream hook makes nothing but FakeStream. The picture
    // is written even when the action is set to fail, so the ending alone decides the outcome.
    static_cast<FakeStream*>(output)->write(bmp(width, height, spec_));
    *action = new FakeAction(record_.render_ending);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PreparePageAsync(rt::IAsyncAction**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Index(UINT32* v) override { return *v = index_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Size(rt::Size* v) override { return *v = {spec_.width, spec_.height}, S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override { return ++record_.closed, S_OK; }

 private:
  std::uint32_t index_;
  FakePageSpec spec_;
  Record& record_;
};

class FakeDocument final : public rt::testing::FakeObject<rt::IPdfDocument> {
 public:
  FakeDocument(std::vector<FakePageSpec> pages, Record& record)
      : FakeObject(rt::kIidPdfDocument), pages_(std::move(pages)), record_(record) {}
  HRESULT STDMETHODCALLTYPE GetPage(UINT32 index, rt::IPdfPage** page) override {
    if (index >= pages_.size()) return E_INVALIDARG;
    *page = new FakePage(index, pages_[index], record_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PageCount(UINT32* v) override { return *v = static_cast<UINT32>(pages_.size()), S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsPasswordProtected(boolean* v) override { return *v = 0, S_OK; }

 private:
  std::vector<FakePageSpec> pages_;
  Record& record_;
};

class FakeFile final : public rt::testing::FakeObject<rt::IStorageFile> {
 public:
  FakeFile() : FakeObject(rt::kIidStorageFile) {}
};

// Keeps the path it was asked for and returns a file whatever the path is. The ending decides
// whether the operation delivers that file or reports that it was not found.
class FakeFiles final : public rt::testing::FakeObject<rt::IStorageFileStatics> {
 public:
  FakeFiles() : FakeObject(rt::kIidStorageFileStatics) {}
  std::string asked;
  Ending ending = Ending::at_once;
  HRESULT STDMETHODCALLTYPE GetFileFromPathAsync(
      HSTRING path, rt::IAsyncOperation<rt::StorageFileOperation>** operation) override {
    // Kept as UTF-8, so a test can compare it with a plain string literal.
    asked = rt::utf8_of(path);
    Ref<FakeFile> file(new FakeFile);
    *operation = new FakeOperation<rt::StorageFileOperation>(file.get(), ending,
                                                             HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    return S_OK;
  }
};

class FakeDocuments final : public rt::testing::FakeObject<rt::IPdfDocumentStatics> {
 public:
  FakeDocuments(std::vector<FakePageSpec> pages, Record& record)
      : FakeObject(rt::kIidPdfDocumentStatics), pages_(std::move(pages)), record_(record) {}
  Ending ending = Ending::at_once;
  HRESULT STDMETHODCALLTYPE LoadFromFileAsync(rt::IStorageFile* file,
                                              rt::IAsyncOperation<rt::PdfDocumentOperation>** operation) override {
    // Catches a caller that goes on to load without the file from the lookup.
    if (file == nullptr) return E_POINTER;
    // The page list is copied, so one install serves several opens.
    Ref<FakeDocument> document(new FakeDocument(pages_, record_));
    // A damaged file, as the renderer reports one.
    *operation = new FakeOperation<rt::PdfDocumentOperation>(document.get(), ending, E_FAIL);
    return S_OK;
  }

 private:
  std::vector<FakePageSpec> pages_;
  Record& record_;
};

class PdfRenderer : public ::testing::Test {
 protected:
  // Registers a fake for each class the renderer activates. files_ and documents_ stay reachable
  // so that tests can switch their endings between opens.
  void install(std::vector<FakePageSpec> pages) {
    files_ = Ref<FakeFiles>(new FakeFiles);
    documents_ = Ref<FakeDocuments>(new FakeDocuments(std::move(pages), record_));
    Ref<OptionsFactory> options(new OptionsFactory);
    fake_.add(rt::kClassStorageFile, static_cast<rt::IStorageFileStatics*>(files_.get()));
    fake_.add(rt::kClassPdfDocument, static_cast<rt::IPdfDocumentStatics*>(documents_.get()));
    fake_.add(rt::kClassPdfPageRenderOptions, static_cast<IActivationFactory*>(options.get()));
    // Takes the place of the system's wrapper around a COM stream, so the page's bytes land in the
    // memory stream that is decoded afterwards.
    fake_.over = [](IStream* stream, IUnknown** out) {
      *out = static_cast<rt::IRandomAccessStream*>(new FakeStream(stream));
      return S_OK;
    };
  }
  // Declared first and so destroyed last: the fakes below refer to it.
  Record record_;
  FakeRuntime fake_;
  Ref<FakeFiles> files_;
  Ref<FakeDocuments> documents_;
};

TEST_F(PdfRenderer, RendersEachPageAtTheWidthAskedIntoAPrintBitmap) {
  // A portrait A4 page in blue and a landscape one in red (sizes in DIPs).
  install({{793.7f, 1122.5f, 200, 0, 0}, {1122.5f, 793.7f, 0, 0, 200}});
  rt::ScopedRuntime scoped(fake_);
  // Mixes both kinds of slash with a letter outside ASCII, to check the change to backslashes and
  // the text conversion together.
  const std::filesystem::path file = L"C:/Users\\Zo\u00eb/document.pdf";
  auto doc = PdfDocument::open(file);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(files_->asked, "C:\\Users\\Zo\xC3\xAB\\document.pdf");
  ASSERT_EQ((*doc)->page_count(), 2u);

  // Heights are rounded up: 600 * 1122.5 / 793.7 is about 848.6 and gives 849, while 600 * 793.7 /
  // 1122.5 is about 424.2 and gives 425. The last entry renders page 0 again at half the width,
  // after its first rendering was closed.
  const struct {
    std::uint32_t index, width, height;
    std::uint8_t blue, red;
  } pages[] = {{0, 600, 849, 200, 0}, {1, 600, 425, 0, 200}, {0, 300, 425, 200, 0}};
  for (const auto& p : pages) {
    auto bitmap = (*doc)->render_page(p.index, p.width);
    ASSERT_TRUE(bitmap) << bitmap.error();
    EXPECT_EQ(bitmap->width, p.width);
    EXPECT_EQ(bitmap->height, p.height);
    ASSERT_EQ(bitmap->pixels.size(), std::size_t{p.width} * p.height * 4);
    // Top-left and bottom-right pixels: blue, green, red, opaque.
    for (const std::size_t at : {std::size_t{0}, bitmap->pixels.size() - 4}) {
      EXPECT_EQ(bitmap->pixels[at], p.blue);
      EXPECT_EQ(bitmap->pixels[at + 2], p.red);
    }
  }
  EXPECT_EQ(record_.rendered.size(), 3u);
  EXPECT_EQ(record_.closed, 3);  // every page closed after its rendering
  EXPECT_EQ(record_.background.R, 255);
  EXPECT_EQ(record_.background.G, 255);
  EXPECT_EQ(record_.background.B, 255);
  // Index 2 is one past the last page and is refused before the document is asked for it.
  EXPECT_FALSE((*doc)->render_page(2, 600));
}

// At width 5000 the page would be 5000 * 100000 / 10 = 50,000,000 pixels high, or 250,000,000,000
// pixels in all.
TEST_F(PdfRenderer, APageTooLargeIsRefusedBeforeRendering) {
  install({{10.0f, 100000.0f, 0, 0, 0}});
  rt::ScopedRuntime scoped(fake_);
  auto doc = PdfDocument::open(L"C:\\tall.pdf");
  ASSERT_TRUE(doc) << doc.error();
  auto bitmap = (*doc)->render_page(0, 5000);
  EXPECT_FALSE(bitmap);
  // An empty record shows that the size check came before the render call, not after it.
  EXPECT_TRUE(record_.rendered.empty());
}

// Fails the lookup, the loading and the rendering in turn. Each earlier ending is set back first,
// so that the next open gets as far as the step under test.
TEST_F(PdfRenderer, FailuresBecomeTexts) {
  install({{100.0f, 100.0f, 0, 0, 0}});
  rt::ScopedRuntime scoped(fake_);
  files_->ending = Ending::error;
  auto missing = PdfDocument::open(L"C:\\missing.pdf");
  ASSERT_FALSE(missing);
  // ERROR_FILE_NOT_FOUND is 2, which as an HRESULT is 0x80070002.
  EXPECT_NE(missing.error().find("0x80070002"), std::string::npos) << missing.error();

  files_->ending = Ending::at_once;
  documents_->ending = Ending::error;
  auto damaged = PdfDocument::open(L"C:\\damaged.pdf");
  ASSERT_FALSE(damaged);
  // The code of E_FAIL, which FakeDocuments uses for its error ending.
  EXPECT_NE(damaged.error().find("0x80004005"), std::string::npos) << damaged.error();

  documents_->ending = Ending::at_once;
  record_.render_ending = Ending::error;
  auto doc = PdfDocument::open(L"C:\\fine.pdf");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_FALSE((*doc)->render_page(0, 600));
  // The page is closed although its rendering failed. The count is 1 because the two failed opens
  // never reached a page.
  EXPECT_EQ(record_.closed, 1);
}

// Installs no fake, so activation goes to the system itself. The factories are requested before
// the path is used, so where that fails the file's contents play no part.
TEST(PdfRendererOnThisSystem, WithoutTheRendererOpeningSaysSo) {
  // Wine has no Windows.Data.Pdf.
  auto doc = PdfDocument::open(L"C:\\windows\\win.ini");
  if (doc) GTEST_SKIP() << "this system has a PDF renderer";
  EXPECT_EQ(doc.error(), "this system has no PDF renderer");
}

}  // namespace
}  // namespace velkrin::platform
