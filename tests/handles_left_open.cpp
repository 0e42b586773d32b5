// handles_left_open URI: a program that makes what a run makes on a token
// and ends without releasing any of it: it opens the provider the URI names,
// makes an unnamed RSA key, imports the public half of it unnamed, and exits
// with every handle open. On a token that refuses session objects those
// keys are stand-in token objects, which the exit must destroy.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keystore.h"
#include "utf8.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace keystore;
  const std::wstring uri = base::fromUtf8(std::string(argv[1]));
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE key = 0, imported = 0;
  SECURITY_STATUS status = NCryptOpenStorageProvider(&provider, uri.c_str(), 0);
  if (status == 0) status = NCryptCreatePersistedKey(provider, &key, L"RSA", nullptr, 0, 0);
  if (status == 0) status = NCryptFinalizeKey(key, 0);
  unsigned char blob[2048];
  DWORD size = 0;
  if (status == 0) status = NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob, sizeof blob, &size, 0);
  if (status == 0) status = NCryptImportKey(provider, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, &imported, blob, size, 0);
  std::printf("0x%08x\n", static_cast<unsigned>(status));
  std::fflush(stdout);
  std::exit(status == 0 ? 0 : 1);
}
