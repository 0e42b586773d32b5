// locate.h: where the vector files of a run are, and reading one.
//
// "--vectors" runs the selection shipped with the program, looked for
// beside the executable, in this order:
//   1. DIR/wycheproof/testvectors_v1, DIR being the executable's directory:
//      the Windows archive (Varnok.exe with its wycheproof folder beside it)
//      and a build tree (the build links DIR/wycheproof to the source
//      tree's third_party/wycheproof);
//   2. DIR/../share/varnok/wycheproof/testvectors_v1: an installed tree
//      (/usr/bin/Varnok and /usr/share/varnok/wycheproof, or any prefix).
// "--vectors=PATH" runs the *_test.json files of the directory PATH (not its
// subdirectories), or the one file PATH.
#pragma once

#include <string>
#include <vector>

namespace vectors {

// shippedDirectories gives the places the shipped selection is looked for,
// in order.
std::vector<std::wstring> shippedDirectories();

// findVectorFiles lists the files a run takes, sorted by name: from the
// shipped selection when path is empty, else from path. False, with one
// sentence naming the path in error, when the directory is missing or holds
// no vector file, or path names nothing that can be read.
bool findVectorFiles(const std::wstring& path, std::vector<std::wstring>& files, std::string& error);

// fileName is the last part of a path, as UTF-8.
std::string fileName(const std::wstring& path);

// readTextFile reads a file of at most limit bytes: false, with the reason in
// error, when it cannot be read or is larger.
bool readTextFile(const std::wstring& path, std::size_t limit, std::string& text, std::string& error);

}  // namespace vectors
