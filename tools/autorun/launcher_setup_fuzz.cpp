// Fuzz target for the launcher's setup reader: any bytes as "setup.ini",
// read under a program folder whose length the first byte chooses (so that
// prefix and value together run past the fields). Afterwards every field must
// still end inside its 500 bytes, the button count lie in 0..10, and the
// hit test and click decision run over every point of interest. Crashes,
// undefined behaviour and a broken check (abort) are findings.
//
// With CW_FUZZ_WRITE_SEEDS=<folder> in the environment the program writes
// its seed corpus into that folder and exits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher_setup.h"

namespace {

void Check(const char* field) {
  if (::strnlen(field, autorun::kFieldSize) >= autorun::kFieldSize) std::abort();
}

void WriteSeeds(const char* folder) {
  using namespace std::string_literals;
  const std::string seeds[] = {
      "\x10" "titlebar=Cordwain 3.0\r\nbackground=background.bmp\r\nbutton.1.left=150\r\nbutton.1.top=132\r\n"
      "button.1.image=start.bmp\r\nbutton.1.command=Cordwain.exe\r\nbutton.1.msgtitle=Cordwain\r\n"
      "button.1.msg=Start\\nnow?\r\nbutton.1.default=yes\r\nbutton.3.command=exit\r\n"s,
      "\xff" "button.10.msg=a\\nb\nbutton.10.msg=\\\nbutton.10.msg=n\nbutton.2.command=http://example.org\n"s,
      "\x00" "button.0.left=1\nbutton.11.top=2\nbutton.99.image=x\nbutton.-5.sound=y\nbutton.4294967296.left=1"s,
  };
  int index = 0;
  for (const std::string& seed : seeds) {
    const std::string path = std::string(folder) + "/seed" + std::to_string(index++);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::exit(1);
    const bool written = std::fwrite(seed.data(), 1, seed.size(), out) == seed.size();
    if (std::fclose(out) != 0 || !written) std::exit(1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("CW_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string folder = "C:\\" + std::string(data[0] * 2, 'f') + "\\";
  autorun::LauncherSetup setup;
  autorun::ClearSetup(setup);
  autorun::ParseSetup(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), folder, setup);
  if (setup.buttonCount < 0 || setup.buttonCount > autorun::kButtonCount) std::abort();
  Check(setup.title);
  Check(setup.background);
  for (autorun::LauncherButton& b : setup.buttons) {
    Check(b.command);
    Check(b.image);
    Check(b.confirmText);
    Check(b.confirmTitle);
    if (b.confirmStyle != 0 && b.confirmStyle != autorun::kDefaultSecondButton) std::abort();
    autorun::PlaceButton(b, data[0], 40);
    if (b.right < b.left || b.bottom < b.top) std::abort();
    (void)autorun::ActionOf(b);
  }
  for (const autorun::LauncherButton& b : setup.buttons) {
    const int hit = autorun::HitTest(setup, b.left, b.top);
    if (hit < -1 || hit >= setup.buttonCount) std::abort();
  }
  return 0;
}
