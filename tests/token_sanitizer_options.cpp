// The sanitizers' defaults for the token tests, read by AddressSanitizer and
// LeakSanitizer when the tests are built with them (unused otherwise).
//
// Leaks inside the token modules themselves are suppressed: the tests cannot
// free them. The TPM token's module leaks the ASN.1 strings it decodes a
// curve key's attributes into, at each C_VerifyInit with ECDSA (tpm2-pkcs11
// 1.9.0, ssl_util_attrs_to_evp). The slow unwinder sees through the
// modules' frames, so that a suppression can name the module a leak comes
// from.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libtpm2_pkcs11.so\n"; }

// ThreadSanitizer: SoftHSM2 2.6.1's C_GetTokenInfo formats the token's clock
// with gmtime, whose result lives in one static buffer of the C library, so
// two threads that ask for token information at once race inside the module
// (a garbled utcTime at worst, which Varnok does not read). Races in gmtime's
// buffer are not reported; every other access, the module's too, still is.
extern "C" const char* __tsan_default_suppressions() { return "race:gmtime\n"; }
