// leftovers.h: what a run that ended early can leave in a provider beyond
// its named keys, asked for and removed through the provider's properties.
//
// A provider that can have such leftovers (a PKCS#11 token: stand-in token
// objects of unnamed keys, properties records whose key is gone) answers
// NCryptGetProperty(hProvider, VARNOK_LEFTOVERS_PROPERTY) with a list of
// them, one NUL-terminated wide string each describing one, the list ended
// by an empty string (as REG_MULTI_SZ); and NCryptSetProperty(hProvider,
// VARNOK_LEFTOVERS_PROPERTY, nullptr, 0, 0) destroys what it finds then, and
// nothing else. Any other provider answers NTE_NOT_SUPPORTED, as the
// platform's providers answer a property they do not have.
#pragma once

namespace keystore {

constexpr const wchar_t VARNOK_LEFTOVERS_PROPERTY[] = L"Varnok Leftovers";

}  // namespace keystore
