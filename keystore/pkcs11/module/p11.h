// p11.h: the PKCS#11 declarations, as p11-kit ships them.
#pragma once

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>
