// The name a download is saved under while it runs, made from the name the
// server or page proposes. The file stays directly inside its numbered folder.
#include "downloads.h"
#include "fuzz.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = "/tmp/lumora-downloads";
  const fs::path proposed = std::string(fuzz::text(data, size));
  const auto file = lumora::downloads::destination(folder, proposed, 7);
  FUZZ_CHECK(file.parent_path() == folder / "7");
  const std::string name = file.filename().string();
  FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  FUZZ_CHECK(name.find('/') == std::string::npos);
  FUZZ_CHECK(fuzz::is_utf8(name));
  std::size_t scalars = 0;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    if ((b & 0xC0) != 0x80) ++scalars;
  }
  FUZZ_CHECK(scalars <= 200);
  return 0;
}
