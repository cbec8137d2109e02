// PDF pages through the Windows Runtime's renderer (Windows.Data.Pdf): the
// file is opened as a StorageFile, loaded, and each page is rendered as a
// PNG into a memory stream, which the Imaging Component decodes. Without
// the renderer (wine, or a Windows without it) opening fails with a text
// that says so.
#include <objbase.h>
#include <windows.h>

#include <chrono>
#include <cmath>

#include "platform/printing.h"
#include "platform/win32/printing/picture_decode.h"
#include "platform/win32/winrt_abi/async.h"
#include "platform/win32/winrt_abi/data_pdf.h"
#include "platform/win32/winrt_abi/runtime.h"

namespace velkrin::platform {

namespace {

namespace rt = win32::winrt;

// Each of the renderer's calls (finding the file, loading it, rendering a
// page) is waited for this long at most; a large page on a slow machine
// takes seconds.
constexpr std::chrono::seconds kPdfCallTimeout{60};

std::string failure(HRESULT hr) {
  if (rt::is_unsupported(hr)) return "this system has no PDF renderer";
  if (hr == rt::kAsyncTimedOut) return "the PDF renderer did not answer in time";
  return rt::hresult_text(hr);
}

class RuntimePdf final : public PdfDocument {
 public:
  std::uint32_t page_count() const override { return pages_; }

  std::expected<PrintBitmap, std::string> render_page(std::uint32_t index, std::uint32_t width) override {
    if (index >= pages_ || width == 0) return std::unexpected(std::string("no such page"));
    rt::Ref<rt::IPdfPage> page;
    HRESULT hr = document_->GetPage(index, page.put());
    if (FAILED(hr)) return std::unexpected(failure(hr));
    if (!page) return std::unexpected(std::string("the page cannot be read"));
    auto bitmap = render(page.get(), width);
    // Pages hold the document's resources until closed.
    rt::Ref<rt::IClosable> closable;
    if (SUCCEEDED(page.as(rt::kIidClosable, closable)) && closable) (void)closable->Close();
    return bitmap;
  }

  static std::expected<std::unique_ptr<PdfDocument>, std::string> load(const std::filesystem::path& file) {
    auto pdf = std::unique_ptr<RuntimePdf>(new RuntimePdf);
    rt::Ref<rt::IStorageFileStatics> files;
    HRESULT hr = rt::runtime().activation_factory(rt::kClassStorageFile, rt::kIidStorageFileStatics, files.put_void());
    rt::Ref<rt::IPdfDocumentStatics> documents;
    if (SUCCEEDED(hr)) {
      hr = rt::runtime().activation_factory(rt::kClassPdfDocument, rt::kIidPdfDocumentStatics, documents.put_void());
    }
    // The runtime takes only backslashes between a full path's parts.
    std::filesystem::path full = file;
    full.make_preferred();
    rt::HString path;
    if (SUCCEEDED(hr)) hr = rt::HString::make(std::wstring_view(full.wstring()), path);
    rt::Ref<rt::IAsyncOperation<rt::StorageFileOperation>> finding;
    if (SUCCEEDED(hr)) hr = files->GetFileFromPathAsync(path.get(), finding.put());
    rt::Ref<rt::IStorageFile> storage_file;
    if (SUCCEEDED(hr)) hr = rt::await(finding.get(), kPdfCallTimeout, storage_file.put());
    rt::Ref<rt::IAsyncOperation<rt::PdfDocumentOperation>> loading;
    if (SUCCEEDED(hr)) hr = documents->LoadFromFileAsync(storage_file.get(), loading.put());
    if (SUCCEEDED(hr)) hr = rt::await(loading.get(), kPdfCallTimeout, pdf->document_.put());
    if (SUCCEEDED(hr) && !pdf->document_) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = pdf->document_->get_PageCount(&pdf->pages_);
    if (FAILED(hr)) return std::unexpected(failure(hr));
    return pdf;
  }

 private:
  RuntimePdf() = default;

  std::expected<PrintBitmap, std::string> render(rt::IPdfPage* page, std::uint32_t width) {
    rt::Size size{};
    HRESULT hr = page->get_Size(&size);
    if (FAILED(hr)) return std::unexpected(failure(hr));
    if (!(size.Width > 0) || !(size.Height > 0)) return std::unexpected(std::string("the page has no size"));
    const double height = std::ceil(static_cast<double>(width) * size.Height / size.Width);
    // Refuse before the renderer allocates: a very tall page at print width
    // would take gigabytes.
    if (!(height >= 1) || static_cast<double>(width) * height > static_cast<double>(kPrintBitmapMaxPixels)) {
      return std::unexpected(std::string("the page is too large to draw"));
    }
    rt::Ref<IInspectable> instance;
    hr = rt::activate_instance(rt::kClassPdfPageRenderOptions, instance.put());
    rt::Ref<rt::IPdfPageRenderOptions> options;
    if (SUCCEEDED(hr)) hr = instance.as(rt::kIidPdfPageRenderOptions, options);
    if (SUCCEEDED(hr)) hr = options->put_DestinationWidth(width);
    if (SUCCEEDED(hr)) hr = options->put_DestinationHeight(static_cast<UINT32>(height));
    if (SUCCEEDED(hr)) hr = options->put_BackgroundColor(rt::Color{255, 255, 255, 255});
    rt::Ref<IStream> memory;
    if (SUCCEEDED(hr)) hr = CreateStreamOnHGlobal(nullptr, TRUE, memory.put());
    rt::Ref<IUnknown> output;
    if (SUCCEEDED(hr)) hr = rt::runtime().stream_over(memory.get(), output.put());
    rt::Ref<rt::IRandomAccessStream> stream;
    if (SUCCEEDED(hr)) hr = output.as(rt::kIidRandomAccessStream, stream);
    rt::Ref<rt::IAsyncAction> rendering;
    if (SUCCEEDED(hr)) hr = page->RenderWithOptionsToStreamAsync(stream.get(), options.get(), rendering.put());
    if (SUCCEEDED(hr)) hr = rt::await(rendering.get(), kPdfCallTimeout);
    if (FAILED(hr)) return std::unexpected(failure(hr));
    return win32::decode_picture_stream(memory.get());
  }

  // Declared first: the apartment outlives the runtime's objects.
  rt::Apartment apartment_;
  rt::Ref<rt::IPdfDocument> document_;
  std::uint32_t pages_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<PdfDocument>, std::string> PdfDocument::open(const std::filesystem::path& file) {
  return RuntimePdf::load(file);
}

}  // namespace velkrin::platform
