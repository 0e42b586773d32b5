// record_journal.h: the pieces a record tells the journal sink
// (record_mirror.h), one per change; nothing is told while no sink is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "run_record.h"

namespace varnok::journal {

bool on();
void begin(const std::wstring& provider, std::chrono::system_clock::time_point start);
void openFailed(Status status);
void options(const std::vector<std::wstring>& options);
void failItemsThatRanNothing();
void item(const char* id, const char* title, bool test);
void end(std::uint64_t nanoseconds);
void statusLine(const StatusLineRecord& line, bool inItem);
void enumeration(const EnumerationRecord& enumeration);
void misbehaviour(const std::string& text);
void cutShort(int reason, const std::string& text, bool inItem);
void load(const std::vector<LoadRow>& rows, const std::vector<LoadSetupFailure>& failures);
void vectorFile(const vectors::FileResult& file);
void contract(const contract::ContractResult& result);
void bench(unsigned runs);
void samples(const BenchItem& item);

}  // namespace varnok::journal
