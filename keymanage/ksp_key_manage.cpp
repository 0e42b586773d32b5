#include "ksp_key_manage.h"

namespace varnok {

bool KSPKeyManage::listAlgorithms() { return true; }
bool KSPKeyManage::listKeys() { return false; }
bool KSPKeyManage::testBasicKeyOperations() { return false; }
bool KSPKeyManage::testImportExport() { return false; }

}  // namespace varnok
