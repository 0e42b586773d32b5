// load_key_names.h: how the load item names the keys it must name.
//
// The load item makes its keys unnamed; a provider that makes no unnamed
// keys gets named ones, "VARNOK_LOAD_<process>_<thread>_<algorithm>", which
// the load deletes when it ends. "--cleanup" deletes every key whose name
// begins with the prefix, which is what a killed load leaves behind.
#pragma once

namespace varnok {

constexpr wchar_t kLoadKeyPrefix[] = L"VARNOK_LOAD_";

}  // namespace varnok
