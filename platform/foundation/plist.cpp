/*
 * Reads and writes property lists through libplist, and packs Values into keyed archives and back.
 * parse bounds the raw bytes first (checkBinary for binary, checkXml for the rest), lets libplist
 * build its node tree, and has toValue copy that tree into a Value; serializeValue goes the other
 * way through toNode. The archive half sits on top: Encoder flattens an object graph into the
 * "$objects" table, stored as a binary property list with true UIDs, and Decoder follows the
 * references from "$top" back into one Value. Nesting is capped at 512 levels in both directions.
 */
#include "platform/foundation/plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/foundation/utf8.h"

namespace platform::plist {

namespace {

constexpr const char* kDomain = "NSCocoaErrorDomain";
constexpr int64_t kReadCorrupt = 3840;
constexpr int64_t kWriteInvalid = 3851;
constexpr size_t kMaxDepth = 512;
// libplist copies an object once for every reference to it, so a small file whose objects
// share children can expand enormously; these bound what a file may expand to.
constexpr size_t kMaxNodes = 1 << 20;
// 64 MiB of string and data bytes, counted once per reference: a 1 MiB blob referenced 65 times is
// refused although the file holds it once.
constexpr uint64_t kMaxPayload = uint64_t{64} << 20;
// Dates are seconds since 2001 in a property list.
constexpr double kEpoch2001 = 978307200.0;

Error corrupt(const std::string& why) {
  return Error(kDomain, kReadCorrupt,
               "The data couldn\u2019t be read because it isn\u2019t in "
               "the correct format: " +
                   why);
}

Error invalid(const std::string& why) {
  return Error(kDomain, kWriteInvalid, "Property list invalid for format: " + why);
}

// Frees a node together with everything below it. A node handed to a parent must therefore be
// released from its own Node, or it would be freed twice.
struct PlistDeleter {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
using Node = std::unique_ptr<void, PlistDeleter>;

// --- Checks before libplist sees the bytes -------------------------------------------------

uint64_t readBE(const uint8_t* p, size_t n) {
  // Big-endian, for at most 8 bytes: 01 02 gives 0x0102, which is 258.
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Walks a binary property list's object graph within bounds: every offset and length inside
// the object area, nesting no deeper than kMaxDepth and a bounded expanded size. Notes the
// ASCII strings that hold a NUL in `asciiWithNUL`.
Status checkBinary(const Bytes& d, std::set<uint64_t>& asciiWithNUL) {
  constexpr size_t kHeader = 8, kTrailer = 32;
  if (d.size() < kHeader + kTrailer + 1) return corrupt("binary property list is truncated");
  const uint8_t* t = d.data() + d.size() - kTrailer;
  // Layout of the 32-byte trailer: offset size at byte 6, reference size at 7, then three 8-byte
  // integers at 8, 16 and 24 for the object count, the root's index and the position of the offset
  // table.
  size_t offsetSize = t[6], refSize = t[7];
  uint64_t count = readBE(t + 8, 8), top = readBE(t + 16, 8), tableAt = readBE(t + 24, 8);
  uint64_t objectsEnd = tableAt;
  // The order matters: `tableAt` is bounded before it is subtracted, so the difference cannot
  // wrap, and the table's room is divided by the entry size because count * offsetSize could
  // overflow. With 10 bytes of room and 2-byte offsets, a count of 6 is refused since 10 / 2 = 5.
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 ||
      count > d.size() || top >= count || tableAt < kHeader || tableAt > d.size() - kTrailer ||
      (d.size() - kTrailer - tableAt) / offsetSize < count) {
    return corrupt("binary property list trailer is inconsistent");
  }
  // `index` must already be below `count`, since the table is read without a further check. Both
  // the root and the references are compared with it before they get here.
  auto offsetOf = [&](uint64_t index, uint64_t& out) {
    out = readBE(d.data() + tableAt + index * offsetSize, offsetSize);
    return out >= kHeader && out < objectsEnd;
  };
  // Reads an object's element count, following the long-length form.
  auto lengthOf = [&](uint64_t& pos, uint8_t info, uint64_t& out) {
    // A low nibble of 15 means that an integer object holding the count follows. For 5F 10 14 the
    // marker 10 announces one byte, so the length is 0x14 = 20 and `pos` ends on the first
    // character.
    if (info != 0xF) {
      out = info;
      return true;
    }
    if (pos >= objectsEnd) return false;
    uint8_t m = d[pos++];
    if ((m >> 4) != 0x1 || (m & 0xF) > 3) return false;
    size_t n = size_t{1} << (m & 0xF);
    if (objectsEnd - pos < n) return false;
    out = readBE(d.data() + pos, n);
    pos += n;
    return true;
  };

  struct Item {
    uint64_t index;
    size_t depth;
    bool key;  // dictionary keys must be strings, and libplist aborts on a NUL inside one
  };
  // An explicit stack, so hostile nesting cannot exhaust the call stack. Objects are visited once
  // per reference and there is no visited set: shared children count again, as libplist would copy
  // them again, and a cycle keeps going down until the depth limit refuses it.
  std::vector<Item> stack{{top, 0, false}};
  size_t nodes = 0;
  uint64_t payload = 0;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (++nodes > kMaxNodes) return corrupt("binary property list expands too far");
    if (item.depth > kMaxDepth) return corrupt("binary property list nests too deep");
    uint64_t pos = 0;
    if (!offsetOf(item.index, pos)) return corrupt("object offset out of range");
    uint8_t marker = d[pos++];
    uint8_t type = marker >> 4, info = marker & 0xF;
    // Cannot wrap: offsetOf put the marker before `objectsEnd`, so `pos` is at most equal to it
    // after the increment.
    uint64_t room = objectsEnd - pos;
    uint64_t length = 0;
    if (item.key && type != 0x5 && type != 0x6) return corrupt("dictionary key is not a string");
    switch (type) {
      case 0x0:
        if (info != 0x0 && info != 0x8 && info != 0x9 && info != 0xF) {
          return corrupt("unknown simple object");
        }
        break;
      case 0x1:
        if (info > 4 || room < (uint64_t{1} << info)) return corrupt("integer out of range");
        break;
      case 0x2:
        if ((info != 2 && info != 3) || room < (uint64_t{1} << info)) {
          return corrupt("real out of range");
        }
        break;
      case 0x3:
        if (info != 3 || room < 8) return corrupt("date out of range");
        break;
      case 0x4:
      case 0x5:
      case 0x6: {
        if (!lengthOf(pos, info, length)) return corrupt("length out of range");
        uint64_t bytes = type == 0x6 ? length * 2 : length;
        // The first test covers the doubling above: a UTF-16 length of 2^63 would give 0 bytes and
        // pass the second test alone.
        if (length > objectsEnd || objectsEnd - pos < bytes) return corrupt("data out of range");
        if (item.key) {
          // UTF-16 keys are tested in pairs, because half of a unit may well be zero: "a" is 00
          // 61, and just 00 00 is a NUL. Refusing here keeps such a key from reaching libplist.
          for (uint64_t k = 0; k < bytes; k += type == 0x6 ? 2 : 1) {
            if (d[pos + k] == 0 && (type == 0x5 || d[pos + k + 1] == 0)) {
              return corrupt("dictionary key holds a NUL character");
            }
          }
        } else if (type == 0x5 && std::memchr(d.data() + pos, 0, bytes)) {
          asciiWithNUL.insert(item.index);
        }
        payload += bytes;
        if (payload > kMaxPayload) return corrupt("binary property list expands too far");
        break;
      }
      case 0x8:
        // The low nibble of a UID is its byte count less one, so 0x80 is followed by one byte.
        if (room < uint64_t{info} + 1) return corrupt("uid out of range");
        break;
      case 0xA:
      case 0xC:
      case 0xD: {
        if (!lengthOf(pos, info, length)) return corrupt("length out of range");
        // A dictionary stores its key references first and the value references after them. With
        // length 2 there are four, of which 0 and 1 are pushed as keys and 2 and 3 as values.
        uint64_t refs = type == 0xD ? length * 2 : length;
        if (length > objectsEnd || (objectsEnd - pos) / refSize < refs) {
          return corrupt("container out of range");
        }
        for (uint64_t k = 0; k < refs; ++k) {
          uint64_t ref = readBE(d.data() + pos + k * refSize, refSize);
          if (ref >= count) return corrupt("object reference out of range");
          stack.push_back({ref, item.depth + 1, type == 0xD && k < length});
        }
        // `nodes` grows as items are popped, so the pending ones need a bound of their own;
        // otherwise a few containers with many references could fill memory first.
        if (stack.size() > kMaxNodes) return corrupt("binary property list expands too far");
        break;
      }
      default:
        return corrupt("unknown object type");
    }
  }
  return {};
}

// libplist reads an ASCII string up to its first NUL, but a UTF-16 one whole: the ASCII strings
// holding a NUL are written again as UTF-16 objects after the others, with an offset table
// that points at them. The file was checked by checkBinary.
Bytes widenASCIIStrings(const Bytes& d, const std::set<uint64_t>& objects) {
  // The old objects stay where they are and only the offset table changes, so references, which
  // are indexes, remain valid. The string 53 61 00 62 ("a", NUL, "b") gains a copy 63 00 61 00 00
  // 00 62 at the end, and its table entry points there.
  constexpr size_t kTrailer = 32;
  const uint8_t* t = d.data() + d.size() - kTrailer;
  const size_t offsetSize = t[6];
  const uint64_t count = readBE(t + 8, 8), tableAt = readBE(t + 24, 8);
  std::vector<uint64_t> offsets(count);
  for (uint64_t i = 0; i < count; ++i) {
    offsets[i] = readBE(d.data() + tableAt + i * offsetSize, offsetSize);
  }
  Bytes out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(tableAt));
  auto appendBE = [&out](uint64_t value, size_t n) {
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  for (uint64_t index : objects) {
    uint64_t pos = offsets[index];
    const uint8_t info = d[pos++] & 0xF;
    uint64_t length = info;
    if (info == 0xF) {
      const size_t n = size_t{1} << (d[pos++] & 0xF);
      length = readBE(d.data() + pos, n);
      pos += n;
    }
    offsets[index] = out.size();
    // Lengths up to 14 fit in the marker; from 15 on, 6F is followed by 13, the marker of an
    // 8-byte integer, and the length itself.
    if (length < 15) {
      out.push_back(static_cast<uint8_t>(0x60 | length));
    } else {
      out.push_back(0x6F);
      out.push_back(0x13);
      appendBE(length, 8);
    }
    for (uint64_t k = 0; k < length; ++k) appendBE(d[pos + k], 2);
  }
  const uint64_t table = out.size();
  // Offsets are written 8 bytes wide whatever the input used, because the appended strings can lie
  // beyond what its narrower offsets reach.
  for (uint64_t offset : offsets) appendBE(offset, 8);
  // The trailer is copied except for two fields: the offset size becomes 8 and the table position
  // is the new one. Reference size, object count and root index still hold, as no object was added
  // or renumbered.
  out.insert(out.end(), t, t + 6);
  out.push_back(8);
  out.push_back(t[7]);
  out.insert(out.end(), t + 8, t + 24);
  appendBE(table, 8);
  return out;
}

// Nesting of an XML property list, counted on the text so libplist never recurses deeply.
Status checkXml(const Bytes& d) {
  std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  size_t depth = 0;
  size_t i = text.find('<');
  while (i != std::string_view::npos) {
    std::string_view rest = text.substr(i + 1);
    // Comments, CDATA and declarations may hold tag-like text that is not markup.
    std::string_view skipTo;
    if (rest.starts_with("!--")) {
      skipTo = "-->";
    } else if (rest.starts_with("![CDATA[")) {
      skipTo = "]]>";
    } else if (rest.starts_with("!") || rest.starts_with("?")) {
      skipTo = ">";
    }
    if (!skipTo.empty()) {
      size_t end = text.find(skipTo, i + 1);
      // An unterminated construct ends the scan without an error; the text still goes to libplist,
      // and parse fails if that yields no root.
      if (end == std::string_view::npos) break;
      i = text.find('<', end + skipTo.size());
      continue;
    }
    bool closing = !rest.empty() && rest[0] == '/';
    if (closing) rest.remove_prefix(1);
    size_t end = text.find('>', i);
    if (end == std::string_view::npos) break;
    // Only containers add depth. "<array/>" has its slash right before ">" and opens nothing,
    // while the prefix match still counts a tag with attributes, such as "<dict a='b'>".
    if ((rest.starts_with("array") || rest.starts_with("dict")) && text[end - 1] != '/') {
      if (closing) {
        // A stray closing tag at depth 0 is ignored, as the unsigned counter would otherwise wrap
        // and trip the limit at the next opening tag.
        if (depth > 0) --depth;
      } else if (++depth > kMaxDepth) {
        return corrupt("property list nests too deep");
      }
    }
    i = text.find('<', end + 1);
  }
  return {};
}

// --- libplist nodes to Values --------------------------------------------------------------

Result<Value> toValue(plist_t node, size_t depth) {
  if (depth > kMaxDepth) return corrupt("property list nests too deep");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<int64_t>(u));  // stored as signed 64 bits
    }
    case PLIST_REAL: {
      double r = 0;
      plist_get_real_val(node, &r);
      return Value(r);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      // The pointer belongs to the node, so the text is copied, and by length rather than up to a
      // terminator, which keeps NUL characters inside it.
      return Value(std::string(s ? s : "", s ? length : 0));
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      const auto* b = reinterpret_cast<const uint8_t*>(p);
      return Value(b ? Bytes(b, b + length) : Bytes{});
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist hands back whole seconds toward zero and the fraction unsigned; beyond
      // the 32-bit range its conversion saturates and the value is lost.
      if (sec == std::numeric_limits<int32_t>::min() ||
          sec == std::numeric_limits<int32_t>::max()) {
        return corrupt("date out of the supported range");
      }
      double fraction = std::abs(usec) / 1e6;
      bool negative = sec < 0;
      if (sec == 0 && usec != 0) {
        // Within a second before 2001 the sign is lost with the whole seconds; compare the
        // stored time against the negative reading to recover it.
        Node candidate(plist_new_date(0, -std::abs(usec)));
        // A match means the stored time is the negative one. For -0.25 libplist gives 0 seconds
        // and 250000 microseconds, and the candidate built from -250000 equals the node.
        negative = plist_compare_node_value(node, candidate.get()) != 0;
      }
      // The fraction moves away from zero on the side of the sign: -1 second with 500000
      // microseconds is -1.5, not -0.5. The constant then shifts the result from 2001 to 1970.
      double seconds = negative ? sec - fraction : sec + fraction;
      return Value(Date{seconds + kEpoch2001});
    }
    // uidIndex recognises this one-key map when an archive is decoded, and toNode turns it back
    // into a true UID when `uids` is set.
    case PLIST_UID: {
      uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      // The form the platform's tools give UIDs outside binary files.
      return Value{{"CF$UID", static_cast<int64_t>(uid)}};
    }
    case PLIST_ARRAY: {
      List list;
      uint32_t n = plist_array_get_size(node);
      list.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        // The item is borrowed from the array, which the root keeps alive, so it must not be freed
        // here.
        auto item = toValue(plist_array_get_item(node, i), depth + 1);
        if (!item) return item;
        list.push_back(std::move(*item));
      }
      return Value(std::move(list));
    }
    case PLIST_DICT: {
      // Gathered and sorted once, whatever order the dictionary hands its keys out in.
      Map::Storage entries;
      entries.reserve(plist_dict_get_size(node));
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // A null item marks the end. The key text and the iterator are the caller's to free, so both
      // are released on the early return for a failed child as well as on the normal way out.
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        std::string k = key ? key : "";
        std::free(key);
        auto v = toValue(item, depth + 1);
        if (!v) {
          std::free(it);
          return v;
        }
        entries.emplace_back(Value(std::move(k)), std::move(*v));
      }
      std::free(it);
      return Value(Map::fromEntries(std::move(entries), Map::Duplicates::KeepLastValue));
    }
    default:
      return corrupt("unsupported property-list node");
  }
}

// --- Values to libplist nodes --------------------------------------------------------------

Result<Node> toNode(const Value& v, size_t depth, bool uids, Format format);

void appendBE(Bytes& out, uint64_t value, size_t n) {
  // Takes the highest of the `n` bytes first: 0x0102 with n = 2 appends 01, then 02.
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// UTF-16 code units of well-formed UTF-8.
std::vector<uint16_t> utf16Units(const std::string& s) {
  // The input must have passed utf8::isValid, because continuation bytes are read without a bounds
  // check.
  std::vector<uint16_t> units;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask strips the length bits of the lead byte. For C3 A9, n is 2 and C3 & 1F = 3; then (3
    // << 6) | 29 = E9, the code point of "é".
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Code points beyond 16 bits become a surrogate pair: 1F600 less 10000 is F600, whose upper
    // bits give D83D and whose low ten bits give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
    i += n;
  }
  return units;
}

// libplist makes string nodes from C strings, which end at a NUL, but keeps a UTF-16 string
// it reads from a binary property list whole, and writes it back whole: a string holding a NUL
// is made by reading it from a one-object binary property list.
Result<Node> stringNodeHoldingNUL(const std::string& s) {
  const std::vector<uint16_t> units = utf16Units(s);
  Bytes d = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  if (units.size() < 15) {
    d.push_back(static_cast<uint8_t>(0x60 | units.size()));
  } else {
    d.push_back(0x6F);
    d.push_back(0x13);  // an 8-byte integer follows
    appendBE(d, units.size(), 8);
  }
  for (uint16_t unit : units) appendBE(d, unit, 2);
  const uint64_t table = d.size();
  // The object starts at 8, directly after the header. What follows is the trailer: six zero
  // bytes, the two sizes, one object, root index 0 and the position of this one-entry table.
  appendBE(d, 8, 8);  // the one object's offset
  d.insert(d.end(), 6, 0);
  d.push_back(8);  // offset size
  d.push_back(1);  // reference size
  appendBE(d, 1, 8);
  appendBE(d, 0, 8);
  appendBE(d, table, 8);
  plist_t node = nullptr;
  // libplist takes a 32-bit length. For larger input the node stays null and the check below
  // reports the failure, instead of a truncated size being passed on.
  if (d.size() <= std::numeric_limits<uint32_t>::max()) {
    plist_from_bin(reinterpret_cast<const char*>(d.data()), static_cast<uint32_t>(d.size()), &node);
  }
  Node owner(node);
  uint64_t length = 0;
  const char* text = node && plist_get_node_type(node) == PLIST_STRING
                         ? plist_get_string_ptr(node, &length)
                         : nullptr;
  // Compares what libplist kept with the source, so a string cut at its NUL becomes an error
  // rather than silent loss.
  if (!text || std::string_view(text, length) != s) {
    return invalid("the string could not be stored with its NUL characters");
  }
  return owner;
}

// Binary property lists hold strings with NUL characters; XML cannot.
Result<Node> stringNode(const std::string& s, Format format) {
  // Validity comes first because utf16Units depends on it.
  if (!utf8::isValid(s)) return invalid("strings must be UTF-8");
  if (s.find('\0') != std::string::npos) {
    if (format != Format::Binary) return invalid("XML strings cannot hold NUL characters");
    return stringNodeHoldingNUL(s);
  }
  return Node(plist_new_string(s.c_str()));
}

Result<Node> toNode(const Value& v, size_t depth, bool uids, Format format) {
  if (depth > kMaxDepth) return invalid("value nests deeper than 512 levels");
  switch (v.type()) {
    case Value::Type::Bool:
      return Node(plist_new_bool(*v.boolIf() ? 1 : 0));
    case Value::Type::Int:
      // A negative Int passes as its two's-complement bits: -1 becomes 18446744073709551615, and
      // the cast in toValue turns that back into -1.
      return Node(plist_new_uint(static_cast<uint64_t>(*v.intIf())));
    case Value::Type::Double:
      return Node(plist_new_real(*v.doubleIf()));
    case Value::Type::String:
      return stringNode(*v.stringIf(), format);
    case Value::Type::Bytes: {
      const Bytes& b = *v.bytesIf();
      return Node(plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Value::Type::Date: {
      // libplist takes 32-bit seconds since 2001: about 1932 to 2069.
      double s = v.dateIf()->secondsSince1970 - kEpoch2001;
      // The extreme values themselves are refused too, since toValue takes them for a saturated
      // date. The finite test also keeps NaN from the integer casts below, as NaN compares false
      // with both bounds.
      if (!std::isfinite(s) || s <= std::numeric_limits<int32_t>::min() ||
          s >= std::numeric_limits<int32_t>::max()) {
        return invalid("date out of the supported range");
      }
      // Truncating toward zero gives both parts the same sign: -1.5 splits into -1 second and
      // -500000 microseconds.
      double whole = std::trunc(s);
      auto usec = static_cast<int32_t>(std::llround((s - whole) * 1e6));
      return Node(plist_new_date(static_cast<int32_t>(whole), usec));
    }
    case Value::Type::List: {
      Node array(plist_new_array());
      for (const Value& item : *v.listIf()) {
        auto child = toNode(item, depth + 1, uids, format);
        // Returning early frees the partly built array with the children already in it. Once a
        // child succeeds, release hands it over to the array.
        if (!child) return child;
        plist_array_append_item(array.get(), child->release());
      }
      return array;
    }
    case Value::Type::Map: {
      const Map& m = *v.mapIf();
      // Only an exact one-entry map with an Int counts as a UID, and only for the archiver; a
      // plain serialize stores the same map as an ordinary dictionary.
      if (uids && m.size() == 1 && m.begin()->first == Value("CF$UID") &&
          m.begin()->second.isInt()) {
        return Node(plist_new_uid(static_cast<uint64_t>(*m.begin()->second.intIf())));
      }
      Node dict(plist_new_dict());
      for (const auto& [key, item] : m) {
        if (!key.isString()) return invalid("dictionary keys must be strings");
        const std::string& k = *key.stringIf();
        // Keys are passed as C strings, so a NUL would cut them short and could make two different
        // keys collide.
        if (k.find('\0') != std::string::npos || !utf8::isValid(k)) {
          return invalid("dictionary keys must be UTF-8 without NUL");
        }
        auto child = toNode(item, depth + 1, uids, format);
        if (!child) return child;
        plist_dict_set_item(dict.get(), k.c_str(), child->release());
      }
      return dict;
    }
    case Value::Type::Null:
      return invalid("null cannot be stored");
    default:
      return invalid("typed lists cannot be stored");
  }
}

// Also used by the archiver, which needs true UIDs.
Result<Bytes> serializeValue(const Value& value, Format format, bool uids) {
  auto root = toNode(value, 0, uids, format);
  if (!root) return root.error();
  char* out = nullptr;
  uint32_t length = 0;
  if (format == Format::Binary) {
    plist_to_bin(root->get(), &out, &length);
  } else {
    plist_to_xml(root->get(), &out, &length);
  }
  if (!out) return invalid("the property list could not be written");
  // The buffer belongs to libplist. It is copied first and then given back through the release
  // function that goes with the format.
  Bytes bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + length);
  if (format == Format::Binary) {
    plist_to_bin_free(out);
  } else {
    plist_to_xml_free(out);
  }
  return bytes;
}

}  // namespace

Result<Value> parse(const Bytes& data) {
  if (data.empty()) return corrupt("no data");
  // libplist takes 32-bit lengths, so a larger size would be truncated by the cast below.
  if (data.size() > std::numeric_limits<uint32_t>::max()) return corrupt("data too large");
  const char* raw = reinterpret_cast<const char*>(data.data());
  auto length = static_cast<uint32_t>(data.size());
  plist_t root = nullptr;
  // Whatever lacks this header is treated as XML. Either branch runs its own check before libplist
  // gets the bytes, and that order is what bounds its recursion and expansion.
  if (data.size() >= 8 && std::memcmp(raw, "bplist00", 8) == 0) {
    std::set<uint64_t> asciiWithNUL;
    if (auto s = checkBinary(data, asciiWithNUL); !s) return s.error();
    if (!asciiWithNUL.empty()) {
      Bytes widened = widenASCIIStrings(data, asciiWithNUL);
      // Checked again because widening adds bytes: each affected string gains a copy with two
      // bytes per character, and the offset table may grow as well.
      if (widened.size() > std::numeric_limits<uint32_t>::max()) return corrupt("data too large");
      plist_from_bin(reinterpret_cast<const char*>(widened.data()),
                     static_cast<uint32_t>(widened.size()), &root);
    } else {
      plist_from_bin(raw, length, &root);
    }
  } else {
    if (auto s = checkXml(data); !s) return s.error();
    plist_from_xml(raw, length, &root);
  }
  if (!root) return corrupt("not a property list");
  // Owns the tree until toValue has copied it, and frees it on a failed conversion too.
  Node owner(root);
  return toValue(root, 0);
}

Result<Value> readFile(const std::filesystem::path& path) {
  auto bytes = files::read(path);
  if (!bytes) return bytes.error();
  return parse(*bytes);
}

Result<Bytes> serialize(const Value& value, Format format) {
  // Without `uids`, "CF$UID" maps are written as dictionaries. An archive built by hand and stored
  // this way still decodes, because toValue gives a true UID the same shape.
  return serializeValue(value, format, false);
}

Status writeFile(const std::filesystem::path& path, const Value& value, Format format) {
  auto bytes = serialize(value, format);
  if (!bytes) return bytes.error();
  return files::writeAtomically(path, *bytes);
}

}  // namespace platform::plist

namespace platform::archive {

namespace {

constexpr const char* kDomain = "NSCocoaErrorDomain";
constexpr int64_t kReadCorrupt = 4864;  // the coder's "data is corrupt" code
constexpr int64_t kWriteInvalid = 4866;
constexpr size_t kMaxDepth = 512;
constexpr double kEpoch2001 = 978307200.0;

Value uid(size_t index) { return Value{{"CF$UID", static_cast<int64_t>(index)}}; }

std::optional<size_t> uidIndex(const Value& v) {
  const Map* m = v.mapIf();
  // A map with further entries is ordinary data even if it has a "CF$UID" key. A negative number
  // is turned away before the cast would make it a huge index.
  if (!m || m->size() != 1) return std::nullopt;
  const Value& n = v["CF$UID"];
  if (!n.isInt() || *n.intIf() < 0) return std::nullopt;
  return static_cast<size_t>(*n.intIf());
}

// Classes the archive format itself uses for the plain property-list types.
const std::set<std::string>& plainClasses() {
  // The decoder accepts these without their being in the caller's allowed list, so an empty list
  // still admits dates, arrays and dictionaries.
  static const std::set<std::string> names = {
      "NSArray",  "NSMutableArray",  "NSDictionary", "NSMutableDictionary",
      "NSString", "NSMutableString", "NSData",       "NSMutableData",
      "NSDate",   "NSNumber",        "NSSet",        "NSMutableSet",
      "NSNull"};
  return names;
}

// Writes objects into the "$objects" table the way the platform's keyed archiver lays it
// out: index 0 is "$null", every object is referenced by UID, class records are shared.
class Encoder {
 public:
  // Reserves slot 0, which encode returns for a null and which the decoder reads back as one.
  Encoder() { objects_.push_back("$null"); }

  Result<Value> encode(const Value& v, size_t depth) {
    if (depth > kMaxDepth) return fail("object graph nests deeper than 512 levels");
    switch (v.type()) {
      case Value::Type::Null:
        return uid(0);
      case Value::Type::Bool:
      case Value::Type::Int:
      case Value::Type::Double:
      case Value::Type::String:
      case Value::Type::Bytes:
        // Plain values are not shared: two equal strings take two slots.
        return add(v);
      case Value::Type::Date:
        return add(Value{{"NS.time", v.dateIf()->secondsSince1970 - kEpoch2001},
                         {"$class", classRef("NSDate", {"NSDate", "NSObject"})}});
      case Value::Type::List: {
        // The slot is claimed before the children, so a container precedes its contents. Archiving
        // the list [5] puts the list in slot 1, 5 in slot 2 and the class record in slot 3. Just
        // the index is kept, because adding children can move the table's storage.
        size_t self = reserve();
        List refs;
        for (const Value& item : *v.listIf()) {
          auto r = encode(item, depth + 1);
          if (!r) return r;
          refs.push_back(std::move(*r));
        }
        objects_[self] = Value{{"NS.objects", Value(std::move(refs))},
                               {"$class", classRef("NSArray", {"NSArray", "NSObject"})}};
        return uid(self);
      }
      case Value::Type::Map: {
        const Value& className = v["$class"];
        // A missing "$class" reads as null, so an ordinary map ends up here; one that names a
        // class is stored as an object with fields.
        if (className.isNull()) return encodeDictionary(*v.mapIf(), depth);
        if (!className.isString() || className.stringIf()->empty()) {
          return fail("\"$class\" must name a class");
        }
        size_t self = reserve();
        Value record = Value::map();
        for (const auto& [key, item] : *v.mapIf()) {
          if (key == Value("$class")) continue;
          // Names starting with "$" are reserved for the record's own entries, such as the class
          // reference set below.
          if (!key.isString() || key.stringIf()->starts_with("$")) {
            return fail("field names must be strings not starting with \"$\"");
          }
          auto r = encode(item, depth + 1);
          if (!r) return r;
          record.set(key, std::move(*r));
        }
        const std::string& name = *className.stringIf();
        record.set("$class", classRef(name, {name, "NSObject"}));
        objects_[self] = std::move(record);
        return uid(self);
      }
      default:
        return fail("typed lists cannot be archived");
    }
  }

  List& objects() { return objects_; }

 private:
  static Error fail(const std::string& why) {
    return Error(kDomain, kWriteInvalid, "The object could not be archived: " + why);
  }

  Result<Value> encodeDictionary(const Map& m, size_t depth) {
    size_t self = reserve();
    List keys, values;
    // Keys go through encode like values, so they need not be strings. Both lists grow together,
    // and the decoder pairs them by position.
    for (const auto& [key, item] : m) {
      auto k = encode(key, depth + 1);
      if (!k) return k;
      auto r = encode(item, depth + 1);
      if (!r) return r;
      keys.push_back(std::move(*k));
      values.push_back(std::move(*r));
    }
    objects_[self] = Value{{"NS.keys", Value(std::move(keys))},
                           {"NS.objects", Value(std::move(values))},
                           {"$class", classRef("NSDictionary", {"NSDictionary", "NSObject"})}};
    return uid(self);
  }

  size_t reserve() {
    objects_.emplace_back();
    return objects_.size() - 1;
  }

  Value add(Value v) {
    objects_.push_back(std::move(v));
    return uid(objects_.size() - 1);
  }

  Value classRef(const std::string& name, List hierarchy) {
    // One record per class name, however many objects use it. The hierarchy of the first call is
    // the one stored; later calls just get the reference.
    auto it = classes_.find(name);
    if (it != classes_.end()) return uid(it->second);
    Value ref = add(Value{{"$classname", name}, {"$classes", Value(std::move(hierarchy))}});
    classes_[name] = *uidIndex(ref);
    return ref;
  }

  List objects_;
  std::map<std::string, size_t> classes_;
};

// Rebuilds a Value from the object table, starting at one reference. It borrows the table, which
// must outlive it, and keeps two sets of indexes: finished objects, returned again when shared,
// and those still being decoded, which reveal cycles. Classes outside the plain ones and the
// allowed names are refused when they are reached.
class Decoder {
 public:
  Decoder(const List& objects, const std::vector<std::string>& allowed)
      : objects_(objects), allowed_(allowed.begin(), allowed.end()) {}

  Result<Value> decode(const Value& ref, size_t depth) {
    auto index = uidIndex(ref);
    if (!index) return ref;  // a primitive stored inline
    if (depth > kMaxDepth) return corrupt("object graph nests too deep");
    if (*index >= objects_.size()) return corrupt("object reference out of range");
    // Looked up before the cycle test, so an object used twice is fine once it has been decoded.
    // An array in slot 1 that contains a reference to slot 1 finds itself in progress instead and
    // is refused.
    if (auto done = decoded_.find(*index); done != decoded_.end()) return done->second;
    if (!inProgress_.insert(*index).second) return corrupt("object graph has a cycle");
    auto v = decodeObject(*index, depth);
    // Removed on failure as well, so the set holds just the objects on the current path.
    inProgress_.erase(*index);
    // Shared objects decode once; Values share their storage, so this costs no copies.
    if (v) decoded_[*index] = *v;
    return v;
  }

 private:
  static Error corrupt(const std::string& why) {
    return Error(
        kDomain, kReadCorrupt,
        "The data couldn\u2019t be read because it isn\u2019t in the correct format: " + why);
  }

  Result<Value> decodeObject(size_t index, size_t depth) {
    const Value& object = objects_[index];
    // Both conditions are needed: the text "$null" in another slot is an ordinary string and comes
    // back as one.
    if (index == 0 && object == Value("$null")) return Value();
    if (!object.isMap()) {
      if (object.isList()) return corrupt("bare array in the object table");
      // Strings, numbers and bytes sit in the table directly, without a class record.
      return object;
    }
    auto classIndex = uidIndex(object["$class"]);
    if (!classIndex || *classIndex >= objects_.size()) return corrupt("object without a class");
    const Value& name = objects_[*classIndex]["$classname"];
    if (!name.isString()) return corrupt("class record without a name");
    const std::string& className = *name.stringIf();
    bool plain = plainClasses().count(className) > 0;
    if (!plain && !allowed_.count(className)) {
      return Error(kDomain, kReadCorrupt,
                   "value of class \u2018" + className + "\u2019 is not in the allowed classes",
                   Value{{"NSClassName", className}});
    }
    if (className == "NSDate") {
      auto t = object["NS.time"].toDouble();
      if (!t) return corrupt("date without a time");
      return Value(Date{*t + kEpoch2001});
    }
    if (className == "NSNull") return Value();
    if (className == "NSString" || className == "NSMutableString") {
      const Value& s = object["NS.string"];
      if (!s.isString()) return corrupt("string without text");
      return s;
    }
    if (className == "NSData" || className == "NSMutableData") {
      const Value& b = object["NS.bytes"].isBytes() ? object["NS.bytes"] : object["NS.data"];
      if (!b.isBytes()) return corrupt("data without bytes");
      return b;
    }
    if (className == "NSDictionary" || className == "NSMutableDictionary") {
      const Value& keys = object["NS.keys"];
      const Value& values = object["NS.objects"];
      if (!keys.isList() || !values.isList() || keys.size() != values.size()) {
        return corrupt("dictionary keys and objects do not match");
      }
      Map::Storage out;
      out.reserve(keys.size());
      for (size_t k = 0; k < keys.size(); ++k) {
        auto key = decode(keys.at(k), depth + 1);
        if (!key) return key;
        auto value = decode(values.at(k), depth + 1);
        if (!value) return value;
        out.emplace_back(std::move(*key), std::move(*value));
      }
      // Sorted once; a repeated key keeps its first spelling and its last value.
      return Value(Map::fromEntries(std::move(out), Map::Duplicates::KeepLastValue));
    }
    // Of the plain classes, arrays and sets are what remains here besides NSNumber. A set comes
    // back as a List, so archiving the result again writes an NSArray.
    if (plain && className != "NSNumber") {  // arrays and sets
      const Value& items = object["NS.objects"];
      if (!items.isList()) return corrupt("array without objects");
      List out;
      out.reserve(items.size());
      for (const Value& item : *items.listIf()) {
        auto v = decode(item, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    // Numbers are expected directly in the table, so a record that claims to be one has no form to
    // read.
    if (plain) return corrupt("number stored as an object record");
    Value out = Value::map();
    for (const auto& [key, item] : *object.mapIf()) {
      if (key == Value("$class")) continue;
      auto v = decode(item, depth + 1);
      if (!v) return v;
      out.set(key, std::move(*v));
    }
    // The class name replaces the reference, which gives the shape Encoder takes for an object, so
    // a decoded object can be archived again.
    out.set("$class", className);
    return out;
  }

  const List& objects_;
  std::set<std::string> allowed_;
  std::map<size_t, Value> decoded_;
  std::set<size_t> inProgress_;
};

}  // namespace

Result<Bytes> archive(const Value& object) {
  Encoder encoder;
  auto root = encoder.encode(object, 0);
  if (!root) return root.error();
  Value archive{{"$archiver", "NSKeyedArchiver"},
                {"$version", 100000},
                {"$top", Value{{"root", *root}}},
                {"$objects", Value(std::move(encoder.objects()))}};
  auto bytes = plist::serializeValue(archive, plist::Format::Binary, true);
  // Gives the failure the archiver's code, 4866, in place of the property list's 3851, and keeps
  // the explanation.
  if (!bytes) return Error(kDomain, kWriteInvalid, bytes.error().description);
  return bytes;
}

Result<Value> unarchive(const Bytes& data, const std::vector<std::string>& allowed) {
  auto parsed = plist::parse(data);
  if (!parsed) return Error(kDomain, kReadCorrupt, parsed.error().description);
  const Value& archive = *parsed;
  const Value& objects = archive["$objects"];
  const Value& root = archive["$top"]["root"];
  // Together these guard the steps below: the decoder needs a real list, and a root that is no
  // reference would be returned unchanged as if stored inline.
  if (archive["$archiver"] != Value("NSKeyedArchiver") || !objects.isList() || !uidIndex(root)) {
    return Error(kDomain, kReadCorrupt, "The data isn\u2019t a keyed archive.");
  }
  // Borrows the list inside `parsed`, which lives until the function returns.
  Decoder decoder(*objects.listIf(), allowed);
  return decoder.decode(root, 0);
}

}  // namespace platform::archive
