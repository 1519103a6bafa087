#include "os/stacktrace.h"

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace cv {

namespace {

// Appends to a fixed buffer without allocating, cut at its end.
struct Text {
  char* buf;
  size_t size;
  size_t len = 0;
  void put(std::string_view s) {
    for (char c : s) {
      if (len < size) buf[len++] = c;
    }
  }
  void putHex(uintptr_t v) {
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % 16];
      v /= 16;
    } while (v != 0);
    put("0x");
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
};

// "module+0x1f [0x...]": the module's file name and the offset in it, which
// its map file or a debugger turns into a function; the address alone when
// no module holds it.
void describe(void* frame, Text& t) {
  const auto address = reinterpret_cast<uintptr_t>(frame);
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH];
  DWORD n = 0;
  if (frame && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(frame), &module)) {
    n = GetModuleFileNameW(module, path, MAX_PATH);
  }
  if (n > 0 && n < MAX_PATH) {
    std::wstring_view file(path, n);
    size_t slash = file.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) file.remove_prefix(slash + 1);
    char name[3 * MAX_PATH];
    int len = WideCharToMultiByte(CP_UTF8, 0, file.data(), static_cast<int>(file.size()), name, sizeof name,
                                  nullptr, nullptr);
    t.put(std::string_view(name, len > 0 ? static_cast<size_t>(len) : 0));
    t.put("+");
    t.putHex(address - reinterpret_cast<uintptr_t>(module));
    t.put(" [");
    t.putHex(address);
    t.put("]");
  } else {
    t.put("[");
    t.putHex(address);
    t.put("]");
  }
}

}  // namespace

void prepareStackCapture() {}

[[gnu::noinline]] int captureFrames(void** frames, int max) {
  // Leaves out this function's own frame.
  int n = max > 0 ? CaptureStackBackTrace(1, static_cast<DWORD>(max), frames, nullptr) : 0;
  // A walk that ran past the thread's first frame (as under Wine) gives a
  // null address; what follows it is not the stack.
  for (int i = 0; i < n; ++i) {
    if (!frames[i]) return i;
  }
  return n;
}

std::vector<std::string> frameSymbols(void* const* frames, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char buf[1024];
    Text t{buf, sizeof buf};
    describe(frames[i], t);
    out.emplace_back(buf, t.len);
  }
  return out;
}

size_t frameSymbolsInto(void* const* frames, int n, char* buf, size_t size) {
  Text t{buf, size};
  for (int i = 0; i < n; ++i) {
    describe(frames[i], t);
    t.put("\n");
  }
  return t.len;
}

}  // namespace cv
