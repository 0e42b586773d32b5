// Builds without an XML library (the Windows build): no JUnit form. The
// front end refuses an ".xml" report before the run, so nothing calls
// junitReport here.
#include "report_files.h"

namespace varnok {

bool junitBuilt() { return false; }

std::string junitReport(const RunRecord&) { return std::string(); }

}  // namespace varnok
