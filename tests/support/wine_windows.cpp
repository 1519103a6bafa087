#include "support/wine.h"

#include <windows.h>

namespace cvtest {

// Wine's ntdll exports its version; Windows' does not.
bool underWine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
  }();
  return wine;
}

}  // namespace cvtest
