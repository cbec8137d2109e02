// Stands in for an application-mode browser in the desktop's tests: started
// as the browser (whatever its arguments), it shows one page window titled
// "Velkrin", beside a hidden window and a tool window as a browser keeps,
// until it is closed or two minutes have passed.
#include <windows.h>

namespace {

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = L"VelkrinPageStub";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&wc);
  // The helpers first: they are nearer the front than the page.
  CreateWindowExW(0, L"VelkrinPageStub", L"hidden helper", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                  instance, nullptr);
  HWND page = CreateWindowExW(0, L"VelkrinPageStub", L"Velkrin", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                              300, nullptr, nullptr, instance, nullptr);
  CreateWindowExW(WS_EX_TOOLWINDOW, L"VelkrinPageStub", L"tool", WS_POPUP | WS_VISIBLE, 600, 100, 50, 50, nullptr,
                  nullptr, instance, nullptr);
  SetTimer(page, 1, 120000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
