// windows_api.h: the platform's API header, included the one way the
// program includes it: without the min and max macros (they break std::min
// with the platform's compiler), and without the headers that windows.h
// pulls in beside what the program uses. Windows only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
