// Panel addresses typed by the user: an API base that comes out must be an
// https URL of an "api." host that reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zqconnect/panel.h"
#include "zqconnect/quickurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto base = zq::PanelAPIBase(text);
  if (!base) {
    if (base.error().text().empty()) std::abort();
    return 0;
  }
  if (!base->starts_with("https://api.") || !base->ends_with("/v1")) std::abort();
  auto again = zq::PanelAPIBase(*base);
  if (!again || *again != *base) std::abort();
  auto parts = zq::splitURL(*base);
  if (!parts || parts->Scheme != "https" || parts->Path != "/v1" || !parts->Host.starts_with("api.")) std::abort();
  return 0;
}
