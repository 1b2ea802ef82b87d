// TOML text → JSON tree.
#include <cmath>
#include <sstream>

#include <toml++/toml.h>

#include "config/load.h"

namespace brindlow::config {

namespace {

Error Convert(const toml::node& n, json::Value& out, int depth) {
  if (depth > kMaxNesting) return Error::New("toml: nesting is too deep");
  if (const auto* t = n.as_table()) {
    out = json::Value::object();
    for (auto&& [k, v] : *t) {
      json::Value child;
      if (auto err = Convert(v, child, depth + 1)) return err;
      out[std::string(k.str())] = std::move(child);
    }
  } else if (const auto* a = n.as_array()) {
    out = json::Value::array();
    for (const auto& v : *a) {
      json::Value child;
      if (auto err = Convert(v, child, depth + 1)) return err;
      out.push_back(std::move(child));
    }
  } else if (const auto* s = n.as_string()) {
    out = s->get();
  } else if (const auto* i = n.as_integer()) {
    out = i->get();
  } else if (const auto* f = n.as_floating_point()) {
    double d = f->get();
    // JSON has no infinities or NaN; such a value is never a valid setting.
    if (!std::isfinite(d)) {
      auto pos = n.source().begin;
      return Error::New("toml: line " + std::to_string(pos.line) + ": unsupported value: " + (std::isnan(d) ? "nan" : "inf"));
    }
    out = d;
  } else if (const auto* b = n.as_boolean()) {
    out = b->get();
  } else {
    // Dates and times become their text form.
    std::ostringstream text;
    if (const auto* dt = n.as_date_time()) {
      text << *dt;
    } else if (const auto* d = n.as_date()) {
      text << *d;
    } else if (const auto* tm = n.as_time()) {
      text << *tm;
    }
    std::string s = text.str();
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    out = s;
  }
  return {};
}

// The TOML reader recurses once per part of a dotted key or table name, and a
// long enough chain exhausts the stack. Configuration lines hold a handful of
// dots; a line with hundreds is refused before the reader sees it.
constexpr std::size_t kMaxDotsPerLine = 256;

Error CheckDottedDepth(std::string_view content) {
  std::size_t line = 1, dots = 0;
  for (char c : content) {
    if (c == '\n') {
      ++line;
      dots = 0;
    } else if (c == '.' && ++dots > kMaxDotsPerLine) {
      return Error::New("toml: line " + std::to_string(line) + ": too many dotted parts on one line");
    }
  }
  return {};
}

}  // namespace

Result<json::Value> TOMLToValue(std::string_view content) {
  if (auto err = CheckDottedDepth(content)) return err;
  try {
    toml::table table = toml::parse(content);
    json::Value out;
    if (auto err = Convert(table, out, 0)) return err;
    return out;
  } catch (const toml::parse_error& e) {
    const auto& pos = e.source().begin;
    return Error::New("toml: line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) + ": " +
                      std::string(e.description()));
  } catch (const std::exception& e) {
    return Error::New(std::string("toml: ") + e.what());
  }
}

}  // namespace brindlow::config
