// Go-style printf over prepared operands, for log lines.
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "base/json.h"
#include "base/log.h"

namespace brindlow::log::detail {

namespace {

// Shortest digits that read back as the same double, so 0.1 stays "0.1".
std::string FloatText(double d) {
  // Go's %v for float64 is %g with the shortest representation.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes no terminating zero, so the end of the text is r.ptr.
  return std::string(buf, r.ptr);
}

// Width counts bytes and is only a minimum: longer text comes back uncut. Zeros go in after a
// leading sign, so "-5" at width 4 becomes "-005", while space padding goes before the sign.
std::string Pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  const std::size_t n = static_cast<std::size_t>(width) - s.size();
  if (left) return s + std::string(n, ' ');
  if (zero) {
    std::size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(sign, n, '0');
  }
  return std::string(n, ' ') + s;
}

std::string KindName(const Operand& o) {
  switch (o.kind) {
    case Operand::kInt: return "int";
    case Operand::kUint: return "uint";
    case Operand::kFloat: return "float64";
    case Operand::kBool: return "bool";
    case Operand::kText: return "string";
  }
  return "?";
}

// Formats a kInt or kUint operand. Hex and octal print a negative number as a minus sign and its
// magnitude, as Go does: -255 with 'x' gives "-ff", not the two's complement digits.
std::string Integer(const Operand& o, char verb, bool plus) {
  char buf[80];
  const char* f = "";
  switch (verb) {
    case 'x': f = o.kind == Operand::kInt ? "%" PRIx64 : "%" PRIx64; break;
    case 'X': f = "%" PRIX64; break;
    case 'o': f = "%" PRIo64; break;
    // A null format selects the decimal branch below, where signed and unsigned operands need
    // different conversions.
    default: f = nullptr;
  }
  if (f == nullptr) {
    if (o.kind == Operand::kInt) std::snprintf(buf, sizeof buf, plus ? "%+" PRId64 : "%" PRId64, o.i);
    else std::snprintf(buf, sizeof buf, plus ? "+%" PRIu64 : "%" PRIu64, o.u);
    return buf;
  }
  if (o.kind == Operand::kInt && o.i < 0) {
    // Negating the smallest int64 directly would overflow. Adding 1 first keeps the negation in
    // range, and the last 1 is added back as unsigned: for -2^63 that is 2^63-1, then 2^63.
    std::snprintf(buf, sizeof buf, f, static_cast<std::uint64_t>(-(o.i + 1)) + 1);
    return std::string("-") + buf;
  }
  std::snprintf(buf, sizeof buf, f, o.kind == Operand::kInt ? static_cast<std::uint64_t>(o.i) : o.u);
  return buf;
}

}  // namespace

std::string OperandText(const Operand& o) {
  switch (o.kind) {
    case Operand::kInt: return std::to_string(o.i);
    case Operand::kUint: return std::to_string(o.u);
    case Operand::kFloat: return FloatText(o.d);
    case Operand::kBool: return o.b ? "true" : "false";
    case Operand::kText: return o.s;
  }
  return {};
}

// Copies plain text and expands each directive in the order flags, width, precision, length
// letters, verb. A mismatch between format and operands never throws here; it leaves a "%!" marker
// in the output, so the log line still appears.
std::string Sprintf(std::string_view f, const std::vector<Operand>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    bool left = false, zero = false, plus = false, sharp = false;
    std::size_t j = i + 1;
    // Flags may come in any order and repeat. A '0' here is a flag, not a width digit: "%05d" sets
    // zero and leaves 5 as the width. A space is accepted but has no effect.
    for (; j < f.size(); ++j) {
      if (f[j] == '-') left = true;
      else if (f[j] == '0') zero = true;
      else if (f[j] == '+') plus = true;
      else if (f[j] == '#') sharp = true;
      else if (f[j] == ' ') continue;
      else break;
    }
    // A precision of -1 means none was given, which differs from the 0 that "%.f" yields. The
    // 10000 bound in both digit loops keeps the int from overflowing.
    int width = 0, prec = -1;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9' && width < 10000) width = width * 10 + (f[j++] - '0');
    if (j < f.size() && f[j] == '.') {
      prec = 0;
      ++j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9' && prec < 10000) prec = prec * 10 + (f[j++] - '0');
    }
    // C length modifiers (%lld, %zu, %hhx) say nothing here: operands already carry
    // their width, so the letters are skipped and the verb after them is used. C's 't'
    // (ptrdiff_t) is not among them: "%t" is the boolean verb.
    while (j < f.size() && (f[j] == 'h' || f[j] == 'l' || f[j] == 'L' || f[j] == 'j' || f[j] == 'z')) ++j;
    // The format ended inside a directive, as in "50%". Operands not yet used are still reported
    // after the loop.
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = f[j];
    // Leaves i on the verb, so the loop's ++i continues with the character after it.
    i = j;
    // "%%" uses up no operand.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The operand counts as used even when the verb does not fit its kind, so later directives
    // keep their own operands.
    const Operand& o = args[next++];
    std::string text;
    const bool number = o.kind == Operand::kInt || o.kind == Operand::kUint;
    switch (verb) {
      case 'd':
      case 'x':
      case 'X':
      case 'o':
        if (number) text = Integer(o, verb, plus);
        else if (o.kind == Operand::kText && (verb == 'x' || verb == 'X')) {
          static constexpr char lower[] = "0123456789abcdef", upper[] = "0123456789ABCDEF";
          // Text in hex gives two digits per byte: "hi" becomes "6869". The bytes must be
          // unsigned, or the shift of one above 0x7f would give a negative index.
          for (unsigned char c : o.s) {
            text += (verb == 'x' ? lower : upper)[c >> 4];
            text += (verb == 'x' ? lower : upper)[c & 15];
          }
        } else text = "%!" + std::string(1, verb) + "(" + KindName(o) + "=" + OperandText(o) + ")";
        if (sharp && verb == 'x' && number) text = "0x" + text;
        break;
      case 'c':
        text = number ? std::string(1, static_cast<char>(o.kind == Operand::kInt ? o.i : static_cast<std::int64_t>(o.u)))
                      : OperandText(o);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        // Integers are accepted too and converted to double, so "%.1f" with 3 gives "3.0".
        if (o.kind == Operand::kFloat || number) {
          const double d = o.kind == Operand::kFloat ? o.d : o.kind == Operand::kInt ? double(o.i) : double(o.u);
          // Builds a format such as "%+.*f". It needs at most five characters, and the zero-filled
          // rest of the array terminates it.
          char spec[8] = {'%', 0};
          int k = 1;
          if (plus) spec[k++] = '+';
          spec[k++] = '.';
          spec[k++] = '*';
          spec[k++] = verb;
          char buf[512];
          std::snprintf(buf, sizeof buf, spec, prec < 0 ? (verb == 'g' || verb == 'G' ? 17 : 6) : prec, d);
          // Without a precision, %g takes the shortest text: 0.1 prints as "0.1", where 17 digits
          // would give "0.10000000000000001".
          text = (verb == 'g' && prec < 0) ? FloatText(d) : buf;
        } else {
          text = "%!" + std::string(1, verb) + "(" + KindName(o) + "=" + OperandText(o) + ")";
        }
        break;
      case 'q':
        // Only text is quoted; other kinds print as they do for %v.
        if (o.kind == Operand::kText) {
          text.clear();
          json::AppendQuoted(text, o.s, false);
        } else text = OperandText(o);
        break;
      case 't':
      case 's':
      case 'v':
      // An unknown verb prints the operand's plain text instead of a marker.
      default:
        text = OperandText(o);
        // Precision cuts text by bytes: "%.3s" with "hello" gives "hel".
        if (o.kind == Operand::kText && prec >= 0 && static_cast<int>(text.size()) > prec) text.resize(prec);
        if (plus && number && verb == 'v' && text[0] != '-') text = "+" + text;
        break;
    }
    // Zero padding applies to numbers only, and '-' overrides it; "%05s" pads with spaces.
    out += Pad(std::move(text), width, left, zero && !left && (number || o.kind == Operand::kFloat));
  }
  // Leftover operands are listed with their kinds: "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += KindName(args[k]) + "=" + OperandText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace brindlow::log::detail
