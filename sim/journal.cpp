#include "journal.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace morvax_sim {
namespace {

using ordered_json = nlohmann::ordered_json;

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

JournalValue journal_text(const char *text) {
  JournalValue j;
  j.kind = JournalValue::Kind::no_text;
  if (text == nullptr) return j;
  j.kind = JournalValue::Kind::text;
  std::size_t n = 0;
  while (n < MORVAX_TEXT_BUFFER_SIZE && text[n] != '\0') ++n;
  j.text.assign(text, n);
  return j;
}

Journal::Journal(const std::filesystem::path &path) {
  out_.open(path, std::ios::binary | std::ios::trunc);
  if (!out_) throw std::runtime_error("journal " + path.string() + " cannot be written");
}

void Journal::record(Op op, std::initializer_list<JournalValue> args, const JournalValue &result) {
  std::lock_guard lock(mutex_);
  const auto value = [this](const JournalValue &v) -> ordered_json {
    switch (v.kind) {
      case JournalValue::Kind::number:
        return v.number;
      case JournalValue::Kind::real:
        if (std::isnan(v.real)) return "nan";
        if (std::isinf(v.real)) return v.real > 0 ? "inf" : "-inf";
        return v.real;
      case JournalValue::Kind::handle:
        return v.number == 0 ? ordered_json() : ordered_json(hex(v.number));
      case JournalValue::Kind::text:
        return v.text;
      case JournalValue::Kind::no_text:
        return nullptr;
      case JournalValue::Kind::pointer: {
        if (v.pointer == nullptr) return nullptr;
        const auto [it, fresh] = pointers_.try_emplace(v.pointer, pointers_.size() + 1);
        return "ptr#" + std::to_string(it->second);
      }
    }
    return nullptr;
  };
  const OpInfo &info = op_info(op);
  ordered_json line;
  line["seq"] = ++seq_;
  line["op"] = info.name;
  ordered_json arguments = ordered_json::object();
  std::size_t i = 0;
  for (const JournalValue &arg : args) {
    if (i < info.parameters.size()) arguments[info.parameters[i].name] = value(arg);
    ++i;
  }
  line["args"] = std::move(arguments);
  line["result"] = value(result);
  out_ << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
  out_.flush();
}

}  // namespace morvax_sim
