// providercheck.h: the provider listing and the general functions test, the
// two operations that work on the platform's set of providers and need no
// opened provider handle.
#pragma once

namespace varnok {

// listProviders writes every registered provider with its number, name and
// comment, and with extended results the URI of one that has one
// (provider_uri.h: a PKCS#11 token's) on a line "  URI: ..."; "Cannot get
// KSP list." on standard error when the list cannot be had.
void listProviders();

// testGeneralFunctions reports, on status lines without system text, the
// provider enumeration and the opening of "Microsoft Software Key Storage
// Provider" (never the chosen provider).
void testGeneralFunctions();

}  // namespace varnok
