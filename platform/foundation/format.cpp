/*
 * Renders a format string in one pass: plain text is copied, and each directive is parsed into a
 * Directive and rendered from the next or the numbered argument. The stored kind of an argument
 * need not fit the conversion; the to... helpers convert it first, so snprintf is handed only a
 * rebuilt format with a value of the matching type. Text, characters and pointers bypass snprintf
 * and are padded here. Arguments are borrowed for the length of the call.
 */
#include "platform/foundation/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "platform/foundation/utf8.h"

namespace platform {

namespace {

// Widths and precisions beyond this come from a broken format, not a real need; capping
// them keeps a bad string from asking for gigabytes.
constexpr int kMaxWidth = 4096;

// -1 means that a width or precision was not given. That differs from 0: "%.0f" prints 2.5 as "2",
// while "%f" prints six decimals.
struct Directive {
  std::string flags;
  int width = -1;
  int precision = -1;
  std::string length;
  char conversion = 0;
};

int64_t toSigned(const FormatArg::Storage& s) {
  if (auto i = std::get_if<int64_t>(&s)) return *i;
  if (auto u = std::get_if<uint64_t>(&s)) return static_cast<int64_t>(*u);
  if (auto p = std::get_if<FormatArg::Pointer>(&s)) return static_cast<int64_t>(p->address);
  // Goes through Value because casting a double outside the integer's range is undefined in C++;
  // 1e300 comes out as the largest int64_t.
  if (auto d = std::get_if<double>(&s)) return Value(*d).asInt();
  if (auto v = std::get_if<Value>(&s)) return v->asInt();
  if (auto str = std::get_if<std::string>(&s)) {
    int64_t out = 0;
    // Reads the leading number: "17" gives 17. On text without one, or a number out of range,
    // from_chars leaves `out` at 0.
    std::from_chars(str->data(), str->data() + str->size(), out);
    return out;
  }
  return 0;
}

uint64_t toUnsigned(const FormatArg::Storage& s, const std::string& length) {
  if (auto u = std::get_if<uint64_t>(&s)) {
    if (length.empty()) return static_cast<uint32_t>(*u);
    return *u;
  }
  // A pointer keeps all its bits even without a length modifier; cut to 32 bits it would print as
  // another address.
  if (auto p = std::get_if<FormatArg::Pointer>(&s)) return p->address;
  auto i = static_cast<uint64_t>(toSigned(s));
  // Without a length modifier C reads an unsigned int: -1 prints as 4294967295.
  if (length.empty()) return static_cast<uint32_t>(i);
  // A negative number has already wrapped to 64 bits, so cutting it gives what C prints: -1
  // becomes 65535 here and 255 for "hh".
  if (length == "h") return static_cast<uint16_t>(i);
  if (length == "hh") return static_cast<uint8_t>(i);
  return i;
}

double toDouble(const FormatArg::Storage& s) {
  if (auto d = std::get_if<double>(&s)) return *d;
  if (auto i = std::get_if<int64_t>(&s)) return static_cast<double>(*i);
  if (auto u = std::get_if<uint64_t>(&s)) return static_cast<double>(*u);
  if (auto v = std::get_if<Value>(&s)) return v->asDouble();
  if (auto str = std::get_if<std::string>(&s)) {
    double out = 0;
    std::from_chars(str->data(), str->data() + str->size(), out);
    return out;
  }
  // A pointer is the kind that ends up here, and it prints as zero.
  return 0;
}

std::string pointerText(uintptr_t address) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(address));
  return buf;
}

std::string numberText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double and
  // ignores the locale: 1.5 gives "1.5", not "1.500000".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// What %@ and %s print for an argument.
std::string objectText(const FormatArg::Storage& s) {
  if (auto str = std::get_if<std::string>(&s)) return *str;
  if (auto v = std::get_if<Value>(&s)) return v->isNull() ? "(null)" : v->description();
  if (auto i = std::get_if<int64_t>(&s)) return std::to_string(*i);
  if (auto u = std::get_if<uint64_t>(&s)) return std::to_string(*u);
  if (auto d = std::get_if<double>(&s)) return numberText(*d);
  // The five other kinds have returned by now, so this cannot be null. A kind added to Storage
  // needs its own line above, or the next line would dereference null.
  auto p = std::get_if<FormatArg::Pointer>(&s);
  return p->address ? pointerText(p->address) : "(null)";
}

// Precision cuts a string at a character boundary; width pads it with spaces.
std::string padded(std::string text, const Directive& directive) {
  if (directive.precision >= 0 && static_cast<size_t>(directive.precision) < text.size()) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back to the
    // character's first byte. For the two bytes C3 A9 and a precision of 1, the cut moves from 1
    // to 0 and nothing is printed.
    size_t cut = static_cast<size_t>(directive.precision);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  // Width is counted in bytes, so a two-byte character fills two columns.
  if (directive.width > 0 && text.size() < static_cast<size_t>(directive.width)) {
    std::string fill(static_cast<size_t>(directive.width) - text.size(), ' ');
    bool left = directive.flags.find('-') != std::string::npos;
    text = left ? text + fill : fill + text;
  }
  return text;
}

// The compiler cannot check a format built at run time: the caller must pass a length and
// conversion that fit T.
template <class T>
std::string cformat(const Directive& directive, const char* length, char conversion, T value) {
  std::string f = "%" + directive.flags;
  if (directive.width >= 0) f += std::to_string(directive.width);
  if (directive.precision >= 0) f += "." + std::to_string(directive.precision);
  f += length;
  f += conversion;
  // The first call only measures; the second writes into a buffer with one extra byte for the
  // terminator, which the returned string leaves out.
  int n = std::snprintf(nullptr, 0, f.c_str(), value);
  // Covers an error as well as a legitimately empty result, such as "%.0d" of 0.
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), f.c_str(), value);
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string render(const Directive& directive, const FormatArg::Storage& arg) {
  // Flags that C rejects for a conversion are dropped rather than passed to snprintf.
  switch (directive.conversion) {
    case '@':
    case 's':
    case 'S':
      return padded(objectText(arg), directive);
    case 'd':
    case 'i':
    case 'D': {
      Directive signedDirective = directive;
      std::erase(signedDirective.flags, '#');
      return cformat(signedDirective, "ll", 'd', static_cast<long long>(toSigned(arg)));
    }
    case 'u':
    case 'U':
    case 'x':
    case 'X':
    case 'o':
    case 'O': {
      // U and O are the long forms of u and o. They are respelled for snprintf, and the "l" below
      // keeps toUnsigned from cutting the value to 32 bits.
      char c = directive.conversion == 'U'   ? 'u'
               : directive.conversion == 'O' ? 'o'
                                             : directive.conversion;
      std::string length =
          directive.conversion == 'U' || directive.conversion == 'O' ? "l" : directive.length;
      // toUnsigned has already applied the length, so "ll" fits every case: "%hx" of 0x12345 is
      // cut to 0x2345 and then printed as a long long.
      return cformat(directive, "ll", c, static_cast<unsigned long long>(toUnsigned(arg, length)));
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      return cformat(directive, "", directive.conversion, toDouble(arg));
    case 'c':
    case 'C': {
      std::string text;
      if (auto str = std::get_if<std::string>(&arg)) {
        text = str->substr(0, 1);
      } else {
        // A number is taken as a code point and written as UTF-8: 0xE9 becomes the bytes C3 A9.
        utf8::append(text, static_cast<uint32_t>(toUnsigned(arg, "l")));
      }
      // padded would treat a precision as a place to cut, which makes no sense for a single
      // character.
      Directive withoutPrecision = directive;
      withoutPrecision.precision = -1;
      return padded(text, withoutPrecision);
    }
    case 'p': {
      uintptr_t address = 0;
      if (auto p = std::get_if<FormatArg::Pointer>(&arg)) {
        address = p->address;
      } else {
        address = static_cast<uintptr_t>(toUnsigned(arg, "l"));
      }
      Directive withoutPrecision = directive;
      withoutPrecision.precision = -1;
      return padded(pointerText(address), withoutPrecision);
    }
  }
  return {};
}

// Must stay in step with the cases in render: a letter accepted here without a case there would
// print as nothing.
bool isConversion(char c) {
  static const std::string_view kConversions = "@sSdiDuUxXoOfFeEgGaAcCp";
  return kConversions.find(c) != std::string_view::npos;
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::vector<const FormatArg*> list;
  list.reserve(args.size());
  for (const auto& a : args) list.push_back(&a);
  size_t next = 0;
  // Position 0 means the next unused argument; an explicit position counts from 1 and leaves that
  // counter alone. Answers null past the end.
  auto take = [&](size_t position) -> const FormatArg* {
    size_t index = position ? position - 1 : next++;
    return index < list.size() ? list[index] : nullptr;
  };
  auto readNumber = [&](size_t& i) {
    int n = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // Capped at every digit, so the product stays small and a long run of digits cannot
      // overflow.
      n = std::min(n * 10 + (fmt[i] - '0'), kMaxWidth);
      ++i;
    }
    return n;
  };

  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive directive;
    // An explicit position: "%2$@".
    size_t position = 0;
    {
      // Looks ahead with a copy of the index: in "%10s" the digits are a width, not a position,
      // and must be read again below.
      size_t j = i;
      int n = readNumber(j);
      if (j > i && j < fmt.size() && fmt[j] == '$' && n > 0) {
        position = static_cast<size_t>(n);
        i = j + 1;
      }
    }
    while (i < fmt.size() && std::string_view("-+ #0'").find(fmt[i]) != std::string_view::npos) {
      // The grouping flag is consumed but not passed on: "%'d" prints 1000 as "1000".
      if (fmt[i] != '\'') directive.flags += fmt[i];
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      // Stars take their values before the converted argument and from the same running counter:
      // "%*d" with 4 and 7 pads 7 to four columns.
      const FormatArg* w = take(0);
      int64_t width = w ? toSigned(w->storage()) : 0;
      if (width < 0) {
        directive.flags += '-';
        width = -width;
      }
      directive.width = static_cast<int>(std::min<int64_t>(width, kMaxWidth));
    } else if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9') {
      directive.width = readNumber(i);
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        const FormatArg* p = take(0);
        int64_t precision = p ? toSigned(p->storage()) : -1;
        directive.precision =
            precision < 0 ? -1 : static_cast<int>(std::min<int64_t>(precision, kMaxWidth));
      } else {
        // A dot without digits reads as precision 0, as in C.
        directive.precision = readNumber(i);
      }
    }
    while (i < fmt.size() && std::string_view("hlqLzjt").find(fmt[i]) != std::string_view::npos) {
      directive.length += fmt[i];
      ++i;
    }
    // Only the text before the unknown character is copied. The loop resumes at that character, so
    // a '%' there can begin a new directive.
    if (i >= fmt.size() || !isConversion(fmt[i])) {
      // Not a conversion we know: keep the text as it stands.
      out.append(fmt.substr(start, i - start));
      continue;
    }
    directive.conversion = fmt[i++];
    const FormatArg* arg = take(position);
    if (!arg) {
      // Width still applies to the placeholder, but a precision would cut it: "%.2f" without an
      // argument has to print "(null)", not "(n".
      Directive plain = directive;
      plain.precision = -1;
      out += padded("(null)", plain);
      continue;
    }
    out += render(directive, arg->storage());
  }
  return out;
}

}  // namespace platform
