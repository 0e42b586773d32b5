#include "module/trace_line.h"

#include <cstdio>

#include "call_trace.h"
#include "module/names.h"

namespace keystore::pkcs11 {
namespace {

void write(const std::string& text) {
  const TraceWriter writer = traceWriterSlot().load();
  if (writer != nullptr) writer(text.data(), text.size());
}

std::string duration(std::chrono::steady_clock::duration elapsed) {
  const double us = std::chrono::duration<double, std::micro>(elapsed).count();
  char text[32];
  if (us < 1000) {
    std::snprintf(text, sizeof text, "%.0f us", us);
  } else {
    std::snprintf(text, sizeof text, "%.3f ms", us / 1000);
  }
  return text;
}

}  // namespace

TraceLine::TraceLine(const char* function) : on_(traceWriterSlot().load() != nullptr), function_(function) {}

void TraceLine::add(const char* name, const std::string& value) {
  std::string& list = begun_ ? results_ : arguments_;
  if (!list.empty()) list += ", ";
  list += name;
  list += '=';
  list += value;
}

TraceLine& TraceLine::text(const char* name, const std::string& value) {
  if (on_) add(name, value);
  return *this;
}

TraceLine& TraceLine::number(const char* name, CK_ULONG value) {
  if (on_) add(name, std::to_string(value));
  return *this;
}

TraceLine& TraceLine::handle(const char* name, CK_ULONG value) {
  if (!on_) return *this;
  char text[24];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  add(name, text);
  return *this;
}

TraceLine& TraceLine::bytes(const char* name, CK_ULONG size) {
  if (on_) add(name, std::to_string(size) + (size == 1 ? " byte" : " bytes"));
  return *this;
}

TraceLine& TraceLine::flag(const char* name, bool value) {
  if (on_) add(name, value ? "TRUE" : "FALSE");
  return *this;
}

TraceLine& TraceLine::mechanism(const CK_MECHANISM* mechanism) {
  if (!on_) return *this;
  if (mechanism == nullptr) {
    add("mechanism", "NULL");
  } else {
    std::string text = mechanismName(mechanism->mechanism);
    if (mechanism->ulParameterLen != 0) text += " (parameter " + std::to_string(mechanism->ulParameterLen) + " bytes)";
    add("mechanism", text);
  }
  return *this;
}

TraceLine& TraceLine::attributes(const char* name, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  if (!on_) return *this;
  std::string text = "{";
  for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i) {
    if (i != 0) text += ", ";
    text += attributeName(attributes[i].type);
    if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      text += " unavailable";
    } else if (attributes[i].pValue == nullptr && !begun_) {
      text += " ?";
    } else {
      text += " " + std::to_string(attributes[i].ulValueLen);
    }
  }
  text += "}";
  add(name, text);
  return *this;
}

void TraceLine::begin() {
  if (!on_) return;
  begun_ = true;
  // Indented: the seam call that made it follows, at the margin.
  write("  " + std::string(function_) + "(" + arguments_ + ")");
  start_ = std::chrono::steady_clock::now();
}

void TraceLine::end(CK_RV rv) {
  if (!on_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  std::string text = " = " + returnValueName(rv);
  if (!results_.empty()) text += ", " + results_;
  text += "  [" + duration(elapsed) + "]\n";
  write(text);
}

void traceNote(const std::string& line) {
  if (traceWriterSlot().load() != nullptr) write("  " + line + "\n");
}

void traceModuleOutput(const std::string& module, const char* function, const std::string& text, bool truncated,
                       std::uint64_t dropped) {
  if (traceWriterSlot().load() == nullptr) return;
  const std::string when = function != nullptr ? std::string("during ") + function : std::string("between calls");
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out += "    [" + module + " wrote " + when + "] " + text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  if (truncated) {
    out += "    [" + module + " wrote " + std::to_string(dropped) + " bytes more " + when + "; they were dropped]\n";
  }
  write(out);
}

}  // namespace keystore::pkcs11
